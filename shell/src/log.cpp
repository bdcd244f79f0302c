// Interim: records to standard output only. The file destination is being written next.
#include <shell/log.hpp>

#include <cstdio>
#include <ctime>

namespace shell::log {

namespace {
std::string_view level_name(Level level) {
    switch (level) {
    case Level::trace:
        return "TRACE";
    case Level::debug:
        return "DEBUG";
    case Level::info:
        return "INFO";
    case Level::warn:
        return "WARN";
    case Level::error:
        return "ERROR";
    }
    return "INFO";
}
} // namespace

std::filesystem::path default_folder(std::string_view) { return {}; }
void init(const Settings&) {}

std::string format_line(std::int64_t unix_seconds, Level level, std::string_view target, std::string_view message) {
    std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "[%Y-%m-%d][%H:%M:%S]", &tm);
    std::string line(stamp);
    line += '[';
    line += target;
    line += "][";
    line += level_name(level);
    line += "] ";
    line += message;
    return line;
}

void write(Level level, std::string_view target, std::string_view message) {
    std::string line = format_line(std::time(nullptr), level, target, message);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

} // namespace shell::log
