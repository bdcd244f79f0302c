#pragma once

#include <shell/utf8.hpp>

namespace zelk {

using shell::is_valid_utf8;
using shell::utf8_sequence_length;

} // namespace zelk
