#include <cstdint>
#include <cstring>
#include <shell/utf8.hpp>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace shell {

namespace {

#if defined(__SSE2__)
__m128i load16(const char* at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// Each byte that a JSON string cannot hold as it is, or that is not ASCII, set to all ones.
__m128i needs_care(__m128i block) {
    return _mm_or_si128(
        _mm_cmplt_epi8(block, _mm_set1_epi8(0x20)),
        _mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('"')), _mm_cmpeq_epi8(block, _mm_set1_epi8('\\'))));
}
#endif

// The position of the first byte from `pos` on that is not ASCII, or a position at most 15 bytes short of
// the end when none is before it: sixty-four bytes at a time where the processor has SSE2. A stream's
// frames are checked whole, and eight bytes at a time cost a tenth of relaying them.
std::size_t skip_ascii(std::string_view text, std::size_t pos) {
#if defined(__SSE2__)
    const char* data = text.data();
    while (text.size() - pos >= 64) {
        const __m128i any = _mm_or_si128(_mm_or_si128(load16(data + pos), load16(data + pos + 16)),
                                         _mm_or_si128(load16(data + pos + 32), load16(data + pos + 48)));
        if (_mm_movemask_epi8(any) != 0) {
            break;
        }
        pos += 64;
    }
    while (text.size() - pos >= 16) {
        if (const int mask = _mm_movemask_epi8(load16(data + pos)); mask != 0) {
            return pos + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        }
        pos += 16;
    }
#endif
    return pos;
}

} // namespace

std::size_t utf8_sequence_length(std::string_view text, std::size_t pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
        high = lead == 0xED ? 0x9F : 0xBF; // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF; // nothing above U+10FFFF
    } else {
        return 0;
    }
    if (pos + length > text.size()) {
        return 0;
    }
    if (byte(pos + 1) < low || byte(pos + 1) > high) {
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(pos + i) < 0x80 || byte(pos + i) > 0xBF) {
            return 0;
        }
    }
    return length;
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t pos = skip_ascii(text, 0); pos < text.size();) {
        // Eight ASCII bytes at a time: most text checked here is plain ASCII, and a byte at a time cost
        // more than anything else done with it.
        if (text.size() - pos >= 8) {
            std::uint64_t word = 0;
            std::memcpy(&word, text.data() + pos, 8);
            if ((word & 0x8080808080808080) == 0) {
                pos += 8;
                continue;
            }
        }
        const std::size_t length = utf8_sequence_length(text, pos);
        if (length == 0) {
            return false;
        }
        pos += length;
        if (length > 1) {
            pos = skip_ascii(text, pos);
        }
    }
    return true;
}

std::size_t skip_plain_json_text(std::string_view text, std::size_t pos) {
    while (pos < text.size()) {
#if defined(__SSE2__)
        // Sixty-four plain characters at a time where the processor can, then sixteen: a byte below 0x20 or
        // above 0x7F (both below 0x20 as signed bytes), a quote or a backslash stops the run where it stands.
        while (text.size() - pos >= 64) {
            const char* at = text.data() + pos;
            const __m128i any =
                _mm_or_si128(_mm_or_si128(needs_care(load16(at)), needs_care(load16(at + 16))),
                             _mm_or_si128(needs_care(load16(at + 32)), needs_care(load16(at + 48))));
            if (_mm_movemask_epi8(any) != 0) {
                break;
            }
            pos += 64;
        }
        while (text.size() - pos >= 16) {
            const __m128i hits = needs_care(load16(text.data() + pos));
            if (const int mask = _mm_movemask_epi8(hits); mask != 0) {
                pos += static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
                break;
            }
            pos += 16;
        }
#endif
        // Eight plain characters at a time: a word none of whose bytes is a control character, a quote, a
        // backslash or above 0x7F. The test may flag a plain byte next to one of those, never miss one;
        // a flagged word is looked at byte by byte.
        while (text.size() - pos >= 8) {
            std::uint64_t word = 0;
            std::memcpy(&word, text.data() + pos, 8);
            constexpr std::uint64_t ones = 0x0101010101010101;
            constexpr std::uint64_t highs = 0x8080808080808080;
            const auto zero_byte = [](std::uint64_t v) { return (v - ones) & ~v; };
            const std::uint64_t flagged = ((word - 0x20 * ones) & ~word) | zero_byte(word ^ ('"' * ones)) |
                                          zero_byte(word ^ ('\\' * ones)) | word;
            if ((flagged & highs) != 0) {
                break;
            }
            pos += 8;
        }
        if (pos == text.size()) {
            break;
        }
        const auto c = static_cast<unsigned char>(text[pos]);
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') {
            return pos;
        }
        ++pos;
    }
    return pos;
}

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out.reserve(out.size() + text.size() + 2);
    out += '"';
    std::size_t run = 0;
    std::size_t pos = 0;
    const auto flush = [&] { out.append(text.data() + run, pos - run); };
    while (pos < text.size()) {
        pos = skip_plain_json_text(text, pos);
        if (pos == text.size()) {
            break;
        }
        const auto c = static_cast<unsigned char>(text[pos]);
        flush();
        if (c >= 0x80) {
            const std::size_t length = utf8_sequence_length(text, pos);
            if (length == 0) {
                out += "\xEF\xBF\xBD";
                ++pos;
            } else {
                out.append(text.data() + pos, length);
                pos += length;
            }
            run = pos;
            continue;
        }
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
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
        default:
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
        ++pos;
        run = pos;
    }
    flush();
    out += '"';
}

} // namespace shell
