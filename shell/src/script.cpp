/*
 * Writes text as a double-quoted JavaScript string literal and builds addresses of the
 * application's pages. to_js_string lets next_code_point move its index past one sequence at a
 * time, then escapes or copies the bytes covered. Malformed input becomes the replacement
 * character instead of an error.
 */
#include <cstdint>
#include <cstdio>
#include <shell/script.hpp>

namespace shell {

namespace {

// Decodes one UTF-8 sequence at text[i]; returns the code point and advances i, or returns -1 (and advances
// one byte) for a malformed, overlong or surrogate sequence.
std::int32_t next_code_point(std::string_view text, std::size_t& i) {
    // The caller must make sure that i is within text, as the first byte is read unchecked.
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char b0 = byte(i);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int length = 0;
    std::int32_t cp = 0;
    std::int32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        length = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        length = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        length = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        ++i;
        return -1;
    }
    if (i + length > text.size()) {
        ++i;
        return -1;
    }
    for (int k = 1; k < length; ++k) {
        unsigned char b = byte(i + k);
        if ((b & 0xC0) != 0x80) {
            // Only the first byte is skipped, so a valid character after a broken start survives:
            // E2 41 gives -1 and then "A".
            ++i;
            return -1;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    // min catches overlong forms: C0 AF decodes to 0x2F, below the 0x80 that two bytes must reach.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return -1;
    }
    i += length;
    return cp;
}

void append_escape(std::string& out, unsigned value) {
    // Holds the six characters of an escape and the ending null, so value must not exceed 0xFFFF;
    // the largest passed here is 0x2029.
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "\\u%04x", value);
    out += buffer;
}

} // namespace

std::string to_js_string(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t start = i;
        std::int32_t cp = next_code_point(text, i);
        switch (cp) {
        case -1:
            out += "\\ufffd";
            break;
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
        // '<' and '>' keep "</script>" and "<!--" from ending or changing an HTML script element.
        case '<':
        case '>':
        // Line and paragraph separators end a line in older script grammars.
        case 0x2028:
        case 0x2029:
        case 0x7F:
            append_escape(out, static_cast<unsigned>(cp));
            break;
        default:
            if (cp < 0x20) {
                append_escape(out, static_cast<unsigned>(cp));
            } else {
                // The original bytes are copied, so valid text outside ASCII stays UTF-8.
                out.append(text.substr(start, i - start));
            }
        }
    }
    out += '"';
    return out;
}

std::string page_url(std::string_view page) {
    // One leading slash is dropped because the address adds its own: "/a.html" and "a.html" give
    // the same result, and an empty page gives the root.
    if (!page.empty() && page.front() == '/') {
        page.remove_prefix(1);
    }
    std::string url(page_scheme);
    url += "://";
    url += page_host;
    url += '/';
    url += page;
    return url;
}

} // namespace shell
