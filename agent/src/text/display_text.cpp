/*
 * Renders strings and doubles as message text. Quoting walks the input one UTF-8 sequence at a
 * time: a byte that starts no valid sequence is escaped alone, longer sequences are copied whole
 * unless they are control characters, and single bytes go through the switch.
 */
#include "text/display_text.hpp"

#include "text/utf8.hpp"

#include <charconv>

namespace zelk {

std::string debug_quoted(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t length = utf8_sequence_length(text, pos);
        const auto c = static_cast<unsigned char>(text[pos]);
        if (length == 0) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xF];
            // Advancing by one byte lets a valid sequence right after a bad byte still be
            // recognised.
            ++pos;
            continue;
        }
        if (length == 2 && c == 0xC2 && static_cast<unsigned char>(text[pos + 1]) <= 0x9F) {
            // U+0080 to U+009F, the second block of control characters.
            const auto code = static_cast<unsigned char>(text[pos + 1]);
            out += "\\u{";
            out += hex[code >> 4];
            out += hex[code & 0xF];
            out += '}';
            pos += length;
            continue;
        }
        if (length > 1) {
            out.append(text.substr(pos, length));
            pos += length;
            continue;
        }
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\0':
            out += "\\0";
            break;
        default:
            if (c < 0x20 || c == 0x7F) {
                out += "\\u{";
                if (c >= 0x10) {
                    out += hex[c >> 4];
                }
                out += hex[c & 0xF];
                out += '}';
            } else {
                out += static_cast<char>(c);
            }
        }
        ++pos;
    }
    out += '"';
    return out;
}

std::string shortest_decimal(double value) {
    char buffer[512];
    // No finite double needs 350 characters in shortest fixed form, so the buffer is large enough
    // for them.
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    std::string text = ec == std::errc{} ? std::string(buffer, end) : std::to_string(value);
    if (text.find('.') == std::string::npos) {
        text += ".0";
    }
    return text;
}

} // namespace zelk
