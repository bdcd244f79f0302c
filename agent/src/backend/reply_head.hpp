#pragma once

// What the head of a backend reply tells the agent, read line by line as the client library hands the lines
// over: the status of the final reply, its Content-Type and its Content-Length.

#include <optional>
#include <string>
#include <string_view>

namespace zelk {

struct ReplyHead {
    long status = 0;          // the status of the latest head; 0 while none, or when its line is not valid
    std::string content_type; // the latest head's Content-Type value, empty when it has none
    std::optional<unsigned long long> declared_length; // the latest head's Content-Length, when it has one
    bool head_complete = false;                        // the head of a final (non-1xx) reply has been read
};

// Takes one header line, its line break included. A status line ("HTTP/1.1 200 OK") starts a new head, as
// an interim 1xx reply is followed by the final one; its status is the three digits after the version,
// and a line without exactly three digits there leaves the status at 0.
//
// Thread safety: pure function of its arguments.
void read_reply_head_line(ReplyHead& head, std::string_view line);

} // namespace zelk
