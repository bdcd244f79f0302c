#pragma once

// Small helpers over the operating system that the shell and the agent share: error texts, the home
// folder, an owned file descriptor and a whole-file reader.
//
// Thread safety: every function may be called from any thread.

#include <filesystem>
#include <optional>
#include <string>

namespace shell {

// The C library's English description of an error number ("No such file or directory"), whatever locale
// the process runs in: GTK sets the process locale from the environment, and the texts the pages and the
// tests see keep one wording.
std::string os_error_description(int code);

// "{description} (os error {code})".
std::string os_error_text(int code);

// The home folder of the real user's entry in the user database, when it names one.
std::optional<std::string> user_database_home();

// $HOME when set and not empty, else user_database_home().
std::optional<std::string> home_folder();

// Owns a file descriptor and closes it when destroyed; a failure that only the close reports is then
// ignored, so a caller that must know calls close() itself.
class FileDescriptor {
  public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : m_fd(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor();

    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    // Closes now: 0, or the error number the close reported. The descriptor is given up either way.
    int close();
    int release() {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }

  private:
    int m_fd = -1;
};

} // namespace shell
