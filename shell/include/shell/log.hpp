#pragma once

// The shell's logging facility. Every record of the program goes through here: all levels pass, each
// record goes to standard output and to the one log file in the log folder, and the file is deleted and
// begun anew before a record would grow it past its limit, so there is never more than one file.
//
// A record is one line: "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message", the time in UTC.
//
// Thread safety: every function may be called from any thread at any time. Records are taken under one
// lock, so lines never interleave and both destinations see the records in the same order. Before init()
// records go to standard output only.
//
// Records of levels below warn reach their destinations a few milliseconds after they were written, many
// at a time; warnings and errors reach them at once, together with everything written before them, as
// does everything when the process exits normally. flush() writes out what is waiting, for a process that
// is about to end without its exit handlers, and for anyone about to read the file.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <shell/result.hpp>
#include <string>
#include <string_view>

namespace shell::log {

enum class Level { trace, debug, info, warn, error };

struct Settings {
    std::filesystem::path folder; // the log folder; created with its parents when missing
    std::string file_name;        // e.g. "Zelk Desktop Agent.log"
    std::size_t max_file_bytes = 40000;
    bool to_stdout = true;
};

// Where the log folder lies for an application identifier: $XDG_STATE_HOME/<identifier>/logs when that
// variable is set and not empty, else <home>/.local/state/<identifier>/logs, where home is $HOME when set
// and not empty, else the user database's entry. Empty when no home folder can be found.
std::filesystem::path default_folder(std::string_view identifier);

// Starts (or restarts) the destinations: standard output as the settings say, and the log file, which is
// opened for appending so that records of earlier runs stay until the limit is reached. Safe to call more
// than once; the last successful call wins. On failure (no folder given, the folder or the file cannot be
// created) nothing changes and the error says why.
Result<void> init(const Settings& settings);

void write(Level level, std::string_view target, std::string_view message);

// The same, for a message made of several parts, which are joined without a string of the caller's own.
void write(Level level, std::string_view target, std::initializer_list<std::string_view> message_parts);

// Returns once every record written so far has reached its destinations.
void flush();

inline void trace(std::string_view target, std::string_view m) {
    write(Level::trace, target, m);
}
inline void debug(std::string_view target, std::string_view m) {
    write(Level::debug, target, m);
}
inline void info(std::string_view target, std::string_view m) {
    write(Level::info, target, m);
}
inline void warn(std::string_view target, std::string_view m) {
    write(Level::warn, target, m);
}
inline void error(std::string_view target, std::string_view m) {
    write(Level::error, target, m);
}

// The record line without its trailing newline, for a given time (seconds since the epoch, UTC).
std::string format_line(std::int64_t unix_seconds, Level level, std::string_view target,
                        std::string_view message);

} // namespace shell::log
