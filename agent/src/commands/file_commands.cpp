#include "commands/file_commands.hpp"

#include "backend/transfer_loop.hpp"
#include "log_targets.hpp"

#include <algorithm>
#include <atomic>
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

ssize_t read_retrying(int fd, char* buffer, std::size_t size) {
    for (;;) {
        ssize_t n = ::read(fd, buffer, size);
        if (n >= 0 || errno != EINTR) {
            return n;
        }
    }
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

namespace {

std::atomic<bool> limits_overridden{false};
std::atomic<std::uint64_t> per_file_override{0};
std::atomic<std::uint64_t> all_reads_override{0};

// What the shares of all reads in flight add up to.
std::atomic<std::uint64_t> budget_in_use{0};

} // namespace

FileReadLimits file_read_limits() {
    if (limits_overridden.load()) {
        return {per_file_override.load(), all_reads_override.load()};
    }
    return default_file_read_limits;
}

void set_file_read_limits_for_tests(std::optional<FileReadLimits> limits) {
    if (limits) {
        per_file_override.store(limits->per_file);
        all_reads_override.store(limits->all_reads);
    }
    limits_overridden.store(limits.has_value());
}

std::uint64_t file_read_budget_in_use() {
    return budget_in_use.load();
}

FileReadShare::~FileReadShare() {
    budget_in_use.fetch_sub(m_bytes);
}

bool FileReadShare::resize(std::uint64_t bytes) {
    if (bytes == m_bytes) {
        return true;
    }
    if (bytes < m_bytes) {
        budget_in_use.fetch_sub(m_bytes - bytes);
        m_bytes = bytes;
        return true;
    }
    const std::uint64_t more = bytes - m_bytes;
    const std::uint64_t budget = file_read_limits().all_reads;
    std::uint64_t in_use = budget_in_use.load();
    do {
        if (in_use > budget || more > budget - in_use) {
            return false;
        }
    } while (!budget_in_use.compare_exchange_weak(in_use, in_use + more));
    m_bytes = bytes;
    return true;
}

boost::asio::awaitable<shell::Result<void>> read_in_pieces(std::string path, ErrorText describe,
                                                           TakeSize size_hint, TakePiece take) {
    if (holds_nul(path)) {
        co_return shell::Error{std::string(nul_in_path_error)};
    }
    // Opening does not wait: a FIFO without a writer would otherwise hold the thread until one comes.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        co_return shell::Error{describe(errno)};
    }
    const shell::FileDescriptor guard(fd);

    const std::uint64_t limit = file_read_limits().per_file;
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        info = {};
    }
    if (S_ISREG(info.st_mode) && info.st_size > 0) {
        // The size is only a first guess (files grow, /proc files report 0); reading goes on to the end.
        if (static_cast<std::uint64_t>(info.st_size) > limit) {
            co_return shell::Error{std::string(file_too_large_error)};
        }
        if (size_hint) {
            if (auto taken = size_hint(static_cast<std::uint64_t>(info.st_size)); !taken) {
                co_return taken;
            }
        }
    }
    FileReadShare buffer_share;
    if (!buffer_share.resize(read_piece_bytes)) {
        co_return shell::Error{std::string(file_too_large_error)};
    }
    if (S_ISFIFO(info.st_mode)) {
        // A FIFO opened without waiting reads as ended until a writer has come; wait for the writer's
        // first bytes (or its going) as a blocking open would, but on the event loop.
        if (const int error = co_await wait_readable(fd); error != 0) {
            co_return shell::Error{describe(error)};
        }
    }
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[read_piece_bytes]);
    if (!buffer) {
        co_return shell::Error{"out of memory"};
    }
    std::uint64_t total = 0;
    for (;;) {
        // Never more than the limit allows, plus one byte to learn that the file goes on past it.
        const std::size_t wanted =
            limit - total < read_piece_bytes ? static_cast<std::size_t>(limit - total) + 1 : read_piece_bytes;
        const ssize_t n = read_retrying(fd, buffer.get(), wanted);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A pipe or terminal with nothing to read yet: wait for it on the event loop, not on a thread.
            if (const int error = co_await wait_readable(fd); error != 0) {
                co_return shell::Error{describe(error)};
            }
            continue;
        }
        if (n < 0) {
            co_return shell::Error{describe(errno)};
        }
        if (n == 0) {
            co_return shell::Result<void>{};
        }
        total += static_cast<std::uint64_t>(n);
        if (total > limit) {
            co_return shell::Error{std::string(file_too_large_error)};
        }
        if (auto taken = take(std::string_view(buffer.get(), static_cast<std::size_t>(n))); !taken) {
            co_return taken;
        }
    }
}

namespace {

// The text of a file as it is read, within its share of the budget. A source whose size is not told
// (a pipe, a device, a /proc file) gets room for the whole per-file limit at once: only the pages that
// are written become memory, and the text is never copied to grow, so the memory a read holds never
// passes what it has read.
class TextBeingRead {
  public:
    shell::Result<void> expect(std::uint64_t size) {
        if (!m_share.resize(size)) {
            return too_large();
        }
        m_expected = size;
        return reserve(size);
    }

    shell::Result<void> append(std::string_view piece) {
        const std::uint64_t needed = m_text.size() + piece.size();
        if (needed > m_text.capacity()) {
            // Either the first piece of a source of unknown size, or a file grown since its size was told:
            // its text so far is copied once, and both copies count while that happens.
            if (!m_share.resize(std::max<std::uint64_t>(m_share.bytes(), 2 * m_text.size()))) {
                return too_large();
            }
            if (auto reserved = reserve(file_read_limits().per_file); !reserved) {
                return reserved;
            }
            m_expected = 0;
        }
        if (!m_share.resize(std::max(m_expected, needed))) {
            return too_large();
        }
        m_text.append(piece);
        return {};
    }

    // The text, in storage of its own size when it is small and had room for much more.
    std::string take() {
        if (m_text.capacity() > m_text.size() + read_piece_bytes && m_text.size() <= small_text_bytes) {
            m_text.shrink_to_fit();
        }
        return std::move(m_text);
    }

  private:
    static constexpr std::size_t small_text_bytes = std::size_t{1} << 20;

    static shell::Error too_large() { return shell::Error{std::string(file_too_large_error)}; }

    shell::Result<void> reserve(std::uint64_t size) {
        try {
            m_text.reserve(static_cast<std::size_t>(size));
        } catch (const std::bad_alloc&) {
            return shell::Error{"out of memory"};
        } catch (const std::length_error&) {
            return shell::Error{"out of memory"};
        }
        return {};
    }

    FileReadShare m_share;
    // The size told before the reading, held for the whole read once reserved.
    std::uint64_t m_expected = 0;
    std::string m_text;
};

} // namespace

boost::asio::awaitable<shell::Result<nlohmann::json>> read_file(std::string path) {
    shell::log::info(log_target::lib, "Reading file: " + path);
    TextBeingRead text;
    auto read = co_await read_in_pieces(
        path, &os_error_text, [&text](std::uint64_t size) { return text.expect(size); },
        [&text](std::string_view piece) { return text.append(piece); });
    if (!read) {
        co_return shell::Error{"Failed to read file: " + read.error()};
    }
    std::string data = text.take();
    if (!is_valid_utf8(data)) {
        co_return shell::Error{"Failed to read file: stream did not contain valid UTF-8"};
    }
    co_return nlohmann::json(std::move(data));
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
