/*
 * Feeds the header lines of an HTTP reply one by one to read_reply_head_line and checks what has
 * gathered in a single ReplyHead. The order of the lines matters, because a later status line
 * starts a new head and replaces what an interim head left behind.
 */
#include "backend/reply_head.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

zelk::ReplyHead read_lines(const std::vector<std::string>& lines) {
    zelk::ReplyHead head;
    for (const auto& line : lines) {
        zelk::read_reply_head_line(head, line);
    }
    return head;
}

TEST(ReplyHead, StatusIsTheThreeDigitsAfterTheVersion) {
    struct Case {
        const char* line;
        long status;
    };
    // The rejected rows fail on the digit count or on a sign or space in the number: "20" has two
    // digits and "2000" has four, so both give 0, while 299 is accepted without a carriage return.
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\n", 200},
        {"HTTP/2 404 \r\n", 404},
        {"HTTP/1.0 503\r\n", 503},
        {"HTTP/1.1 299\n", 299},
        // Not a status a server may send: the reply has no status the agent can name.
        {"HTTP/1.1 -12 Odd\r\n", 0},
        {"HTTP/1.1  20 Odd\r\n", 0},
        {"HTTP/1.1 2000 Odd\r\n", 0},
        {"HTTP/1.1 20\r\n", 0},
        {"HTTP/1.1 +20 Odd\r\n", 0},
        {"HTTP/1.1\r\n", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(read_lines({c.line}).status, c.status);
    }
}

TEST(ReplyHead, TheFinalHeadWinsOverAnInterimOne) {
    const auto head = read_lines({"HTTP/1.1 100 Continue\r\n", "Content-Type: text/plain\r\n", "\r\n",
                                  "HTTP/1.1 201 Created\r\n",
                                  "content-TYPE:\t application/json; charset=utf-8 \r\n", "\r\n"});
    EXPECT_EQ(head.status, 201);
    EXPECT_EQ(head.content_type, "application/json; charset=utf-8");
    EXPECT_TRUE(head.head_complete);

    // The blank line that ends a 100 head does not set head_complete, since the final head is
    // still to come.
    const auto interim_only =
        read_lines({"HTTP/1.1 100 Continue\r\n", "Content-Type: text/plain\r\n", "\r\n"});
    EXPECT_FALSE(interim_only.head_complete);
    // The 204 head names no content type, so an empty result shows that text/plain from the
    // interim head was dropped.
    EXPECT_EQ(read_lines({"HTTP/1.1 100 Continue\r\n", "Content-Type: text/plain\r\n", "\r\n",
                          "HTTP/1.1 204 No Content\r\n", "\r\n"})
                  .content_type,
              "");
}

} // namespace
