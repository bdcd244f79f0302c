#pragma once

// What the tests of the backend commands share: a temporary home with its own configuration file and log
// file, the stand-in backend over real TLS, the session stored through AppConfig::update, and readers for
// the log records and the session headers a request arrived with.
//
// Every stored token holds the word SECRET, and the fixture fails any test whose log carries it.

#include "config/app_config.hpp"
#include "log_capture.hpp"
#include "log_targets.hpp"
#include "standin_backend.hpp"
#include "temp_dir.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <shell/log.hpp>
#include <string>
#include <strings.h>
#include <utility>
#include <vector>

namespace zelk::test {

inline constexpr const char* secret_marker = "SECRET";

struct Session {
    std::optional<std::string> access;
    std::optional<std::string> tunnel;
    std::optional<std::string> fingerprint;
};

inline const Session full_session{"acc-SECRET-1", "tun-SECRET-2", "fp-SECRET-3"};
inline const Session no_session{};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The three session headers of a full session, in the order they go out.
inline HeaderList full_session_headers() {
    return {{"Authorization", "Bearer acc-SECRET-1"},
            {"X-Tunnel-Token", "tun-SECRET-2"},
            {"X-Device-Fingerprint", "fp-SECRET-3"}};
}

// The session headers a request arrived with, in their order on the wire.
inline HeaderList received_session_headers(const RecordedRequest& request) {
    HeaderList out;
    for (const auto& [name, value] : request.raw_headers) {
        for (const char* wanted : {"Authorization", "X-Tunnel-Token", "X-Device-Fingerprint"}) {
            if (strcasecmp(name.c_str(), wanted) == 0) {
                out.emplace_back(wanted, value);
            }
        }
    }
    return out;
}

// Expected log records: "LEVEL message" exactly, or, ending in "*", a record that begins with the rest.
inline bool record_matches(const std::string& actual, const std::string& expected) {
    if (!expected.empty() && expected.back() == '*') {
        return actual.starts_with(expected.substr(0, expected.size() - 1));
    }
    return actual == expected;
}

class BackendCommandTest : public ::testing::Test {
  protected:
    BackendCommandTest()
        : m_home("HOME", m_dir.path().string()),
          m_config_home("XDG_CONFIG_HOME", (m_dir / "config").string()) {
        // A limit far above what a test writes, so the file is never begun anew in the middle of one.
        auto started = shell::log::init({m_dir / "logs", "agent.log", 50'000'000, false});
        if (!started) {
            ADD_FAILURE() << started.error();
        }
    }

    void TearDown() override {
        const std::string log = log_text();
        EXPECT_EQ(log.find(secret_marker), std::string::npos) << "a stored secret reached the log:\n" << log;
    }

    std::string log_text() const { return log_file_text(m_dir / "logs" / "agent.log"); }

    // Where the next records will begin.
    std::size_t log_mark() const { return log_text().size(); }

    // The agent's own records (target zelk_desktop_agent_lib) written since `mark`, each as "LEVEL message".
    std::vector<std::string> records_since(std::size_t mark) const {
        const std::string text = log_text().substr(mark);
        std::vector<std::string> out;
        const std::string target = "[" + std::string(log_target::lib) + "][";
        std::size_t at = 0;
        while (at < text.size()) {
            std::size_t end = text.find('\n', at);
            if (end == std::string::npos) {
                end = text.size();
            }
            const std::string line = text.substr(at, end - at);
            at = end + 1;
            // "[date][time][target][LEVEL] message"; the target group begins after the time's "]".
            const auto date_end = line.find("][");
            const auto time_end = date_end == std::string::npos ? date_end : line.find("][", date_end + 2);
            if (time_end == std::string::npos || line.compare(time_end + 1, target.size(), target) != 0) {
                continue;
            }
            const auto target_at = time_end + 1;
            const auto level_begin = target_at + target.size();
            const auto level_end = line.find("] ", level_begin);
            if (level_end == std::string::npos) {
                continue;
            }
            out.push_back(line.substr(level_begin, level_end - level_begin) + " " +
                          line.substr(level_end + 2));
        }
        return out;
    }

    void expect_records_since(std::size_t mark, const std::vector<std::string>& expected) const {
        const auto actual = records_since(mark);
        ASSERT_EQ(actual.size(), expected.size()) << ::testing::PrintToString(actual);
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_TRUE(record_matches(actual[i], expected[i]))
                << "record " << i << ": " << actual[i] << "\nexpected: " << expected[i];
        }
    }

    // Replaces the stored session values; the other settings stay at their defaults.
    static void store(const Session& session) {
        auto saved = AppConfig::update([&](AppConfig& config) {
            config.zelk_api.access_token = session.access;
            config.zelk_api.tunnel_token = session.tunnel;
            config.zelk_api.device_fingerprint = session.fingerprint;
            config.zelk_api.refresh_token = "ref-SECRET-4";
            config.zelk_api.ai_access_key = "key-SECRET-5";
        });
        ASSERT_TRUE(saved.ok()) << saved.error();
    }

    // Makes the configuration file unreadable and gives the load error every command must pass on.
    static std::string break_config_file() {
        auto path = AppConfig::config_path();
        EXPECT_TRUE(path.ok());
        std::filesystem::create_directories(path->parent_path());
        write_file(*path, "this is [not toml\n");
        auto load = AppConfig::load();
        EXPECT_FALSE(load.ok());
        return load.ok() ? std::string() : load.error();
    }

    TempDir m_dir;
    EnvGuard m_home;
    EnvGuard m_config_home;
    StandinBackend m_backend;
};

} // namespace zelk::test
