#include "config/app_config.hpp"

#include "backend/backend_host.hpp"
#include "config/config_location.hpp"
#include "config/config_toml.hpp"
#include "log_targets.hpp"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <random>
#include <shell/log.hpp>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace zelk {

namespace {

shell::Error os_error(int code) {
    return shell::Error{std::system_category().message(code)};
}

std::mutex& update_mutex() {
    static std::mutex mutex;
    return mutex;
}

// A descriptor that is closed on every path out of a function.
class Descriptor {
  public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return m_fd; }
    // Closes now, so that a failing close can be reported.
    int close() {
        const int result = ::close(m_fd);
        m_fd = -1;
        return result;
    }

  private:
    int m_fd;
};

shell::Result<std::string> read_whole_file(const std::filesystem::path& path) {
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        return os_error(errno);
    }
    std::string text;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return os_error(errno);
        }
        if (n == 0) {
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string temporary_name(const std::filesystem::path& target) {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string suffix;
    for (int i = 0; i < 12; ++i) {
        suffix += digits[generator() % (sizeof digits - 1)];
    }
    return "." + target.filename().string() + "." + suffix + ".tmp";
}

// Replaces the content of `target` in one step: the text goes to a new file in the same folder, which is
// flushed to disk and renamed over the target. A reader sees the old content or the new one whole, and a
// crash part-way leaves at most a stray temporary file, never a torn config.toml. The temporary file is
// created with O_EXCL and mode 0600, so no other user can read the tokens at any moment, whatever the
// umask; fchmod then gives it exactly 0600 even under a stricter umask.
shell::Result<void> replace_file(const std::filesystem::path& target, std::string_view text) {
    const std::filesystem::path folder = target.parent_path();
    std::filesystem::path temporary;
    int raw_fd = -1;
    for (int attempt = 0; attempt < 100 && raw_fd < 0; ++attempt) {
        temporary = folder / temporary_name(target);
        raw_fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (raw_fd < 0 && errno != EEXIST) {
            return os_error(errno);
        }
    }
    if (raw_fd < 0) {
        return os_error(EEXIST);
    }
    Descriptor fd(raw_fd);
    const auto fail = [&](int code) -> shell::Result<void> {
        ::unlink(temporary.c_str());
        return os_error(code);
    };
    if (::fchmod(fd.get(), 0600) != 0 || !write_all(fd.get(), text) || ::fsync(fd.get()) != 0) {
        return fail(errno);
    }
    if (fd.close() != 0) {
        return fail(errno);
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        return fail(errno);
    }
    // Makes the rename itself durable. The new content is already in place, so a failure here is no
    // reason to report the save as failed.
    Descriptor folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder_fd.get() >= 0) {
        ::fsync(folder_fd.get());
    }
    return {};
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
        return shell::Error{ec.message()};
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
