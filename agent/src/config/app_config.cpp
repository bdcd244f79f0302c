#include "config/app_config.hpp"

#include "backend/backend_host.hpp"
#include "config/config_location.hpp"
#include "config/config_toml.hpp"
#include "config/file_replace.hpp"
#include "log_targets.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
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

void log_with_path(std::string_view text, const std::filesystem::path& path) {
    shell::log::info(log_target::config, std::string(text) + config_toml::quote_path(path));
}

void warn_with_path(std::string_view text, const std::filesystem::path& path) {
    shell::log::warn(log_target::config, std::string(text) + config_toml::quote_path(path));
}

// config.toml is read only when it is a regular file of at most this size: a link to a device or a FIFO
// would otherwise hang the start or fill memory, and no real configuration comes near it.
constexpr std::size_t max_file_bytes = std::size_t{1} << 20;

shell::Error not_a_regular_file(const std::filesystem::path& path) {
    warn_with_path("Config file is not a regular file, so it was not used: ", path);
    return shell::Error{"config.toml is not a regular file"};
}

shell::Error too_large(const std::filesystem::path& path) {
    warn_with_path("Config file is larger than 1 MiB, so it was not read: ", path);
    return shell::Error{"config.toml is larger than 1 MiB"};
}

// A folder in its place fails as reading a folder does; anything else that is not a regular file (a FIFO,
// a device, a socket, or a link to one) is refused without being opened.
shell::Result<void> check_kind(const std::filesystem::path& path, const struct stat& info) {
    if (S_ISDIR(info.st_mode)) {
        return os_error(EISDIR);
    }
    if (!S_ISREG(info.st_mode)) {
        return not_a_regular_file(path);
    }
    if (static_cast<std::uint64_t>(info.st_size) > max_file_bytes) {
        return too_large(path);
    }
    return {};
}

// The file opened for reading, checked again through the descriptor: what stood there when it was looked
// at may have been replaced since. The open does not wait, whatever stands there by then.
struct OpenedFile {
    shell::FileDescriptor fd;
    struct stat info {};
};

shell::Result<OpenedFile> open_checked(const std::filesystem::path& path) {
    OpenedFile file{shell::FileDescriptor(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)),
                    {}};
    if (!file.fd) {
        return os_error(errno);
    }
    if (::fstat(file.fd.get(), &file.info) != 0) {
        return os_error(errno);
    }
    if (auto checked = check_kind(path, file.info); !checked) {
        return std::move(checked).take_error();
    }
    return file;
}

// The whole content, up to the size limit: a file that grows past it while it is read is refused too.
shell::Result<std::string> read_text(const std::filesystem::path& path, int fd, std::uint64_t size_told) {
    std::string text;
    text.resize(static_cast<std::size_t>(std::min<std::uint64_t>(size_told, max_file_bytes)) + 1);
    std::size_t used = 0;
    for (;;) {
        if (used == text.size()) {
            if (text.size() > max_file_bytes) {
                return too_large(path);
            }
            text.resize(std::min(2 * text.size(), max_file_bytes + 1));
        }
        const ssize_t n = ::read(fd, text.data() + used, text.size() - used);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return os_error(errno);
        }
        if (n == 0) {
            text.resize(used);
            return text;
        }
        used += static_cast<std::size_t>(n);
    }
}

bool holds_a_token(const ZelkApiConfig& api) {
    return api.access_token || api.ai_access_key || api.refresh_token || api.tunnel_token;
}

// A file holding the session that others may read (copied in, or made before the agent wrote it) is made
// the user's alone. Only the permission bits change; the content stays the user's.
void narrow_if_readable_by_others(const std::filesystem::path& path, const OpenedFile& file,
                                  const AppConfig& config) {
    if ((file.info.st_mode & 077) == 0 || !holds_a_token(config.zelk_api)) {
        return;
    }
    if (::fchmod(file.fd.get(), 0600) == 0) {
        warn_with_path("Config file holds session tokens and was readable by other users; its permissions "
                       "were set to 0600: ",
                       path);
    } else {
        warn_with_path("Config file holds session tokens and is readable by other users; its permissions "
                       "could not be set to 0600 (" +
                           shell::os_error_description(errno) + "): ",
                       path);
    }
}

// Where a save writes: config.toml itself, or, when it is a symbolic link to a regular file (a dotfiles
// checkout, say), that file, so that the link stays a link. A name that stands for something else that is
// not a regular file (a FIFO, a device, or a link to one) is never written.
shell::Result<std::filesystem::path> write_target(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) {
        // Missing (or a link to nothing): the new file takes the name. A folder: the rename says why not.
        return path;
    }
    if (!S_ISREG(info.st_mode)) {
        return not_a_regular_file(path);
    }
    std::error_code ec;
    if (std::filesystem::is_symlink(path, ec)) {
        std::filesystem::path resolved = std::filesystem::canonical(path, ec);
        if (!ec) {
            return resolved;
        }
    }
    return path;
}

// Creates the missing folders down to `folder`, each readable by the user alone (the folder holds the
// session tokens); folders that exist keep their permissions.
shell::Result<void> create_private_folders(const std::filesystem::path& folder) {
    std::filesystem::path partial;
    for (const auto& part : folder) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            return os_error(errno);
        }
    }
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) {
        return os_error(errno);
    }
    if (!S_ISDIR(info.st_mode)) {
        return os_error(ENOTDIR);
    }
    return {};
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
    if (auto checked = check_kind(*path, info); !checked) {
        return std::move(checked).take_error();
    }
    auto file = open_checked(*path);
    if (!file) {
        return std::move(file).take_error();
    }
    auto text = read_text(*path, file->fd.get(), static_cast<std::uint64_t>(file->info.st_size));
    if (!text) {
        return std::move(text).take_error();
    }
    auto config = config_toml::parse(*text);
    if (!config) {
        return config;
    }
    narrow_if_readable_by_others(*path, *file, *config);
    log_with_path("Loaded config from: ", *path);
    return config;
}

shell::Result<void> AppConfig::save() const {
    auto path = config_path();
    if (!path) {
        return std::move(path).take_error();
    }
    if (auto made = create_private_folders(path->parent_path()); !made) {
        return made;
    }
    auto text = config_toml::write(*this);
    if (!text) {
        return std::move(text).take_error();
    }
    auto target = write_target(*path);
    if (!target) {
        return std::move(target).take_error();
    }
    if (auto replaced = replace_file(*target, *text); !replaced) {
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
