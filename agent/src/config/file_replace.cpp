/*
 * Saves the text through a chain of steps that stops at the first failure and reports that step's
 * errno. From the exclusive open until the rename the temporary file exists, and a failure in
 * between goes through one lambda that unlinks it. The steps go through the table of calls; only
 * the unlink and the folder sync go straight to the system.
 */
#include "config/file_replace.hpp"

#include <cerrno>
#include <fcntl.h>
#include <random>
#include <shell/os.hpp>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace zelk {

namespace {

// Needed because the system's open is variadic, so its address does not fit the table's
// three-parameter pointer.
int system_open(const char* path, int flags, mode_t mode) {
    return ::open(path, flags, mode);
}

shell::Error os_error(int code) {
    return shell::Error{shell::os_error_description(code)};
}

// A write may take only part of the text: if 4 of 10 bytes go out, the loop sends the other 6. An
// interrupted call is repeated, and on other errors errno is left for the caller.
bool write_all(const FileReplaceCalls& calls, int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = calls.write(fd, text.data(), text.size());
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

} // namespace

const FileReplaceCalls& FileReplaceCalls::system() {
    static const FileReplaceCalls calls{system_open, ::fchmod, ::write, ::fsync, ::close, ::rename};
    return calls;
}

shell::Result<void> replace_file(const std::filesystem::path& target, std::string_view text,
                                 const FileReplaceCalls& calls) {
    const std::filesystem::path folder = target.parent_path();
    std::filesystem::path temporary;
    int raw_fd = -1;
    // Only a name already taken earns another try, with a fresh suffix.
    for (int attempt = 0; attempt < 100 && raw_fd < 0; ++attempt) {
        temporary = folder / temporary_name(target);
        raw_fd = calls.open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (raw_fd < 0 && errno != EEXIST) {
            return os_error(errno);
        }
    }
    if (raw_fd < 0) {
        return os_error(EEXIST);
    }
    const auto fail = [&](int code) -> shell::Result<void> {
        ::unlink(temporary.c_str());
        return os_error(code);
    };
    // Closed through the seam on every path; only the close on the way to the rename is checked.
    struct Closer {
        const FileReplaceCalls& calls;
        int fd;
        ~Closer() {
            if (fd >= 0) {
                calls.close(fd);
            }
        }
    } file{calls, raw_fd};
    // The sync comes before the rename so that the target's name never points at unflushed
    // content. Passing errno by value saves it before unlink or close can change it.
    if (calls.fchmod(raw_fd, 0600) != 0 || !write_all(calls, raw_fd, text) || calls.fsync(raw_fd) != 0) {
        return fail(errno);
    }
    // Ownership is given up before the close, so a failed close is not repeated on a number that
    // another thread may have been handed since.
    file.fd = -1;
    if (calls.close(raw_fd) != 0) {
        return fail(errno);
    }
    if (calls.rename(temporary.c_str(), target.c_str()) != 0) {
        return fail(errno);
    }
    // Makes the rename itself durable. The new content is already in place, so a failure here is no
    // reason to report the save as failed.
    const shell::FileDescriptor folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder_fd) {
        ::fsync(folder_fd.get());
    }
    return {};
}

} // namespace zelk
