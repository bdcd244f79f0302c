#pragma once

#include <cstddef>
#include <string_view>

namespace zelk {

// The length of the well-formed UTF-8 sequence that starts at `pos`, or 0 when the bytes there are not one
// (overlong forms, surrogates and code points above U+10FFFF are not well formed).
//
// Thread safety: pure function.
std::size_t utf8_sequence_length(std::string_view text, std::size_t pos);

// True when the whole text is well-formed UTF-8.
//
// Thread safety: pure function.
bool is_valid_utf8(std::string_view text);

} // namespace zelk
