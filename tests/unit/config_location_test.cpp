// Where config.toml lies: $XDG_CONFIG_HOME, else the home folder's .config, the home folder coming from
// HOME or, failing that, the user database.

#include "config/app_config.hpp"
#include "config/config_location.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <pwd.h>
#include <string>
#include <unistd.h>

namespace zelk {
namespace {

// The rows walk down the order of preference, from an absolute XDG_CONFIG_HOME through HOME to the
// user database, with an empty value at each level counting as not given. The database goes to
// resolve as a callable, which lets the test check both the resulting path and whether the lookup
// ran.
TEST(ConfigLocation, FollowsTheBaseDirectoryRule) {
    struct Case {
        const char* name;
        std::optional<std::string> xdg;
        std::optional<std::string> home;
        std::optional<std::string> user_database;
        std::optional<std::string> path; // nullopt: no home folder
    };
    const Case cases[] = {
        {"XDG_CONFIG_HOME wins", "/xdg", "/home/u", "/db", "/xdg/zelk-desktop-agent/config.toml"},
        {"XDG_CONFIG_HOME needs no home", "/xdg", std::nullopt, std::nullopt,
         "/xdg/zelk-desktop-agent/config.toml"},
        {"empty XDG_CONFIG_HOME is unset", "", "/home/u", "/db",
         "/home/u/.config/zelk-desktop-agent/config.toml"},
        {"relative XDG_CONFIG_HOME is ignored", "cfg", "/home/u", "/db",
         "/home/u/.config/zelk-desktop-agent/config.toml"},
        {"HOME", std::nullopt, "/home/u", "/db", "/home/u/.config/zelk-desktop-agent/config.toml"},
        {"HOME empty: user database", std::nullopt, "", "/db", "/db/.config/zelk-desktop-agent/config.toml"},
        {"HOME unset: user database", std::nullopt, std::nullopt, "/db",
         "/db/.config/zelk-desktop-agent/config.toml"},
        {"no home folder at all", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"empty home in the user database", "", "", "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared inside the loop so that a lookup made for one row cannot count for the next.
        bool asked = false;
        const auto user_database = [&]() {
            asked = true;
            return c.user_database;
        };
        auto path = config_location::resolve({c.xdg, c.home, user_database});
        if (c.path) {
            ASSERT_TRUE(path.ok()) << path.error();
            EXPECT_EQ(path->string(), *c.path);
        } else {
            ASSERT_FALSE(path.ok());
            EXPECT_EQ(path.error(), "Could not find config directory");
        }
        // The two flags restate the rule independently of resolve. For "cfg" with HOME "/home/u",
        // home_given is true and no lookup is expected. With all three sources empty both flags
        // are false, so the lookup must happen even though resolve then ends in an error.
        const bool home_given = c.home && !c.home->empty();
        const bool xdg_used = c.xdg && c.xdg->starts_with('/');
        EXPECT_EQ(asked, !home_given && !xdg_used) << "the user database is asked only when needed";
    }
}

// With HOME unset or empty the real process falls back on its own entry in the user database.
TEST(ConfigLocation, ProcessFallsBackOnTheUserDatabase) {
    const passwd* entry = getpwuid(getuid());
    ASSERT_NE(entry, nullptr);
    // The folder is copied into a string at once, because getpwuid may return static storage that
    // a later lookup overwrites.
    const std::string expected = std::string(entry->pw_dir) + "/.config/zelk-desktop-agent/config.toml";
    for (std::optional<std::string> home : {std::optional<std::string>(), std::optional<std::string>("")}) {
        SCOPED_TRACE(home ? "HOME empty" : "HOME unset");
        // An absolute XDG_CONFIG_HOME in the environment of the test run would win over the home
        // folder and hide the fallback.
        test::EnvGuard xdg("XDG_CONFIG_HOME", std::nullopt);
        test::EnvGuard home_guard("HOME", home);
        auto path = AppConfig::config_path();
        ASSERT_TRUE(path.ok()) << path.error();
        EXPECT_EQ(path->string(), expected);
    }
}

} // namespace
} // namespace zelk
