/*
 * Compares the status line text built for a numeric HTTP code with a fixed table of expected
 * strings.
 */
#include "backend/http_status.hpp"

#include <gtest/gtest.h>

namespace {

TEST(StatusText, CodeSpaceAndReasonPhrase) {
    struct Case {
        long code;
        const char* text;
    };
    // Codes without a registered phrase are listed beside known ones: 299, 499 and 599 lie inside
    // the ordinary classes and 999 outside them, and each must still keep its number before the
    // placeholder.
    const Case cases[] = {
        {100, "100 Continue"},
        {200, "200 OK"},
        {204, "204 No Content"},
        {299, "299 <unknown status code>"},
        {301, "301 Moved Permanently"},
        {308, "308 Permanent Redirect"},
        {400, "400 Bad Request"},
        {401, "401 Unauthorized"},
        {403, "403 Forbidden"},
        {404, "404 Not Found"},
        {408, "408 Request Timeout"},
        {418, "418 I'm a teapot"},
        {422, "422 Unprocessable Entity"},
        {429, "429 Too Many Requests"},
        {451, "451 Unavailable For Legal Reasons"},
        {499, "499 <unknown status code>"},
        {500, "500 Internal Server Error"},
        {502, "502 Bad Gateway"},
        {503, "503 Service Unavailable"},
        {504, "504 Gateway Timeout"},
        {511, "511 Network Authentication Required"},
        {599, "599 <unknown status code>"},
        {999, "999 <unknown status code>"},
    };
    for (const auto& c : cases) {
        // Puts the code into a failure's output, since the rows share one expectation.
        SCOPED_TRACE(c.code);
        EXPECT_EQ(zelk::status_text(c.code), c.text);
    }
}

} // namespace
