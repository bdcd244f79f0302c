/*
 * Converts between bytes and Base64 text by regrouping three 8-bit values as four 6-bit ones.
 * Encoding indexes the alphabet directly, while decoding uses a reverse table derived from it at
 * compile time. Decoding checks the whole text first, so its output loop has no error path.
 */
#include "text/base64.hpp"

#include <array>
#include <cstdint>

namespace zelk {

namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t not_a_symbol = 0xFF;

// Bytes outside the alphabet keep 0xFF, which no symbol can have because values stop at 63.
constexpr std::array<std::uint8_t, 256> make_values() {
    std::array<std::uint8_t, 256> values{};
    values.fill(not_a_symbol);
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        values[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    }
    return values;
}

constexpr std::array<std::uint8_t, 256> symbol_values = make_values();

std::string byte_at(unsigned char byte, std::size_t offset) {
    return std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
}

} // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                              static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                              static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[group >> 18 & 0x3F];
        out += alphabet[group >> 12 & 0x3F];
        out += alphabet[group >> 6 & 0x3F];
        out += alphabet[group & 0x3F];
    }
    // One or two bytes may be left. Their group is filled with zero bits on the right, so "M"
    // becomes "TQ==" and "Ma" becomes "TWE=".
    std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        out += alphabet[group >> 18 & 0x3F];
        out += alphabet[group >> 12 & 0x3F];
        out += "==";
    } else if (rest == 2) {
        std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                              static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        out += alphabet[group >> 18 & 0x3F];
        out += alphabet[group >> 12 & 0x3F];
        out += alphabet[group >> 6 & 0x3F];
        out += '=';
    }
    return out;
}

shell::Result<std::string> base64_decode(std::string_view text) {
    // The padding is the run of "=" at the very end; an "=" anywhere before it is a byte out of place.
    std::size_t symbols = text.size();
    // Text made only of "=" ends with zero symbols and fails the padding check further down.
    while (symbols > 0 && text[symbols - 1] == '=') {
        --symbols;
    }
    for (std::size_t i = 0; i < symbols; ++i) {
        auto byte = static_cast<unsigned char>(text[i]);
        if (symbol_values[byte] == not_a_symbol) {
            return shell::Error{"Invalid byte " + byte_at(byte, i)};
        }
    }

    std::size_t remainder = symbols % 4;
    if (remainder == 1) {
        return shell::Error{"Encoded text cannot have a 6-bit remainder."};
    }
    if (remainder != 0) {
        // Two symbols carry one byte and four spare bits, three carry two bytes and two spare bits.
        std::uint8_t spare_mask = remainder == 2 ? 0x0F : 0x03;
        // For "TWF=" the remainder is 3 and F is 5, so 5 & 0x03 leaves 1 and the text is refused;
        // accepting it would give "Ma" two encodings.
        auto last = static_cast<unsigned char>(text[symbols - 1]);
        if ((symbol_values[last] & spare_mask) != 0) {
            return shell::Error{"Invalid last symbol " + byte_at(last, symbols - 1)};
        }
    }
    std::size_t padding = text.size() - symbols;
    // Remainders 0, 2 and 3 need 0, 2 and 1 padding characters; the outer modulo turns 4 into 0.
    if (padding != (4 - remainder) % 4) {
        return shell::Error{"Invalid padding"};
    }

    std::string out;
    // Exact for a remainder of 3: seven symbols give 3 + 2 = 5 bytes.
    out.reserve(symbols / 4 * 3 + 2);
    std::uint32_t bits = 0;
    int bit_count = 0;
    for (std::size_t i = 0; i < symbols; ++i) {
        // At most 12 bits are pending here, so the 24-bit mask discards only bits already written
        // out.
        bits = (bits << 6 | symbol_values[static_cast<unsigned char>(text[i])]) & 0xFFFFFF;
        bit_count += 6;
        if (bit_count >= 8) {
            bit_count -= 8;
            out += static_cast<char>(bits >> bit_count & 0xFF);
        }
    }
    return out;
}

} // namespace zelk
