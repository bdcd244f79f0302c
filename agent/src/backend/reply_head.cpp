/*
 * Folds header lines, one per call, into a ReplyHead that the caller keeps between calls, so lines
 * must come in the order received. A status line drops the type and length of the head before it,
 * and a blank line closes the head. Lines that match no case change nothing.
 */
#include "backend/reply_head.hpp"

#include <cerrno>
#include <cstdlib>

namespace zelk {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Only `text` is lowered, so `prefix` must be given in lower case.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != prefix[i]) {
            return false;
        }
    }
    return true;
}

// "HTTP/<version> <three digits>" followed by a blank, the line break or nothing.
long status_of(std::string_view line) {
    const auto blank = line.find(' ');
    if (blank == std::string_view::npos) {
        return 0;
    }
    const std::string_view code = line.substr(blank + 1);
    if (code.size() < 3 || !is_digit(code[0]) || !is_digit(code[1]) || !is_digit(code[2])) {
        return 0;
    }
    // A fourth digit is refused: "200\r\n" gives 200, "2000" gives 0.
    if (code.size() > 3 && code[3] != ' ' && code[3] != '\r' && code[3] != '\n') {
        return 0;
    }
    return (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
}

} // namespace

void read_reply_head_line(ReplyHead& head, std::string_view line) {
    if (line.starts_with("HTTP/")) {
        head.status = status_of(line);
        head.content_type.clear();
        head.declared_length.reset();
    } else if (line == "\r\n" || line == "\n") {
        // An interim 100 or an invalid status (0) is below 200, so its blank line leaves the head
        // open.
        if (head.status >= 200) {
            head.head_complete = true;
        }
    } else if (starts_with_ignoring_case(line, "content-length:")) {
        // Copied because strtoull needs a terminated string, which a view does not promise.
        const std::string value(line.substr(15));
        char* end = nullptr;
        errno = 0;
        const unsigned long long length = std::strtoull(value.c_str(), &end, 10);
        // errno tells an overflow, an unmoved `end` a value without digits; either leaves
        // declared_length as it was.
        if (errno == 0 && end != value.c_str()) {
            head.declared_length = length;
        }
    } else if (starts_with_ignoring_case(line, "content-type:")) {
        std::string_view value = line.substr(13);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
            value.remove_prefix(1);
        }
        while (!value.empty() && (value.back() == '\n' || value.back() == '\r' || value.back() == ' ')) {
            value.remove_suffix(1);
        }
        head.content_type = std::string(value);
    }
}

} // namespace zelk
