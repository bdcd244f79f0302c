#pragma once

// Replaces a file's content in one step: the text goes to a new file in the same folder, which is flushed
// to disk and renamed over the target. A reader sees the old content or the new one whole, and a crash
// part-way leaves at most a stray temporary file, never a torn file.

#include <filesystem>
#include <shell/result.hpp>
#include <string_view>
#include <sys/types.h>

namespace zelk {

// The system calls of a replace, one member a step, so that a test can fail each step in turn. Each
// behaves as the call of that name: -1 (or a negative count) with errno set on failure.
struct FileReplaceCalls {
    int (*open)(const char* path, int flags, mode_t mode);
    int (*fchmod)(int fd, mode_t mode);
    ssize_t (*write)(int fd, const void* data, size_t size);
    int (*fsync)(int fd);
    int (*close)(int fd);
    int (*rename)(const char* from, const char* to);

    // The operating system's own calls.
    static const FileReplaceCalls& system();
};

// Writes `text` to a temporary file beside `target` (created exclusively with mode 0600, so no other user
// can read it at any moment whatever the umask, then set to exactly 0600), syncs it, closes it and renames
// it over `target`. On failure the target is untouched, the temporary file is removed and the error is the
// failed call's os_error_description.
//
// Thread safety: any thread; callers that replace the same file serialise themselves.
shell::Result<void> replace_file(const std::filesystem::path& target, std::string_view text,
                                 const FileReplaceCalls& calls = FileReplaceCalls::system());

} // namespace zelk
