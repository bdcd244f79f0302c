#pragma once

#include <nlohmann/json.hpp>

namespace zelk {

// The settings object the main page receives as window.__SHELL__.settings: the backend host, the
// speech-to-text service host and its API key, all from the environment at the time the window is built.
// The key is never logged.
nlohmann::json main_page_settings();

} // namespace zelk
