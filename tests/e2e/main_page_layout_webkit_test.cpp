// What the main page and the notification page draw, laid out by WebKitGTK itself: the shell's Linux backend
// under the private X server serves the pages of src/ with the agent's capability, and a recording command
// handler stands in for the agent, failing every AI draft with an answer that is not text. A probe script
// (main-page-layout-probe.js, served after the main page's own) brings the page into each state, measures
// it, and waits while the test keeps the window's picture under artifacts/e2e/; nothing may be cut off or
// run out of its box.

#include "log_capture.hpp"
#include "page_context.hpp"
#include "temp_dir.hpp"
#include "x11_screenshot.hpp"
#include "x11_windows.hpp"

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <gtest/gtest.h>
#include <mutex>
#include <shell/app.hpp>
#include <shell/context.hpp>
#include <shell/linux.hpp>

namespace {

using namespace std::chrono_literals;

constexpr auto k_deadline = 60s;
const std::filesystem::path k_artifacts = ZELK_BINARY_DIR "/artifacts/e2e";
const std::string k_main_title = "Zelk AI Assistant";
const std::string k_notif_title = "Zelk Notification";
// An answer to a draft request whose draft is not text: the page must fail it as any draft failure.
const std::string k_draft_answer = R"({"message":{"a":1}})";

std::string source(const std::string& relative) {
    return zelk::test::read_file(std::filesystem::path(ZELK_SOURCE_DIR) / relative);
}

// The page with a script of the test's after its own ones.
std::string with_probe(const std::string& page, const std::string& script) {
    std::string out = page;
    const auto at = out.rfind("</body>");
    EXPECT_NE(at, std::string::npos);
    out.insert(at, "<script src=\"" + script + "\"></script>\n");
    return out;
}

class PageLayoutInWebKit : public ::testing::Test {
  protected:
    struct Shot {
        std::string window;
        std::string name;
        nlohmann::json facts;
        nlohmann::json drawn; // [x, y, r, g, b]: points of the window and their colours once drawn
        shell::Responder responder;
    };

    void SetUp() override {
        std::map<std::string, std::string> pages;
        for (const char* name : {"index.html", "notification.html", "sanitize.js", "main-window.js",
                                 "main-answers.js", "main-notifications.js", "main-dictation.js"}) {
            pages[std::string("/") + name] = source(std::string("src/") + name);
        }
        pages["/purify.min.js"] = source("node_modules/dompurify/dist/purify.min.js");
        pages["/main-probe.html"] = with_probe(pages["/index.html"], "main-page-layout-probe.js");
        pages["/notification-probe.html"] =
            with_probe(pages["/notification.html"], "main-page-layout-probe.js");
        pages["/main-page-layout-probe.js"] = source("tests/e2e/main-page-layout-probe.js");
        m_app = shell::App::create(shell::make_linux_platform(), zelk::test::context_with_pages(pages));
        m_app->on_invoke([this](shell::Invocation& call) {
            if (call.name == "shot") {
                std::lock_guard lock(m_mutex);
                m_shots.push_back({call.window_label, call.args.value("name", ""), call.args["facts"],
                                   call.args["drawn"], std::move(call.responder)});
                m_changed.notify_all();
            } else if (call.name == "send_chat_message") {
                call.responder.resolve(k_draft_answer);
            } else {
                call.responder.resolve(nullptr);
            }
            return true;
        });
    }

    // Waits for the page's next "shot"; gives it with its responder, which lets the page go on.
    std::optional<Shot> next_shot() {
        std::unique_lock lock(m_mutex);
        if (!m_changed.wait_for(lock, k_deadline, [&] { return !m_shots.empty(); })) {
            return std::nullopt;
        }
        Shot shot = std::move(m_shots.front());
        m_shots.pop_front();
        return shot;
    }

    // Keeps the picture of the window with that title under the shot's name, once the engine has drawn the
    // state into the window as it now is: the page resizes its window, and the picture may lag behind.
    static void keep(zelk::test::XWindows& x, const std::string& title, const Shot& shot) {
        std::optional<zelk::test::Picture> picture;
        const bool drawn = x.wait_until(
            [&] {
                auto windows = x.with_title(title);
                picture = windows.empty() ? std::nullopt : zelk::test::grab_window(windows.front().id);
                if (!picture) {
                    return false;
                }
                for (const auto& point : shot.drawn) {
                    const int px = point[0].get<int>();
                    const int py = point[1].get<int>();
                    if (px < 0 || py < 0 || px >= static_cast<int>(picture->width) ||
                        py >= static_cast<int>(picture->height)) {
                        return false;
                    }
                    const std::size_t at = (static_cast<std::size_t>(py) * picture->width + px) * 3;
                    for (int c = 0; c < 3; ++c) {
                        if (std::abs(int{picture->rgb[at + c]} - point[2 + c].get<int>()) > 0x20) {
                            return false;
                        }
                    }
                }
                return true;
            },
            k_deadline);
        EXPECT_TRUE(drawn) << shot.name << " was not drawn: " << shot.drawn.dump();
        std::string why;
        ASSERT_TRUE(picture) << title;
        EXPECT_TRUE(zelk::test::save_png(*picture, k_artifacts / shot.name, &why)) << why;
    }

    std::string run_with(const std::function<void()>& checks) {
        return zelk::test::run_app_capturing_stdout(*m_app, checks);
    }

    std::unique_ptr<shell::App> m_app;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Shot> m_shots;
};

TEST_F(PageLayoutInWebKit, NothingTheMainPageDrawsIsCutOffOrRunsOutOfItsBox) {
    // The main window as the agent builds it: frameless and transparent, 800 x 800 until the page resizes it.
    shell::WindowSpec spec = zelk::test::page_window("main", "main-probe.html", k_main_title, 800, 800);
    spec.decorations = false;
    spec.transparent = true;
    m_app->on_setup([spec](shell::App& app) -> shell::Result<void> {
        auto created = app.create_window(spec);
        return created ? shell::Result<void>{} : shell::Error{created.error()};
    });

    std::map<std::string, nlohmann::json> facts;
    const std::string log = run_with([&] {
        auto x = zelk::test::XWindows::open();
        ASSERT_NE(x, nullptr);
        for (const char* expected : {"webkit-main-prompt.png", "webkit-main-dictation.png",
                                     "webkit-main-cards.png", "webkit-main-answer.png"}) {
            auto shot = next_shot();
            ASSERT_TRUE(shot) << "the page did not reach " << expected;
            ASSERT_EQ(shot->name, expected) << shot->facts.dump();
            keep(*x, k_main_title, *shot);
            facts[shot->name] = shot->facts;
            shot->responder.resolve(nullptr);
        }
    });

    // A prompt of six long lines stands at its largest, as wide as the bar, inside the bar's border with the
    // buttons under it, and no line runs out of it.
    const auto& prompt = facts["webkit-main-prompt.png"];
    EXPECT_EQ(prompt["promptHeight"], 240) << prompt.dump();
    EXPECT_EQ(prompt["scrolls"], true);
    // The bar's 500 px less 50 px kept for the dots at the left and 50 px at the right.
    EXPECT_EQ(prompt["textWidth"], 400) << prompt.dump();
    EXPECT_EQ(prompt["promptInsideBar"], true);
    EXPECT_EQ(prompt["promptFits"], true);
    EXPECT_EQ(prompt["buttonsInsideBar"], true);
    // The labels of a running dictation's buttons are whole.
    const auto& dictation = facts["webkit-main-dictation.png"];
    EXPECT_EQ(dictation, (nlohmann::json{{"stopFits", true}, {"micFits", true}, {"stopInsideBar", true}}));
    // A long address and subject wrap inside their card; the e-mail's meta line has no empty account part;
    // the failed draft's placeholder is whole.
    const auto& cards = facts["webkit-main-cards.png"];
    EXPECT_EQ(cards, (nlohmann::json{{"cards", 2},
                                     {"cutOff", nlohmann::json::array()},
                                     {"panelFits", true},
                                     {"emailMeta", "Inbox"},
                                     {"placeholder", "AI draft failed — type manually..."},
                                     {"placeholderFits", true}}));
    // An answer's own line breaks show: four lines.
    EXPECT_EQ(facts["webkit-main-answer.png"], (nlohmann::json{{"lines", 4}, {"fits", true}}));
    // The page's only error records are the failed draft's.
    for (const auto& line : zelk::test::page_records(log)) {
        EXPECT_NE(line.find("AI draft failed"), std::string::npos) << line;
    }
}

TEST_F(PageLayoutInWebKit, TheNotificationPageShowsAFailedDraftsPlaceholderWhole) {
    // The notification window as open_notification_window builds it for a WhatsApp message with a prompt.
    shell::WindowSpec spec = zelk::test::page_window(
        "notif_1",
        "notification-probe.html?type=new_message&title=Ann&body=Are+we+still+on%3F&channel=whatsapp"
        "&aiPrompt=Draft+a+reply&waPhone=%2B49+170+1&waName=Ann",
        k_notif_title, 370, 320);
    spec.resizable = false;
    spec.decorations = false;
    spec.always_on_top = true;
    m_app->on_setup([spec](shell::App& app) -> shell::Result<void> {
        auto created = app.create_window(spec);
        return created ? shell::Result<void>{} : shell::Error{created.error()};
    });

    nlohmann::json facts;
    const std::string log = run_with([&] {
        auto x = zelk::test::XWindows::open();
        ASSERT_NE(x, nullptr);
        auto shot = next_shot();
        ASSERT_TRUE(shot) << "the page did not report";
        ASSERT_EQ(shot->name, "webkit-notification-draft-failed.png") << shot->facts.dump();
        keep(*x, k_notif_title, *shot);
        facts = shot->facts;
        shot->responder.resolve(nullptr);
    });
    EXPECT_EQ(facts, (nlohmann::json{{"placeholder", "AI draft failed — type manually..."},
                                     {"placeholderFits", true},
                                     {"pageFits", true}}));
    for (const auto& line : zelk::test::page_records(log)) {
        EXPECT_NE(line.find("AI draft failed"), std::string::npos) << line;
    }
}

} // namespace
