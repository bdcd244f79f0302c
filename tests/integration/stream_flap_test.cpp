// About a minute against a backend whose notification streams flap: every connection is accepted and
// ended a second later (by turns with a closing handshake and by dropping the socket). Each stream comes
// back after its fixed 5-second pause, never sooner, and all the connections that came and went leave no
// thread and no open descriptor behind.

#include "backend_and_fresh_home.hpp"
#include "config/app_config.hpp"
#include "headless_agent.hpp"
#include "secret_search.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <string>
#include <vector>

using nlohmann::json;
using namespace zelk::test;
using namespace std::chrono_literals;

namespace {

const std::vector<std::string> k_paths{"/ws/activity/notifications/", "/ws/whatsapp/tenant/notifications/",
                                       "/ws/email/notifications/"};
// Connections per stream while it flaps: at a 5 s pause and a 1 s life each, about a minute's worth.
constexpr int k_flaps = 10;

std::size_t entries(const char* folder) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) {
        ++count;
    }
    return count;
}

std::size_t threads() {
    return entries("/proc/self/task");
}

// The listing's own descriptor is among them at both readings alike.
std::size_t descriptors() {
    return entries("/proc/self/fd");
}

class StreamFlap : public BackendAndFreshHome {
  protected:
    bool stored =
        zelk::AppConfig::update([](zelk::AppConfig& c) { c.zelk_api.access_token = "flap-token"; }).ok();
    std::unique_ptr<HeadlessAgent> agent = std::make_unique<HeadlessAgent>();

    // Whatever the backend did, no token of the stored session reached a log.
    void TearDown() override {
        auto logs = agent_log_files(home.path());
        EXPECT_FALSE(logs.empty()) << "no log file";
        expect_no_secret(logs, {{"access token", "flap-token"}});
    }

    // Waits until every stream has opened `count` connections since the last reset.
    bool each_stream_opened(int count, std::chrono::milliseconds deadline) {
        for (const auto& path : k_paths) {
            if (!backend.wait_for("requests", count, path, deadline)) {
                return false;
            }
        }
        return true;
    }
};

TEST_F(StreamFlap, ReconnectsNoSoonerThanThePauseAndLeavesNothingBehind) {
    ASSERT_TRUE(stored);
    ASSERT_TRUE(agent->wait_for([&] { return agent->windows() == std::vector<std::string>{"main"}; }));
    ASSERT_TRUE(agent->call("main", "connect_all_ws", json::object()).resolved);
    ASSERT_TRUE(backend.wait_for("stream_clients", 3, {}, 30s));

    // The first reading: the agent with its three streams open and nothing else under way.
    const std::size_t threads_before = threads();
    const std::size_t descriptors_before = descriptors();

    backend.reset();
    for (const auto& path : k_paths) {
        backend.set_next_response(
            {.path = path, .close_early = "after_open", .times = 1000, .close_after_ms = 1000});
    }
    // The open connections end now; from here every new one flaps.
    ASSERT_EQ(backend.push_stream_frame({}, "close", ""), 3);
    // At the rule's pace this takes about a minute; the deadline allows for a slow machine.
    ASSERT_TRUE(each_stream_opened(k_flaps, 150s)) << "the streams did not come back often enough";

    // The rule read off the server's clock: a new connection of a stream opens no sooner than 5 s after
    // the one before it ended, so their openings lie more than 5 s apart (6 s, with the second each
    // connection lived). A pause that shrank or was skipped shows here, however slow the machine.
    std::map<std::string, std::vector<double>> opened;
    for (const auto& request : backend.recorded_requests()) {
        if (request.websocket) {
            opened[request.path].push_back(request.t_ms);
        }
    }
    for (const auto& path : k_paths) {
        SCOPED_TRACE(path);
        const auto& times = opened[path];
        ASSERT_GE(times.size(), static_cast<std::size_t>(k_flaps));
        for (std::size_t i = 1; i < times.size(); ++i) {
            EXPECT_GE(times[i] - times[i - 1], 5000.0) << "connection " << i;
        }
    }

    // The backend calms down: each stream opens one more connection, which stays.
    backend.reset();
    ASSERT_TRUE(each_stream_opened(1, 30s));
    ASSERT_TRUE(backend.wait_for("stream_clients", 3, {}, 30s));

    // The last reading, in the same state as the first. Sockets of ended connections may still be on
    // their way out for a moment, so the counts are waited for; none may stay above the first reading.
    const bool flat = agent->wait_for(
        [&] { return threads() <= threads_before && descriptors() <= descriptors_before; }, 20s);
    std::cout << "threads " << threads_before << " -> " << threads() << ", descriptors " << descriptors_before
              << " -> " << descriptors() << "\n";
    EXPECT_TRUE(flat) << "threads " << threads_before << " -> " << threads() << ", descriptors "
                      << descriptors_before << " -> " << descriptors();
}

} // namespace
