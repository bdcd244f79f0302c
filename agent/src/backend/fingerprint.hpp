#pragma once

// The device fingerprint the agent identifies itself with. Sign-in sends it in the tunnel bodies and the
// X-Device-Fingerprint header and stores it; every later request sends the stored copy. It is one
// built-in value, deliberately free of anything about the machine or the user, so it must not change
// between releases without the backend knowing: a changed value looks like a new device.

#include <string_view>

namespace zelk {

inline constexpr std::string_view device_fingerprint_constant = "zelk-desktop-agent-linux1";
static_assert(device_fingerprint_constant.size() == 25, "the backend expects 25 characters");

} // namespace zelk
