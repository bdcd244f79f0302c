#pragma once

#include <shell/result.hpp>
#include <string_view>

namespace shell::linux_platform {

// Starts the desktop's default handler for the address's scheme (GIO).
//
// Thread safety: any thread.
Result<void> open_address(std::string_view address);

} // namespace shell::linux_platform
