// The agent program itself, started as a child process under the private X server and session bus, with a
// fresh home folder per test: its windows seen through the X server, its status-bar items through a test
// StatusNotifierWatcher, its files and its exit code.

#include "agent_under_display.hpp"
#include "config/app_config.hpp"
#include "sni_watcher.hpp"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>

namespace {

using namespace std::chrono_literals;
using zelk::test::ChildProcess;
using zelk::test::DbusMenuNode;
using zelk::test::Environment;
using zelk::test::SniItemRef;
using zelk::test::SniProperties;
using zelk::test::SniWatcher;
using zelk::test::XPosition;
using zelk::test::XSize;
using zelk::test::XTopLevel;

// Bounds the wait for a change the agent makes while running; not an expected duration.
constexpr auto k_change_deadline = 20s;

struct AgentItems {
    SniItemRef manifest_item; // "zelk-tray", titled "Zelk AI"
    SniItemRef menu_item;     // the setup step's item with the menu
    SniProperties manifest_props;
    SniProperties menu_props;
};

class AgentProcess : public zelk::test::AgentUnderDisplay {
  protected:
    std::unique_ptr<SniWatcher> watcher;

    void SetUp() override {
        // The watcher comes first, so the agent's items register over StatusNotifierItem rather than
        // falling back to XEmbed.
        std::string why;
        watcher = SniWatcher::start(&why);
        ASSERT_NE(watcher, nullptr) << why;
        AgentUnderDisplay::SetUp();
    }

    std::filesystem::path config_file() const { return home / ".config/zelk-desktop-agent/config.toml"; }
    std::filesystem::path autostart_file() const {
        return home / ".config/autostart/Zelk Desktop Agent.desktop";
    }

    // Both status-bar items of the agent, once registered.
    std::optional<AgentItems> wait_for_items() {
        if (!watcher->wait_for_items(2, k_start_deadline)) {
            ADD_FAILURE() << "the agent's two status-bar items did not register\n" << agent_output();
            return std::nullopt;
        }
        AgentItems found;
        int seen = 0;
        for (const SniItemRef& ref : watcher->items()) {
            auto props = watcher->properties(ref);
            if (!props) {
                ADD_FAILURE() << watcher->last_error();
                return std::nullopt;
            }
            if (props->title == "Zelk AI") {
                found.manifest_item = ref;
                found.manifest_props = *props;
                seen |= 1;
            } else if (props->tooltip_title == "Zelk AI Assistant") {
                found.menu_item = ref;
                found.menu_props = *props;
                seen |= 2;
            }
        }
        if (seen != 3) {
            ADD_FAILURE() << "the registered items are not the agent's two";
            return std::nullopt;
        }
        return found;
    }

    // The messages of the log file's records under the agent's main target, in order.
    std::vector<std::string> log_messages() const {
        std::vector<std::string> out;
        std::istringstream lines(log_text());
        for (std::string line; std::getline(lines, line);) {
            if (line.find("][zelk_desktop_agent_lib][") != std::string::npos) {
                out.push_back(line.substr(line.find("] ") + 2));
            }
        }
        return out;
    }

    bool logged(const std::string& message) const {
        auto messages = log_messages();
        return std::find(messages.begin(), messages.end(), message) != messages.end();
    }

    // The one window with that title, if there is exactly one.
    std::optional<XTopLevel> only_window(const std::string& title) {
        auto found = x->with_title(title);
        return found.size() == 1 ? std::optional(found.front()) : std::nullopt;
    }

    bool viewable(const std::string& title) {
        auto window = only_window(title);
        return window && window->viewable;
    }

    void store_token(const std::string& token) {
        auto updated = zelk::AppConfig::update([&](zelk::AppConfig& c) { c.zelk_api.access_token = token; });
        ASSERT_TRUE(updated.ok()) << updated.error();
    }
};

std::optional<int> node_id(const DbusMenuNode& root, const std::string& label) {
    for (const DbusMenuNode& child : root.children) {
        if (child.label == label) {
            return child.id;
        }
    }
    return std::nullopt;
}

TEST_F(AgentProcess, FirstStartOpensOnlyLoginAndWritesConfigAutostartRecordsAndItems) {
    start_agent();
    auto items = wait_for_items();
    ASSERT_TRUE(items);

    // The status-bar items: the manifest's titled one without a menu, and the setup step's with the menu.
    EXPECT_FALSE(items->manifest_props.item_is_menu);
    EXPECT_FALSE(items->menu_props.icon_pixmaps.empty());
    EXPECT_TRUE(items->menu_props.title.empty());
    auto layout = watcher->menu_layout(items->menu_item);
    ASSERT_TRUE(layout) << watcher->last_error();
    const auto& entries = layout->root.children;
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].label, "Show Zelk");
    EXPECT_EQ(entries[0].type, "");
    EXPECT_TRUE(entries[0].enabled);
    EXPECT_EQ(entries[1].type, "separator");
    EXPECT_EQ(entries[2].label, "Quit Zelk");
    EXPECT_EQ(entries[2].type, "");
    EXPECT_TRUE(entries[2].enabled);

    // Only the login window is open.
    ASSERT_TRUE(x->wait_until([&] { return viewable("Zelk Login"); }, k_start_deadline)) << agent_output();
    ASSERT_TRUE(x->wait_until([&] { return logged("Background services started"); }, k_change_deadline))
        << agent_output();
    EXPECT_EQ(x->viewable_titles(), std::vector<std::string>{"Zelk Login"});
    EXPECT_TRUE(x->with_title("Zelk AI Assistant").empty());
    EXPECT_TRUE(agent->running());

    // The configuration file, created with the defaults and readable by the user alone.
    ASSERT_TRUE(std::filesystem::exists(config_file()));
    auto loaded = zelk::AppConfig::load();
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(loaded.value(), zelk::AppConfig::make_default());
    EXPECT_EQ(std::filesystem::status(config_file()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // Start at login points at the program that ran.
    ASSERT_TRUE(std::filesystem::exists(autostart_file()));
    const std::string entry = zelk::test::read_file(autostart_file());
    EXPECT_NE(entry.find("\nExec=\"" + std::filesystem::canonical(agent_program()).string() + "\"\n"),
              std::string::npos)
        << entry;

    // The records, in order; the background thread's may come anywhere after the first.
    auto messages = log_messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front(), "Starting Zelk Desktop Agent...");
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Background services started"), 1);
    std::erase(messages, "Background services started");
    EXPECT_EQ(messages, (std::vector<std::string>{"Starting Zelk Desktop Agent...",
                                                  "Autostart enabled — app will launch at login",
                                                  "Zelk Desktop Agent initialized successfully"}));
    const std::string log_text = zelk::test::read_file(log_file());
    EXPECT_TRUE(std::regex_search(log_text, std::regex(R"(^\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\])"
                                                       R"(\[zelk_desktop_agent_lib\]\[INFO\] )"
                                                       R"(Starting Zelk Desktop Agent\.\.\.\n)")))
        << log_text;
    // The console gets the same records.
    EXPECT_NE(agent->stdout_text().find("Zelk Desktop Agent initialized successfully"), std::string::npos);
}

class AgentWithToken : public AgentProcess, public ::testing::WithParamInterface<std::string> {};

TEST_P(AgentWithToken, OpensMainInsteadOfLogin) {
    store_token(GetParam());
    start_agent();
    ASSERT_TRUE(wait_for_items());
    ASSERT_TRUE(x->wait_until([&] { return viewable("Zelk AI Assistant"); }, k_start_deadline))
        << agent_output();
    ASSERT_TRUE(x->wait_until([&] { return x->with_title("Zelk Login").empty(); }, k_change_deadline))
        << "the login window was not closed";
    ASSERT_TRUE(x->wait_until([&] { return logged("Zelk Desktop Agent initialized successfully"); },
                              k_change_deadline));
    EXPECT_EQ(x->viewable_titles(), std::vector<std::string>{"Zelk AI Assistant"});
    EXPECT_TRUE(logged("Found existing tokens, validating session..."));

    // Frameless, transparent, always on top, out of the taskbar and pager, on the current workspace only.
    auto main = only_window("Zelk AI Assistant");
    ASSERT_TRUE(main);
    EXPECT_FALSE(x->wants_decorations(main->id));
    EXPECT_EQ(x->depth(main->id), 32);
    auto state = x->net_wm_state(main->id);
    for (const char* atom :
         {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"}) {
        EXPECT_NE(std::find(state.begin(), state.end(), atom), state.end()) << atom;
    }
    EXPECT_EQ(std::find(state.begin(), state.end(), "_NET_WM_STATE_STICKY"), state.end());
    EXPECT_EQ(x->size(main->id), (zelk::test::XSize{800, 800}));
}

INSTANTIATE_TEST_SUITE_P(Tokens, AgentWithToken, ::testing::Values("abc", ""),
                         [](const auto& info) { return info.param.empty() ? "Empty" : "Text"; });

struct BrokenConfig {
    const char* name;
    const char* text;
};

void PrintTo(const BrokenConfig& config, std::ostream* out) {
    *out << config.name;
}

class AgentWithBrokenConfig : public AgentProcess, public ::testing::WithParamInterface<BrokenConfig> {};

TEST_P(AgentWithBrokenConfig, StopsWithTheConfigErrorAndLeavesTheFileUntouched) {
    const std::string broken = GetParam().text;
    std::filesystem::create_directories(config_file().parent_path());
    zelk::test::write_file(config_file(), broken);
    auto expected = zelk::AppConfig::load();
    ASSERT_FALSE(expected.ok());
    ASSERT_FALSE(expected.error().empty());

    start_agent();
    auto status = agent->wait(k_start_deadline);
    ASSERT_TRUE(status) << "the agent kept running\n" << agent_output();
    EXPECT_EQ(status->signal, 0);
    EXPECT_NE(status->code, 0);
    EXPECT_NE(agent->stderr_text().find(expected.error()), std::string::npos) << agent_output();
    EXPECT_EQ(zelk::test::read_file(config_file()), broken);
    EXPECT_FALSE(logged("Zelk Desktop Agent initialized successfully"));
}

INSTANTIATE_TEST_SUITE_P(
    Files, AgentWithBrokenConfig,
    ::testing::Values(BrokenConfig{"InvalidToml", "[zelk_api\nbase_url = \"https://example.test/api\"\n"},
                      BrokenConfig{"MissingTables", "[zelk_api]\nbase_url = \"https://example.test/api\"\n"},
                      BrokenConfig{"WrongType", "[zelk_api]\nbase_url = 1\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AgentProcess, QuitZelkFromTheMenuEndsTheProcessWithCodeZero) {
    start_agent();
    auto items = wait_for_items();
    ASSERT_TRUE(items);
    ASSERT_TRUE(x->wait_until([&] { return viewable("Zelk Login"); }, k_start_deadline)) << agent_output();
    auto layout = watcher->menu_layout(items->menu_item);
    ASSERT_TRUE(layout) << watcher->last_error();
    auto quit = node_id(layout->root, "Quit Zelk");
    ASSERT_TRUE(quit);

    // The process may end before its answer to the event leaves, so only the exit is awaited.
    watcher->menu_event(items->menu_item, *quit);
    auto status = agent->wait(k_change_deadline);
    ASSERT_TRUE(status) << "the agent kept running: " << watcher->last_error();
    EXPECT_EQ(status->signal, 0);
    EXPECT_EQ(status->code, 0) << agent_output();
}

// The signals that ask a program to end end the agent as "Quit Zelk" does: its items leave the bus, their
// icon folders go, the log's last record is written and the exit code is 0.
class AgentSignalled : public AgentProcess, public ::testing::WithParamInterface<int> {};

TEST_P(AgentSignalled, EndsAsQuitZelkDoes) {
    const int number = GetParam();
    const std::string name = number == SIGTERM ? "SIGTERM" : number == SIGINT ? "SIGINT" : "SIGHUP";
    // A runtime folder of the test's own, where the items keep their symbolic icons.
    const std::filesystem::path runtime = home / "run";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    auto icon_folders = [&] {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(runtime)) {
            if (entry.path().filename().string().starts_with("shell-tray-icons-")) {
                found.push_back(entry.path().filename().string());
            }
        }
        return found;
    };
    start_agent({{"XDG_RUNTIME_DIR", runtime.string()}});
    ASSERT_TRUE(wait_for_items());
    EXPECT_EQ(icon_folders().size(), 2U) << "each template item keeps its icon in a folder of its own";
    // Start-up's records are all written before the signal, so that the last one is the signal's.
    ASSERT_TRUE(x->wait_until(
        [&] {
            return logged("Zelk Desktop Agent initialized successfully") &&
                   logged("Background services started");
        },
        k_start_deadline))
        << agent_output();

    ASSERT_EQ(::kill(agent->pid(), number), 0);
    auto status = agent->wait(k_change_deadline);
    ASSERT_TRUE(status) << "the agent kept running after " << name;
    EXPECT_EQ(status->signal, 0) << name << " ended the agent where it stood";
    EXPECT_EQ(status->code, 0) << agent_output();

    EXPECT_TRUE(watcher->wait_for_fewer_items(1, k_change_deadline)) << "an item stayed on the bus";
    EXPECT_EQ(icon_folders(), std::vector<std::string>{});
    std::istringstream lines(log_text());
    std::string last;
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) {
            last = line;
        }
    }
    EXPECT_TRUE(last.ends_with("][zelk_desktop_agent_lib][INFO] Received " + name + ", quitting")) << last;
}

INSTANTIATE_TEST_SUITE_P(
    Signals, AgentSignalled, ::testing::Values(SIGTERM, SIGINT, SIGHUP), [](const auto& info) {
        return std::string(info.param == SIGTERM ? "Term" : info.param == SIGINT ? "Int" : "Hup");
    });

// The status-bar callbacks of the running agent, with `main` open.
class AgentTray : public AgentProcess {
  protected:
    std::optional<AgentItems> items;

    // What runs on the display before the agent starts.
    virtual void start_desktop() {}

    void SetUp() override {
        AgentProcess::SetUp();
        ASSERT_NO_FATAL_FAILURE(start_desktop());
        ASSERT_NO_FATAL_FAILURE(store_token("t"));
        ASSERT_NO_FATAL_FAILURE(start_agent());
        items = wait_for_items();
        ASSERT_TRUE(items);
        ASSERT_TRUE(x->wait_until([&] { return viewable("Zelk AI Assistant"); }, k_start_deadline))
            << agent_output();
    }

    void click() { ASSERT_TRUE(watcher->activate(items->menu_item, 0, 0)) << watcher->last_error(); }

    void choose(const std::string& label) {
        auto layout = watcher->menu_layout(items->menu_item);
        ASSERT_TRUE(layout) << watcher->last_error();
        auto id = node_id(layout->root, label);
        ASSERT_TRUE(id) << label;
        ASSERT_TRUE(watcher->menu_event(items->menu_item, *id)) << watcher->last_error();
    }

    // Two round trips through the agent's main loop, so that work a click queued there has been done.
    void settle() {
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(watcher->properties(items->menu_item)) << watcher->last_error();
        }
    }
};

TEST_F(AgentTray, EachActivationTogglesMainExactlyOnce) {
    for (bool shown_after : {false, true, false, true}) {
        SCOPED_TRACE(shown_after ? "click on a hidden main" : "click on a shown main");
        ASSERT_NO_FATAL_FAILURE(click());
        ASSERT_TRUE(
            x->wait_until([&] { return viewable("Zelk AI Assistant") == shown_after; }, k_change_deadline));
        ASSERT_NO_FATAL_FAILURE(settle());
        EXPECT_EQ(viewable("Zelk AI Assistant"), shown_after);
    }
    // A click on the manifest's item changes no window.
    ASSERT_TRUE(watcher->activate(items->manifest_item, 0, 0)) << watcher->last_error();
    ASSERT_NO_FATAL_FAILURE(settle());
    EXPECT_TRUE(viewable("Zelk AI Assistant"));
}

TEST_F(AgentTray, ShowZelkShowsAndFocusesMain) {
    auto main = only_window("Zelk AI Assistant");
    ASSERT_TRUE(main);
    for (bool hidden_first : {false, true}) {
        SCOPED_TRACE(hidden_first ? "main hidden" : "main shown, focus elsewhere");
        if (hidden_first) {
            ASSERT_NO_FATAL_FAILURE(click());
            ASSERT_TRUE(x->wait_until([&] { return !viewable("Zelk AI Assistant"); }, k_change_deadline));
        }
        x->take_focus();
        ASSERT_FALSE(x->has_focus(main->id));
        ASSERT_NO_FATAL_FAILURE(choose("Show Zelk"));
        EXPECT_TRUE(x->wait_until([&] { return viewable("Zelk AI Assistant") && x->has_focus(main->id); },
                                  k_change_deadline));
    }
}

// With a window manager (Debian's xfwm4), which places every window that is mapped anew unless it asks
// for a place of its own: a window hidden and shown again comes back where the user left it, also after
// the page has changed its size.
class AgentTrayUnderWindowManager : public AgentTray {
  protected:
    std::unique_ptr<ChildProcess> window_manager;

    void start_desktop() override {
        Environment env = Environment::current();
        env.set("HOME", home.path().string());
        std::string why;
        window_manager =
            ChildProcess::spawn({"/usr/bin/xfwm4", "--compositor=off", "--sm-client-disable"}, env, &why);
        ASSERT_NE(window_manager, nullptr) << why;
        ASSERT_TRUE(x->wait_until([&] { return x->window_manager_running(); }, k_start_deadline))
            << "xfwm4 did not start\n"
            << window_manager->stderr_text();
    }

    void TearDown() override {
        AgentTray::TearDown();
        if (window_manager) {
            window_manager->kill();
        }
    }

    // Hides main with a click on the item and shows it with "Show Zelk".
    void hide_and_show() {
        ASSERT_NO_FATAL_FAILURE(click());
        ASSERT_TRUE(x->wait_until([&] { return !viewable("Zelk AI Assistant"); }, k_change_deadline));
        ASSERT_NO_FATAL_FAILURE(choose("Show Zelk"));
        ASSERT_TRUE(x->wait_until([&] { return viewable("Zelk AI Assistant"); }, k_change_deadline));
    }
};

TEST_F(AgentTrayUnderWindowManager, MainComesBackWhereTheUserLeftIt) {
    auto main = only_window("Zelk AI Assistant");
    ASSERT_TRUE(main);
    const std::string id = std::to_string(main->id);
    auto where = [&] {
        const auto at = x->position(main->id).value_or(XPosition{-1, -1});
        return std::to_string(at.x) + "," + std::to_string(at.y);
    };
    // A click on the two dots expands or collapses the bubble, and the page gives its window the size for
    // that (560 x 80 and 120 x 80 once the bar's animation is over). A press the page took for the start of
    // a drag (its hold time passed before the release came, as it can on a busy machine) changes no size,
    // and is clicked again; the move the window manager then began holds the pointer until it ends, so an
    // Escape ends it first (the page does nothing with that key).
    auto toggle_to = [&](XSize size) {
        const auto before = x->size(main->id);
        for (int attempt = 0; attempt < 4; ++attempt) {
            if (attempt > 0) {
                zelk::test::xdotool({"key", "Escape"});
            }
            zelk::test::xdotool({"mousemove", "--window", id, "42", "48", "click", "1"});
            if (x->wait_until([&] { return x->size(main->id) != before; }, k_change_deadline)) {
                return x->wait_until([&] { return x->size(main->id) == size; }, k_change_deadline);
            }
        }
        return false;
    };
    ASSERT_TRUE(toggle_to({560, 80})) << "the page did not resize its window\n" << agent_output();

    // The user moves the bar (the window manager keeps a window that is mapped anew on the screen, so the
    // place is one where the whole window fits).
    const XPosition left_at{500, 327};
    zelk::test::xdotool({"windowmove", "--sync", id, std::to_string(left_at.x), std::to_string(left_at.y)});
    ASSERT_TRUE(x->wait_until([&] { return x->position(main->id) == left_at; }, k_change_deadline));

    ASSERT_NO_FATAL_FAILURE(hide_and_show());
    EXPECT_TRUE(x->wait_until([&] { return x->position(main->id) == left_at; }, k_change_deadline))
        << "shown at " << where() << "\n"
        << agent_output();
    EXPECT_EQ(x->size(main->id), (XSize{560, 80}));

    // The page changes the window's size, which keeps its place, also once hidden and shown again.
    ASSERT_TRUE(toggle_to({120, 80})) << "the page did not resize its window\n" << agent_output();
    EXPECT_EQ(x->position(main->id), left_at) << "resized at " << where();
    ASSERT_NO_FATAL_FAILURE(hide_and_show());
    EXPECT_TRUE(x->wait_until([&] { return x->position(main->id) == left_at; }, k_change_deadline))
        << "shown at " << where();
    EXPECT_EQ(x->size(main->id), (XSize{120, 80}));
}

} // namespace
