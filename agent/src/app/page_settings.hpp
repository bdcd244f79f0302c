#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace zelk {

// The settings object the main page receives as window.__SHELL__.settings: the backend host, the
// speech-to-text service host and its API key, all from the environment at the time the window is built.
// The key is never logged.
nlohmann::json main_page_settings();

// The pages' content-security policy from the manifest's, with "{backend_host}" and "{stt_host}" replaced
// by the hosts the main page receives in its settings (a value that is no plain host allows nothing).
std::string page_policy_for_hosts(std::string_view policy);

} // namespace zelk
