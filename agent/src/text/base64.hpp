#pragma once

// Base64 with the standard alphabet (A-Z, a-z, 0-9, "+", "/") and "=" padding, in its canonical form only.

#include <shell/result.hpp>
#include <string>
#include <string_view>

namespace zelk {

// Always padded to a multiple of four symbols; the empty input gives the empty text.
std::string base64_encode(std::string_view bytes);

// Accepts exactly the texts that base64_encode produces: padding where the length needs it and nowhere
// else, no white space or other bytes, and the unused low bits of the last symbol zero. The error is one of
// "Invalid byte B, offset N.", "Encoded text cannot have a 6-bit remainder.", "Invalid last symbol B,
// offset N." and "Invalid padding", B being the byte's value and N its position from 0, checked in that
// order.
shell::Result<std::string> base64_decode(std::string_view text);

} // namespace zelk
