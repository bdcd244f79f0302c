#include "commands/file_commands.hpp"

#include "log_targets.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <memory>
#include <new>
#include <shell/log.hpp>
#include <shell/os.hpp>
#include <stdexcept>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace zelk {

namespace {

shell::Error errno_error() {
    return shell::Error{os_error_text(errno)};
}

bool holds_nul(const std::string& path) {
    return path.find('\0') != std::string::npos;
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

shell::Result<std::string> read_whole_text(const std::string& path) {
    if (holds_nul(path)) {
        return shell::Error{std::string(nul_in_path_error)};
    }
    std::string data;
    try {
        if (const int error = shell::read_whole_file(path, data); error != 0) {
            return shell::Error{os_error_text(error)};
        }
    } catch (const std::bad_alloc&) {
        return shell::Error{"out of memory"};
    } catch (const std::length_error&) {
        return shell::Error{"out of memory"};
    }
    if (!is_valid_utf8(data)) {
        return shell::Error{"stream did not contain valid UTF-8"};
    }
    return data;
}

// Rewrites the file in place: no temporary file and no sync, so an existing file keeps its identity,
// owner and permission bits.
shell::Result<void> write_whole(const std::string& path, const std::string& content) {
    if (holds_nul(path)) {
        return shell::Error{std::string(nul_in_path_error)};
    }
    const shell::FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!file) {
        return errno_error();
    }
    const int fd = file.get();
    const char* next = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        ssize_t n = ::write(fd, next, std::min<std::size_t>(left, SSIZE_MAX));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno_error();
        }
        if (n == 0) {
            return shell::Error{"failed to write whole buffer"};
        }
        next += n;
        left -= static_cast<std::size_t>(n);
    }
    return {};
}

bool is_root(std::string_view path) {
    return !path.empty() && path.find_first_not_of('/') == std::string_view::npos;
}

// The path less its last name, for a path that is neither empty nor the root. A "/" at the end does not
// make an empty last name, and the slashes between the parent and the name are dropped with it.
std::string_view parent_of(std::string_view path) {
    std::string_view trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') {
        trimmed.remove_suffix(1);
    }
    std::size_t slash = trimmed.rfind('/');
    if (slash == std::string_view::npos) {
        return {};
    }
    if (slash == 0) {
        return path.substr(0, 1);
    }
    std::string_view parent = trimmed.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/') {
        parent.remove_suffix(1);
    }
    return parent;
}

bool is_folder(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

} // namespace

shell::Result<void> create_directory_with_parents(const std::string& path) {
    if (path.empty() || is_root(path)) {
        return {};
    }
    if (holds_nul(path)) {
        return shell::Error{std::string(nul_in_path_error)};
    }

    // Walk up until a folder can be made or is found, noting the ones whose parent is missing; then make
    // those from the top down.
    std::vector<std::string> missing;
    std::string current = path;
    while (!current.empty() && !is_root(current)) {
        if (::mkdir(current.c_str(), 0777) == 0) {
            break;
        }
        int error = errno;
        if (error == ENOENT) {
            std::string parent(parent_of(current));
            missing.push_back(std::move(current));
            current = std::move(parent);
            continue;
        }
        if (error == EEXIST && is_folder(current)) {
            break;
        }
        return shell::Error{os_error_text(error)};
    }

    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0777) == 0) {
            continue;
        }
        int error = errno;
        // Another process may have made the same folder since the walk up.
        if (error == EEXIST && is_folder(*it)) {
            continue;
        }
        return shell::Error{os_error_text(error)};
    }
    return {};
}

shell::Result<nlohmann::json> read_file(const std::string& path) {
    shell::log::info(log_target::lib, "Reading file: " + path);
    auto text = read_whole_text(path);
    if (!text) {
        return shell::Error{"Failed to read file: " + text.error()};
    }
    return nlohmann::json(std::move(text).value());
}

shell::Result<nlohmann::json> write_file(const std::string& path, const std::string& content) {
    shell::log::info(log_target::lib, "Writing to file: " + path);
    if (auto written = write_whole(path, content); !written) {
        return shell::Error{"Failed to write file: " + written.error()};
    }
    return nlohmann::json("File updated successfully: " + path);
}

shell::Result<nlohmann::json> create_file(const std::string& path, const std::string& content) {
    shell::log::info(log_target::lib, "Creating file: " + path);
    if (!path.empty() && !is_root(path)) {
        if (auto made = create_directory_with_parents(std::string(parent_of(path))); !made) {
            return shell::Error{"Failed to create directories: " + made.error()};
        }
    }
    if (auto written = write_whole(path, content); !written) {
        return shell::Error{"Failed to create file: " + written.error()};
    }
    return nlohmann::json("File created successfully: " + path);
}

shell::Result<nlohmann::json> delete_file(const std::string& path) {
    shell::log::info(log_target::lib, "Deleting file: " + path);
    if (holds_nul(path)) {
        return shell::Error{"Failed to delete file: " + std::string(nul_in_path_error)};
    }
    // One unlink and nothing else: a folder is refused by the system and never removed here.
    if (::unlink(path.c_str()) != 0) {
        return shell::Error{"Failed to delete file: " + os_error_text(errno)};
    }
    return nlohmann::json("File deleted successfully: " + path);
}

shell::Result<nlohmann::json> create_directory(const std::string& path) {
    shell::log::info(log_target::lib, "Creating directory: " + path);
    if (auto made = create_directory_with_parents(path); !made) {
        return shell::Error{"Failed to create directory: " + made.error()};
    }
    return nlohmann::json("Directory created successfully: " + path);
}

shell::Result<nlohmann::json> list_directory(const std::string& path) {
    shell::log::info(log_target::lib, "Listing directory: " + path);
    if (holds_nul(path)) {
        return shell::Error{"Failed to read directory: " + std::string(nul_in_path_error)};
    }
    std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
    if (!dir) {
        return shell::Error{"Failed to read directory: " + os_error_text(errno)};
    }
    nlohmann::json names = nlohmann::json::array();
    // readdir cannot skip past an entry it failed to read, so an error ends the listing like its end
    // does; the names gathered so far are still answered.
    while (const dirent* entry = ::readdir(dir.get())) {
        std::string_view name = entry->d_name;
        if (name == "." || name == ".." || !is_valid_utf8(name)) {
            continue;
        }
        names.push_back(std::string(name));
    }
    return names;
}

} // namespace zelk
