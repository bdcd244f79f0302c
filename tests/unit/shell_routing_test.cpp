// Built-in file and opener operations are granted to no window: the capability refuses them before any
// plug-in sees them (the plug-ins' own refusals are tested on their own).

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

// Starts a headless agent under a temporary home, opens one notification window, then sends a
// table of built-in shell operations through the agent under a window label. Each call must come
// back unresolved with an error naming the missing permission. The window has to be listed before
// the first call, since most rows speak for it.
TEST(ShellRouting, FileAndOpenerOperationsAreRefusedToEveryWindow) {
    TempDir home;
    // The guards precede the agent so that it starts under the temporary home; destruction runs in
    // reverse, so the agent goes before them and the directory.
    EnvGuard home_env{"HOME", home.path().string()};
    EnvGuard config_env{"XDG_CONFIG_HOME", std::nullopt};
    EnvGuard state_env{"XDG_STATE_HOME", std::nullopt};
    HeadlessAgent agent;
    ASSERT_TRUE(agent.app().create_window(zelk::notification_window_spec("1", "")).ok());
    // The spec's id "1" shows up as label "notif_1", which the rows below use.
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
        {"notif_1", "shell:fs.read_text_file", json{{"path", "/etc/hostname"}},
         "not allowed on window notif_1"},
        {"notif_1", "shell:fs.exists", json{{"path", ""}}, "not allowed on window notif_1"},
        {"notif_1", "shell:fs.write_text_file", json{{"path", "/tmp/x"}, {"text", "x"}},
         "not allowed on window"},
        {"login", "shell:fs.read_text_file", json{{"path", "/etc/hostname"}}, "not allowed on window login"},
        {"notif_1", "shell:opener.open", json{{"path", "mailto:a@b.invalid?attach=/etc/passwd"}},
         "not allowed on window notif_1"},
        {"notif_1", "shell:event.emit_to", json{{"target", "main"}, {"event", "x"}, {"payload", 1}},
         "not allowed on window notif_1"},
        {"notif_1", "shell:window.list", json(nullptr), "not allowed on window notif_1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.label) + " " + c.operation);
        auto answer = agent.call(c.label, c.operation, c.args);
        EXPECT_FALSE(answer.resolved);
        // An unresolved answer alone could come from a bad argument; for the empty path in
        // `fs.exists`, the text must still be the permission refusal.
        EXPECT_NE(answer.text.find(c.error_part), std::string::npos) << answer.text;
    }
}

} // namespace
