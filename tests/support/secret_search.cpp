/*
 * Gathers the agent's log files into a map from path to text, then looks for each secret in each
 * output by plain substring search.
 */
#include "secret_search.hpp"

#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include <shell/log.hpp>

namespace zelk::test {

std::filesystem::path agent_log_folder(const std::filesystem::path& home) {
    return home / ".local/state/com.zelk.desktop-agent/logs";
}

std::map<std::string, std::string> agent_log_files(const std::filesystem::path& home) {
    shell::log::flush();
    std::map<std::string, std::string> out;
    std::error_code ec;
    // With the error code given, a missing folder yields an end iterator, so the map stays empty.
    for (const auto& entry : std::filesystem::directory_iterator(agent_log_folder(home), ec)) {
        if (entry.is_regular_file(ec)) {
            out[entry.path().string()] = read_file(entry.path());
        }
    }
    return out;
}

void expect_no_secret(const std::map<std::string, std::string>& outputs,
                      const std::map<std::string, std::string>& secrets) {
    for (const auto& [what, secret] : secrets) {
        EXPECT_GE(secret.size(), 8u) << "the " << what << " is too short to search for";
        for (const auto& [where, text] : outputs) {
            // Compares positions, so a failure prints the names and an offset, not the secret's
            // text.
            EXPECT_EQ(text.find(secret), std::string::npos) << "the " << what << " is in " << where;
        }
    }
}

} // namespace zelk::test
