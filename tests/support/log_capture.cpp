#include "log_capture.hpp"

#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include <shell/log.hpp>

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

} // namespace zelk::test
