#include "commands/organize_files.hpp"

#include "commands/file_commands.hpp"
#include "log_targets.hpp"

#include <cerrno>
#include <cstdint>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <shell/log.hpp>
#include <stdio.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace zelk {

namespace {

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// The extension is what follows the last "."; a name without one, or whose only "." is its first
// character (".profile"), has none. "notes." has the empty extension.
std::optional<std::string_view> extension_of(std::string_view name) {
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) {
        return std::nullopt;
    }
    return name.substr(dot + 1);
}

bool is_regular_file(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// A plain rename would silently replace a file that already bears the destination name, and that file
// would be lost; so the move refuses an existing destination instead. File systems that cannot refuse
// atomically get a hard link (which fails on an existing name) followed by removing the old name.
shell::Result<void> move_without_replacing(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return {};
    }
    if (errno != EINVAL) {
        return shell::Error{os_error_text(errno)};
    }
    // linkat without AT_SYMLINK_FOLLOW links a symbolic link itself, as rename would move it.
    if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) != 0) {
        return shell::Error{os_error_text(errno)};
    }
    if (::unlink(from.c_str()) != 0) {
        int error = errno;
        // Leave the file where it was, under its one name, rather than half moved.
        ::unlink(to.c_str());
        return shell::Error{os_error_text(error)};
    }
    return {};
}

} // namespace

shell::Result<nlohmann::json> organize_files(const std::string& directory, const std::string& pattern) {
    shell::log::info(log_target::lib, "Organizing files in: " + directory + " with pattern: " + pattern);

    if (directory.find('\0') != std::string::npos) {
        return shell::Error{"Failed to read directory: " + std::string(nul_in_path_error)};
    }
    std::unique_ptr<DIR, DirCloser> dir(::opendir(directory.c_str()));
    if (!dir) {
        return shell::Error{"Failed to read directory: " + os_error_text(errno)};
    }

    const std::string separator = !directory.empty() && directory.back() == '/' ? "" : "/";
    std::int64_t count = 0;
    // readdir cannot step past an entry it failed to read, so such an error ends the walk like its end.
    while (const dirent* entry = ::readdir(dir.get())) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        std::string source = directory + separator + std::string(name);
        if (!is_regular_file(source)) {
            continue;
        }
        auto extension = extension_of(name);
        if (!extension || !is_valid_utf8(*extension)) {
            continue;
        }

        // Made for every file, even when an earlier one of the same extension has made it already.
        std::string target = directory + "/" + std::string(*extension) + "_files";
        if (auto made = create_directory_with_parents(target); !made) {
            return shell::Error{"Failed to create target directory: " + made.error()};
        }
        if (!is_valid_utf8(name)) {
            continue;
        }
        if (auto moved = move_without_replacing(source, target + "/" + std::string(name)); !moved) {
            return shell::Error{"Failed to move file: " + moved.error()};
        }
        ++count;
    }
    return nlohmann::json("Organized " + std::to_string(count) + " files by extension");
}

} // namespace zelk
