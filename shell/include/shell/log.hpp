#pragma once

// The shell's logging facility. Every record of the program goes through here: all levels pass, each
// record goes to standard output and to the one log file "<product name>.log" in the log folder, and the
// file is deleted and begun anew before it would grow past 40,000 bytes.
//
// Thread safety: every function may be called from any thread at any time; before init() records go to
// standard output only.

#include <filesystem>
#include <string>
#include <string_view>

namespace shell::log {

enum class Level { trace, debug, info, warn, error };

// The targets the agent writes under.
inline constexpr std::string_view target_lib = "zelk_desktop_agent_lib";
inline constexpr std::string_view target_config = "zelk_desktop_agent_lib::config";
inline constexpr std::string_view target_screen_capture = "zelk_desktop_agent_lib::screen_capture";

struct Settings {
    std::filesystem::path folder;   // the log folder; created when missing
    std::string file_name;          // e.g. "Zelk Desktop Agent.log"
    std::size_t max_file_bytes = 40000;
    bool to_stdout = true;
};

// Where the log folder lies for an application identifier: $XDG_STATE_HOME/<identifier>/logs, else
// ~/.local/state/<identifier>/logs.
std::filesystem::path default_folder(std::string_view identifier);

// Starts (or restarts) the file destination. Safe to call more than once; the last call wins.
void init(const Settings& settings);

void write(Level level, std::string_view target, std::string_view message);

inline void trace(std::string_view target, std::string_view m) { write(Level::trace, target, m); }
inline void debug(std::string_view target, std::string_view m) { write(Level::debug, target, m); }
inline void info(std::string_view target, std::string_view m) { write(Level::info, target, m); }
inline void warn(std::string_view target, std::string_view m) { write(Level::warn, target, m); }
inline void error(std::string_view target, std::string_view m) { write(Level::error, target, m); }

// The record line without its trailing newline, for a given time (seconds since the epoch, UTC).
std::string format_line(std::int64_t unix_seconds, Level level, std::string_view target, std::string_view message);

} // namespace shell::log
