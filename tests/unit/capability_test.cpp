/*
 * Pins down what each window may ask of the shell. Label patterns are tested first, then the
 * agent's embedded capability is parsed once and shared by the tests that check operations and
 * commands against it. One test derives the expected grants by scanning the HTML pages and the
 * core script in the source tree, so a page that starts or stops calling an operation fails until
 * the grants follow. Further tests parse small documents of their own to fix the rules of the
 * format and its errors.
 */
#include "app/dispatcher.hpp"
#include "app/embedded_context.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <set>
#include <shell/capability.hpp>
#include <sstream>
#include <string>

namespace {

// Parsed on the first call and kept for the whole process, so a parse failure is reported in
// whichever test asks first. EXPECT is used because ASSERT cannot stand in a function that returns
// a value; after a failed parse the tests go on with an empty capability.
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
    // A pattern must cover the whole label, case included, and a star may stand for nothing. "a*b"
    // against "abab" needs a second try: the first b leaves "ab" over, so the star has to take
    // "ba".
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
    // An operation may be named with or without the "shell:" prefix. A row passes only if
    // operation, window label and page origin all fit a grant, so most refused rows change one of
    // the three from a row that is allowed.
    const Case cases[] = {
        // What the pages use.
        {"window.set_size", "main", PageOrigin::local, true},
        {"shell:window.set_size", "main", PageOrigin::local, true},
        {"window.start_dragging", "main", PageOrigin::local, true},
        {"window.toggle_maximize", "main", PageOrigin::local, true},
        {"window.start_dragging", "notif_7", PageOrigin::local, true},
        {"window.toggle_maximize", "notif_", PageOrigin::local, true},
        {"window.close", "notif_7", PageOrigin::local, true},
        // What one window's page uses is not granted to the other's, and nothing else is granted.
        {"window.set_size", "notif_7", PageOrigin::local, false},
        {"window.close", "main", PageOrigin::local, false},
        {"fs.read_file", "main", PageOrigin::local, false},
        {"fs.exists", "notif_1", PageOrigin::local, false},
        {"opener.open", "notif_1", PageOrigin::local, false},
        {"opener.open", "main", PageOrigin::local, false},
        {"event.emit_to", "notif_1", PageOrigin::local, false},
        {"event.emit", "main", PageOrigin::local, false},
        {"window.list", "notif_1", PageOrigin::local, false},
        {"tray.set_title", "main", PageOrigin::local, false},
        {"app.name", "main", PageOrigin::local, false},
        {"webview.toggle_devtools", "main", PageOrigin::local, false},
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
            // The expected text comes from the same helper that callers can use; its literal
            // wording is fixed in the next test.
            EXPECT_EQ(result.error(), shell::not_allowed_text(c.operation, c.label));
        }
    }
}

TEST(CapabilityCheck, RefusalNamesTheOperationAndWindow) {
    // The prefix appears once in the message whether the caller wrote it or not: both
    // "shell:window.hide" and "window.hide" are reported as "shell:window.hide".
    auto refused = shell::check(agent_capability(), "shell:window.hide", "notif_3", shell::PageOrigin::local);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "shell:window.hide not allowed on window notif_3");
    EXPECT_EQ(shell::not_allowed_text("window.hide", "main"), "shell:window.hide not allowed on window main");
}

TEST(CapabilityCheck, AGrantOpenToRemotePagesAllowsThem) {
    // With "local" set to false the grant reaches remote pages. The pattern "*" opens it to any
    // label, but the list of operations still limits it, so window.hide stays refused.
    auto cap = shell::Capability::from_json(
        R"({"local": false, "windows": ["*"], "permissions": ["window.close"]})");
    ASSERT_TRUE(cap.ok()) << cap.error();
    EXPECT_TRUE(shell::check(*cap, "window.close", "anything", shell::PageOrigin::remote).ok());
    EXPECT_FALSE(shell::check(*cap, "window.hide", "anything", shell::PageOrigin::remote).ok());
}

// What each window's page calls of the shell's operations, read from the pages themselves: the "shell:"
// operations they name, the methods they call on the current window (mapped to operations through the
// core script's own table), and the drag regions they mark (the operations the core script's drag handler
// calls).
std::string source_text(const std::filesystem::path& path) {
    // A file that cannot be opened reads as empty text rather than as an error, so callers have to
    // check that they found what they expected.
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Works in three steps: it builds a table from method names to operations out of the core script,
// picks the operations used by the drag handler, then scans the page and its scripts for uses of
// either. It matches text and runs no JavaScript, so it depends on how the scripts are written.
std::set<std::string> operations_called(const std::string& html_page) {
    const std::filesystem::path root(ZELK_SOURCE_DIR);
    const std::string core = source_text(root / "shell/js/01-core.js");
    // "setSize: function (width, height) { ... windowOp('set_size', ...)".
    std::map<std::string, std::string> methods;
    // Group 1 is the method name and group 3 the operation. The lookahead stops the match at the
    // next "name: function"; without it, a method that makes no windowOp call would be paired with
    // the operation of the method after it.
    const std::regex method(
        R"((\w+): function \([^)]*\) \{((?:(?!\w+: function)[\s\S])*?)windowOp\('(\w+)')");
    for (std::sregex_iterator it(core.begin(), core.end(), method), end; it != end; ++it) {
        methods[(*it)[1]] = "window." + (*it)[3].str();
    }
    // Guards against a change in the script's style that makes the regex match too little, which
    // would leave the table short.
    EXPECT_GE(methods.size(), 10u) << "the core script's window methods were not found";
    std::set<std::string> drag_operations;
    const std::size_t drag = core.find("hasAttribute('data-shell-drag-region')");
    EXPECT_NE(drag, std::string::npos);
    // substr throws when its start is past the end, so a missing drag handler gives empty text
    // here and fails through the expectations instead.
    const std::string drag_code = drag == std::string::npos ? "" : core.substr(drag);
    for (const auto& [name, operation] : methods) {
        // substr(7) cuts off "window.", so "window.set_size" is looked up as 'set_size'. The
        // quotes keep a name from matching inside a longer one. The search runs to the end of the
        // script, so a name quoted anywhere after the first mention of the attribute counts as a
        // drag operation.
        if (drag_code.find("'" + operation.substr(7) + "'") != std::string::npos) {
            drag_operations.insert(operation);
        }
    }
    EXPECT_FALSE(drag_operations.empty());

    // The page and the scripts of its own that it loads.
    std::vector<std::string> texts{source_text(root / "src" / html_page)};
    // The backslash keeps the bracket and the quote apart, since together they would end the raw
    // string early; to the regex it is still a plain quote. Only tags with src as their first
    // attribute match.
    const std::regex script_src(R"(<script src="([^"]+)\")");
    for (std::sregex_iterator it(texts[0].begin(), texts[0].end(), script_src), end; it != end; ++it) {
        if (std::filesystem::exists(root / "src" / (*it)[1].str())) {
            texts.push_back(source_text(root / "src" / (*it)[1].str()));
        }
    }
    std::set<std::string> called;
    const std::regex named(R"(['"`]shell:([a-z_]+\.[a-z_]+)['"`])");
    // Finds the variable that holds the current window, such as win in "const win =
    // getCurrentWindow()". Method calls are traced through that variable, and only within the same
    // text.
    const std::regex current(
        R"((?:const|let|var)\s+(\w+)\s*=\s*(?:[\w.]*getCurrentWindow|currentWindow)\(\))");
    for (const std::string& text : texts) {
        for (std::sregex_iterator it(text.begin(), text.end(), named), end; it != end; ++it) {
            called.insert((*it)[1]);
        }
        for (std::sregex_iterator it(text.begin(), text.end(), current), end; it != end; ++it) {
            // The word boundary keeps a variable win from matching in "mywin.close(". The name
            // consists of word characters, so it needs no escaping. The regex must be a named
            // object because the iterator keeps a pointer to it.
            const std::regex call("\\b" + (*it)[1].str() + R"(\.(\w+)\()");
            for (std::sregex_iterator c(text.begin(), text.end(), call); c != end; ++c) {
                auto known = methods.find((*c)[1]);
                // A method missing from the table fails the test instead of being dropped, as its
                // operation would otherwise go unchecked.
                EXPECT_NE(known, methods.end()) << "an unknown window method: " << (*c)[1];
                if (known != methods.end()) {
                    called.insert(known->second);
                }
            }
        }
        // One marked region is enough to need the whole set of drag operations.
        if (text.find("data-shell-drag-region") != std::string::npos) {
            called.insert(drag_operations.begin(), drag_operations.end());
        }
    }
    return called;
}

// Each window holds exactly the shell operations its page calls. The one call left refused on purpose is
// the notification page's hide: it asks to hide first and closes on the refusal.
TEST(AgentCapability, EachWindowHoldsTheOperationsItsPageCallsAndNoOther) {
    const auto& cap = agent_capability();
    struct Window {
        const char* label;
        const char* page;
        std::set<std::string> refused_on_purpose;
    };
    // The label notif_7 stands for the labels that "notif_*" covers.
    const Window windows[] = {
        {"main", "index.html", {}},
        {"notif_7", "notification.html", {"window.hide"}},
        {"login", "login.html", {}},
        {"chat", "chat.html", {}},
    };
    std::set<std::string> every_operation;
    for (const auto& grant : cap.grants) {
        every_operation.insert(grant.operation);
        EXPECT_TRUE(grant.local_only) << grant.operation;
    }
    std::map<std::string, std::set<std::string>> granted_by_window;
    for (const auto& window : windows) {
        SCOPED_TRACE(window.label);
        const std::set<std::string> called = operations_called(window.page);
        // Both sides are tried: operations granted to some window, which reveals a grant too many,
        // and operations this page calls, which reveals a missing one. So window.set_size, held by
        // main, is also tried on notif_7 and has to be refused there.
        std::set<std::string> operations = every_operation;
        operations.insert(called.begin(), called.end());
        std::set<std::string> granted;
        for (const auto& operation : operations) {
            if (shell::check(cap, operation, window.label, shell::PageOrigin::local).ok()) {
                granted.insert(operation);
            }
        }
        std::set<std::string> expected;
        for (const auto& operation : called) {
            // Leaving a call out of the expected set does not excuse it from the check: if it were
            // granted after all, it would stand in granted but not in expected, and the comparison
            // would fail.
            if (window.refused_on_purpose.count(operation) == 0) {
                expected.insert(operation);
            }
        }
        EXPECT_EQ(granted, expected);
        granted_by_window[window.label] = granted;
    }
    // The table as it stands, so that a change of a page or of the grants shows here too.
    const std::map<std::string, std::set<std::string>> table{
        {"main", {"window.set_size", "window.start_dragging", "window.toggle_maximize"}},
        {"notif_7", {"window.close", "window.start_dragging", "window.toggle_maximize"}},
        {"login", {}},
        {"chat", {}},
    };
    EXPECT_EQ(granted_by_window, table);
    EXPECT_TRUE(cap.file_scope.allow.empty());
    EXPECT_TRUE(cap.file_scope.deny.empty());
}

TEST(CapabilityFromJson, AGroupOfPermissionsHoldsForItsOwnWindows) {
    // Operations listed directly hold for the windows of the document, here main and notif_*. A
    // group replaces that list with its own, so window.close does not reach main.
    auto cap = shell::Capability::from_json(R"({"windows": ["main", "notif_*"], "permissions": [
        "window.title", {"windows": ["notif_*"], "permissions": ["window.close"]}]})");
    ASSERT_TRUE(cap.ok()) << cap.error();
    EXPECT_TRUE(shell::check(*cap, "window.title", "main", shell::PageOrigin::local).ok());
    EXPECT_TRUE(shell::check(*cap, "window.title", "notif_2", shell::PageOrigin::local).ok());
    EXPECT_TRUE(shell::check(*cap, "window.close", "notif_2", shell::PageOrigin::local).ok());
    EXPECT_FALSE(shell::check(*cap, "window.close", "main", shell::PageOrigin::local).ok());
}

// The agent's commands by window: each page gets the commands it calls, and main keeps the local tools,
// the window and exit commands and the backend commands no page calls; sign-in stays with login.
TEST(AgentCapability, GrantsEachWindowTheCommandsOfItsPage) {
    const auto& cap = agent_capability();
    // The flag has to be on for the lists to count; with it off, commands are open to any window,
    // as a later test shows.
    ASSERT_TRUE(cap.checks_app_commands);
    const std::set<std::string> login{"login_user", "show_main_app"};
    const std::set<std::string> chat{"send_chat_message"};
    const std::set<std::string> notification{"send_chat_message", "send_whatsapp_reply", "send_email_reply"};
    // Built from the full list of commands, so a new command is expected on main until this rule
    // is changed. The command show_main_app belongs to both login and main.
    std::set<std::string> main;
    for (auto name : zelk::command_names()) {
        if (name != "login_user") {
            main.insert(std::string(name));
        }
    }
    const std::pair<const char*, const std::set<std::string>*> windows[] = {
        {"login", &login},         {"chat", &chat}, {"notif_7", &notification},
        {"notif_", &notification}, {"main", &main},
    };
    for (const auto& [label, granted] : windows) {
        // Tries each command on each window, so a grant too many fails just as a missing one does.
        for (auto name : zelk::command_names()) {
            SCOPED_TRACE(std::string(label) + " " + std::string(name));
            auto allowed = shell::check_command(cap, name, label);
            EXPECT_EQ(allowed.ok(), granted->count(std::string(name)) == 1);
            if (!allowed) {
                EXPECT_EQ(allowed.error(),
                          "Command " + std::string(name) + " not allowed on window " + std::string(label));
            }
        }
    }
    // Labels that only look like a granted one get nothing.
    for (const char* label : {"main2", "Main", "notification", "", "login "}) {
        SCOPED_TRACE(label);
        EXPECT_FALSE(shell::check_command(cap, "send_chat_message", label).ok());
        EXPECT_FALSE(shell::check_command(cap, "read_file", label).ok());
    }
}

TEST(CapabilityFromJson, CommandsAreOpenWhenNotChecked) {
    // The document does not ask for commands to be checked. Command "b" is in no list and "chat"
    // in no grant, yet the call is allowed.
    auto cap = shell::Capability::from_json(
        R"({"permissions": [], "commands": [{"windows": ["main"], "commands": ["a"]}]})");
    ASSERT_TRUE(cap.ok()) << cap.error();
    EXPECT_TRUE(shell::check_command(*cap, "b", "chat").ok());
}

TEST(CapabilityFromJson, RejectsMalformedDocuments) {
    // Grants name operations without the "shell:" prefix that callers may use, and always as group
    // and name. A command grant or a permission group has to name its own windows; neither falls
    // back on those of the document.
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
        {"commands not an array", R"({"permissions": [], "commands": {}})"},
        {"command grant not an object", R"({"permissions": [], "commands": ["main"]})"},
        {"command grant without windows", R"({"permissions": [], "commands": [{"commands": ["a"]}]})"},
        {"permission group without windows", R"({"permissions": [{"permissions": ["window.close"]}]})"},
        {"permission group without operations", R"({"permissions": [{"windows": ["main"]}]})"},
        {"permission group with a bad operation",
         R"({"permissions": [{"windows": ["main"], "permissions": ["close"]}]})"},
        {"command names not texts",
         R"({"permissions": [], "commands": [{"windows": ["m"], "commands": [1]}]})"},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        auto cap = shell::Capability::from_json(text);
        ASSERT_FALSE(cap.ok());
        // rfind with position 0 only looks at the start of the text, so this tests the prefix and
        // leaves the rest of the message free.
        EXPECT_EQ(cap.error().rfind("Invalid capability: ", 0), 0u) << cap.error();
    }
}

} // namespace
