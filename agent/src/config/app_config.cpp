#include "config/app_config.hpp"

#include "backend/backend_host.hpp"
#include "config/config_location.hpp"
#include "config/config_toml.hpp"
#include "config/file_replace.hpp"
#include "log_targets.hpp"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <shell/log.hpp>
#include <shell/os.hpp>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace zelk {

namespace {

shell::Error os_error(int code) {
    return shell::Error{shell::os_error_description(code)};
}

std::mutex& update_mutex() {
    static std::mutex mutex;
    return mutex;
}

shell::Result<std::string> read_whole_file(const std::filesystem::path& path) {
    std::string text;
    if (const int error = shell::read_whole_file(path, text); error != 0) {
        return os_error(error);
    }
    return text;
}

// A config.toml that is a symbolic link (a dotfiles checkout, say) keeps being one: the content of the
// file that it points to is replaced instead of the link.
std::filesystem::path write_target(const std::filesystem::path& path) {
    std::error_code ec;
    if (std::filesystem::is_symlink(path, ec)) {
        std::filesystem::path resolved = std::filesystem::canonical(path, ec);
        if (!ec) {
            return resolved;
        }
    }
    return path;
}

void log_with_path(std::string_view text, const std::filesystem::path& path) {
    shell::log::info(log_target::config, std::string(text) + config_toml::quote_path(path));
}

} // namespace

AppConfig AppConfig::make_default() {
    AppConfig config;
    config.zelk_api.base_url = "https://" + backend_host() + "/api";
    return config;
}

shell::Result<std::filesystem::path> AppConfig::config_path() {
    return config_location::resolve(config_location::from_process());
}

shell::Result<AppConfig> AppConfig::load() {
    auto path = config_path();
    if (!path) {
        return std::move(path).take_error();
    }
    struct stat info {};
    if (::stat(path->c_str(), &info) != 0) {
        // Only a file that is really not there is created anew. Any other failure (a folder that may
        // not be searched, an I/O error) is reported, so that a file holding the session is never
        // replaced by the defaults.
        if (errno != ENOENT) {
            return os_error(errno);
        }
        AppConfig defaults = make_default();
        if (auto saved = defaults.save(); !saved) {
            return std::move(saved).take_error();
        }
        log_with_path("Created default config at: ", *path);
        return defaults;
    }
    auto text = read_whole_file(*path);
    if (!text) {
        return std::move(text).take_error();
    }
    auto config = config_toml::parse(*text);
    if (!config) {
        return config;
    }
    log_with_path("Loaded config from: ", *path);
    return config;
}

shell::Result<void> AppConfig::save() const {
    auto path = config_path();
    if (!path) {
        return std::move(path).take_error();
    }
    std::error_code ec;
    std::filesystem::create_directories(path->parent_path(), ec);
    if (ec) {
        return shell::Error{shell::os_error_description(ec.value())};
    }
    auto text = config_toml::write(*this);
    if (!text) {
        return std::move(text).take_error();
    }
    if (auto replaced = replace_file(write_target(*path), *text); !replaced) {
        return replaced;
    }
    log_with_path("Saved config to: ", *path);
    return {};
}

shell::Result<AppConfig> AppConfig::update(const std::function<void(AppConfig&)>& change) {
    std::lock_guard lock(update_mutex());
    auto config = load();
    if (!config) {
        return config;
    }
    change(*config);
    if (auto saved = config->save(); !saved) {
        return std::move(saved).take_error();
    }
    return config;
}

} // namespace zelk
