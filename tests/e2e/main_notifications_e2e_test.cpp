// The main page from end to end: the real agent under the private X server with a stored session, against
// the stand-in backend, which also stands in for the speech service. The page shows today's schedule, opens
// its own three secure sockets (trusting the stand-in's private authority as the native side does), shows a
// card for a frame pushed on each, drafts a reply for the WhatsApp message, and a dictation from WebKit's
// generated microphone ends in a request with its final transcript. Pictures go to artifacts/e2e/.

#include "agent_under_display.hpp"

#include <filesystem>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using zelk::test::Picture;
using zelk::test::xdotool;
using zelk::test::XTopLevel;

const std::string k_key = "e2e0e2e0e2e0e2e0e2e0e2e0e2e0e2e0e2e0e2e0";
const zelk::test::StoredSession k_session{.access = "e2e-access",
                                          .refresh = "e2e-refresh",
                                          .tunnel = "e2e-tunnel",
                                          .fingerprint = "zelk-e2e-fingerprint-0001"};
const std::string k_main_title = "Zelk AI Assistant";

// Where the microphone button of the expanded bar lies in the window: the bar's fixed items are laid out
// from its right end (three 40 px buttons with 5 px margins in a 500 px bar 20 px from the corner).
constexpr int k_mic_x = 407;
constexpr int k_mic_y = 47;

class MainNotificationsEndToEnd : public zelk::test::AgentWithBackend {
  protected:
    void SetUp() override {
        AgentWithBackend::SetUp();
        ASSERT_NO_FATAL_FAILURE(store_session(k_session));
    }

    void start_agent() {
        AgentWithBackend::start_agent({{"ZELK_STT_HOST", backend->host()},
                                       {"DEEPGRAM_API_KEY", k_key},
                                       {"ZELK_MOCK_CAPTURE_DEVICES", "1"}});
    }

    std::optional<XTopLevel> main_window() { return viewable_window(k_main_title); }

    // The chat requests so far, by their message.
    std::vector<std::string> chat_messages() {
        std::vector<std::string> out;
        for (const auto& request : backend->recorded_requests()) {
            if (request.path == "/api/ai/chat/") {
                out.push_back(request.json_body().value("message", ""));
            }
        }
        return out;
    }

    bool chat_message_sent(const std::function<bool(const std::string&)>& matches) {
        return x->wait_until(
            [&] {
                for (const auto& message : chat_messages()) {
                    if (matches(message)) {
                        return true;
                    }
                }
                return false;
            },
            k_step_deadline);
    }

    // Waits until the main window shows at least `min_pixels` pixels near the colour; gives the picture.
    std::optional<Picture> wait_for_colour(zelk::test::Rgb colour, std::size_t min_pixels) {
        return AgentWithBackend::wait_for_colour(k_main_title, colour, min_pixels, k_step_deadline, 8);
    }

    void click_microphone() {
        auto window = main_window();
        ASSERT_TRUE(window);
        xdotool({"mousemove", "--window", std::to_string(window->id), std::to_string(k_mic_x),
                 std::to_string(k_mic_y), "click", "1"});
    }
};

TEST_F(MainNotificationsEndToEnd, CardsFromEveryStreamADraftedReplyAndADictationSentAsARequest) {
    start_agent();
    ASSERT_TRUE(x->wait_until([&] { return main_window().has_value(); }, k_start_deadline)) << agent_output();

    // Five seconds after the page starts: its own three sockets, with the stored token.
    for (const char* path :
         {"/ws/activity/notifications/", "/ws/whatsapp/tenant/notifications/", "/ws/email/notifications/"}) {
        ASSERT_TRUE(backend->wait_for("stream_clients", 1, path, 2 * k_start_deadline)) << path << "\n"
                                                                                        << agent_output();
    }
    for (const auto& client : backend->streams()["clients"]) {
        EXPECT_EQ(client["query"], "token=e2e-access");
    }
    // The unread conversation of the poll gets its drafted reply.
    ASSERT_TRUE(chat_message_sent([](const std::string& m) {
        return m.find("Maria Lopez") != std::string::npos;
    })) << agent_output();

    // A frame on each stream, each its own card; the WhatsApp message gets its draft too.
    EXPECT_EQ(backend->push_stream_frame("/ws/activity/notifications/", "text",
                                         json{{"type", "notification"},
                                              {"notification",
                                               {{"type", "new_lead"},
                                                {"leadName", "Jonas Berg"},
                                                {"company", "Berg Bau"},
                                                {"source", "Website"}}}}
                                             .dump()),
              1);
    EXPECT_EQ(backend->push_stream_frame("/ws/email/notifications/", "text",
                                         json{{"type", "new_email"},
                                              {"email",
                                               {{"from_name", "Anna Schmidt"},
                                                {"from_email", "anna@example.com"},
                                                {"subject", "Meeting next week"},
                                                {"body_text", "Hello,\nare you free on Tuesday at 10?"}}}}
                                             .dump()),
              1);
    EXPECT_EQ(backend->push_stream_frame("/ws/whatsapp/tenant/notifications/", "text",
                                         json{{"type", "new_message"},
                                              {"message",
                                               {{"from_name", "Tom Becker"},
                                                {"from_phone", "+491512222333"},
                                                {"body", "Could you send me the offer today?"}}}}
                                             .dump()),
              1);
    ASSERT_TRUE(chat_message_sent([](const std::string& m) {
        return m.rfind("Draft a short professional WhatsApp reply for this incoming message from Tom Becker",
                       0) == 0;
    })) << agent_output();
    ASSERT_TRUE(chat_message_sent(
        [](const std::string& m) { return m.rfind("Draft a professional email reply", 0) == 0; }));

    // The newest card on top: the WhatsApp card's green border and its green send button.
    auto cards = wait_for_colour({0x25, 0xd3, 0x66}, 400);
    keep(cards, "main-notifications.png");

    // Dictation: the generated microphone streams to the stand-in speech service, whose final transcript
    // is in the prompt when the user stops, and is sent as a request.
    click_microphone();
    ASSERT_TRUE(backend->wait_for("stream_clients", 1, "/v1/listen", k_step_deadline)) << agent_output();
    const auto handshakes = backend->recorded_requests();
    auto speech = std::find_if(handshakes.begin(), handshakes.end(),
                               [](const auto& r) { return r.websocket && r.path == "/v1/listen"; });
    ASSERT_NE(speech, handshakes.end());
    EXPECT_EQ(speech->query, "encoding=linear16&sample_rate=16000&channels=1&model=nova-3&language=en&"
                             "interim_results=true&punctuate=true&smart_format=true&endpointing=500&"
                             "vad_events=true&utterance_end_ms=2000");
    EXPECT_EQ(speech->header("Sec-WebSocket-Protocol"), "token, " + k_key);
    // The final transcript comes after the fourth block; two more blocks later the page has shown it.
    ASSERT_TRUE(backend->wait_for("stream_messages", 6, "/v1/listen", k_step_deadline)) << agent_output();
    for (const auto& frame : backend->streams()["received"]) {
        if (frame["path"] == "/v1/listen") {
            EXPECT_EQ(frame["kind"], "binary");
            EXPECT_EQ(frame["size"], 8192);
        }
    }
    if (auto window = main_window()) {
        keep(zelk::test::grab_window(window->id), "main-dictation.png");
    }
    // The stop button now stands where the microphone button was, which moved aside for it.
    click_microphone();
    ASSERT_TRUE(chat_message_sent([](const std::string& m) { return m == "show my leads"; }))
        << agent_output();

    EXPECT_TRUE(agent->running()) << agent_output();
    EXPECT_EQ(page_errors(), std::vector<std::string>{});
    expect_no_secret_logged({{"access token", k_session.access},
                             {"refresh token", k_session.refresh},
                             {"tunnel token", k_session.tunnel},
                             {"speech key", k_key}});
}

} // namespace
