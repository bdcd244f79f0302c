// Built-in file and opener operations from pages reach the plug-ins after the capability check.

#include "commands/window_commands.hpp"
#include "headless_agent.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include <shell/capability.hpp>

using nlohmann::json;
using zelk::test::EnvGuard;
using zelk::test::HeadlessAgent;
using zelk::test::TempDir;

namespace {

TEST(ShellRouting, FileAndOpenerOperationsAreCheckedThenRefusedByThePlugins) {
    TempDir home;
    EnvGuard home_env{"HOME", home.path().string()};
    EnvGuard config_env{"XDG_CONFIG_HOME", std::nullopt};
    EnvGuard state_env{"XDG_STATE_HOME", std::nullopt};
    HeadlessAgent agent;
    ASSERT_TRUE(agent.app().create_window(zelk::notification_window_spec("1", "")).ok());
    ASSERT_TRUE(agent.wait_for([&] {
        auto w = agent.windows();
        return std::find(w.begin(), w.end(), "notif_1") != w.end();
    }));

    struct Case {
        const char* label;
        const char* operation;
        json args;
        const char* error_part;
    };
    const Case cases[] = {
        // Granted to notification windows, then refused by the empty file-access scope.
        {"notif_1", "shell:fs.read_text_file", json{{"path", "/etc/hostname"}},
         "Access to /etc/hostname is not allowed"},
        {"notif_1", "shell:fs.exists", json{{"path", ""}}, "is not allowed"},
        // Not granted at all: refused by the capability before any plug-in sees it.
        {"notif_1", "shell:fs.write_text_file", json{{"path", "/tmp/x"}, {"text", "x"}},
         "not allowed on window"},
        {"login", "shell:fs.read_text_file", json{{"path", "/etc/hostname"}}, "not allowed on window login"},
        // The opener hands on web, mail and telephone addresses only.
        {"notif_1", "shell:opener.open", json{{"path", "file:///etc/passwd"}},
         "Refusing to open file:///etc/passwd"},
        {"notif_1", "shell:opener.open", json{{"path", "/usr/bin/xterm"}}, "Refusing to open /usr/bin/xterm"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.label) + " " + c.operation);
        auto answer = agent.call(c.label, c.operation, c.args);
        EXPECT_FALSE(answer.resolved);
        EXPECT_NE(answer.text.find(c.error_part), std::string::npos) << answer.text;
    }
}

} // namespace
