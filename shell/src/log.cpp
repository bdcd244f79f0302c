#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <shell/log.hpp>
#include <shell/os.hpp>
#include <spdlog/details/null_mutex.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace shell::log {

namespace {

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
    case Level::trace:
        return spdlog::level::trace;
    case Level::debug:
        return spdlog::level::debug;
    case Level::info:
        return spdlog::level::info;
    case Level::warn:
        return spdlog::level::warn;
    case Level::error:
        return spdlog::level::err;
    }
    return spdlog::level::info;
}

std::string_view level_name(spdlog::level::level_enum level) {
    switch (level) {
    case spdlog::level::trace:
        return "TRACE";
    case spdlog::level::debug:
        return "DEBUG";
    case spdlog::level::info:
        return "INFO";
    case spdlog::level::warn:
        return "WARN";
    default:
        return "ERROR";
    }
}

// "[YYYY-MM-DD][HH:MM:SS][" for a time in seconds since the epoch, UTC.
class Stamp {
  public:
    static constexpr std::size_t size = 23;

    // The text for `unix_seconds`, worked out again only when the second changed: records come many to a
    // second.
    std::string_view at(std::int64_t unix_seconds) {
        if (!m_valid || unix_seconds != m_seconds) {
            write(unix_seconds);
        }
        return {m_text.data(), size};
    }

  private:
    void write(std::int64_t unix_seconds) {
        std::time_t t = static_cast<std::time_t>(unix_seconds);
        std::tm tm{};
        gmtime_r(&t, &tm);
        char* out = m_text.data();
        auto digits = [&out](int value, int count) {
            for (int i = count - 1; i >= 0; --i) {
                out[i] = static_cast<char>('0' + value % 10);
                value /= 10;
            }
            out += count;
        };
        *out++ = '[';
        digits(tm.tm_year + 1900, 4);
        *out++ = '-';
        digits(tm.tm_mon + 1, 2);
        *out++ = '-';
        digits(tm.tm_mday, 2);
        *out++ = ']';
        *out++ = '[';
        digits(tm.tm_hour, 2);
        *out++ = ':';
        digits(tm.tm_min, 2);
        *out++ = ':';
        digits(tm.tm_sec, 2);
        *out++ = ']';
        *out++ = '[';
        m_seconds = unix_seconds;
        m_valid = true;
    }

    std::array<char, size> m_text{};
    std::int64_t m_seconds = 0;
    bool m_valid = false;
};

// The length of the character at message[i] when it must not reach the log as it is, else 0: the C0
// controls and DEL; the C1 controls in their UTF-8 form (C2 80 to C2 9F), which some terminals obey; and
// the characters that make a line read differently from what it holds: the line and paragraph separators
// (U+2028, U+2029, E2 80 A8 and A9, which some viewers break lines at) and the bidirectional controls
// U+202A to U+202E and U+2066 to U+2069 (E2 80 AA to AE, E2 81 A6 to A9), which reorder what follows them.
std::size_t control_length(std::string_view message, std::size_t i) {
    const auto byte = static_cast<unsigned char>(message[i]);
    if (byte < 0x20 || byte == 0x7F) {
        return 1;
    }
    if (byte == 0xC2 && i + 1 < message.size()) {
        const auto next = static_cast<unsigned char>(message[i + 1]);
        if (next >= 0x80 && next <= 0x9F) {
            return 2;
        }
    }
    if (byte == 0xE2 && i + 2 < message.size()) {
        const auto next = static_cast<unsigned char>(message[i + 1]);
        const auto last = static_cast<unsigned char>(message[i + 2]);
        if ((next == 0x80 && last >= 0xA8 && last <= 0xAE) ||
            (next == 0x81 && last >= 0xA6 && last <= 0xA9)) {
            return 3;
        }
    }
    return 0;
}

bool may_begin_control(unsigned char byte) {
    return byte < 0x20 || byte == 0x7F || byte == 0xC2 || byte == 0xE2;
}

// The position of the first byte from `i` on that may begin a control character, or the size. Looks at
// sixty-four and sixteen bytes at a time where the processor can (eight elsewhere): a stream's frames are
// logged whole, and a byte at a time cost more than the rest of relaying them.
std::size_t next_possible_control(std::string_view message, std::size_t i) {
#if defined(__SSE2__)
    const __m128i below_space = _mm_set1_epi8(0x1F);
    const __m128i del = _mm_set1_epi8(0x7F);
    const __m128i without_0x20 = _mm_set1_epi8(static_cast<char>(0xDF));
    const __m128i c2 = _mm_set1_epi8(static_cast<char>(0xC2));
    const __m128i e2 = _mm_set1_epi8(static_cast<char>(0xE2));
    const __m128i without_low_bit = _mm_set1_epi8(static_cast<char>(0xFE));
    const __m128i low_bit = _mm_set1_epi8(0x01);
    const __m128i x80 = _mm_set1_epi8(static_cast<char>(0x80));
    const __m128i xa8 = _mm_set1_epi8(static_cast<char>(0xA8));
    const __m128i six = _mm_set1_epi8(6);
    // Sixty-four bytes at a time while all are printable ASCII (a byte below 0x20 or above 0x7F is below
    // 0x20 as a signed byte), then sixteen to find where one may begin.
    const auto not_printable = [&](std::size_t at) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(message.data() + at));
        return _mm_or_si128(_mm_cmplt_epi8(block, _mm_set1_epi8(0x20)),
                            _mm_cmpeq_epi8(block, _mm_set1_epi8(0x7F)));
    };
    while (i + 64 <= message.size()) {
        const __m128i any = _mm_or_si128(_mm_or_si128(not_printable(i), not_printable(i + 16)),
                                         _mm_or_si128(not_printable(i + 32), not_printable(i + 48)));
        if (_mm_movemask_epi8(any) != 0) {
            break;
        }
        i += 64;
    }
    while (i + 16 <= message.size()) {
        const char* at = message.data() + i;
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        // Unsigned byte <= 0x1F exactly when the smaller of it and 0x1F is the byte itself; C2 and E2 are
        // the bytes that equal C2 once their 0x20 bit is cleared.
        const __m128i hits = _mm_or_si128(
            _mm_cmpeq_epi8(_mm_min_epu8(block, below_space), block),
            _mm_or_si128(_mm_cmpeq_epi8(block, del), _mm_cmpeq_epi8(_mm_and_si128(block, without_0x20), c2)));
        int mask = _mm_movemask_epi8(hits);
        if (mask == 0) {
            i += 16;
            continue;
        }
        // E2 begins every character from U+2000 to U+2FFF, among them the quotation marks, dashes and the
        // ellipsis of ordinary prose: where it stands, its two following bytes are looked at too, so that
        // those do not stop the scan. The test lets through E2 80 A8-AE and E2 81 A6-AC (the third byte
        // raised by 2 after 81 falls in A8-AE), a little more than is escaped; the byte-wise check decides.
        // Near the end every E2 stops the scan.
        if (const int leads = _mm_movemask_epi8(_mm_cmpeq_epi8(block, e2)); leads != 0) {
            mask &= ~leads;
            if (i + 18 <= message.size()) {
                const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 1));
                const __m128i third = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 2));
                const __m128i second_is_80_or_81 =
                    _mm_cmpeq_epi8(_mm_and_si128(second, without_low_bit), x80);
                const __m128i raise = _mm_and_si128(second, low_bit);
                const __m128i from_a8 = _mm_sub_epi8(_mm_add_epi8(third, _mm_add_epi8(raise, raise)), xa8);
                const __m128i within_six = _mm_cmpeq_epi8(_mm_min_epu8(from_a8, six), from_a8);
                mask |= leads & _mm_movemask_epi8(_mm_and_si128(second_is_80_or_81, within_six));
            } else {
                mask |= leads;
            }
        }
        if (mask != 0) {
            return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        }
        i += 16;
    }
#endif
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    // Non-zero when some byte of the word is zero.
    const auto any_zero = [](std::uint64_t word) { return (word - ones) & ~word & highs; };
    while (i + 8 <= message.size()) {
        std::uint64_t word = 0;
        std::memcpy(&word, message.data() + i, sizeof word);
        // Some byte below 0x20, some byte 0x7F, 0xC2 or 0xE2; the byte-wise check below sorts them out.
        const std::uint64_t hits = ((word - ones * 0x20) & ~word & highs) | any_zero(word ^ (ones * 0x7F)) |
                                   any_zero(word ^ (ones * 0xC2)) | any_zero(word ^ (ones * 0xE2));
        if (hits == 0) {
            i += 8;
            continue;
        }
        for (const std::size_t end = i + 8; i < end; ++i) {
            if (may_begin_control(static_cast<unsigned char>(message[i]))) {
                return i;
            }
        }
    }
    for (; i < message.size(); ++i) {
        if (may_begin_control(static_cast<unsigned char>(message[i]))) {
            return i;
        }
    }
    return message.size();
}

// The message with its control characters written as escapes, so that a message can never end its record
// early and forge one of its own, drive a terminal that shows the log, or make its line read otherwise.
// A byte below 0x80 is written \xHH (\n, \r and \t by name), a character above it \uHHHH.
void append_message(std::string& out, std::string_view message) {
    static constexpr char hex[] = "0123456789abcdef";
    std::size_t clean_from = 0;
    for (std::size_t i = next_possible_control(message, 0); i < message.size();
         i = next_possible_control(message, i)) {
        const std::size_t length = control_length(message, i);
        if (length == 0) {
            ++i;
            continue;
        }
        out.append(message, clean_from, i - clean_from);
        const auto byte = [&](std::size_t k) {
            return static_cast<unsigned>(static_cast<unsigned char>(message[i + k]));
        };
        if (length == 1) {
            switch (byte(0)) {
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += "\\x";
                out += hex[byte(0) >> 4];
                out += hex[byte(0) & 0x0F];
            }
        } else {
            const unsigned code = length == 2
                                      ? ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F)
                                      : ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) {
                out += hex[(code >> shift) & 0x0F];
            }
        }
        i += length;
        clean_from = i;
    }
    out.append(message, clean_from, std::string_view::npos);
}

void append_line(std::string& out, Stamp& stamp, std::int64_t unix_seconds, std::string_view level,
                 std::string_view target, std::string_view message) {
    out += stamp.at(unix_seconds);
    out += target;
    out += "][";
    out += level;
    out += "] ";
    append_message(out, message);
}

// Opens the log file for appending (or anew, truncated), readable and writable by the user alone: it
// holds chat text, e-mail addresses and notification frames. A file left by an earlier run with wider
// permissions is narrowed.
std::FILE* open_log_file(const std::filesystem::path& path, bool truncate) {
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : O_APPEND), 0600);
    if (fd < 0) {
        return nullptr;
    }
    if (::fchmod(fd, 0600) != 0) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return nullptr;
    }
    std::FILE* file = ::fdopen(fd, truncate ? "w" : "a");
    if (file == nullptr) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
    }
    return file;
}

// Creates the folder and its missing parents, each readable by the user alone, and narrows the folder
// itself to the user when it existed already.
std::error_code create_private_folder(const std::filesystem::path& folder) {
    std::filesystem::path partial;
    for (const auto& part : folder) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            return {errno, std::generic_category()};
        }
    }
    if (!std::filesystem::is_directory(folder)) {
        return std::make_error_code(std::errc::not_a_directory);
    }
    if (::chmod(folder.c_str(), 0700) != 0) {
        return {errno, std::generic_category()};
    }
    return {};
}

spdlog::string_view_t to_spdlog(std::string_view s) {
    return {s.data(), s.size()};
}

// What a destination gathered since it was last written out: the bytes to write and whether the file
// must first be deleted and begun anew.
struct Pending {
    bool restart = false;
    std::string bytes;
};

// A destination that gathers formatted records in memory, under the logging lock, and writes them out
// later in one go, under the writing lock only. Writing a record at a time, each with its own system
// call, cost a busy stream more than relaying its frames did. The caller serialises every call, hence
// the null mutex.
class BufferedSink : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
  public:
    std::size_t pending_bytes() const { return m_pending.bytes.size(); }
    bool has_pending() const { return m_pending.restart || !m_pending.bytes.empty(); }
    Pending take() {
        Pending taken = std::exchange(m_pending, Pending{});
        // The next batch will likely be as large: it goes into the storage of the batch written before,
        // which keeps its pages, rather than into a new allocation whose pages are all faulted in afresh.
        m_pending.bytes = std::move(m_spare);
        m_pending.bytes.clear();
        if (taken.bytes.capacity() <= k_kept_batch_capacity) {
            m_pending.bytes.reserve(taken.bytes.capacity());
        }
        return taken;
    }
    // The storage of a batch that was written out, for the next take(). A batch grown by one very long
    // record is let go rather than kept for the rest of the run.
    void give_back(std::string written) {
        if (written.capacity() > m_spare.capacity() && written.capacity() <= k_kept_batch_capacity) {
            m_spare = std::move(written);
        }
    }
    virtual void write_out(const Pending& pending) = 0;

  protected:
    static constexpr std::size_t k_kept_batch_capacity = std::size_t{4} << 20;

    // Writing happens in write_out; spdlog's own flush has nothing left to do.
    void flush_() override {}

    // The logger hands every destination the finished record line, ended by its line break, as the
    // message's payload: it is formatted once, however many destinations there are.
    static void append_record(std::string& out, const spdlog::details::log_msg& msg) {
        out.append(msg.payload.data(), msg.payload.size());
    }

    Pending m_pending;
    std::string m_spare;
};

class StdoutSink final : public BufferedSink {
  public:
    // A pipe holds 64 KB unless asked for more: a reader that is a moment late (a terminal, a service
    // manager, a process that takes the output along) then stops the writer every 64 KB, and with it
    // whichever thread reached the pending limit. Asked once, for as much as an unprivileged process may;
    // anything else the output may be stays as it is.
    static void widen_if_pipe() {
        struct stat info {};
        if (::fstat(STDOUT_FILENO, &info) == 0 && S_ISFIFO(info.st_mode)) {
            (void)::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, k_pipe_bytes);
        }
    }

    void write_out(const Pending& pending) override {
        std::fwrite(pending.bytes.data(), 1, pending.bytes.size(), stdout);
        std::fflush(stdout);
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override { append_record(m_pending.bytes, msg); }

  private:
    static constexpr int k_pipe_bytes = 1 << 20;
};

// The log file: one file that never grows past its limit. A record that would take it past the limit
// makes the sink delete the file and begin a new one with that record, so there is never a second file to
// clean up. Records a restart would delete before anyone could read them are dropped before they are
// written.
class SingleFileSink final : public BufferedSink {
  public:
    static Result<std::shared_ptr<SingleFileSink>> create(std::filesystem::path path, std::size_t max_bytes) {
        std::FILE* file = open_log_file(path, false);
        if (file == nullptr) {
            return Error{"Failed to open the log file " + path.string() + ": " + os_error_description(errno)};
        }
        struct stat info {};
        std::size_t size = fstat(fileno(file), &info) == 0 ? static_cast<std::size_t>(info.st_size) : 0;
        return std::shared_ptr<SingleFileSink>(new SingleFileSink(std::move(path), max_bytes, file, size));
    }

    ~SingleFileSink() override { close(); }
    SingleFileSink(const SingleFileSink&) = delete;
    SingleFileSink& operator=(const SingleFileSink&) = delete;

    void write_out(const Pending& pending) override {
        if (pending.restart) {
            close();
            std::error_code ignored;
            std::filesystem::remove(m_path, ignored);
        }
        if (m_file == nullptr) {
            m_file = open_log_file(m_path, pending.restart);
        }
        const bool written =
            m_file != nullptr &&
            std::fwrite(pending.bytes.data(), 1, pending.bytes.size(), m_file) == pending.bytes.size() &&
            std::fflush(m_file) == 0;
        // Said once per stretch of failures, not once per write.
        if (!written && !m_failing) {
            std::fprintf(stderr, "Failed to write to the log file %s: %s\n", m_path.c_str(),
                         os_error_description(errno).c_str());
        }
        m_failing = !written;
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        std::string& bytes = m_pending.bytes;
        const std::size_t start = bytes.size();
        append_record(bytes, msg);
        std::size_t length = bytes.size() - start;
        if (length > m_max_bytes) {
            // A single record larger than the whole file keeps its beginning, cut on a character boundary
            // and still ended by a line break, so that the file stays within its limit.
            std::size_t keep = m_max_bytes - 1;
            while (keep > 0 && (static_cast<unsigned char>(bytes[start + keep]) & 0xC0) == 0x80) {
                --keep;
            }
            bytes.resize(start + keep);
            bytes += '\n';
            length = keep + 1;
            restart_with_last(start);
        } else if (m_size > 0 && m_size + length > m_max_bytes) {
            restart_with_last(start);
        }
        m_size += length;
    }

  private:
    SingleFileSink(std::filesystem::path path, std::size_t max_bytes, std::FILE* file, std::size_t size)
        : m_path(std::move(path)), m_max_bytes(max_bytes), m_file(file), m_size(size) {}

    // The file is to begin anew with the record that starts at `start`: whatever was waiting before it
    // would only be deleted.
    void restart_with_last(std::size_t start) {
        m_pending.restart = true;
        m_pending.bytes.erase(0, start);
        m_size = 0;
    }

    void close() {
        if (m_file != nullptr) {
            std::fclose(m_file);
            m_file = nullptr;
        }
    }

    const std::filesystem::path m_path;
    const std::size_t m_max_bytes;
    // Used by write_out only.
    std::FILE* m_file;
    bool m_failing = false;
    // What the file will hold once everything pending is written; used under the logging lock only.
    std::size_t m_size;
};

// A logger whose records name their own target instead of the logger's name.
class RecordLogger final : public spdlog::logger {
  public:
    explicit RecordLogger(std::vector<std::shared_ptr<BufferedSink>> sinks)
        : spdlog::logger("shell"), m_sinks(std::move(sinks)) {
        for (const auto& sink : m_sinks) {
            sink->set_level(spdlog::level::trace);
            this->sinks().push_back(sink);
        }
        set_level(spdlog::level::trace);
    }

    void record(Level level, std::string_view target, std::string_view message) {
        const auto now = spdlog::log_clock::now();
        const auto seconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
        m_line.clear();
        append_line(m_line, m_stamp, seconds, level_name(to_spdlog(level)), target, message);
        m_line += '\n';
        spdlog::details::log_msg msg(now, spdlog::source_loc{}, to_spdlog(target), to_spdlog(level),
                                     to_spdlog(m_line));
        log_it_(msg, true, false);
        // One very long record should not keep its storage for the rest of the run.
        if (m_line.capacity() > k_kept_line_capacity) {
            m_line = std::string();
        }
    }

    const std::vector<std::shared_ptr<BufferedSink>>& destinations() const { return m_sinks; }

  private:
    static constexpr std::size_t k_kept_line_capacity = 64 * 1024;

    std::vector<std::shared_ptr<BufferedSink>> m_sinks;
    // Used under the logging lock only.
    Stamp m_stamp;
    std::string m_line;
};

std::unique_ptr<RecordLogger> stdout_logger() {
    return std::make_unique<RecordLogger>(
        std::vector<std::shared_ptr<BufferedSink>>{std::make_shared<StdoutSink>()});
}

// How long records may wait in memory before a writer thread writes them out. Warnings and errors do not
// wait, nor does anything written once the process began to exit.
constexpr auto k_write_delay = std::chrono::milliseconds(2);
// A destination holding more than this is written out by the thread that logs, which then waits for the
// destination like a direct writer would, so a stalled standard output cannot make memory grow.
constexpr std::size_t k_max_pending_bytes = 1 << 20;
// What a destination holds when the writer thread writes it out without waiting for more.
constexpr std::size_t k_gathered_bytes = 64 << 10;

// `mutex` guards the current logger and what its destinations gathered, so the destinations see every
// record whole and in the same order. `writing` guards the destinations' files; it is taken before
// `mutex` is let go, so batches are written in the order they were taken. The state is never destroyed:
// detached threads may still log while the process runs its exit handlers.
struct State {
    std::mutex mutex;
    std::unique_ptr<RecordLogger> logger = stdout_logger();
    std::string joined;   // a message given in parts, joined here under the lock
    bool waiting = false; // records wait for the writer thread
    bool exiting = false;
    std::condition_variable wake;
    std::mutex writing;
};

// Takes what every destination gathered and writes it out. Called with `lock` on the state's mutex; lets
// it go before writing.
void write_out(State& s, std::unique_lock<std::mutex>& lock,
               std::unique_ptr<RecordLogger> retired = nullptr) {
    std::vector<std::pair<std::shared_ptr<BufferedSink>, Pending>> batches;
    for (const RecordLogger* logger : {retired.get(), s.logger.get()}) {
        if (logger == nullptr) {
            continue;
        }
        for (const auto& sink : logger->destinations()) {
            if (sink->has_pending()) {
                batches.emplace_back(sink, sink->take());
            }
        }
    }
    s.waiting = false;
    {
        std::lock_guard writing(s.writing);
        lock.unlock();
        for (auto& [sink, pending] : batches) {
            sink->write_out(pending);
        }
    }
    // After the writing lock is let go: a thread that holds `mutex` may be waiting for it.
    if (!batches.empty()) {
        lock.lock();
        for (auto& [sink, pending] : batches) {
            sink->give_back(std::move(pending.bytes));
        }
        lock.unlock();
    }
    // A retired logger, and with it its file, goes here, after its last records were written.
    retired.reset();
}

// Whether some destination already holds enough for one write to be worth its call.
bool gathered(const State& s) {
    for (const auto& sink : s.logger->destinations()) {
        if (sink->pending_bytes() >= k_gathered_bytes) {
            return true;
        }
    }
    return false;
}

[[noreturn]] void writer_thread(State& s) {
    std::unique_lock lock(s.mutex);
    for (;;) {
        s.wake.wait(lock, [&] { return s.waiting; });
        // Lets a burst gather, so it is written with one call instead of one per record. A burst that
        // gathered enough while the last batch was written goes out at once: waiting longer only brought
        // the thread that logs to its own limit, where it has to write out itself.
        if (!gathered(s)) {
            lock.unlock();
            std::this_thread::sleep_for(k_write_delay);
            lock.lock();
        }
        write_out(s, lock);
        lock.lock();
    }
}

void write_out_at_exit();

State& state() {
    static State* s = [] {
        auto* created = new State;
        std::thread([created] { writer_thread(*created); }).detach();
        std::atexit(write_out_at_exit);
        return created;
    }();
    return *s;
}

void write_out_at_exit() {
    State& s = state();
    std::unique_lock lock(s.mutex);
    s.exiting = true;
    write_out(s, lock);
}

std::filesystem::path home_folder() {
    return shell::home_folder().value_or(std::string());
}

} // namespace

std::filesystem::path default_folder(std::string_view identifier) {
    std::filesystem::path state_home;
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && *xdg != '\0') {
        state_home = xdg;
    } else {
        std::filesystem::path home = home_folder();
        if (home.empty()) {
            return {};
        }
        state_home = home / ".local" / "state";
    }
    return state_home / std::string(identifier) / "logs";
}

Result<void> init(const Settings& settings) {
    if (settings.folder.empty()) {
        return Error{"No log folder is known"};
    }
    if (settings.max_file_bytes == 0) {
        return Error{"The log file limit must be at least one byte"};
    }
    std::error_code ec = create_private_folder(settings.folder);
    if (ec) {
        return Error{"Failed to create the log folder " + settings.folder.string() + ": " + ec.message()};
    }
    auto file = SingleFileSink::create(settings.folder / settings.file_name, settings.max_file_bytes);
    if (!file) {
        return std::move(file).take_error();
    }

    std::vector<std::shared_ptr<BufferedSink>> sinks;
    if (settings.to_stdout) {
        StdoutSink::widen_if_pipe();
        sinks.push_back(std::make_shared<StdoutSink>());
    }
    sinks.push_back(std::move(file).value());
    auto logger = std::make_unique<RecordLogger>(std::move(sinks));
    State& s = state();
    std::unique_lock lock(s.mutex);
    s.logger.swap(logger);
    // The previous logger's records go to its own destinations before it is closed.
    write_out(s, lock, std::move(logger));
    return {};
}

std::string format_line(std::int64_t unix_seconds, Level level, std::string_view target,
                        std::string_view message) {
    std::string line;
    Stamp stamp;
    append_line(line, stamp, unix_seconds, level_name(to_spdlog(level)), target, message);
    return line;
}

namespace {

// Writes one record; called with `lock` on the state's mutex, which it may let go.
void write_locked(State& s, std::unique_lock<std::mutex>& lock, Level level, std::string_view target,
                  std::string_view message) {
    s.logger->record(level, target, message);
    bool now = s.exiting || level >= Level::warn;
    for (const auto& sink : s.logger->destinations()) {
        now = now || sink->pending_bytes() > k_max_pending_bytes;
    }
    if (now) {
        write_out(s, lock);
    } else if (!s.waiting) {
        s.waiting = true;
        s.wake.notify_one();
    }
}

} // namespace

void write(Level level, std::string_view target, std::string_view message) {
    State& s = state();
    std::unique_lock lock(s.mutex);
    write_locked(s, lock, level, target, message);
}

void write(Level level, std::string_view target, std::initializer_list<std::string_view> message_parts) {
    State& s = state();
    std::unique_lock lock(s.mutex);
    s.joined.clear();
    for (std::string_view part : message_parts) {
        s.joined += part;
    }
    write_locked(s, lock, level, target, s.joined);
}

void flush() {
    State& s = state();
    std::unique_lock lock(s.mutex);
    write_out(s, lock);
}

} // namespace shell::log
