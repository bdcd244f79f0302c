/*
 * Works out the path of config.toml and creates nothing on the way. from_process gathers the
 * inputs, and resolve picks a base folder from them and appends the fixed folder and file name.
 * With HOME=/home/u and no XDG_CONFIG_HOME the result is
 * /home/u/.config/zelk-desktop-agent/config.toml.
 */
#include "config/config_location.hpp"

#include <cerrno>
#include <cstdlib>
#include <shell/os.hpp>
#include <unistd.h>
#include <vector>

namespace zelk::config_location {

namespace {

std::optional<std::string> environment(const char* name) {
    if (const char* value = std::getenv(name)) {
        // Copied at once, because a later change of the environment may invalidate the pointer.
        return std::string(value);
    }
    return std::nullopt;
}

} // namespace

shell::Result<std::filesystem::path> resolve(const Sources& sources) {
    std::filesystem::path base;
    // The base directory rule ignores a relative XDG_CONFIG_HOME; honouring it would make the file's
    // place depend on the working directory.
    if (sources.xdg_config_home && std::filesystem::path(*sources.xdg_config_home).is_absolute()) {
        base = *sources.xdg_config_home;
    } else {
        // An empty XDG_CONFIG_HOME ends here too, as an empty path is not absolute.
        std::optional<std::string> home = sources.home;
        if ((!home || home->empty()) && sources.user_database_home) {
            home = sources.user_database_home();
        }
        if (!home || home->empty()) {
            return shell::Error{"Could not find config directory"};
        }
        base = std::filesystem::path(*home) / ".config";
    }
    return base / "zelk-desktop-agent" / "config.toml";
}

Sources from_process() {
    return Sources{environment("XDG_CONFIG_HOME"), environment("HOME"), shell::user_database_home};
}

} // namespace zelk::config_location
