// Decoding any input either fails with one of the decoder's four texts or succeeds with bytes that encode
// back to exactly the input (only canonical text is accepted); encoding any input decodes back to it.
#include "text/base64.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);

    auto decoded = zelk::base64_decode(input);
    if (decoded.ok()) {
        if (zelk::base64_encode(*decoded) != input) {
            std::abort();
        }
    } else {
        const std::string& error = decoded.error();
        bool known = error.starts_with("Invalid byte ") || error.starts_with("Invalid last symbol ") ||
                     error == "Encoded text cannot have a 6-bit remainder." || error == "Invalid padding";
        if (!known) {
            std::abort();
        }
    }

    auto round_trip = zelk::base64_decode(zelk::base64_encode(input));
    if (!round_trip.ok() || *round_trip != input) {
        std::abort();
    }
    return 0;
}
