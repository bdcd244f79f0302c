// The connections the backend requests share: one kept connection serves requests one after another
// (requests under way at once get one each), and whatever stage of a request the connection is dropped
// at, the backend receives the request at most once.

#include "backend/backend_request.hpp"
#include "run_awaitable.hpp"
#include "standin_backend.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zelk {
namespace {

using namespace std::chrono_literals;
using test::NextResponse;
using test::StandinBackend;

std::size_t received_on(StandinBackend& backend, const std::string& path) {
    std::size_t count = 0;
    for (const auto& request : backend.recorded_requests()) {
        count += request.path == path ? 1 : 0;
    }
    return count;
}

shell::Result<BackendResponse> send(BackendRequest request) {
    auto client = BackendClient::create();
    if (!client) {
        return shell::Error{client.error()};
    }
    return test::run_awaitable(client->send(std::move(request)));
}

TEST(BackendLink, RequestsOfSeparateClientsShareOneKeptConnection) {
    StandinBackend backend;
    for (int i = 0; i < 3; ++i) {
        auto response = send(BackendRequest::post_json("/api/x/", {{"n", i}}));
        ASSERT_TRUE(response.ok()) << response.error();
    }
    const auto requests = backend.recorded_requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.connection, requests[0].connection);
    }
}

// Each stage at which the connection can be lost, on a connection that an earlier request made and left
// open (where the client library would otherwise send the request again on a new one).
TEST(BackendLink, AConnectionDroppedAtAnyStageNeverGetsARequestTwice) {
    StandinBackend backend;
    const std::string path = "/api/x/";
    const std::string closed = "the connection closed before a reply arrived";
    const std::string cut = "the connection closed before the whole reply arrived";
    struct Case {
        const char* name;
        std::optional<NextResponse> answer; // for the request under test
        std::optional<bool> drop_before;    // drop (graceful or not) the open connection before sending
        std::size_t received;               // how often the backend then holds the request
        std::string error;                  // the transport failure; empty: a reply
        std::string body_error;             // the reply's body is unreadable with this text
    };
    const std::vector<Case> cases{
        {"dropped while idle, before the request is written", std::nullopt, false, 1, "", ""},
        {"closed in good order while idle, before the request is written", std::nullopt, true, 1, "", ""},
        {"dropped after the request was received", NextResponse{.path = path, .close_early = "before_head"},
         std::nullopt, 1, closed, ""},
        {"dropped in the middle of the reply",
         NextResponse{.path = path, .body = "0123456789", .close_early = "mid_body"}, std::nullopt, 1, "",
         cut},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        backend.reset();
        // The connection the request will find open.
        ASSERT_TRUE(send(BackendRequest::get("/api/activities/")).ok());
        if (c.drop_before) {
            EXPECT_EQ(backend.drop_connections(*c.drop_before), 1);
        }
        if (c.answer) {
            backend.set_next_response(*c.answer);
        }
        auto response = send(BackendRequest::post_json(path, {{"case", c.name}}));
        if (!c.error.empty()) {
            ASSERT_FALSE(response.ok());
            EXPECT_TRUE(response.error().starts_with(c.error)) << response.error();
        } else {
            ASSERT_TRUE(response.ok()) << response.error();
            if (c.body_error.empty()) {
                EXPECT_FALSE(response->body_error.has_value()) << *response->body_error;
            } else {
                EXPECT_TRUE(response->body_error.value_or("").starts_with(c.body_error))
                    << response->body_error.value_or("");
            }
        }
        EXPECT_EQ(received_on(backend, path), c.received);
        // The link is usable again at once, and the request still went out only as often as counted.
        ASSERT_TRUE(send(BackendRequest::get("/api/activities/")).ok());
        EXPECT_EQ(received_on(backend, path), c.received);
    }
}

TEST(BackendLink, RequestsUnderWayTogetherOnADroppedConnectionEachFailOnce) {
    StandinBackend backend;
    ASSERT_TRUE(send(BackendRequest::get("/api/activities/")).ok());
    backend.set_next_response({.path = "/api/x/", .never_answer = true, .times = 3});

    boost::asio::io_context context;
    std::vector<std::optional<shell::Result<BackendResponse>>> results(3);
    for (std::size_t i = 0; i < results.size(); ++i) {
        boost::asio::co_spawn(
            context,
            [&slot = results[i], i]() -> boost::asio::awaitable<void> {
                auto client = BackendClient::create();
                auto request = BackendRequest::post_json("/api/x/", nlohmann::json{{"n", i}});
                slot.emplace(co_await client->send(std::move(request)));
            },
            boost::asio::detached);
    }
    std::thread runner([&] { context.run(); });
    const bool all_waiting = backend.wait_for("requests", 4, {}, 20s);
    // One connection each: the kept one and two new ones.
    EXPECT_EQ(backend.drop_connections(false), all_waiting ? 3 : 0);
    if (!all_waiting) {
        backend.stop();
    }
    runner.join();
    ASSERT_TRUE(all_waiting);
    for (const auto& result : results) {
        ASSERT_TRUE(result.has_value());
        ASSERT_FALSE(result->ok());
        EXPECT_TRUE(result->error().starts_with("the connection closed before a reply arrived"))
            << result->error();
    }
    EXPECT_EQ(received_on(backend, "/api/x/"), 3u);
}

} // namespace
} // namespace zelk
