#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <pwd.h>
#include <shell/log.hpp>
#include <spdlog/details/null_mutex.h>
#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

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

void append_line(std::string& out, std::int64_t unix_seconds, std::string_view level, std::string_view target,
                 std::string_view message) {
    std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "[%04d-%02d-%02d][%02d:%02d:%02d][", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    out += stamp;
    out += target;
    out += "][";
    out += level;
    out += "] ";
    out += message;
}

std::string_view to_std(spdlog::string_view_t s) {
    return {s.data(), s.size()};
}
spdlog::string_view_t to_spdlog(std::string_view s) {
    return {s.data(), s.size()};
}

// The record line, shared by both destinations. The logger's name plays no part: each record carries its
// own target in the message's logger-name field.
class LineFormatter final : public spdlog::formatter {
  public:
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        auto seconds = std::chrono::floor<std::chrono::seconds>(msg.time.time_since_epoch()).count();
        std::string line;
        append_line(line, seconds, level_name(msg.level), to_std(msg.logger_name), to_std(msg.payload));
        line += '\n';
        dest.append(line.data(), line.data() + line.size());
    }

    std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }
};

// The log file: one file that never grows past its limit. A record that would take it past the limit
// makes the sink delete the file and begin a new one with that record, so there is never a second file to
// clean up. The caller serialises every call, hence the null mutex.
class SingleFileSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
  public:
    static Result<std::shared_ptr<SingleFileSink>> create(std::filesystem::path path, std::size_t max_bytes) {
        std::FILE* file = std::fopen(path.c_str(), "ae");
        if (file == nullptr) {
            return Error{"Failed to open the log file " + path.string() + ": " + std::strerror(errno)};
        }
        struct stat info {};
        std::size_t size = fstat(fileno(file), &info) == 0 ? static_cast<std::size_t>(info.st_size) : 0;
        return std::shared_ptr<SingleFileSink>(new SingleFileSink(std::move(path), max_bytes, file, size));
    }

    ~SingleFileSink() override { close(); }
    SingleFileSink(const SingleFileSink&) = delete;
    SingleFileSink& operator=(const SingleFileSink&) = delete;

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t formatted;
        formatter_->format(msg, formatted);
        std::string_view line(formatted.data(), formatted.size());
        std::string cut;
        if (line.size() > m_max_bytes) {
            // A single record larger than the whole file keeps its beginning, cut on a character boundary
            // and still ended by a line break, so that the file stays within its limit.
            std::size_t keep = m_max_bytes - 1;
            while (keep > 0 && (static_cast<unsigned char>(line[keep]) & 0xC0) == 0x80) {
                --keep;
            }
            cut.assign(line.substr(0, keep));
            cut += '\n';
            line = cut;
        }
        if (m_size > 0 && m_size + line.size() > m_max_bytes) {
            restart();
        }
        if (m_file == nullptr) {
            reopen("ae");
        }
        std::size_t written = std::fwrite(line.data(), 1, line.size(), m_file);
        m_size += written;
        if (written != line.size()) {
            throw spdlog::spdlog_ex("Failed to write to the log file " + m_path.string(), errno);
        }
    }

    void flush_() override {
        if (m_file != nullptr) {
            std::fflush(m_file);
        }
    }

  private:
    SingleFileSink(std::filesystem::path path, std::size_t max_bytes, std::FILE* file, std::size_t size)
        : m_path(std::move(path)), m_max_bytes(max_bytes), m_file(file), m_size(size) {}

    void close() {
        if (m_file != nullptr) {
            std::fclose(m_file);
            m_file = nullptr;
        }
    }

    void restart() {
        close();
        std::error_code ignored;
        std::filesystem::remove(m_path, ignored);
        m_size = 0;
        reopen("we");
    }

    void reopen(const char* mode) {
        m_file = std::fopen(m_path.c_str(), mode);
        if (m_file == nullptr) {
            throw spdlog::spdlog_ex("Failed to open the log file " + m_path.string(), errno);
        }
        struct stat info {};
        m_size = fstat(fileno(m_file), &info) == 0 ? static_cast<std::size_t>(info.st_size) : 0;
    }

    std::filesystem::path m_path;
    std::size_t m_max_bytes;
    std::FILE* m_file;
    std::size_t m_size;
};

// A logger whose records name their own target instead of the logger's name.
class RecordLogger final : public spdlog::logger {
  public:
    explicit RecordLogger(std::vector<spdlog::sink_ptr> sinks)
        : spdlog::logger("shell", sinks.begin(), sinks.end()) {
        set_level(spdlog::level::trace);
        // Every record reaches the disk at once, so nothing is lost when the process ends abruptly
        // (force_exit ends it without any clean-up).
        flush_on(spdlog::level::trace);
    }

    void record(Level level, std::string_view target, std::string_view message) {
        spdlog::details::log_msg msg(spdlog::log_clock::now(), spdlog::source_loc{}, to_spdlog(target),
                                     to_spdlog(level), to_spdlog(message));
        log_it_(msg, true, false);
    }
};

spdlog::sink_ptr prepared(spdlog::sink_ptr sink) {
    sink->set_formatter(std::make_unique<LineFormatter>());
    sink->set_level(spdlog::level::trace);
    return sink;
}

std::unique_ptr<RecordLogger> stdout_logger() {
    return std::make_unique<RecordLogger>(
        std::vector<spdlog::sink_ptr>{prepared(std::make_shared<spdlog::sinks::stdout_sink_st>())});
}

// One lock guards both the current logger and the writing itself, so the destinations see every record
// whole and in the same order. The state is never destroyed: detached threads may still log while the
// process runs its exit handlers.
struct State {
    std::mutex mutex;
    std::unique_ptr<RecordLogger> logger = stdout_logger();
};

State& state() {
    static State* s = new State;
    return *s;
}

std::filesystem::path home_folder() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return home;
    }
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && *found->pw_dir != '\0') {
        return found->pw_dir;
    }
    return {};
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
    std::error_code ec;
    std::filesystem::create_directories(settings.folder, ec);
    if (ec) {
        return Error{"Failed to create the log folder " + settings.folder.string() + ": " + ec.message()};
    }
    auto file = SingleFileSink::create(settings.folder / settings.file_name, settings.max_file_bytes);
    if (!file) {
        return std::move(file).take_error();
    }

    std::vector<spdlog::sink_ptr> sinks;
    if (settings.to_stdout) {
        sinks.push_back(prepared(std::make_shared<spdlog::sinks::stdout_sink_st>()));
    }
    sinks.push_back(prepared(std::move(file).value()));
    auto logger = std::make_unique<RecordLogger>(std::move(sinks));
    {
        std::lock_guard lock(state().mutex);
        state().logger.swap(logger);
    }
    // The previous logger, and with it any previous file, is closed here, outside the lock.
    return {};
}

std::string format_line(std::int64_t unix_seconds, Level level, std::string_view target,
                        std::string_view message) {
    std::string line;
    append_line(line, unix_seconds, level_name(to_spdlog(level)), target, message);
    return line;
}

void write(Level level, std::string_view target, std::string_view message) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.logger->record(level, target, message);
}

} // namespace shell::log
