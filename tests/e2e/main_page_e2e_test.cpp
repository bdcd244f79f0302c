// The assistant window from end to end: the real agent, signed in (tokens in a fresh home's configuration
// file), under the private X server against the stand-in backend. A click on the two dots expands the bar, a
// typed request comes back with lead cards, and a second click collapses it again; at each step the X window
// of `main` takes the size the page asks for. A picture of each stage is kept under build/.../artifacts/e2e/.

#include "agent_under_display.hpp"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using zelk::test::Picture;
using zelk::test::xdotool;
using zelk::test::XSize;
using zelk::test::XTopLevel;

const zelk::test::StoredSession k_session{.access = "acc_e2e_main_page",
                                          .refresh = "ref_e2e_main_page",
                                          .tunnel = "tun_e2e_main_page",
                                          .fingerprint = "e2e-device-fingerprint-01"};
const std::string k_speech_key = "dg-main-page-0f1e2d3c4b5a";

// The setup step's title for the main window it opens when a session is stored.
const std::string k_main_title = "Zelk AI Assistant";

// Where the first of the two dots sits in the collapsed bubble: the bubble's border box starts 20 px into the
// window; the dots 2 px border, 8 px and 6 px padding further in, vertically centred on the 60 px bubble.
constexpr int k_dot_x = 20 + 2 + 8 + 6 + 2;
constexpr int k_dot_y = 20 + 30;

nlohmann::json lead_answer() {
    auto lead = [](const char* name, const char* status, const char* email, const char* phone,
                   const char* company, const char* created) {
        return nlohmann::json{{"name", name},   {"status", status},   {"email", email},
                              {"phone", phone}, {"company", company}, {"created_at", created}};
    };
    return {{"message", "Here are your <b>four</b> most recent leads."},
            {"type", "leads"},
            {"data",
             {lead("Maria Lopez", "new", "maria@example.com", "+34 600 111 222", "Lopez Interiors",
                   "2026-03-05T09:12:00Z"),
              lead("Tom Becker", "qualified", "tom@example.com", "+49 151 2222 333", "Becker GmbH",
                   "2026-03-04T15:40:00Z"),
              lead("Aiko Tanaka", "converted", "aiko@example.com", "+81 90 1234 5678", "Tanaka Design",
                   "2026-02-27T11:05:00Z"),
              lead("Sam Green", "lost", "sam@example.com", "+1 415 555 0100", "Green & Co",
                   "2026-02-20T16:30:00Z")}}};
}

class MainPageEndToEnd : public zelk::test::AgentWithBackend {
  protected:
    void SetUp() override {
        AgentWithBackend::SetUp();
        // A stored session: the agent opens the main window at start-up.
        ASSERT_NO_FATAL_FAILURE(store_session(k_session));
    }

    // The page shows today's schedule and unread conversations as cards from 5 s on, which expand the bar by
    // themselves; this test is about the bar and the answers alone, so the backend has none to show.
    void quiet_notifications() {
        backend->set_next_response(
            {.method = "GET",
             .path = "/api/activities/",
             .json = nlohmann::json{{"count", 0}, {"results", nlohmann::json::array()}},
             .times = 1000});
        backend->set_next_response(
            {.method = "GET",
             .path = "/api/whatsapp/conversations/",
             .json = nlohmann::json{{"count", 0}, {"results", nlohmann::json::array()}},
             .times = 1000});
    }

    void start_agent() {
        quiet_notifications();
        AgentWithBackend::start_agent({{"DEEPGRAM_API_KEY", k_speech_key}});
    }

    bool wait_for_size(unsigned long window, XSize size) {
        return x->wait_until([&] { return x->size(window) == size; }, k_step_deadline);
    }

    // Waits until the pixel at (px, py) of the window is white; gives that picture.
    std::optional<Picture> wait_for_white_at(unsigned long window, unsigned px, unsigned py) {
        std::optional<Picture> last;
        bool seen = x->wait_until(
            [&] {
                last = zelk::test::grab_window(window);
                if (!last || px >= last->width || py >= last->height) {
                    return false;
                }
                const std::size_t at = (std::size_t{py} * last->width + px) * 3;
                return last->rgb[at] > 0xf0 && last->rgb[at + 1] > 0xf0 && last->rgb[at + 2] > 0xf0;
            },
            k_step_deadline);
        return seen ? last : std::nullopt;
    }

    void click_dots(unsigned long window) {
        xdotool({"mousemove", "--window", std::to_string(window), std::to_string(k_dot_x),
                 std::to_string(k_dot_y)});
        xdotool({"click", "1"});
    }
};

TEST_F(MainPageEndToEnd, TheBarExpandsAnswersWithLeadCardsAndCollapsesWhileTheWindowFollowsThePage) {
    start_agent();

    auto found = std::optional<XTopLevel>{};
    ASSERT_TRUE(
        x->wait_until([&] { return (found = viewable_window(k_main_title)).has_value(); }, k_start_deadline))
        << agent_output();
    const unsigned long window = found->id;

    // The collapsed bubble drawn with its white border, in the window as built: the page does not resize the
    // window before the user acts.
    auto bubble = wait_for_colour(window, {0xff, 0xff, 0xff}, 300, k_start_deadline);
    ASSERT_TRUE(bubble) << "the bubble was not drawn\n" << agent_output();
    EXPECT_EQ(x->size(window), (XSize{800, 800}));
    keep(bubble, "main-0-start.png");
    // The session check runs 3 s after the page starts and finds the stored session.
    ASSERT_TRUE(x->wait_until(
        [&] {
            return std::filesystem::exists(log_file()) &&
                   zelk::test::read_file(log_file()).find("Validating session") != std::string::npos;
        },
        k_step_deadline))
        << agent_output();

    click_dots(window);
    ASSERT_TRUE(wait_for_size(window, {560, 80})) << agent_output();
    // The bar at its full 500 px (504 with its border, 20 px in): its right border drawn at mid-height.
    keep(wait_for_white_at(window, 20 + 504 - 1, 20 + 27), "main-1-expanded.png");

    backend->reset();
    quiet_notifications();
    // A card that came in before the notifications were quieted again drafts its reply through the same
    // path, so every chat request gets the leads, and the prompt's own is looked for by its text.
    backend->set_next_response(
        {.method = "POST", .path = "/api/ai/chat/", .json = lead_answer(), .times = 1000});
    xdotool({"windowfocus", "--sync", std::to_string(window)});
    xdotool({"type", "--delay", "20", "show my leads"});
    xdotool({"key", "Return"});

    // The page's own polls (the session check, the cards at 5 s) may be recorded after the chat request.
    const auto typed = [](const auto& request) {
        return request.path == "/api/ai/chat/" && request.json_body().value("message", "") == "show my leads";
    };
    ASSERT_TRUE(x->wait_until(
        [&] {
            const auto requests = backend->recorded_requests();
            return std::any_of(requests.begin(), requests.end(), typed);
        },
        k_step_deadline))
        << agent_output();

    // The results panel: 820 wide, as high as its content plus 100 (300 to 800), with the cards' badges.
    ASSERT_TRUE(x->wait_until(
        [&] {
            auto size = x->size(window);
            return size && size->width == 820 && size->height >= 300 && size->height <= 800;
        },
        k_step_deadline))
        << agent_output();
    auto results = wait_for_colour(window, {0x00, 0x7b, 0xff}, 100, k_step_deadline); // the "NEW" badge
    ASSERT_TRUE(results) << "no lead cards drawn";
    EXPECT_GT(results->count(0xff, 0xc1, 0x07, 6), 100u); // QUALIFIED
    EXPECT_GT(results->count(0x28, 0xa7, 0x45, 6), 100u); // CONVERTED
    EXPECT_GT(results->count(0x6c, 0x75, 0x7d, 6), 100u); // any other status
    keep(results, "main-2-results.png");

    // Collapsing hides the panel; the window keeps the whole 100 x 60 bubble, 20 px from its corner.
    click_dots(window);
    ASSERT_TRUE(wait_for_size(window, {120, 80})) << agent_output();
    keep(wait_for_colour(window, {0xff, 0xff, 0xff}, 300, k_step_deadline), "main-3-collapsed.png");

    EXPECT_TRUE(agent->running()) << agent_output();
    EXPECT_EQ(page_errors(), std::vector<std::string>{});
    expect_no_secret_logged({{"access token", k_session.access},
                             {"refresh token", k_session.refresh},
                             {"tunnel token", k_session.tunnel},
                             {"speech key", k_speech_key}});
}

} // namespace
