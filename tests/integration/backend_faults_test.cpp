// Backend commands against a backend that misbehaves on the way back: a reply cut off in the middle of its
// body, one that takes seconds to come, and one far larger than any the agent takes. Every call answers
// once, with a clear error where the reply is unusable, and an oversized body never reaches memory.

#include "backend/backend_request.hpp"
#include "backend_and_fresh_home.hpp"
#include "config/app_config.hpp"
#include "headless_agent.hpp"
#include "resident_memory.hpp"
#include "secret_search.hpp"
#include "standin_backend.hpp"

#include <atomic>
#include <cstddef>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

using nlohmann::json;
using namespace zelk::test;

namespace {

constexpr std::size_t k_huge = 50'000'000;

struct Case {
    const char* name;
    const char* command;
    json args;
    NextResponse answer;
    bool resolved;
    std::string text; // the answer's JSON text, or the error; ending in "*": begins with the rest
    bool huge = false;
};

bool text_matches(const std::string& actual, const std::string& expected) {
    if (!expected.empty() && expected.back() == '*') {
        return actual.starts_with(expected.substr(0, expected.size() - 1));
    }
    return actual == expected;
}

class BackendFaults : public BackendAndFreshHome {
  protected:
    bool stored = zelk::AppConfig::update([](zelk::AppConfig& c) {
                      c.zelk_api.access_token = "fault-token";
                      c.zelk_api.tunnel_token = "fault-tunnel";
                      c.zelk_api.device_fingerprint = "fault-fingerprint";
                  }).ok();
    std::unique_ptr<HeadlessAgent> agent = std::make_unique<HeadlessAgent>();

    // Whatever the backend did, no token of the stored session reached a log.
    void TearDown() override {
        auto logs = agent_log_files(home.path());
        EXPECT_FALSE(logs.empty()) << "no log file";
        expect_no_secret(logs, {{"access token", "fault-token"}, {"tunnel token", "fault-tunnel"}});
    }
};

TEST_F(BackendFaults, CutSlowAndOversizedRepliesEachGetOneClearAnswer) {
    ASSERT_TRUE(stored);
    // With a stored session start-up leaves only main; the sign-in goes through a login window of the test's.
    ASSERT_TRUE(agent->open_login_beside_main());
    const std::string cut = "the connection closed before the whole reply arrived*";
    const std::string too_large = zelk::backend_reply_too_large_text;
    const json speech{{"text", "hello"}};
    const json mail{{"toEmail", "a@example.com"}, {"subject", "s"}, {"body", "b"}};
    const std::vector<Case> cases{
        {"activities cut off",
         "fetch_todays_activities",
         json::object(),
         {.path = "/api/activities/", .body = R"({"results":[1,2,3,4,5,6]})", .close_early = "mid_body"},
         false,
         cut},
        {"speech cut off",
         "text_to_speech",
         speech,
         {.path = "/api/tts/synthesize/", .body_base64 = "AAECAwQFBgcICQ==", .close_early = "mid_body"},
         false,
         "Failed to get audio data: " + cut},
        {"chat cut off: the fixed sentence for an unreadable reply",
         "send_chat_message",
         json{{"message", "hi"}},
         {.path = "/api/ai/chat/", .body = R"({"message":"a long answer"})", .close_early = "mid_body"},
         true,
         R"("I understand. How can I help you further?")"},
        {"sign-in reply cut off",
         "login_user",
         json{{"email", backend.demo_email()}, {"password", backend.demo_password()}},
         {.path = "/api/auth/login/",
          .body = R"({"access":"acc-1","refresh":"ref-1"})",
          .close_early = "mid_body"},
         true,
         "false"},
        // Seconds before the head and again in the middle of the body: no time-out of the client's strikes,
        // and the one of speech (15 s) leaves room for it.
        {"activities slow",
         "fetch_todays_activities",
         json::object(),
         {.path = "/api/activities/", .body = "slow but whole", .delay_ms = 2000, .body_delay_ms = 2000},
         true,
         R"("slow but whole")"},
        {"speech slow",
         "text_to_speech",
         speech,
         {.path = "/api/tts/synthesize/",
          .body_base64 = "AAECAwQFBgcICQ==",
          .delay_ms = 2000,
          .body_delay_ms = 2000},
         true,
         R"("AAECAwQFBgcICQ==")"},
        {"activities of 50 MB, announced",
         "fetch_todays_activities",
         json::object(),
         {.path = "/api/activities/", .body_size = k_huge},
         false,
         too_large,
         true},
        {"activities of 50 MB, chunked",
         "fetch_todays_activities",
         json::object(),
         {.path = "/api/activities/", .body_size = k_huge, .chunked = true},
         false,
         too_large,
         true},
        {"speech of 50 MB, chunked",
         "text_to_speech",
         speech,
         {.path = "/api/tts/synthesize/", .body_size = k_huge, .chunked = true},
         false,
         "Failed to get audio data: " + too_large,
         true},
        {"failure reply of 50 MB: its text counts as empty",
         "send_email_reply",
         mail,
         {.path = "/api/gmail/inbox/", .status = 500, .body_size = k_huge, .chunked = true},
         false,
         "Email send error: 500 Internal Server Error - ",
         true},
    };

    const bool measure_memory = reset_resident_peak();
    std::vector<std::shared_ptr<std::atomic<int>>> answers;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        backend.set_next_response(c.answer);
        const std::size_t before = resident_bytes("VmRSS");
        if (c.huge) {
            reset_resident_peak();
        }
        auto count = std::make_shared<std::atomic<int>>(0);
        answers.push_back(count);
        auto result = std::make_shared<Answer>();
        const std::string from = std::string(c.command) == "login_user" ? "login" : "main";
        // Answers come on the main thread; the first is kept before it is counted, so the test reads it
        // only once it is whole.
        agent->call_async(from, c.command, c.args, [count, result](bool resolved, std::string text) {
            if (count->load() == 0) {
                *result = Answer{resolved, std::move(text)};
            }
            ++*count;
        });
        ASSERT_TRUE(agent->wait_for([&] { return count->load() > 0; }, std::chrono::seconds(60)));
        EXPECT_EQ(result->resolved, c.resolved) << result->text;
        EXPECT_TRUE(text_matches(result->text, c.text)) << result->text << "\nexpected: " << c.text;
        if (c.huge && measure_memory && resident_peak_is_meaningful) {
            // Far less than the body (48 MiB): the 16 MiB kept before it was given up, and room for the
            // allocator's own (a sanitizer's shadow memory).
            const std::size_t growth = resident_bytes("VmHWM") - before;
            EXPECT_LT(growth, std::size_t{32} << 20) << "peak resident growth " << (growth >> 20) << " MiB";
        }
    }
    // A second answer to any call above, had one been sent, shows here.
    ASSERT_TRUE(agent->call("main", "validate_session", json::object()).resolved);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(answers[i]->load(), 1) << cases[i].name;
    }
    EXPECT_TRUE(measure_memory) << "the peak resident size could not be reset, so it was not measured";
}

} // namespace
