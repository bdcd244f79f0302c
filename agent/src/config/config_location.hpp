#pragma once

// Where config.toml lies. The inputs are passed in so that every branch of the rule (including "no
// home folder at all", which a real account never shows) can be exercised.

#include <filesystem>
#include <functional>
#include <optional>
#include <shell/result.hpp>
#include <string>

namespace zelk::config_location {

struct Sources {
    std::optional<std::string> xdg_config_home; // $XDG_CONFIG_HOME
    std::optional<std::string> home;            // $HOME
    // The home folder of the current user's entry in the user database; asked only when needed.
    std::function<std::optional<std::string>()> user_database_home;
};

// $XDG_CONFIG_HOME when it is an absolute path, else <home>/.config, where home is $HOME when set and
// not empty, else the user database's entry; then zelk-desktop-agent/config.toml. Fails with "Could not
// find config directory" when there is no home folder to fall back on.
shell::Result<std::filesystem::path> resolve(const Sources& sources);

// The sources of this process: its environment and getpwuid_r for the real user id.
Sources from_process();

} // namespace zelk::config_location
