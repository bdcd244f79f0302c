#pragma once

// The agent program run as a user runs it, for the tests that drive it from outside: a fresh home folder (no
// XDG_ variables, so its configuration and log land under it), the program spawned under the private X
// server, its windows and pictures read back through that server and its records read from its log file.
// AgentWithBackend adds the stand-in backend, started before the agent so the agent talks to it.
//
//     class MyTest : public zelk::test::AgentWithBackend {};
//     TEST_F(MyTest, ...) {
//         store_session({.access = "a", .refresh = "r", .tunnel = "t", .fingerprint = "f"});
//         start_agent();
//         ASSERT_TRUE(x->wait_until([&] { return viewable_window("Zelk AI Assistant").has_value(); },
//                                   k_start_deadline)) << agent_output();
//     }

#include "child_process.hpp"
#include "standin_backend.hpp"
#include "temp_dir.hpp"
#include "x11_screenshot.hpp"
#include "x11_windows.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelk::test {

struct Rgb {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
};

// The session a signed-in user has in the configuration file.
struct StoredSession {
    std::string access;
    std::string refresh;
    std::string tunnel;
    std::string fingerprint;
};

class AgentUnderDisplay : public ::testing::Test {
  protected:
    // Bounds of the waits, not expected durations: a web engine's first start under a fresh home is slow.
    static constexpr std::chrono::seconds k_start_deadline{60};
    static constexpr std::chrono::seconds k_step_deadline{30};

    TempDir home;
    EnvGuard home_env{"HOME", home.path().string()};
    EnvGuard config_env{"XDG_CONFIG_HOME", std::nullopt};
    EnvGuard state_env{"XDG_STATE_HOME", std::nullopt};
    std::unique_ptr<XWindows> x;
    std::unique_ptr<ChildProcess> agent;
    // What start_agent runs: the program the build made, unless a fixture names another (an installed one).
    std::filesystem::path program = agent_program();

    void SetUp() override;

    // The agent program the build made.
    static std::filesystem::path agent_program();
    // Writes the session into the configuration file under the fresh home, as a sign-in would.
    void store_session(const StoredSession& session);
    // Spawns the program with HOME set to the fresh home, no XDG_ variables and the `extra` ones.
    void start_agent(const std::map<std::string, std::string>& extra = {});
    // What the agent wrote so far, for failure messages.
    std::string agent_output() const;

    std::filesystem::path log_file() const;
    std::string log_text() const;
    // The records the shell wrote for page errors (console errors, uncaught exceptions, rejections).
    std::vector<std::string> page_errors() const;

    std::optional<XTopLevel> viewable_window(const std::string& title);
    // Waits until the window shows at least `min_pixels` pixels within `tolerance` of the colour; gives that
    // picture. By title, the window is looked up afresh each time (it may not be open yet).
    std::optional<Picture> wait_for_colour(XWindowId window, Rgb colour, std::size_t min_pixels,
                                           std::chrono::milliseconds deadline, int tolerance = 6);
    std::optional<Picture> wait_for_colour(const std::string& title, Rgb colour, std::size_t min_pixels,
                                           std::chrono::milliseconds deadline, int tolerance = 6);
    // Fails for each secret (what it is -> its text) found in a file of the agent's log folder or in what the
    // agent wrote to its standard output (where its records and the pages' console messages go too) or
    // standard error. Without a log file the search would prove nothing, so that fails too.
    void expect_no_secret_logged(const std::map<std::string, std::string>& secrets);
    // Saves the picture under <build>/artifacts/e2e/; a missing picture fails the test.
    void keep(const std::optional<Picture>& picture, const std::string& name);

  private:
    std::optional<Picture> wait_for_picture(const std::function<std::optional<XWindowId>()>& window,
                                            const std::function<bool(const Picture&)>& done,
                                            std::chrono::milliseconds deadline);
};

class AgentWithBackend : public AgentUnderDisplay {
  protected:
    std::unique_ptr<StandinBackend> backend;

    void SetUp() override;
};

} // namespace zelk::test
