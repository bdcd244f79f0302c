// The configuration file on disk: first creation, loads that never touch an existing file, saves that
// replace the file whole with mode 0600, and load-change-save sequences from many threads.

#include "config/app_config.hpp"
#include "config/config_toml.hpp"
#include "default_config_file.hpp"
#include "log_capture.hpp"
#include "temp_dir.hpp"

#include <atomic>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <shell/log.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace zelk {
namespace {

namespace fs = std::filesystem;

// The mask drops the file type and keeps the permission bits together with setuid, setgid and
// sticky. stat follows links, so for a link this is the mode of its target.
unsigned mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// The order of the names is not defined. The tests compare against a single name, so a temporary
// file left behind by a save shows up as an extra entry.
std::vector<std::string> folder_entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

// Gives each test a private folder tree, environment and log. Members are built in the order they
// are declared: m_dir has to come first because the paths and variables below are made from it,
// and m_folder has to come before m_path.
class ConfigFile : public ::testing::Test {
  protected:
    void SetUp() override {
        auto started = shell::log::init({m_dir / "logs", "test.log", 40000, false});
        ASSERT_TRUE(started.ok()) << started.error();
    }

    // The records of the config target at one level, messages only, in the order written.
    std::vector<std::string> config_records(std::string_view level = "INFO") const {
        // Records may still be waiting to be written, so they are flushed before the file is read.
        shell::log::flush();
        std::vector<std::string> messages;
        std::istringstream in(test::log_file_text(m_dir / "logs" / "test.log"));
        // The level is part of the marker, so asking for INFO leaves out warnings. What follows
        // the marker on a line is the message.
        const std::string marker = "[zelk_desktop_agent_lib::config][" + std::string(level) + "] ";
        for (std::string line; std::getline(in, line);) {
            if (const auto at = line.find(marker); at != std::string::npos) {
                messages.push_back(line.substr(at + marker.size()));
            }
        }
        return messages;
    }

    std::string quoted_path() const { return config_toml::quote_path(m_path); }

    test::TempDir m_dir;
    // Points the configuration lookup into the temporary folder, which makes m_path below the file
    // that AppConfig loads and saves.
    test::EnvGuard m_xdg{"XDG_CONFIG_HOME", (m_dir / "xdg").string()};
    test::EnvGuard m_home{"HOME", (m_dir / "home").string()};
    test::EnvGuard m_host{"ZELK_BACKEND_HOST", "backend.example"};
    fs::path m_folder = m_dir / "xdg" / "zelk-desktop-agent";
    fs::path m_path = m_folder / "config.toml";
};

// The first load writes the defaults in the fixed shape, readable by the owner alone whatever the
// umask, and says so in two records.
TEST_F(ConfigFile, FirstLoadCreatesTheDefaultFile) {
    struct Case {
        mode_t mask;
        bool folder_exists; // a mask that takes the owner's write bit would also lock out the new folder
    };
    // Mask 0 shows that 0600 does not depend on the umask to take bits away. Mask 0277 shows the
    // reverse: a file merely created with 0600 would end up as 0400, so the mode has to be set
    // explicitly.
    for (const Case c : {Case{0, false}, Case{022, false}, Case{0277, true}}) {
        SCOPED_TRACE(c.mask);
        // Each case has to start without a file, or the load would read the one from the case
        // before.
        fs::remove_all(m_dir / "xdg");
        if (c.folder_exists) {
            fs::create_directories(m_folder);
        }
        // Starting the log afresh keeps the records compared at the end to this case alone.
        fs::remove(m_dir / "logs" / "test.log");
        ASSERT_TRUE(shell::log::init({m_dir / "logs", "test.log", 40000, false}).ok());
        // The umask belongs to the whole process. It is put back right after the load and before
        // any ASSERT, because a failed ASSERT leaves the function at once.
        const mode_t old_mask = ::umask(c.mask);
        auto loaded = AppConfig::load();
        ::umask(old_mask);
        ASSERT_TRUE(loaded.ok()) << loaded.error();

        EXPECT_EQ(*loaded, AppConfig::make_default());
        EXPECT_EQ(loaded->zelk_api.base_url, "https://backend.example/api");
        EXPECT_EQ(test::read_file(m_path), test::default_config_file);
        EXPECT_EQ(mode_of(m_path), 0600U);
        EXPECT_EQ(folder_entries(m_folder), std::vector<std::string>{"config.toml"});

        auto again = AppConfig::load();
        ASSERT_TRUE(again.ok()) << again.error();
        EXPECT_EQ(*again, *loaded);
        // The load that creates the file writes "Saved" and "Created" but no "Loaded"; that third
        // record comes from the second load.
        EXPECT_EQ(config_records(), (std::vector<std::string>{"Saved config to: " + quoted_path(),
                                                              "Created default config at: " + quoted_path(),
                                                              "Loaded config from: " + quoted_path()}));
    }
}

// A file that does not load is left exactly as it was (content, mode, inode), and the next load fails
// the same way.
TEST_F(ConfigFile, FailedLoadLeavesTheFileUntouched) {
    const std::string cases[] = {
        "",
        "[zelk_api]\nbase_url = \"https://backend.example/api\"\n",
        "# mine\n[screen]\ncapture_interval_ms = -1\n",
        "a = = 1\n",
        "token = \"\xFF\"\n",
    };
    fs::create_directories(m_folder);
    for (const std::string& content : cases) {
        SCOPED_TRACE(content);
        test::write_file(m_path, content);
        // A mode other than the 0600 of a saved file, so that a rewrite would show in the mode as
        // well.
        fs::permissions(m_path, fs::perms(0644));
        struct stat before {};
        ASSERT_EQ(::stat(m_path.c_str(), &before), 0);

        // The load is expected to pass on the parser's own message unchanged.
        const std::string expected = config_toml::parse(content).error();
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto loaded = AppConfig::load();
            ASSERT_FALSE(loaded.ok());
            EXPECT_EQ(loaded.error(), expected);
        }
        struct stat after {};
        ASSERT_EQ(::stat(m_path.c_str(), &after), 0);
        // A file replaced by renaming a new one over it could have the same content but would have
        // another inode.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(test::read_file(m_path), content);
        EXPECT_EQ(folder_entries(m_folder), std::vector<std::string>{"config.toml"});
    }
    EXPECT_TRUE(config_records().empty()) << "a failure writes no record";
}

TEST_F(ConfigFile, EmptyFileNamesTheMissingTable) {
    fs::create_directories(m_folder);
    test::write_file(m_path, "");
    auto loaded = AppConfig::load();
    ASSERT_FALSE(loaded.ok());
    EXPECT_TRUE(loaded.error().ends_with("\nmissing field `zelk_api`\n")) << loaded.error();
}

TEST_F(ConfigFile, FolderInPlaceOfTheFileFailsWithTheSystemsText) {
    // Makes config.toml itself a folder. This case gives the system's text, unlike the devices and
    // FIFOs in a later test, which give "config.toml is not a regular file".
    fs::create_directories(m_path);
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto loaded = AppConfig::load();
        ASSERT_FALSE(loaded.ok());
        EXPECT_EQ(loaded.error(), "Is a directory");
    }
    auto saved = AppConfig::make_default().save();
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), "Is a directory");
    EXPECT_TRUE(fs::is_directory(m_path));
    // The failed save must also clean up after itself: a leftover file would be a second entry
    // here.
    EXPECT_EQ(folder_entries(m_folder), std::vector<std::string>{"config.toml"})
        << "no temporary file is left";
}

TEST_F(ConfigFile, UnusableFolderFailsLoadAndSave) {
    fs::create_directories(m_folder.parent_path());
    // A plain file takes the name of the folder, so nothing can be opened or created below it.
    // Load and save both have to fail and leave that file as it is.
    test::write_file(m_folder, "a file where the folder belongs");
    auto loaded = AppConfig::load();
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error(), "Not a directory");
    auto saved = AppConfig::make_default().save();
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), "Not a directory");
    EXPECT_EQ(test::read_file(m_folder), "a file where the folder belongs");
}

// A save replaces the whole content: the user's comments and unknown keys go, every known value stays,
// and the new file is 0600 even where the old one was not.
TEST_F(ConfigFile, SaveRewritesTheWholeFileWithMode0600) {
    fs::create_directories(m_folder);
    std::string edited(test::default_config_file);
    edited.insert(0, "# my notes\n");
    // The lengths given to replace are those of the searched texts: 11 here and 19 below with the
    // line break. If the default file no longer held a searched text, find would return npos and
    // replace would throw, so the test cannot pass by accident.
    edited.replace(edited.find("speed = 1.0"), 11, "speed = 1.2");
    edited.replace(edited.find("log_level = \"info\"\n"), 19,
                   "log_level = \"debug\"\nextra = 1\n[mine]\nk = 2\n");
    test::write_file(m_path, edited);
    fs::permissions(m_path, fs::perms(0644));

    auto loaded = AppConfig::load();
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(test::read_file(m_path), edited) << "a load never writes an existing file";
    loaded->zelk_api.access_token = "secret";
    ASSERT_TRUE(loaded->save().ok());

    std::string expected(test::default_config_file);
    // The speed is kept in single precision, and the float nearest to 1.2 is 1.2000000476837158,
    // which is what gets written. The user's 1.2 therefore does not come back in its short form.
    expected.replace(expected.find("speed = 1.0"), 11, "speed = 1.2000000476837158");
    expected.replace(expected.find("log_level = \"info\""), 18, "log_level = \"debug\"");
    // Inserting before the blank line ahead of [voice] puts the token at the end of the table that
    // precedes it.
    expected.insert(expected.find("\n\n[voice]"), "\naccess_token = \"secret\"");
    EXPECT_EQ(test::read_file(m_path), expected);
    EXPECT_EQ(mode_of(m_path), 0600U);
    EXPECT_EQ(folder_entries(m_folder), std::vector<std::string>{"config.toml"});
    EXPECT_EQ(config_records(), (std::vector<std::string>{"Loaded config from: " + quoted_path(),
                                                          "Saved config to: " + quoted_path()}));
    // The records name the path of the file but must not show the token it holds.
    for (const std::string& record : config_records()) {
        EXPECT_EQ(record.find("secret"), std::string::npos);
    }
}

// The folders that a save creates hold the session, so they are the user's alone whatever the umask.
TEST_F(ConfigFile, SaveCreatesMissingFolders) {
    AppConfig config = AppConfig::make_default();
    config.zelk_api.tunnel_token = "t";
    // Under this mask a folder created with the usual 0777 would become 0755, so 0700 shows that
    // the save asks for the narrower mode itself. The folder above the agent's own is missing too
    // and has to get the same mode.
    const mode_t old_mask = ::umask(022);
    auto saved = config.save();
    ::umask(old_mask);
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(mode_of(m_path), 0600U);
    EXPECT_EQ(mode_of(m_folder), 0700U);
    EXPECT_EQ(mode_of(m_folder.parent_path()), 0700U);
    auto loaded = AppConfig::load();
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(*loaded, config);
}

// A config.toml that links elsewhere stays a link; the file it points to gets the new content.
TEST_F(ConfigFile, SaveWritesThroughASymbolicLink) {
    fs::create_directories(m_folder);
    const fs::path real = m_dir / "dotfiles" / "config.toml";
    fs::create_directories(real.parent_path());
    test::write_file(real, std::string(test::default_config_file));
    fs::create_symlink(real, m_path);

    auto saved = AppConfig::update([](AppConfig& c) { c.zelk_api.access_token = "a"; });
    ASSERT_TRUE(saved.ok()) << saved.error();
    // A save that renamed its new file over config.toml would replace the link with a plain file
    // and leave the target with the old content.
    EXPECT_TRUE(fs::is_symlink(m_path));
    auto loaded = AppConfig::load();
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(loaded->zelk_api.access_token, "a");
    EXPECT_EQ(mode_of(real), 0600U);
}

// What stands at config.toml is read only when it is a regular file (or a link to one) of at most 1 MiB.
// Anything else fails every load, and so every change, with a warning record, without hanging on a FIFO
// or reading an endless device, and nothing is ever written to it or in its place.
TEST_F(ConfigFile, OnlyARegularFileOfAtMostOneMebibyteIsRead) {
    const std::string not_regular = "config.toml is not a regular file";
    const std::string too_large = "config.toml is larger than 1 MiB";
    const fs::path elsewhere = m_dir / "elsewhere";
    const fs::path fifo = elsewhere / "fifo";
    // A valid file padded with a comment to exactly 1 MiB, and one a byte past it.
    std::string at_limit(test::default_config_file);
    // The "#" and the line break take two bytes, hence the 2. With a default file of 1000 bytes,
    // 1047574 x are added: 1000 + 1 + 1047574 + 1 = 1048576.
    at_limit += "#" + std::string((1 << 20) - at_limit.size() - 2, 'x') + "\n";
    ASSERT_EQ(at_limit.size(), 1U << 20);
    // One more line break is still valid content, so only the size can be the reason for the
    // refusal.
    const std::string past_limit = at_limit + "\n";
    const std::string two_mib(2 << 20, '#');

    // A row describes how to set up what stands at config.toml, the error and warning expected,
    // and a check that it is still the same afterwards.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string error; // empty: loads
        std::string warning;
        std::function<void()> unchanged;
    };
    // symlink_status looks at the entry itself and does not follow it, so a link to a FIFO does
    // not pass for a FIFO.
    const auto is_fifo = [](const fs::path& p) { return fs::is_fifo(fs::symlink_status(p)); };
    const auto link_to = [this](const fs::path& target) {
        // The returned check runs after link_to has returned, so it keeps its own copy of the
        // target; holds below does the same with the content.
        return [this, target] {
            EXPECT_TRUE(fs::is_symlink(m_path));
            EXPECT_EQ(fs::read_symlink(m_path), target);
        };
    };
    const auto holds = [this](const std::string& content) {
        return [this, content] {
            EXPECT_FALSE(fs::is_symlink(m_path));
            EXPECT_EQ(test::read_file(m_path), content);
        };
    };
    // An ASSERT that fails inside one of these lambdas leaves only the lambda, and the case goes
    // on. The lambdas that capture by reference rely on locals that live until the end of the
    // test.
    const Case cases[] = {
        {"link to /dev/zero", [this] { fs::create_symlink("/dev/zero", m_path); }, not_regular,
         "Config file is not a regular file, so it was not used: ", link_to("/dev/zero")},
        {"FIFO", [this] { ASSERT_EQ(::mkfifo(m_path.c_str(), 0600), 0); }, not_regular,
         "Config file is not a regular file, so it was not used: ", [&] { EXPECT_TRUE(is_fifo(m_path)); }},
        {"link to a FIFO",
         [&] {
             ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
             fs::create_symlink(fifo, m_path);
         },
         not_regular, "Config file is not a regular file, so it was not used: ",
         [&] {
             link_to(fifo)();
             EXPECT_TRUE(is_fifo(fifo));
             EXPECT_EQ(folder_entries(elsewhere), std::vector<std::string>{"fifo"});
         }},
        {"2 MiB", [&] { test::write_file(m_path, two_mib); }, too_large,
         "Config file is larger than 1 MiB, so it was not read: ", holds(two_mib)},
        {"1 MiB and a byte", [&] { test::write_file(m_path, past_limit); }, too_large,
         "Config file is larger than 1 MiB, so it was not read: ", holds(past_limit)},
        {"1 MiB", [&] { test::write_file(m_path, at_limit); }, "", "", holds(at_limit)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases put different kinds of entries at the same paths, so both trees are cleared
        // first; creating a link or a FIFO fails where something already exists.
        fs::remove_all(m_dir / "xdg");
        fs::remove_all(elsewhere);
        fs::create_directories(m_folder);
        fs::create_directories(elsewhere);
        fs::remove(m_dir / "logs" / "test.log");
        ASSERT_TRUE(shell::log::init({m_dir / "logs", "test.log", 40000, false}).ok());
        c.arrange();

        auto loaded = AppConfig::load();
        // An empty error marks the case that loads: exactly 1 MiB is still accepted, and without a
        // warning.
        if (c.error.empty()) {
            ASSERT_TRUE(loaded.ok()) << loaded.error();
            EXPECT_TRUE(config_records("WARN").empty());
            c.unchanged();
            continue;
        }
        ASSERT_FALSE(loaded.ok());
        EXPECT_EQ(loaded.error(), c.error);
        // A sign-in's change meets the same refusal, and so does a save of what is not a regular file.
        bool changed = false;
        auto updated = AppConfig::update([&](AppConfig& config) {
            changed = true;
            config.zelk_api.access_token = "a";
        });
        ASSERT_FALSE(updated.ok());
        EXPECT_EQ(updated.error(), c.error);
        // The load inside update fails first, so the change is not even called.
        EXPECT_FALSE(changed);
        // The save is tried only for what is not a regular file. For a file that is too large, the
        // test makes no statement about a save.
        if (c.error == not_regular) {
            auto saved = AppConfig::make_default().save();
            ASSERT_FALSE(saved.ok());
            EXPECT_EQ(saved.error(), not_regular);
        }
        // Runs after the load, the update and, where tried, the save, so it covers them together.
        c.unchanged();
        EXPECT_EQ(folder_entries(m_folder), std::vector<std::string>{"config.toml"});
        const std::vector<std::string> warnings = config_records("WARN");
        ASSERT_FALSE(warnings.empty());
        // Several calls have failed by now and may each have written a warning, so the number is
        // left open and the first one is compared.
        EXPECT_EQ(warnings.front(), c.warning + quoted_path());
    }
}

// A file that holds a session token and that others may read is made the owner's alone when it is
// loaded, with a warning; its content stays as it was. Without a token, or private already, nothing
// changes.
TEST_F(ConfigFile, ATokenFileReadableByOthersIsMadePrivateOnLoad) {
    std::string with_token(test::default_config_file);
    // Places the token at the end of the table before [voice], where the agent writes it itself.
    with_token.insert(with_token.find("\n\n[voice]"), "\naccess_token = \"a\"");
    std::string with_refresh_token(test::default_config_file);
    with_refresh_token.insert(with_refresh_token.find("\n\n[voice]"), "\nrefresh_token = \"r\"");
    const std::string warning = "Config file holds session tokens and was readable by other users; its "
                                "permissions were set to 0600: ";
    // Read access for the group alone (0640) or for others alone (0604) is enough to trigger the
    // change, and either kind of token counts. The last two rows lack one condition each and keep
    // their mode.
    const struct {
        const char* name;
        std::string content;
        unsigned mode;
        unsigned expected_mode;
        bool warned;
    } cases[] = {
        {"0644 with a token", with_token, 0644, 0600, true},
        {"0604 with a refresh token", with_refresh_token, 0604, 0600, true},
        {"0640 with a token", with_token, 0640, 0600, true},
        {"0600 with a token", with_token, 0600, 0600, false},
        {"0644 without a token", std::string(test::default_config_file), 0644, 0644, false},
    };
    fs::create_directories(m_folder);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(m_dir / "logs" / "test.log");
        ASSERT_TRUE(shell::log::init({m_dir / "logs", "test.log", 40000, false}).ok());
        test::write_file(m_path, c.content);
        // Set after writing, so the file has exactly the mode of the case whatever the umask or
        // the previous case left.
        fs::permissions(m_path, fs::perms(c.mode));

        auto loaded = AppConfig::load();
        ASSERT_TRUE(loaded.ok()) << loaded.error();
        EXPECT_EQ(mode_of(m_path), c.expected_mode);
        EXPECT_EQ(test::read_file(m_path), c.content);
        EXPECT_EQ(config_records("WARN"),
                  c.warned ? std::vector<std::string>{warning + quoted_path()} : std::vector<std::string>{});
        // Made private once, it stays quiet afterwards.
        ASSERT_TRUE(AppConfig::load().ok());
        // The second load finds the mode at 0600 already, so the count stays at 1 and does not
        // grow with each load.
        EXPECT_EQ(config_records("WARN").size(), c.warned ? 1U : 0U);
    }
}

// Many threads change the file through update() while others load it: no change is lost, and no load
// ever sees a partly written file.
TEST_F(ConfigFile, ConcurrentUpdatesLoseNothing) {
    constexpr int kWriters = 8;
    constexpr int kUpdatesEach = 10;
    std::atomic<bool> writing{true};
    std::atomic<int> failed_loads{0};
    std::atomic<int> successful_loads{0};

    // Creates the file before any thread starts, so readers and writers begin with one that
    // exists.
    ASSERT_TRUE(AppConfig::load().ok());
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        // Threads only count their results, and the main thread compares the counters once they
        // have ended.
        readers.emplace_back([&] {
            while (writing) {
                (AppConfig::load().ok() ? successful_loads : failed_loads)++;
            }
        });
    }
    std::vector<std::thread> writers;
    std::atomic<int> failed_updates{0};
    for (int w = 0; w < kWriters; ++w) {
        // The writer number is copied because the loop goes on changing w while the thread runs.
        writers.emplace_back([&, w] {
            for (int i = 0; i < kUpdatesEach; ++i) {
                // Each change adds a name of its own and raises the interval by one. If two
                // threads loaded the same state and both saved, the later save would wipe out the
                // other's name and its step.
                auto updated = AppConfig::update([&](AppConfig& c) {
                    c.notifications.monitored_apps.push_back(std::to_string(w) + "-" + std::to_string(i));
                    c.screen.capture_interval_ms += 1;
                });
                if (!updated.ok()) {
                    failed_updates++;
                }
            }
        });
    }
    for (auto& t : writers) {
        t.join();
    }
    // Cleared only after the writers have ended, so the readers keep loading for as long as the
    // file is being replaced.
    writing = false;
    for (auto& t : readers) {
        t.join();
    }

    EXPECT_EQ(failed_updates, 0);
    EXPECT_EQ(failed_loads, 0);
    EXPECT_GT(successful_loads, 0);
    auto final_config = AppConfig::load();
    ASSERT_TRUE(final_config.ok()) << final_config.error();
    // The interval starts at 5000, and 8 writers with 10 updates each bring it to 5080.
    EXPECT_EQ(final_config->screen.capture_interval_ms, 5000U + kWriters * kUpdatesEach);
    std::vector<std::string> apps = final_config->notifications.monitored_apps;
    ASSERT_EQ(apps.size(), 4U + kWriters * kUpdatesEach);
    // The four default names stay in front. Only the 80 added ones are sorted, since the threads
    // finish their updates in no fixed order.
    std::sort(apps.begin() + 4, apps.end());
    std::vector<std::string> expected;
    for (int w = 0; w < kWriters; ++w) {
        for (int i = 0; i < kUpdatesEach; ++i) {
            expected.push_back(std::to_string(w) + "-" + std::to_string(i));
        }
    }
    // Sorted as text like the names from the file. With more than ten writers the two loops would
    // no longer give text order, as "10-0" sorts before "2-0".
    std::sort(expected.begin(), expected.end());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), apps.begin() + 4));
    EXPECT_EQ(folder_entries(m_folder), std::vector<std::string>{"config.toml"});
    EXPECT_EQ(mode_of(m_path), 0600U);
}

TEST_F(ConfigFile, UpdateOfABrokenFileChangesNothing) {
    fs::create_directories(m_folder);
    test::write_file(m_path, "[voice]\n");
    bool called = false;
    auto updated = AppConfig::update([&](AppConfig&) { called = true; });
    ASSERT_FALSE(updated.ok());
    // The [voice] table is there but empty, so the message names its first missing field and not
    // the missing zelk_api table.
    EXPECT_TRUE(updated.error().ends_with("missing field `enabled`\n")) << updated.error();
    // The change must not run on a configuration that did not load, or the save after it could
    // overwrite the user's broken file.
    EXPECT_FALSE(called);
    EXPECT_EQ(test::read_file(m_path), "[voice]\n");
}

} // namespace
} // namespace zelk
