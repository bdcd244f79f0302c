// Start-up and the setup step on the headless shell, with a fresh home folder per test.

#include "app/startup.hpp"
#include "commands/screen_capture.hpp"
#include "config/app_config.hpp"
#include "headless_agent.hpp"
#include "log_capture.hpp"
#include "state/ai_engine.hpp"
#include "state/marker_state.hpp"
#include "state/notification_monitor.hpp"
#include "state/voice_processor.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include <shell/plugins.hpp>
#include <sys/stat.h>

using nlohmann::json;
using zelk::test::EnvGuard;
using zelk::test::HeadlessAgent;
using zelk::test::TempDir;

namespace {

// Gives each test its own home folder. The order of the members matters: home is built first
// because home_env takes its path, and it is destroyed last. The two XDG variables get no value,
// so the configuration, state and autostart paths fall back to their places below HOME.
class SetupTest : public ::testing::Test {
  protected:
    TempDir home;
    EnvGuard home_env{"HOME", home.path().string()};
    EnvGuard config_env{"XDG_CONFIG_HOME", std::nullopt};
    EnvGuard state_env{"XDG_STATE_HOME", std::nullopt};

    std::filesystem::path config_file() const { return home / ".config/zelk-desktop-agent/config.toml"; }
    std::filesystem::path log_file() const {
        return home / ".local/state/com.zelk.desktop-agent/logs/Zelk Desktop Agent.log";
    }
    std::filesystem::path autostart_file() const {
        return home / ".config/autostart/Zelk Desktop Agent.desktop";
    }

    // The messages of the log file's records under the agent's main target, in order.
    std::vector<std::string> log_messages() const {
        std::vector<std::string> out;
        std::istringstream lines(zelk::test::log_file_text(log_file()));
        for (std::string line; std::getline(lines, line);) {
            // Records of other targets are skipped, including submodules such as
            // "zelk_desktop_agent_lib::config", because the closing bracket must follow the name
            // directly.
            if (line.find("][zelk_desktop_agent_lib][") == std::string::npos) {
                continue;
            }
            // The bracketed fields are joined as "][" with no space, so the first "] " marks their
            // end. For a record ending in "][INFO] Starting", adding 2 skips the bracket and the
            // space and leaves "Starting".
            out.push_back(line.substr(line.find("] ") + 2));
        }
        return out;
    }

    // Saves a token through the same update path as the application and is called before an agent
    // is built, so that the start finds it. A failed ASSERT returns from this helper alone, and
    // the calling test goes on.
    void store_token(std::optional<std::string> token) {
        auto updated = zelk::AppConfig::update([&](zelk::AppConfig& c) { c.zelk_api.access_token = token; });
        ASSERT_TRUE(updated.ok()) << updated.error();
    }
};

TEST_F(SetupTest, FirstStartCreatesConfigOpensLoginAndTurnsOnAutostart) {
    HeadlessAgent agent;
    // A fresh home holds no token, so the start opens login and not main.
    EXPECT_EQ(agent.windows(), std::vector<std::string>{"login"});
    ASSERT_TRUE(std::filesystem::exists(config_file()));
    auto loaded = zelk::AppConfig::load();
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    // The file is read back and compared with the defaults, which checks both that it was written
    // and that it parses to the same values.
    EXPECT_EQ(loaded.value(), zelk::AppConfig::make_default());
    EXPECT_TRUE(std::filesystem::exists(autostart_file()));

    // This message is waited for and then left out of the comparison below, so the test does not
    // depend on its place among the others.
    ASSERT_TRUE(agent.wait_for([&] {
        auto m = log_messages();
        return std::find(m.begin(), m.end(), "Background services started") != m.end();
    }));
    std::vector<std::string> steps;
    for (const auto& m : log_messages()) {
        if (m != "Background services started") {
            steps.push_back(m);
        }
    }
    // The whole list is compared, so an extra record under the main target fails the test as
    // surely as a missing or misplaced one.
    EXPECT_EQ(steps, (std::vector<std::string>{"Starting Zelk Desktop Agent...",
                                               "Autostart enabled — app will launch at login",
                                               "Zelk Desktop Agent initialized successfully"}));

    // Six state objects, of which the fixed ones ignore the configuration.
    shell::App& app = agent.app();
    EXPECT_NE(app.state<zelk::AppConfig>(), nullptr);
    ASSERT_NE(app.state<zelk::AIEngine>(), nullptr);
    EXPECT_NE(app.state<zelk::ScreenCaptureState>(), nullptr);
    EXPECT_NE(app.state<zelk::MarkerState>(), nullptr);
    // ASSERT stops the test on a null pointer here and on the next line, because both objects are
    // dereferenced below.
    ASSERT_NE(app.state<zelk::VoiceProcessor>(), nullptr);
    ASSERT_NE(app.state<zelk::NotificationMonitor>(), nullptr);
    EXPECT_EQ(app.state<zelk::NotificationMonitor>()->monitored_apps.size(), 6u);
    EXPECT_EQ(app.state<zelk::NotificationMonitor>()->handlers.at("Mail").reply_template,
              "Thank you for your email. I'll get back to you soon.");
    EXPECT_EQ(app.state<zelk::VoiceProcessor>()->wake_word, "Hey Zelk");
    EXPECT_EQ(app.state<zelk::ScreenCaptureState>()->capture_interval, std::chrono::seconds(5));
}

TEST_F(SetupTest, AStoredTokenEvenEmptyOpensMainInsteadOfLogin) {
    // Both passes use the same home folder, and the second store replaces the token of the first.
    // The agent is local to the loop body, so it is gone before the next one starts.
    for (const char* token : {"abc", ""}) {
        SCOPED_TRACE(token);
        store_token(std::string(token));
        HeadlessAgent agent;
        // The full window list is compared, so the wait ends when main is open and no other window
        // is left.
        ASSERT_TRUE(agent.wait_for([&] { return agent.windows() == std::vector<std::string>{"main"}; }));
        bool main_created = false;
        for (const auto& r : agent.records()) {
            if (r.kind == shell::Record::Kind::create && r.label == "main") {
                main_created = true;
                EXPECT_EQ(r.spec->title, "Zelk AI Assistant");
                EXPECT_FALSE(r.spec->all_workspaces);
                EXPECT_TRUE(r.spec->transparent);
                EXPECT_TRUE(r.spec->skip_taskbar);
            }
        }
        // Without this flag the loop above would pass when no create record for main exists, since
        // its checks would not run.
        EXPECT_TRUE(main_created);
        auto m = log_messages();
        EXPECT_NE(std::find(m.begin(), m.end(), "Found existing tokens, validating session..."), m.end());
    }
}

TEST_F(SetupTest, AutostartAlreadyOnIsLeftAloneAndNotLogged) {
    // Enabling through the plug-in with the same product name writes the entry the agent would
    // look for, so the start meets autostart already turned on.
    auto plugin = shell::AutostartPlugin::init("Zelk Desktop Agent");
    ASSERT_TRUE(plugin.ok()) << plugin.error();
    ASSERT_TRUE((*plugin)->enable().ok());
    const std::string before = zelk::test::read_file(autostart_file());
    { HeadlessAgent agent; }
    // The agent lives in its own block above, so the log and the entry are read after it has been
    // destroyed.
    auto m = log_messages();
    EXPECT_EQ(std::find(m.begin(), m.end(), "Autostart enabled — app will launch at login"), m.end());
    EXPECT_EQ(zelk::test::read_file(autostart_file()), before);
}

TEST_F(SetupTest, ABrokenConfigStopsTheStartAndIsLeftUntouched) {
    std::filesystem::create_directories(config_file().parent_path());
    // The table header lacks its closing bracket, which makes the text invalid TOML and not merely
    // a wrong value.
    const std::string broken = "[zelk_api\nbase_url = 1\n";
    zelk::test::write_file(config_file(), broken);
    // The App is built and run directly here because run() has to return its error to the test.
    // Building succeeds even with the broken file, and the failure comes out of run().
    auto app = zelk::build_app(std::make_unique<shell::HeadlessPlatform>(), zelk::build_context_on_thread());
    ASSERT_TRUE(app.ok()) << app.error();
    auto code = (*app)->run();
    ASSERT_FALSE(code.ok());
    EXPECT_NE(code.error().find("TOML parse error"), std::string::npos) << code.error();
    EXPECT_EQ(zelk::test::read_file(config_file()), broken);
}

// Something other than a regular file in the configuration's place (a link to an endless device, a FIFO
// that no one writes) stops the start at once, as a broken file does, with a warning in the log, instead
// of hanging the start or filling memory.
TEST_F(SetupTest, AConfigThatIsNotARegularFileStopsTheStart) {
    const std::filesystem::path fifo = home / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::filesystem::path& target : {std::filesystem::path("/dev/zero"), fifo}) {
        SCOPED_TRACE(target);
        // remove_all deletes a symbolic link without following it, so the second pass frees the
        // name for create_symlink and leaves the first target alone.
        std::filesystem::remove_all(config_file().parent_path());
        std::filesystem::create_directories(config_file().parent_path());
        std::filesystem::create_symlink(target, config_file());
        auto app =
            zelk::build_app(std::make_unique<shell::HeadlessPlatform>(), zelk::build_context_on_thread());
        ASSERT_TRUE(app.ok()) << app.error();
        auto code = (*app)->run();
        ASSERT_FALSE(code.ok());
        EXPECT_NE(code.error().find("config.toml is not a regular file"), std::string::npos) << code.error();
        // The warning is logged under the config target, which log_messages() filters out, so the
        // full text of the log is searched.
        EXPECT_NE(
            zelk::test::log_file_text(log_file())
                .find("[zelk_desktop_agent_lib::config][WARN] Config file is not a regular file, so it was "
                      "not used: \"" +
                      config_file().string() + "\""),
            std::string::npos);
        // The link must still lead to the same target, which shows that the start did not put a
        // default file in its place.
        EXPECT_EQ(std::filesystem::read_symlink(config_file()), target);
    }
    EXPECT_TRUE(std::filesystem::is_fifo(fifo));
}

TEST_F(SetupTest, TrayItemsAndTheirCallbacks) {
    store_token(std::string("t"));
    HeadlessAgent agent;
    ASSERT_TRUE(agent.wait_for([&] { return agent.windows() == std::vector<std::string>{"main"}; }));
    std::vector<std::string> ids;
    // The identifiers are read on the main thread, and the manifest's item comes first. The second
    // is the agent's own item, whose menu and clicks are played below.
    agent.on_main([&] { ids = agent.app().tray_item_ids(); });
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[0], "zelk-tray");
    const std::string item = ids[1];

    // Counts the records for main since the agent started, so the expected numbers below are
    // running totals and not counts per click.
    auto count = [&](shell::Record::Kind kind) {
        auto records = agent.records();
        return std::count_if(records.begin(), records.end(),
                             [&](const shell::Record& r) { return r.kind == kind && r.label == "main"; });
    };
    auto click = [&](shell::ButtonState state) {
        agent.on_main([&] {
            shell::TrayClick c;
            c.id = item;
            c.state = state;
            EXPECT_TRUE(agent.platform().click_tray(item, c));
        });
    };

    // A press alone changes nothing; the release completes the click and hides the visible main window.
    click(shell::ButtonState::down);
    EXPECT_EQ(count(shell::Record::Kind::hide), 0);
    click(shell::ButtonState::up);
    ASSERT_TRUE(agent.wait_for([&] { return count(shell::Record::Kind::hide) == 1; }));
    // The next click on the hidden window shows and focuses it, and it stays shown.
    click(shell::ButtonState::up);
    ASSERT_TRUE(agent.wait_for([&] { return count(shell::Record::Kind::show) == 1; }));
    ASSERT_TRUE(agent.wait_for([&] { return count(shell::Record::Kind::focus) >= 1; }));
    // The total is still 1 from the first click, so showing the window was not followed by another
    // hide.
    EXPECT_EQ(count(shell::Record::Kind::hide), 1);

    // A click on the manifest's item changes no window.
    click(shell::ButtonState::up);
    // The count is taken before the manifest's item is clicked, so the checks below compare
    // against it and not against a fixed number.
    const auto shows = count(shell::Record::Kind::show);
    agent.on_main([&] {
        shell::TrayClick c;
        c.id = "zelk-tray";
        agent.platform().click_tray("zelk-tray", c);
    });
    // An empty task acts as a barrier: once it has run, tasks posted earlier to the main thread
    // have run too, so an unwanted show would already be recorded.
    agent.on_main([] {});
    EXPECT_EQ(count(shell::Record::Kind::show), shows);

    // "Show Zelk" shows and focuses main; "Quit Zelk" ends the loop with code 0.
    agent.on_main([&] { EXPECT_TRUE(agent.platform().choose_tray_menu(item, "show")); });
    ASSERT_TRUE(agent.wait_for([&] { return count(shell::Record::Kind::show) == shows + 1; }));
    agent.on_main([&] { EXPECT_TRUE(agent.platform().choose_tray_menu(item, "quit")); });
    EXPECT_EQ(agent.wait_exit(), 0);
}

TEST_F(SetupTest, ShowMenuWithOnlyLoginShowsLogin) {
    HeadlessAgent agent;
    std::string item;
    agent.on_main([&] { item = agent.app().tray_item_ids().at(1); });
    agent.on_main([&] { agent.platform().choose_tray_menu(item, "show"); });
    ASSERT_TRUE(agent.wait_for([&] {
        auto records = agent.records();
        return std::any_of(records.begin(), records.end(), [](const shell::Record& r) {
            return r.kind == shell::Record::Kind::show && r.label == "login";
        });
    }));
    // Clicks never hide the login window.
    agent.on_main([&] {
        shell::TrayClick c;
        c.id = item;
        agent.platform().click_tray(item, c);
    });
    // Nothing is expected to happen, so there is no condition to wait for. The empty task lets
    // work queued by the click finish before the records are read.
    agent.on_main([] {});
    for (const auto& r : agent.records()) {
        EXPECT_FALSE(r.kind == shell::Record::Kind::hide);
    }
}

} // namespace
