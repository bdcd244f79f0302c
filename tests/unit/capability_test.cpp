#include "app/embedded_context.hpp"

#include <gtest/gtest.h>
#include <map>
#include <set>
#include <shell/capability.hpp>
#include <string>

namespace {

const shell::Capability& agent_capability() {
    static const shell::Capability cap = [] {
        auto texts = zelk::embedded_manifest();
        EXPECT_EQ(texts.size(), 2u);
        auto parsed = shell::Capability::from_json(texts[1].text);
        EXPECT_TRUE(parsed.ok()) << parsed.error();
        return parsed.ok() ? std::move(parsed).value() : shell::Capability{};
    }();
    return cap;
}

TEST(WindowPattern, GlobMatching) {
    struct Case {
        const char* pattern;
        const char* label;
        bool matches;
    };
    const Case cases[] = {
        {"main", "main", true},
        {"main", "main2", false},
        {"main", "mai", false},
        {"main", "Main", false},
        {"notif_*", "notif_", true},
        {"notif_*", "notif_7", true},
        {"notif_*", "notif_abc_def", true},
        {"notif_*", "notification", false},
        {"notif_*", "xnotif_1", false},
        {"*", "", true},
        {"*", "anything", true},
        {"", "", true},
        {"", "x", false},
        {"a*b*c", "aXXbYYc", true},
        {"a*b*c", "aXXbYY", false},
        {"a*b", "ab", true},
        {"a*b", "abab", true},
        {"a*b", "abc", false},
        {"*_*", "notif_", true},
        // Backtracking over many stars must still fail cleanly.
        {"a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.label);
        EXPECT_EQ(shell::window_pattern_matches(c.pattern, c.label), c.matches);
    }
}

TEST(CapabilityCheck, GrantsMainAndNotificationWindowsOnlyFromLocalPages) {
    using shell::PageOrigin;
    struct Case {
        const char* operation;
        const char* label;
        PageOrigin origin;
        bool allowed;
    };
    const Case cases[] = {
        // What the pages use.
        {"window.set_size", "main", PageOrigin::local, true},
        {"shell:window.set_size", "main", PageOrigin::local, true},
        {"window.start_dragging", "main", PageOrigin::local, true},
        {"window.toggle_maximize", "main", PageOrigin::local, true},
        {"window.start_dragging", "notif_7", PageOrigin::local, true},
        {"window.toggle_maximize", "notif_", PageOrigin::local, true},
        {"window.close", "notif_7", PageOrigin::local, true},
        // Granted beyond what the pages use.
        {"window.close", "main", PageOrigin::local, true},
        {"fs.read_file", "main", PageOrigin::local, true},
        {"opener.open", "notif_1", PageOrigin::local, true},
        {"tray.set_title", "main", PageOrigin::local, true},
        // Login and chat windows, and labels that only resemble the patterns.
        {"window.start_dragging", "login", PageOrigin::local, false},
        {"window.toggle_maximize", "chat", PageOrigin::local, false},
        {"window.close", "chat", PageOrigin::local, false},
        {"window.set_size", "main2", PageOrigin::local, false},
        {"window.close", "notification", PageOrigin::local, false},
        // Remote pages get nothing, even in granted windows.
        {"window.set_size", "main", PageOrigin::remote, false},
        {"window.close", "notif_7", PageOrigin::remote, false},
        // Not granted to anyone.
        {"window.hide", "main", PageOrigin::local, false},
        {"window.hide", "notif_7", PageOrigin::local, false},
        {"window.show", "main", PageOrigin::local, false},
        {"window.set_focus", "main", PageOrigin::local, false},
        {"window.minimize", "main", PageOrigin::local, false},
        {"window.set_always_on_top", "main", PageOrigin::local, false},
        {"window.set_title", "main", PageOrigin::local, false},
        {"window.create", "main", PageOrigin::local, false},
        {"fs.write_file", "main", PageOrigin::local, false},
        {"fs.remove", "main", PageOrigin::local, false},
        {"autostart.enable", "main", PageOrigin::local, false},
        {"global_shortcut.register", "main", PageOrigin::local, false},
        {"log.log", "notif_1", PageOrigin::local, false},
        {"notification.notify", "main", PageOrigin::local, false},
        {"opener.execute", "main", PageOrigin::local, false},
        {"opener.spawn", "main", PageOrigin::local, false},
        // The agent's own command names are not built-in operations.
        {"send_chat_message", "main", PageOrigin::local, false},
        {"window", "main", PageOrigin::local, false},
        {"", "main", PageOrigin::local, false},
    };
    const auto& cap = agent_capability();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.operation) + " from " + c.label +
                     (c.origin == PageOrigin::local ? " (local)" : " (remote)"));
        auto result = shell::check(cap, c.operation, c.label, c.origin);
        EXPECT_EQ(result.ok(), c.allowed);
        if (!c.allowed) {
            EXPECT_EQ(result.error(), shell::not_allowed_text(c.operation, c.label));
        }
    }
}

TEST(CapabilityCheck, RefusalNamesTheOperationAndWindow) {
    auto refused = shell::check(agent_capability(), "shell:window.hide", "notif_3", shell::PageOrigin::local);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "shell:window.hide not allowed on window notif_3");
    EXPECT_EQ(shell::not_allowed_text("window.hide", "main"), "shell:window.hide not allowed on window main");
}

TEST(CapabilityCheck, AGrantOpenToRemotePagesAllowsThem) {
    auto cap = shell::Capability::from_json(
        R"({"local": false, "windows": ["*"], "permissions": ["window.close"]})");
    ASSERT_TRUE(cap.ok()) << cap.error();
    EXPECT_TRUE(shell::check(*cap, "window.close", "anything", shell::PageOrigin::remote).ok());
    EXPECT_FALSE(shell::check(*cap, "window.hide", "anything", shell::PageOrigin::remote).ok());
}

TEST(AgentCapability, Holds103DistinctGrantsForMainAndNotificationWindows) {
    const auto& cap = agent_capability();
    ASSERT_EQ(cap.grants.size(), 103u);
    std::set<std::string> names;
    std::map<std::string, int> per_group;
    for (const auto& grant : cap.grants) {
        SCOPED_TRACE(grant.operation);
        names.insert(grant.operation);
        ++per_group[grant.operation.substr(0, grant.operation.find('.'))];
        EXPECT_EQ(grant.window_patterns, (std::vector<std::string>{"main", "notif_*"}));
        EXPECT_TRUE(grant.webview_patterns.empty());
        EXPECT_TRUE(grant.local_only);
    }
    EXPECT_EQ(names.size(), 103u);
    const std::map<std::string, int> expected{
        {"app", 7},       {"event", 4},  {"fs", 9},    {"image", 5},   {"menu", 22},   {"path", 8},
        {"resources", 1}, {"opener", 1}, {"tray", 11}, {"webview", 4}, {"window", 31},
    };
    EXPECT_EQ(per_group, expected);
    EXPECT_TRUE(cap.file_scope.allow.empty());
    EXPECT_TRUE(cap.file_scope.deny.empty());
    EXPECT_FALSE(cap.checks_app_commands);
}

TEST(CapabilityFromJson, RejectsMalformedDocuments) {
    const std::pair<const char*, const char*> cases[] = {
        {"not json", "{"},
        {"not an object", "[]"},
        {"no permissions", R"({"windows": ["main"]})"},
        {"permissions not an array", R"({"permissions": "window.close"})"},
        {"permission not a text", R"({"permissions": [1]})"},
        {"operation without a group", R"({"permissions": ["close"]})"},
        {"empty operation", R"({"permissions": ["window."]})"},
        {"prefixed operation", R"({"permissions": ["shell:window.close"]})"},
        {"windows not texts", R"({"windows": [1], "permissions": []})"},
        {"local not a flag", R"({"local": "yes", "permissions": []})"},
        {"file scope not an object", R"({"file_scope": [], "permissions": []})"},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        auto cap = shell::Capability::from_json(text);
        ASSERT_FALSE(cap.ok());
        EXPECT_EQ(cap.error().rfind("Invalid capability: ", 0), 0u) << cap.error();
    }
}

} // namespace
