#pragma once

// UTF-8 checks and JSON string writing shared by the shell and the agent.

#include <cstddef>
#include <string>
#include <string_view>

namespace shell {

// The length of the well-formed UTF-8 sequence that starts at `pos`, or 0 when the bytes there are not one
// (overlong forms, surrogates and code points above U+10FFFF are not well formed).
//
// Thread safety: pure function.
std::size_t utf8_sequence_length(std::string_view text, std::size_t pos);

// True when the whole text is well-formed UTF-8.
//
// Thread safety: pure function.
bool is_valid_utf8(std::string_view text);

// The position of the first byte from `pos` on that a JSON string cannot hold as it is (a control
// character, a quote or a backslash) or that is not ASCII; the text's size when there is none. Long runs
// are skipped sixteen or sixty-four bytes at a time.
//
// Thread safety: pure function.
std::size_t skip_plain_json_text(std::string_view text, std::size_t pos);

// Appends the text as a JSON string, compact and with non-ASCII characters kept as they are: the same text
// as the JSON library writes, with each byte that is not part of well-formed UTF-8 replaced by U+FFFD.
// Runs of plain characters are copied whole, which makes long strings several times faster to write.
//
// Thread safety: pure function.
void append_json_string(std::string& out, std::string_view text);

} // namespace shell
