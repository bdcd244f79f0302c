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

namespace {

ssize_t read_retrying(int fd, char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd, buffer, size);
        if (n >= 0 || errno != EINTR) {
            return n;
        }
    }
}

} // namespace

std::string os_error_description(int code) {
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
    while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
           buffer.size() < (std::size_t{1} << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
        return std::nullopt;
    }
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

int read_whole_file(const std::filesystem::path& path, std::string& content) {
    content.clear();
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return errno;
    }
    // The size is only a first guess (files grow, /proc files report 0); reading goes on to the end.
    struct stat info {};
    if (::fstat(fd.get(), &info) == 0 && info.st_size > 0) {
        content.reserve(static_cast<std::size_t>(info.st_size));
    }
    for (;;) {
        if (content.size() == content.capacity()) {
            // A file that fills its reservation exactly would otherwise double the buffer just to learn
            // that it has ended, so ask for a few bytes on the stack first.
            char probe[32];
            const ssize_t n = read_retrying(fd.get(), probe, sizeof probe);
            if (n < 0) {
                return errno;
            }
            if (n == 0) {
                return 0;
            }
            content.append(probe, static_cast<std::size_t>(n));
            continue;
        }
        const std::size_t used = content.size();
        content.resize(content.capacity());
        const ssize_t n = read_retrying(fd.get(), content.data() + used, content.size() - used);
        if (n < 0) {
            const int error = errno;
            content.resize(used);
            return error;
        }
        content.resize(used + static_cast<std::size_t>(n));
        if (n == 0) {
            return 0;
        }
    }
}

} // namespace shell
