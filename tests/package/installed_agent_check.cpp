// The installed agent, run as a user runs it from the application menu: the program named by
// ZELK_INSTALLED_AGENT (the package's /usr/bin/zelk-desktop-agent), started from a working folder of its
// own with a fresh home, under the private X server and session bus, against the stand-in backend. It must
// need nothing from the checkout: it shows its two status-bar items with their icons, draws the login page,
// signs in with the demo credentials typed into it, opens the main window, writes a start-at-login entry
// that names the installed program, and ends with code 0 through "Quit Zelk" in its status-bar menu.

#include "agent_under_display.hpp"
#include "sni_watcher.hpp"

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <glib.h>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using zelk::test::DbusMenuNode;
using zelk::test::SniWatcher;
using zelk::test::TempDir;
using zelk::test::xdotool;

class InstalledAgent : public zelk::test::AgentWithBackend {
  protected:
    std::unique_ptr<SniWatcher> watcher;
    TempDir work;

    void SetUp() override {
        const char* installed = std::getenv("ZELK_INSTALLED_AGENT");
        ASSERT_TRUE(installed != nullptr && std::filesystem::path(installed).is_absolute())
            << "ZELK_INSTALLED_AGENT must name the installed program";
        program = installed;
        // The watcher comes first, so the agent's items register with it over StatusNotifierItem.
        std::string why;
        watcher = SniWatcher::start(&why);
        ASSERT_NE(watcher, nullptr) << why;
        AgentWithBackend::SetUp();
        // The agent inherits this working folder: nothing of the checkout is in reach from there.
        std::filesystem::current_path(work.path());
    }

    // Waits for pred, checked every 20 ms, while answering the agent on the session bus as a panel would.
    bool serving_until(const std::function<bool()>& pred, std::chrono::milliseconds deadline) {
        GSource* tick = g_timeout_source_new(20);
        g_source_set_callback(
            tick, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
        g_source_attach(tick, nullptr);
        const bool done = zelk::test::run_main_loop_until([&] { return x->wait_until(pred, 0ms); }, deadline);
        g_source_destroy(tick);
        g_source_unref(tick);
        return done;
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

TEST_F(InstalledAgent, SignsInThroughTheLoginWindowWritesItsAutostartEntryAndQuitsFromItsMenu) {
    start_agent();

    // Both status-bar items, each with the icon the program carries.
    ASSERT_TRUE(watcher->wait_for_items(2, k_start_deadline)) << "no status-bar items\n" << agent_output();
    std::optional<zelk::test::SniItemRef> menu_item;
    for (const auto& ref : watcher->items()) {
        auto props = watcher->properties(ref);
        ASSERT_TRUE(props) << watcher->last_error();
        ASSERT_FALSE(props->icon_pixmaps.empty()) << props->id;
        const auto& icon = props->icon_pixmaps.front();
        EXPECT_EQ(icon.argb.size(), static_cast<std::size_t>(icon.width * icon.height * 4)) << props->id;
        if (props->title == "Zelk AI") {
            EXPECT_EQ(icon.width, 22);
        } else if (props->tooltip_title == "Zelk AI Assistant") {
            EXPECT_EQ(icon.width, 32);
            menu_item = ref;
        }
    }
    ASSERT_TRUE(menu_item) << "the item with the menu did not register";

    // The login page drawn (its two input fields, #2a2a2a), then the demo credentials typed into it.
    std::optional<zelk::test::Picture> login;
    serving_until(
        [&] {
            login = wait_for_colour("Zelk Login", {0x2a, 0x2a, 0x2a}, 2 * 200 * 30, 0ms);
            return login.has_value();
        },
        k_start_deadline);
    ASSERT_TRUE(login) << "the login page was not drawn\n" << agent_output();
    keep(login, "installed-01-login.png");
    auto login_window = viewable_window("Zelk Login");
    ASSERT_TRUE(login_window);
    xdotool({"windowfocus", "--sync", std::to_string(login_window->id)});
    xdotool({"type", "--delay", "20", backend->demo_email()});
    xdotool({"key", "Tab"});
    xdotool({"type", "--delay", "20", backend->demo_password()});
    xdotool({"key", "Return"});

    // The login window gives way to the main window, which draws its page.
    ASSERT_TRUE(serving_until([&] { return viewable_window("Zelk Agent").has_value(); }, k_step_deadline))
        << agent_output();
    ASSERT_TRUE(serving_until([&] { return x->with_title("Zelk Login").empty(); }, k_step_deadline))
        << agent_output();
    auto main_window = viewable_window("Zelk Agent");
    ASSERT_TRUE(main_window);
    // The first page of a new web process: the bound of a start.
    std::optional<zelk::test::Picture> main_picture;
    const bool main_drawn = serving_until(
        [&] {
            main_picture = zelk::test::grab_window(main_window->id);
            return main_picture && main_picture->rgb.size() >= 6 &&
                   main_picture->count(main_picture->rgb[0], main_picture->rgb[1], main_picture->rgb[2]) <
                       main_picture->rgb.size() / 3;
        },
        k_start_deadline);
    EXPECT_TRUE(main_drawn) << "the main page was not drawn";
    keep(main_picture, "installed-02-main.png");
    EXPECT_NE(log_text().find("Login successful"), std::string::npos);
    EXPECT_EQ(page_errors(), std::vector<std::string>{});

    // Start at login runs the installed program.
    const auto autostart = home / ".config/autostart/Zelk Desktop Agent.desktop";
    ASSERT_TRUE(std::filesystem::exists(autostart));
    EXPECT_NE(zelk::test::read_file(autostart).find("\nExec=\"" + program.string() + "\"\n"),
              std::string::npos)
        << zelk::test::read_file(autostart);

    // "Quit Zelk" ends it with code 0; the process may end before its answer to the event leaves.
    auto layout = watcher->menu_layout(*menu_item);
    ASSERT_TRUE(layout) << watcher->last_error();
    auto quit = node_id(layout->root, "Quit Zelk");
    ASSERT_TRUE(quit);
    watcher->menu_event(*menu_item, *quit);
    auto status = agent->wait(k_step_deadline);
    ASSERT_TRUE(status) << "the agent kept running\n" << agent_output();
    EXPECT_EQ(status->signal, 0);
    EXPECT_EQ(status->code, 0) << agent_output();
}

} // namespace
