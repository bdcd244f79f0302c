#pragma once

// How values are shown inside messages: the log records and the error texts that name a value.

#include <string>
#include <string_view>

namespace zelk {

// The text between quotation marks with quotes, backslashes and control characters escaped (\n, \t,
// \0, \u{1b}, ...). Bytes that are not UTF-8 (possible in paths) are shown as \xNN, so the message stays
// readable and valid UTF-8, and a line break in the value cannot start a new log line.
//
// Thread safety: pure function.
std::string debug_quoted(std::string_view text);

// The shortest decimal that reads back as `value`, never in exponent form, with ".0" when it has no
// fractional part ("1000.0", "0.0000001"). Non-finite values are left to the caller.
//
// Thread safety: pure function.
std::string shortest_decimal(double value);

} // namespace zelk
