#pragma once

// Reading what the log wrote, from within the process that wrote it. Records wait a moment in memory before
// they reach their destinations, so each of these writes out the waiting ones first.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace shell {
class App;
}

namespace zelk::test {

// Starts capturing standard output, after the records written so far have gone to the old one.
void start_stdout_capture();

// Ends the capture and returns what was written since start_stdout_capture(), the waiting records included.
std::string captured_stdout();

// The log file's text, or an empty text when there is no file yet.
std::string log_file_text(const std::filesystem::path& file);

// Runs the app on the calling thread and `checks` on a worker, which ends the app when it returns; gives what
// standard output received meanwhile. The app's run must succeed.
std::string run_app_capturing_stdout(shell::App& app, const std::function<void()>& checks);

// The lines of a captured log that are the pages' own records (console errors and uncaught errors).
std::vector<std::string> page_records(const std::string& log);

} // namespace zelk::test
