#pragma once

#include <string_view>

// The targets the agent's log records are written under.
namespace zelk::log_target {

inline constexpr std::string_view lib = "zelk_desktop_agent_lib";
inline constexpr std::string_view config = "zelk_desktop_agent_lib::config";
inline constexpr std::string_view screen_capture = "zelk_desktop_agent_lib::screen_capture";

} // namespace zelk::log_target
