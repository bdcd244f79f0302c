#pragma once

// Reading what the log wrote, from within the process that wrote it. Records wait a moment in memory before
// they reach their destinations, so each of these writes out the waiting ones first.

#include <filesystem>
#include <string>

namespace zelk::test {

// Starts capturing standard output, after the records written so far have gone to the old one.
void start_stdout_capture();

// Ends the capture and returns what was written since start_stdout_capture(), the waiting records included.
std::string captured_stdout();

// The log file's text, or an empty text when there is no file yet.
std::string log_file_text(const std::filesystem::path& file);

} // namespace zelk::test
