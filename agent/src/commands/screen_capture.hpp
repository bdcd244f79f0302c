#pragma once

// Screen capture on X11: the first display (the primary RandR monitor, else the first one the server
// lists), taken whole from the root window and answered as an 8-bit RGBA PNG.
//
// Thread safety: both functions may be called from any thread, also at the same time; each call opens and
// closes its own X connection and shares nothing with other calls.

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <shell/result.hpp>
#include <vector>

namespace zelk {

// Registered in the application state at start-up and handed to capture_screen. Nothing reads or changes
// its fields: calls are not limited in rate and no capture time is recorded.
struct ScreenCaptureState {
    std::optional<std::chrono::system_clock::time_point> last_capture;
    std::chrono::seconds capture_interval{5};
};

// Captures the first display and returns the whole PNG. The error is one message: "No screens found"
// when no display is listed (also when there is no X display at all), "Failed to capture screen" when
// the server gives no image, or the PNG encoder's text.
shell::Result<std::vector<std::uint8_t>> capture_screen_png();

// The command: the PNG in padded standard Base64, or "Failed to capture screen: {message}".
shell::Result<nlohmann::json> capture_screen(const ScreenCaptureState& screen_capture);

} // namespace zelk
