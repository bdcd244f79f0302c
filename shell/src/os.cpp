/*
 * Gives errno codes a fixed English wording, finds the user's home folder, and closes a held file
 * descriptor when its owner is overwritten or destroyed. The home folder comes from HOME first and
 * from the user database when HOME is unset or empty.
 */
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <locale.h>
#include <pwd.h>
#include <shell/os.hpp>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace shell {

std::string os_error_description(int code) {
    // Made once and kept for the life of the process, so the text stays the same whatever locale
    // the program sets.
    static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    const char* description = c_locale != nullptr ? ::strerror_l(code, c_locale) : nullptr;
    return description != nullptr ? description : "Unknown error " + std::to_string(code);
}

std::string os_error_text(int code) {
    return os_error_description(code) + " (os error " + std::to_string(code) + ")";
}

std::optional<std::string> user_database_home() {
    const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // ERANGE means the buffer was too small. From 16384 bytes, six doublings reach 1 MiB, the last
    // size tried; after that found stays null and the result is empty.
    while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
           buffer.size() < (std::size_t{1} << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
        return std::nullopt;
    }
    // pw_dir points into buffer, so the text is copied before the buffer goes.
    return std::string(found->pw_dir);
}

std::optional<std::string> home_folder() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return std::string(home);
    }
    return user_database_home();
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
        (void)close();
        m_fd = other.release();
    }
    return *this;
}

FileDescriptor::~FileDescriptor() {
    (void)close();
}

int FileDescriptor::close() {
    if (m_fd < 0) {
        return 0;
    }
    const int result = ::close(release());
    return result == 0 ? 0 : errno;
}

} // namespace shell
