// The agent against a backend that accepts requests and never answers them: hundreds of backend commands
// wait at once, and every other command, and the notification streams, go on as if nothing waited.

#include "backend_and_fresh_home.hpp"
#include "config/app_config.hpp"
#include "headless_agent.hpp"
#include "temp_dir.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <sys/resource.h>

using nlohmann::json;
using namespace zelk::test;

namespace {

constexpr int k_stalled = 500;
const std::string k_activities = "/api/activities/";

// Each waiting request holds a socket here and one in the stand-in; make room for them when the soft
// limit is low.
void raise_open_file_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

class StalledBackend : public BackendAndFreshHome {
  protected:
    StalledBackend() { raise_open_file_limit(); }

    bool stored =
        zelk::AppConfig::update([](zelk::AppConfig& c) { c.zelk_api.access_token = "stall-token"; }).ok();
    std::unique_ptr<HeadlessAgent> agent = std::make_unique<HeadlessAgent>();

    std::size_t events_named(const std::string& name) {
        std::size_t count = 0;
        for (const auto& record : agent->records()) {
            count += record.kind == shell::Record::Kind::event && record.name == name ? 1 : 0;
        }
        return count;
    }
};

TEST_F(StalledBackend, OtherCommandsAndTheStreamsGoOnWhileHundredsOfRequestsWait) {
    ASSERT_TRUE(stored);
    // With a stored token start-up replaces the login window with `main`, where the calls come from.
    ASSERT_TRUE(agent->wait_for([&] { return agent->windows() == std::vector<std::string>{"main"}; }));
    const std::string from = "main";
    ASSERT_TRUE(agent->call(from, "connect_all_ws", json::object()).resolved);
    ASSERT_TRUE(backend.wait_for("stream_clients", 3, {}, std::chrono::seconds(20)));

    backend.set_next_response({.path = k_activities, .never_answer = true, .times = k_stalled});
    std::atomic<int> answered{0};
    for (int i = 0; i < k_stalled; ++i) {
        agent->call_async(from, "fetch_todays_activities", json::object(),
                          [&answered](bool, std::string) { ++answered; });
    }
    // Every one of them has reached the backend and now waits for a reply that never comes.
    ASSERT_TRUE(backend.wait_for("requests", 3 + k_stalled, {}, std::chrono::seconds(60)))
        << backend.recorded_requests().size();
    EXPECT_EQ(answered.load(), 0);

    // A file command, a window command, the session check and logout all answer.
    const auto file = home / "note.txt";
    write_file(file, "still here");
    const Answer read = agent->call(from, "read_file", json{{"path", file.string()}});
    EXPECT_TRUE(read.resolved) << read.text;
    EXPECT_EQ(read.value(), "still here");
    EXPECT_TRUE(agent->call(from, "open_chat_window", json::object()).resolved);
    const Answer session = agent->call(from, "validate_session", json::object());
    ASSERT_TRUE(session.resolved) << session.text;
    EXPECT_EQ(session.value(), true);
    EXPECT_TRUE(agent->call(from, "logout_user", json::object()).resolved);
    EXPECT_EQ(agent->call(from, "validate_session", json::object()).value(), false);

    // The three streams still relay.
    for (const auto& stream : {std::pair{"/ws/activity/notifications/", "ws-activity"},
                               std::pair{"/ws/whatsapp/tenant/notifications/", "ws-whatsapp"},
                               std::pair{"/ws/email/notifications/", "ws-email"}}) {
        ASSERT_EQ(backend.push_stream_frame(stream.first, "text", R"({"type":"still"})"), 1);
        EXPECT_TRUE(
            agent->wait_for([&] { return events_named(stream.second) == 1; }, std::chrono::seconds(20)))
            << stream.second;
    }
    EXPECT_EQ(answered.load(), 0);

    // When the backend goes away every waiting command answers, each exactly once.
    backend.stop();
    EXPECT_TRUE(agent->wait_for([&] { return answered.load() == k_stalled; }, std::chrono::seconds(60)))
        << answered.load();
}

} // namespace
