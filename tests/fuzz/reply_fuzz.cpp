// A backend reply as the client library hands it over: header lines, then the body. The input is read as
// lines up to the first empty one (the head), the rest is the body.
//   - The status is 0 or the three digits that follow the version on the latest status line; its text
//     for the page begins with that number.
//   - The Content-Type value is kept without its line break or leading blanks.
//   - The body read as text is always well-formed UTF-8 whatever charset the reply declares (an unknown
//     or lying one included), and without a charset it is the body with each byte outside well-formed
//     UTF-8 replaced by U+FFFD. Reading it as JSON never throws.

#include "backend/backend_request.hpp"
#include "backend/http_status.hpp"
#include "backend/reply_head.hpp"
#include "utf8_reference.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <shell/utf8.hpp>
#include <string>
#include <string_view>

namespace {

void expect(bool condition) {
    if (!condition) {
        std::abort();
    }
}

bool has_charset(std::string_view content_type) {
    std::string lowered(content_type);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return lowered.find("charset=") != std::string::npos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    zelk::ReplyHead head;
    std::string_view last_status_line;
    while (!input.empty()) {
        const std::size_t end = input.find('\n');
        const std::string_view line = input.substr(0, end == std::string_view::npos ? input.size() : end + 1);
        input.remove_prefix(line.size());
        if (line.starts_with("HTTP/")) {
            last_status_line = line;
        }
        zelk::read_reply_head_line(head, line);
        if (line == "\n" || line == "\r\n") {
            break;
        }
    }

    if (last_status_line.empty()) {
        expect(head.status == 0);
    } else if (head.status != 0) {
        expect(head.status > 0 && head.status <= 999);
        const std::string digits = std::to_string(1000 + head.status).substr(1);
        const std::size_t blank = last_status_line.find(' ');
        expect(last_status_line.substr(blank + 1, 3) == digits);
    }
    expect(!head.head_complete || head.status >= 200);
    expect(zelk::status_text(head.status).starts_with(std::to_string(head.status) + " "));
    const std::string& type = head.content_type;
    expect(type.find('\n') == std::string::npos && !type.ends_with('\r'));
    expect(!type.starts_with(' ') && !type.starts_with('\t'));

    zelk::BackendResponse response;
    response.status = head.status;
    response.content_type = head.content_type;
    response.body = std::string(input);
    const auto text = response.text();
    expect(text.ok() && shell::is_valid_utf8(*text));
    if (!has_charset(response.content_type)) {
        expect(*text == fuzz::replaced(response.body));
    }
    expect(response.text_or_empty() == *text);
    (void)response.json();
    return 0;
}
