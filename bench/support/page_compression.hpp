#pragma once

// Pages a benchmark serves through the shell's asset table are stored the way the build stores the agent's:
// Brotli-compressed. Header-only, so that only the benchmarks that serve pages link Brotli.

#include <brotli/encode.h>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zelk::bench {

inline std::string compress_page(std::string_view text) {
    std::string out(BrotliEncoderMaxCompressedSize(text.size()), '\0');
    size_t size = out.size();
    if (!BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                               reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data()))) {
        throw std::runtime_error("cannot compress a page");
    }
    out.resize(size);
    return out;
}

} // namespace zelk::bench
