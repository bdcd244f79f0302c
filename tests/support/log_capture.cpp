/*
 * Brackets standard output with GoogleTest's capture, flushing the log at both ends so that a
 * record is counted on the side where it was written. For a whole app run, a worker makes the
 * checks while the calling thread sits in run().
 */
#include "log_capture.hpp"

#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include <shell/app.hpp>
#include <shell/log.hpp>
#include <sstream>
#include <thread>

namespace zelk::test {

void start_stdout_capture() {
    shell::log::flush();
    testing::internal::CaptureStdout();
}

std::string captured_stdout() {
    shell::log::flush();
    return testing::internal::GetCapturedStdout();
}

std::string log_file_text(const std::filesystem::path& file) {
    shell::log::flush();
    return std::filesystem::exists(file) ? read_file(file) : std::string();
}

std::string run_app_capturing_stdout(shell::App& app, const std::function<void()>& checks) {
    start_stdout_capture();
    std::thread worker([&] {
        checks();
        app.exit(0);
    });
    // Returns once the worker has called exit(0), so `checks` must come to an end. The join comes
    // before the capture is read.
    auto result = app.run();
    worker.join();
    std::string out = captured_stdout();
    EXPECT_TRUE(result.ok()) << result.error();
    return out;
}

std::vector<std::string> page_records(const std::string& log) {
    std::vector<std::string> out;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("[shell::page]") != std::string::npos) {
            out.push_back(line);
        }
    }
    return out;
}

} // namespace zelk::test
