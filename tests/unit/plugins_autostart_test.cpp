// Start at login through an XDG autostart entry.

#include "temp_dir.hpp"

#include <filesystem>
#include <glib.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <shell/plugins.hpp>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using zelk::test::EnvGuard;
using zelk::test::TempDir;

// Serves both as the Name in the entry and as the file name, which is why the tests expect "Zelk
// Desktop Agent.desktop".
constexpr const char* product = "Zelk Desktop Agent";

// The program's arguments as a desktop reads them back from an entry: GLib's key-file reading undoes the
// string escapes, "%%" stands for "%", and the rest is split with the shell's quoting rules.
std::vector<std::string> exec_argv(const std::string& entry) {
    // The GLib auto macros free the key file, the string and the argument list on every return
    // path, including the early ones.
    g_autoptr(GKeyFile) file = g_key_file_new();
    EXPECT_TRUE(g_key_file_load_from_data(file, entry.data(), entry.size(), G_KEY_FILE_NONE, nullptr));
    g_autofree char* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
    // A missing or unreadable Exec gives an empty list, which never equals the one-element list
    // the tests expect.
    if (exec == nullptr) {
        return {};
    }
    std::string line;
    // Keeps the first "%" of a pair and skips the second, so "100%%/zelk %%u" becomes "100%/zelk
    // %u". Looking at p[1] stays within the string, as the terminator follows the last character.
    for (const char* p = exec; *p != '\0'; ++p) {
        line += *p;
        if (p[0] == '%' && p[1] == '%') {
            ++p;
        }
    }
    int argc = 0;
    g_auto(GStrv) argv = nullptr;
    if (!g_shell_parse_argv(line.c_str(), &argc, &argv, nullptr)) {
        return {};
    }
    // Copies the arguments into strings before argv is freed at the end of the function.
    return std::vector<std::string>(argv, argv + argc);
}

// Checks the quoting both ways: against the exact expected text, and by reading the entry back as
// a desktop would.
TEST(Autostart, ExecQuotesEveryPathSoItReadsBackWhole) {
    struct Case {
        std::string program;
        std::string exec;
    };
    // Two layers of escaping meet here. A backslash in the path is written as four: the key-file
    // reading halves them to two and the shell rules to one. "$" takes two backslashes before it,
    // which shrink to one and then vanish. A newline is written as \n and undone by the key-file
    // layer alone. A single quote, ";" or "|" needs no escape inside double quotes.
    const Case cases[] = {
        {"/usr/bin/zelk-desktop-agent", R"("/usr/bin/zelk-desktop-agent")"},
        {"/opt/Zelk Agent/bin/zelk", R"("/opt/Zelk Agent/bin/zelk")"},
        {R"(/home/a "quoted" b/zelk)", R"("/home/a \\"quoted\\" b/zelk")"},
        {"/home/it's/zelk", R"("/home/it's/zelk")"},
        {"/p/$HOME/zelk", R"("/p/\\$HOME/zelk")"},
        {"/p/`id`/zelk", R"("/p/\\`id\\`/zelk")"},
        {R"(/p/back\slash/zelk)", R"("/p/back\\\\slash/zelk")"},
        {"/p/100%/zelk %u", R"("/p/100%%/zelk %%u")"},
        {"/p/new\nline\ttab/zelk", R"("/p/new\nline\ttab/zelk")"},
        {"/p/a;b|c&d>e<f~g*h?i#j(k)/zelk", R"("/p/a;b|c&d>e<f~g*h?i#j(k)/zelk")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        EXPECT_EQ(shell::desktop_exec_argument(c.program), c.exec);
        const std::string entry = shell::autostart_entry_text(product, c.program);
        // The newlines on both sides make this match a whole line, so trailing text after the
        // argument would fail.
        EXPECT_NE(entry.find("\nExec=" + c.exec + "\n"), std::string::npos) << entry;
        // Exactly one argument must come back: a space in the path may not split it, and nothing
        // may be added.
        EXPECT_EQ(exec_argv(entry), std::vector<std::string>{c.program});
    }
}

TEST(Autostart, EntryIsAStartableApplication) {
    const std::string entry = shell::autostart_entry_text(product, "/usr/bin/zelk");
    g_autoptr(GKeyFile) file = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_data(file, entry.data(), entry.size(), G_KEY_FILE_NONE, nullptr));
    g_autofree char* type = g_key_file_get_string(file, "Desktop Entry", "Type", nullptr);
    g_autofree char* name = g_key_file_get_string(file, "Desktop Entry", "Name", nullptr);
    ASSERT_NE(type, nullptr);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(type, "Application");
    EXPECT_STREQ(name, product);
    // GLib returns false for a missing key as well, so the entry may either omit Hidden or set it
    // to false.
    EXPECT_FALSE(g_key_file_get_boolean(file, "Desktop Entry", "Hidden", nullptr));
}

// Points the home and configuration folders into a temporary one, so enabling never writes to the
// real user's autostart folder. The member order matters: dir comes first because the initializers
// below use it, and it is destroyed last.
class AutostartFiles : public ::testing::Test {
  protected:
    TempDir dir;
    EnvGuard home{"HOME", (dir / "home").string()};
    EnvGuard xdg{"XDG_CONFIG_HOME", (dir / "config").string()};
    // Spaces, quotes and "$1" make every file test exercise the quoting too. The program is never
    // created, so these tests also rely on the plugin accepting a path that does not exist.
    std::filesystem::path program = dir / "Zelk \"Agent\" $1" / "zelk";

    // A failed init is recorded and yields null, since a function returning a value cannot use the
    // ASSERT macros. Callers must therefore check for null before using the result.
    std::shared_ptr<shell::AutostartPlugin> plugin() {
        auto made = shell::AutostartPlugin::init(product, program);
        EXPECT_TRUE(made.ok());
        return made.ok() ? *made : nullptr;
    }
};

TEST_F(AutostartFiles, EnableWritesTheEntryReadBackAndDisableRemovesIt) {
    auto autostart = plugin();
    ASSERT_NE(autostart, nullptr);
    const auto entry = dir / "config" / "autostart" / "Zelk Desktop Agent.desktop";
    ASSERT_TRUE(autostart->entry_path().ok());
    EXPECT_EQ(*autostart->entry_path(), entry);

    // The configuration folder has not been created yet; that must read as switched off, not as an
    // error.
    auto before = autostart->is_enabled();
    ASSERT_TRUE(before.ok()) << before.error();
    EXPECT_FALSE(*before);

    // Enabling has to create the missing folders above the entry as well.
    ASSERT_TRUE(autostart->enable().ok());
    auto on = autostart->is_enabled();
    ASSERT_TRUE(on.ok());
    EXPECT_TRUE(*on);
    const std::string text = zelk::test::read_file(entry);
    EXPECT_EQ(text, shell::autostart_entry_text(product, program));
    EXPECT_EQ(exec_argv(text), std::vector<std::string>{program.string()});
    // Written through a temporary file that is gone once the entry is in place.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(entry.parent_path()), {}), 1);

    ASSERT_TRUE(autostart->disable().ok());
    EXPECT_FALSE(std::filesystem::exists(entry));
    auto off = autostart->is_enabled();
    ASSERT_TRUE(off.ok());
    EXPECT_FALSE(*off);
    EXPECT_TRUE(autostart->disable().ok()) << "removing a missing entry is not an error";
}

TEST_F(AutostartFiles, EntriesSwitchedOffByTheDesktopCountAsOff) {
    auto autostart = plugin();
    ASSERT_NE(autostart, nullptr);
    const auto entry = dir / "config" / "autostart" / "Zelk Desktop Agent.desktop";
    std::filesystem::create_directories(entry.parent_path());
    struct Case {
        const char* text;
        bool enabled;
    };
    // Either Hidden=true or X-GNOME-Autostart-enabled=false switches an entry off, with spaces
    // around "=" allowed. The last case stays on because its first Hidden is a comment and its
    // second belongs to another group.
    const Case cases[] = {
        {"[Desktop Entry]\nType=Application\nExec=zelk\n", true},
        {"[Desktop Entry]\nType=Application\nHidden=true\nExec=zelk\n", false},
        {"[Desktop Entry]\nHidden = true\n", false},
        {"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", false},
        {"[Desktop Entry]\nHidden=false\nX-GNOME-Autostart-enabled=true\n", true},
        {"[Desktop Entry]\n# Hidden=true\n[Other]\nHidden=true\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        zelk::test::write_file(entry, c.text);
        auto enabled = autostart->is_enabled();
        ASSERT_TRUE(enabled.ok());
        EXPECT_EQ(*enabled, c.enabled);
    }
    // Enabling replaces a switched-off entry with one that starts the program.
    ASSERT_TRUE(autostart->enable().ok());
    EXPECT_TRUE(autostart->is_enabled().value());
}

TEST_F(AutostartFiles, FolderFollowsXdgConfigHomeThenHome) {
    struct Case {
        // No value stands for an unset variable, which is kept apart from one set to the empty
        // string.
        std::optional<std::string> xdg;
        std::filesystem::path expected;
    };
    // Only an absolute XDG_CONFIG_HOME is followed. Unset, empty and relative values all lead to
    // .config under HOME.
    const Case cases[] = {
        {(dir / "elsewhere").string(), dir / "elsewhere" / "autostart"},
        {std::nullopt, dir / "home" / ".config" / "autostart"},
        {"", dir / "home" / ".config" / "autostart"},
        {"relative/config", dir / "home" / ".config" / "autostart"},
    };
    // One plugin serves all cases, so this also shows that the path is worked out from the
    // environment at each call and not fixed by init.
    auto autostart = plugin();
    ASSERT_NE(autostart, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xdg.value_or("(unset)"));
        EnvGuard guard("XDG_CONFIG_HOME", c.xdg);
        auto path = autostart->entry_path();
        ASSERT_TRUE(path.ok());
        EXPECT_EQ(*path, c.expected / "Zelk Desktop Agent.desktop");
        // Three cases share the folder under home, so enabling must also succeed over an entry
        // that is already there.
        ASSERT_TRUE(autostart->enable().ok());
        EXPECT_TRUE(std::filesystem::is_regular_file(*path));
    }
}

TEST_F(AutostartFiles, EmptyHomeFallsBackToTheUserDatabase) {
    EnvGuard no_xdg("XDG_CONFIG_HOME", std::nullopt);
    // An empty HOME counts as missing, otherwise the path would start at a relative ".config".
    EnvGuard empty_home("HOME", "");
    auto autostart = plugin();
    ASSERT_NE(autostart, nullptr);
    // Only the path is asked for. It lies in the real home folder of whoever runs the test, so
    // calling enable here would leave an entry there.
    auto path = autostart->entry_path();
    ASSERT_TRUE(path.ok());
    const passwd* entry = getpwuid(getuid());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(*path,
              std::filesystem::path(entry->pw_dir) / ".config" / "autostart" / "Zelk Desktop Agent.desktop");
}

TEST_F(AutostartFiles, UnwritableFolderIsAnErrorAndLeavesNoEntry) {
    auto autostart = plugin();
    ASSERT_NE(autostart, nullptr);
    // A file where the autostart folder should be.
    std::filesystem::create_directories(dir / "config");
    // A file in the way blocks the folder even for root, whereas removed write permissions would
    // not.
    zelk::test::write_file(dir / "config" / "autostart", "not a folder");
    auto enabled = autostart->enable();
    ASSERT_FALSE(enabled.ok());
    // Searching backwards from position 0 tests for a prefix, so the reason after the colon is
    // left open.
    EXPECT_EQ(enabled.error().rfind("Failed to create " + (dir / "config" / "autostart").string() + ": ", 0),
              0u)
        << enabled.error();
    // With a file where the folder belongs, the state still reads as off and not as an error.
    auto on = autostart->is_enabled();
    ASSERT_TRUE(on.ok());
    EXPECT_FALSE(*on);
}

TEST(Autostart, ProductNamesThatAreNotAFileNameAreRefused) {
    // The name becomes part of a file name, so a separator could lead out of the autostart folder.
    // The explicit length of 5 keeps the NUL and the "x" after it in the last string.
    const std::string bad[] = {"", ".", "..", "../escape", "a/b", std::string("nul\0x", 5)};
    for (const std::string& name : bad) {
        SCOPED_TRACE(name);
        auto made = shell::AutostartPlugin::init(name, "/usr/bin/zelk");
        ASSERT_FALSE(made.ok());
        EXPECT_EQ(made.error().rfind("Invalid product name for the autostart entry: ", 0), 0u);
    }
    EXPECT_TRUE(shell::AutostartPlugin::init("Zelk Desktop Agent", "/usr/bin/zelk").ok());
}

TEST(Autostart, DefaultProgramIsTheRunningExecutable) {
    auto made = shell::AutostartPlugin::init(product);
    ASSERT_TRUE(made.ok()) << made.error();
    // The link /proc/self/exe names the binary of the running process, here the test program
    // itself.
    EXPECT_EQ((*made)->program(), std::filesystem::read_symlink("/proc/self/exe"));
}

} // namespace
