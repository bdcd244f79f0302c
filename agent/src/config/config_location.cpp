#include "config/config_location.hpp"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace zelk::config_location {

namespace {

std::optional<std::string> environment(const char* name) {
    if (const char* value = std::getenv(name)) {
        return std::string(value);
    }
    return std::nullopt;
}

std::optional<std::string> passwd_home() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    while (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
           buffer.size() < (std::size_t{1} << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
        return std::nullopt;
    }
    return std::string(found->pw_dir);
}

} // namespace

shell::Result<std::filesystem::path> resolve(const Sources& sources) {
    std::filesystem::path base;
    // The base directory rule ignores a relative XDG_CONFIG_HOME; honouring it would make the file's
    // place depend on the working directory.
    if (sources.xdg_config_home && std::filesystem::path(*sources.xdg_config_home).is_absolute()) {
        base = *sources.xdg_config_home;
    } else {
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
    return Sources{environment("XDG_CONFIG_HOME"), environment("HOME"), passwd_home};
}

} // namespace zelk::config_location
