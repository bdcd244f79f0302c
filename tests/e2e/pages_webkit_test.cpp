// The pages in the real engine: the shell's Linux backend (GTK, WebKitGTK) under the private X server serves
// the pages of src/ as the agent does, with the agent's capability, and a recording command handler stands
// in for the agent. The shared sanitiser's cases, the chat page and the notification page (AI draft, reply,
// closing through its own window) run in WebKitGTK as they do in the Chromium page tests, and no page writes
// an error record.

#include "log_capture.hpp"
#include "page_context.hpp"
#include "temp_dir.hpp"
#include "x11_screenshot.hpp"
#include "x11_windows.hpp"

#include <array>
#include <condition_variable>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <shell/app.hpp>
#include <shell/context.hpp>
#include <shell/linux.hpp>

namespace {

using namespace std::chrono_literals;
using zelk::test::xdotool;

constexpr auto k_deadline = 60s;
const std::filesystem::path k_artifacts = ZELK_BINARY_DIR "/artifacts/e2e";

std::string source(const std::string& relative) {
    return zelk::test::read_file(std::filesystem::path(ZELK_SOURCE_DIR) / relative);
}

// The pages and shared scripts as the agent embeds them, plus the test's own pages.
std::shared_ptr<shell::Context> make_context(const std::map<std::string, std::string>& extra_pages) {
    std::map<std::string, std::string> pages = extra_pages;
    for (const char* name : {"chat.html", "notification.html", "login.html", "sanitize.js"}) {
        pages[std::string("/") + name] = source(std::string("src/") + name);
    }
    pages["/purify.min.js"] = source("node_modules/dompurify/dist/purify.min.js");
    return zelk::test::context_with_pages(pages);
}

struct Call {
    std::string window;
    std::string name;
    nlohmann::json args;
};

class PagesInWebKit : public ::testing::Test {
  protected:
    // Answers per command name: a value, or an error text when `reject` is set.
    struct Answer {
        nlohmann::json value;
        bool reject = false;
    };

    void start(const std::map<std::string, std::string>& extra_pages,
               std::vector<shell::WindowSpec> windows) {
        m_app = shell::App::create(shell::make_linux_platform(), make_context(extra_pages));
        m_app->on_invoke([this](shell::Invocation& call) {
            std::lock_guard lock(m_mutex);
            m_calls.push_back({call.window_label, call.name, call.args});
            m_changed.notify_all();
            auto found = m_answers.find(call.name);
            if (found == m_answers.end()) {
                call.responder.resolve(nullptr);
            } else if (found->second.reject) {
                call.responder.reject(found->second.value.get<std::string>());
            } else {
                call.responder.resolve(found->second.value);
            }
            return true;
        });
        m_app->on_setup([windows = std::move(windows)](shell::App& app) -> shell::Result<void> {
            for (const auto& spec : windows) {
                auto created = app.create_window(spec);
                if (!created) {
                    return shell::Error{created.error()};
                }
            }
            return {};
        });
    }

    void answer(const std::string& name, Answer a) {
        std::lock_guard lock(m_mutex);
        m_answers[name] = std::move(a);
    }

    // Waits (worker side) for a call of `name` from `window`; gives its arguments.
    std::optional<nlohmann::json> wait_call(const std::string& window, const std::string& name) {
        std::unique_lock lock(m_mutex);
        std::optional<nlohmann::json> found;
        m_changed.wait_for(lock, k_deadline, [&] {
            for (const auto& c : m_calls) {
                if (c.window == window && c.name == name) {
                    found = c.args;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    std::vector<Call> calls() {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }

    std::string run_with(const std::function<void()>& checks) {
        return zelk::test::run_app_capturing_stdout(*m_app, checks);
    }

    // Waits until the window shows at least `min_pixels` of the colour (the page is drawn), then keeps its
    // picture.
    static void keep_picture(zelk::test::XWindows& x, const std::string& title,
                             std::array<std::uint8_t, 3> rgb, std::size_t min_pixels,
                             const std::string& name) {
        std::optional<zelk::test::Picture> picture;
        bool drawn = x.wait_until(
            [&] {
                auto windows = x.with_title(title);
                picture = windows.empty() ? std::nullopt : zelk::test::grab_window(windows.front().id);
                return picture && picture->count(rgb[0], rgb[1], rgb[2], 6) >= min_pixels;
            },
            k_deadline);
        EXPECT_TRUE(drawn) << title << " was not drawn";
        std::string why;
        if (picture) {
            EXPECT_TRUE(zelk::test::save_png(*picture, k_artifacts / name, &why)) << why;
        }
    }

    std::unique_ptr<shell::App> m_app;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Call> m_calls;
    std::map<std::string, Answer> m_answers;
};

using zelk::test::page_window;

TEST_F(PagesInWebKit, TheSanitiserGivesTheSameResultsAsInChromium) {
    nlohmann::json groups = nlohmann::json::parse(source("tests/pages/sanitize-cases.json"))["groups"];
    nlohmann::json cases = nlohmann::json::array();
    for (const auto& group : groups) {
        for (const auto& c : group["cases"]) {
            cases.push_back(c);
        }
    }
    // The cases go into the page as a script literal; "</" is written "<\/" so none of them ends the script.
    std::string literal = cases.dump();
    for (std::size_t at = 0; (at = literal.find("</", at)) != std::string::npos; at += 3) {
        literal.replace(at, 2, "<\\/");
    }
    const std::string page = "<!doctype html><meta charset=\"utf-8\"><title>sanitize</title>"
                             "<script src=\"purify.min.js\"></script><script src=\"sanitize.js\"></script>"
                             "<script>'use strict';const cases = " +
                             literal +
                             ";window.__SHELL__.core.invoke('report', {outputs: cases.map((c) => "
                             "sanitizeHtml(c[0]))});</script>";
    start({{"/check.html", page}}, {page_window("check", "check.html", "Sanitiser", 300, 200)});
    std::optional<nlohmann::json> report;
    const std::string log = run_with([&] { report = wait_call("check", "report"); });
    ASSERT_TRUE(report) << log;
    ASSERT_EQ((*report)["outputs"].size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ((*report)["outputs"][i], cases[i][1]) << "input: " << cases[i][0];
    }
    EXPECT_EQ(zelk::test::page_records(log), std::vector<std::string>{});
}

TEST_F(PagesInWebKit, ChatAndNotificationPagesRunTheirPathsAndTheNotificationClosesItself) {
    // The notification window as open_notification_window builds it, with a WhatsApp reply and an AI prompt.
    shell::WindowSpec notif = page_window(
        "notif_1",
        "notification.html?type=new_message&title=%3Cb%3EAnn%3C%2Fb%3E%3Cscript%3Ex()%3C%2Fscript%3E"
        "&body=Are+we+still+on%3F&meta=%2B49+170+1+%C2%B7+whatsapp&channel=whatsapp"
        "&aiPrompt=Draft+a+reply&waPhone=%2B49+170+1&waName=Ann",
        "Zelk Notification", 370, 320);
    notif.resizable = false;
    notif.decorations = false;
    notif.always_on_top = true;
    notif.centred = true;
    shell::WindowSpec chat = page_window("chat", "chat.html", "Zelk Chat", 400, 600);
    answer("send_chat_message", {nlohmann::json("{\"message\":\"<p>Sure, see you at <b>3</b></p>\"}")});
    answer("send_whatsapp_reply", {nlohmann::json("{\"status\":\"sent\"}")});
    start({}, {notif, chat});

    std::optional<nlohmann::json> draft_call, reply_call, chat_call;
    bool notification_closed = false;
    const std::string log = run_with([&] {
        auto x = zelk::test::XWindows::open();
        ASSERT_NE(x, nullptr);
        // The notification page asks for its draft as soon as it loads.
        draft_call = wait_call("notif_1", "send_chat_message");
        ASSERT_TRUE(draft_call);
        ASSERT_TRUE(x->wait_until([&] { return !x->with_title("Zelk Notification").empty(); }, k_deadline));
        auto notif_window = x->with_title("Zelk Notification").front();
        // The strip of a WhatsApp message (#25D366) and the drafted reply in the box.
        keep_picture(*x, "Zelk Notification", {0x25, 0xd3, 0x66}, 4 * 300, "webkit-notification.png");

        // Keyboard only: the close button, the reply box and the send button are the page's focus stops.
        xdotool({"windowfocus", "--sync", std::to_string(notif_window.id)});
        xdotool({"key", "--delay", "50", "Tab", "Tab", "Tab", "Return"});
        reply_call = wait_call("notif_1", "send_whatsapp_reply");
        ASSERT_TRUE(reply_call);
        // 1.5 s after "Sent" the page closes its window: hiding is refused to notification windows, closing
        // is granted.
        notification_closed =
            x->wait_until([&] { return x->with_title("Zelk Notification").empty(); }, k_deadline);

        ASSERT_TRUE(x->wait_until([&] { return !x->with_title("Zelk Chat").empty(); }, k_deadline));
        xdotool({"windowfocus", "--sync", std::to_string(x->with_title("Zelk Chat").front().id)});
        xdotool({"type", "--delay", "20", "  hello there "});
        xdotool({"key", "Return"});
        chat_call = wait_call("chat", "send_chat_message");
        // The user's bubble (#667eea), beside the send button and the focused field in that colour.
        keep_picture(*x, "Zelk Chat", {0x66, 0x7e, 0xea}, 6000, "webkit-chat.png");
    });

    ASSERT_TRUE(draft_call) << log;
    EXPECT_EQ(*draft_call, (nlohmann::json{{"message", "Draft a reply"}}));
    ASSERT_TRUE(reply_call) << log;
    EXPECT_EQ(*reply_call, (nlohmann::json{{"toPhone", "+49 170 1"},
                                           {"message", "Sure, see you at 3"},
                                           {"toName", "Ann"},
                                           {"accountId", nullptr},
                                           {"entityType", nullptr},
                                           {"entityId", nullptr}}));
    EXPECT_TRUE(notification_closed);
    ASSERT_TRUE(chat_call) << log;
    EXPECT_EQ(*chat_call, (nlohmann::json{{"message", "hello there"}}));
    EXPECT_EQ(zelk::test::page_records(log), std::vector<std::string>{});
}

} // namespace
