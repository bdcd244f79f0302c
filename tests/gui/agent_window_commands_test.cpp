// The window commands once for real: the agent built in this process on the Linux shell, its event loop on
// the test's main thread, calls played through the dispatcher from a worker thread as a page would make
// them, and the windows checked through the X server.

#include "app/dispatcher.hpp"
#include "app/startup.hpp"
#include "temp_dir.hpp"
#include "x11_windows.hpp"

#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <shell/app.hpp>
#include <shell/invoke.hpp>
#include <shell/linux.hpp>
#include <thread>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using zelk::test::EnvGuard;
using zelk::test::TempDir;
using zelk::test::XSize;
using zelk::test::XTopLevel;
using zelk::test::XWindows;

constexpr auto k_deadline = 30s;

struct Answer {
    bool resolved = false;
    std::string text; // JSON text when resolved, the error text when rejected
};

// Waits on the worker thread for something that happens on the main thread.
class Awaited {
  public:
    void set(Answer answer) {
        std::lock_guard lock(m_mutex);
        m_answer = std::move(answer);
        m_changed.notify_all();
    }
    std::optional<Answer> wait() {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, k_deadline, [&] { return m_answer.has_value(); });
        return m_answer;
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::optional<Answer> m_answer;
};

// Plays one call from the window `label` on the main thread and waits for its answer.
std::optional<Answer> call(shell::App& app, const std::string& label, const std::string& name, json args) {
    auto awaited = std::make_shared<Awaited>();
    app.post_to_main([&app, awaited, label, name, args = std::move(args)]() mutable {
        shell::Invocation invocation;
        invocation.window_label = label;
        invocation.name = name;
        invocation.args = std::move(args);
        invocation.responder = shell::Responder(name, [awaited](bool resolved, std::string text) {
            awaited->set(Answer{resolved, std::move(text)});
        });
        if (!zelk::dispatch_command(app, invocation)) {
            awaited->set(Answer{false, "not one of the agent's commands"});
        }
    });
    return awaited->wait();
}

// Runs on the worker thread while the event loop runs on the test's main thread.
void play_window_commands(shell::App& app) {
    // The toolkit opens its display when the loop starts; the test's own connection comes after it, so
    // the error handler of the test's connection is installed on top of the toolkit's.
    auto loop_running = std::make_shared<Awaited>();
    app.post_to_main([loop_running] { loop_running->set({}); });
    ASSERT_TRUE(loop_running->wait()) << "the event loop did not start";
    auto x = XWindows::open();
    ASSERT_NE(x, nullptr);

    auto one = [&](const std::string& title) -> std::optional<XTopLevel> {
        auto found = x->with_title(title);
        return found.size() == 1 ? std::optional(found.front()) : std::nullopt;
    };
    auto viewable = [&](const std::string& title) {
        auto window = one(title);
        return window && window->viewable;
    };
    auto has_state = [&](const XTopLevel& window, const std::string& atom) {
        auto state = x->net_wm_state(window.id);
        return std::find(state.begin(), state.end(), atom) != state.end();
    };

    ASSERT_TRUE(x->wait_until([&] { return viewable("Zelk Login"); }, k_deadline));

    // show_main_app replaces the login window by "Zelk Agent", on every workspace.
    auto shown = call(app, "login", "show_main_app", json::object());
    ASSERT_TRUE(shown) << "no answer";
    EXPECT_TRUE(shown->resolved) << shown->text;
    EXPECT_EQ(shown->text, "null");
    ASSERT_TRUE(x->wait_until([&] { return viewable("Zelk Agent") && x->with_title("Zelk Login").empty(); },
                              k_deadline));
    EXPECT_EQ(x->viewable_titles(), std::vector<std::string>{"Zelk Agent"});
    auto main = one("Zelk Agent");
    ASSERT_TRUE(main);
    EXPECT_TRUE(has_state(*main, "_NET_WM_STATE_STICKY"));
    EXPECT_TRUE(has_state(*main, "_NET_WM_STATE_ABOVE"));
    EXPECT_EQ(x->size(main->id), (XSize{800, 800}));

    // A notification window, then its replacement under the same id: one window remains, the new one, with
    // the new query's height.
    struct Step {
        const char* query;
        XSize size;
    };
    const Step steps[] = {{"type=new_lead&title=Hi", {370, 180}},
                          {"type=new_message&channel=whatsapp", {370, 320}}};
    zelk::test::XWindowId previous = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.query);
        auto opened = call(app, "main", "open_notification_window", json{{"id", "7"}, {"query", step.query}});
        ASSERT_TRUE(opened) << "no answer";
        EXPECT_TRUE(opened->resolved) << opened->text;
        EXPECT_EQ(opened->text, "null");
        ASSERT_TRUE(x->wait_until(
            [&] {
                auto window = one("Zelk Notification");
                return window && window->viewable && window->id != previous;
            },
            k_deadline))
            << "windows titled \"Zelk Notification\": " << x->with_title("Zelk Notification").size();
        auto notification = one("Zelk Notification");
        ASSERT_TRUE(notification);
        EXPECT_EQ(x->size(notification->id), step.size);
        EXPECT_FALSE(x->wants_decorations(notification->id));
        EXPECT_NE(x->depth(notification->id), 32);
        EXPECT_TRUE(has_state(*notification, "_NET_WM_STATE_ABOVE"));
        previous = notification->id;
    }
    EXPECT_EQ(app.window_labels(), (std::vector<std::string>{"main", "notif_7"}));
    EXPECT_EQ(x->viewable_titles(), (std::vector<std::string>{"Zelk Agent", "Zelk Notification"}));
}

class AgentWindowCommands : public ::testing::Test {
  protected:
    TempDir home;
    EnvGuard home_env{"HOME", home.path().string()};
    EnvGuard config_env{"XDG_CONFIG_HOME", std::nullopt};
    EnvGuard state_env{"XDG_STATE_HOME", std::nullopt};
};

TEST_F(AgentWindowCommands, ShowMainAppAndNotificationWindowsOnTheXServer) {
    auto built = zelk::build_app(shell::make_linux_platform(), zelk::build_context_on_thread());
    ASSERT_TRUE(built.ok()) << built.error();
    shell::App& app = **built;

    std::thread driver([&] {
        play_window_commands(app);
        app.exit(0);
    });
    auto code = app.run();
    driver.join();
    ASSERT_TRUE(code.ok()) << code.error();
    EXPECT_EQ(code.value(), 0);
}

} // namespace
