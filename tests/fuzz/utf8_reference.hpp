#pragma once

// UTF-8 as its definition reads, written apart from the product's own checks so that the fuzz targets can
// hold those against it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fuzz {

// The length of the well-formed sequence at `pos` (0 when there is none), by decoding the code point and
// then refusing overlong forms, surrogates and values above U+10FFFF.
inline std::size_t reference_length(std::string_view text, std::size_t pos) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (lead < 0x80) {
        return 1;
    } else if ((lead >> 5) == 0x6) {
        length = 2;
        code = lead & 0x1F;
    } else if ((lead >> 4) == 0xE) {
        length = 3;
        code = lead & 0x0F;
    } else if ((lead >> 3) == 0x1E) {
        length = 4;
        code = lead & 0x07;
    } else {
        return 0;
    }
    if (text.size() - pos < length) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[pos + i]);
        if ((next >> 6) != 0x2) {
            return 0;
        }
        code = (code << 6) | (next & 0x3F);
    }
    constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return 0;
    }
    return length;
}

// The text with each byte outside a well-formed sequence replaced by U+FFFD.
inline std::string replaced(std::string_view text) {
    std::string out;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t length = reference_length(text, pos);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            ++pos;
        } else {
            out.append(text.substr(pos, length));
            pos += length;
        }
    }
    return out;
}

} // namespace fuzz
