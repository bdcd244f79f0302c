// A backend request that stalls ends: a connection that is not made within the connect limit, and a reply
// of which nothing arrives for the silence limit, end as a transport failure, and the request is not sent
// again. The limits are shortened here; the product's are 15 s and 120 s.

#include "backend/backend_request.hpp"
#include "backend_and_fresh_home.hpp"
#include "config/app_config.hpp"
#include "headless_agent.hpp"
#include "run_awaitable.hpp"
#include "standin_backend.hpp"
#include "temp_dir.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using nlohmann::json;
using namespace std::chrono_literals;
using namespace zelk::test;

namespace {

using Clock = std::chrono::steady_clock;

// Restores the product's limits when a test ends, however it ends.
struct LimitsGuard {
    // The limits are set for the whole process, so a guard has to outlive everything that is meant
    // to run under them.
    explicit LimitsGuard(zelk::BackendLimits limits) { zelk::set_backend_limits_for_tests(limits); }
    ~LimitsGuard() { zelk::set_backend_limits_for_tests(std::nullopt); }
};

// A loopback port whose connections the kernel completes but nobody ever accepts or answers: a TLS
// handshake to it never ends.
class SilentListener {
  public:
    // The port is left at zero, so the kernel picks a free one and getsockname reads it back. A
    // constructor cannot use ASSERT, so a failed step records a failure and leaves m_port at 0.
    SilentListener() {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(m_fd, 16) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "no listening socket";
            return;
        }
        m_port = ntohs(address.sin_port);
    }
    ~SilentListener() {
        // The descriptor may be open even when bind or listen failed, so it is tested here and not
        // the port.
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    int port() const { return m_port; }

  private:
    int m_fd = -1;
    int m_port = 0;
};

// Counts exact path matches over all requests recorded so far, including those that were never
// answered.
std::size_t requests_on(StandinBackend& backend, const std::string& path) {
    std::size_t count = 0;
    for (const auto& request : backend.recorded_requests()) {
        count += request.path == path ? 1 : 0;
    }
    return count;
}

// The number in this text comes from the silence limit: it must change together with short_silence
// and the limits of StalledCommands, which are both 500 ms.
const std::string k_silence_text = "the request timed out (nothing arrived for 500 milliseconds)";

TEST(StalledRequest, TheClientEndsAStalledConnectionOrReplyAndNeverSendsItAgain) {
    {
        SCOPED_TRACE("TLS handshake never answered: the connect limit");
        SilentListener listener;
        EnvGuard host("ZELK_BACKEND_HOST", "127.0.0.1:" + std::to_string(listener.port()));
        // With silence at 60 s and connect at 300 ms, the connect limit is the one that runs out
        // first.
        auto client = zelk::BackendClient::create({}, {.connect = 300ms, .silence = 60s});
        ASSERT_TRUE(client.ok());
        const auto started = Clock::now();
        auto response = run_awaitable(client->send(zelk::BackendRequest::get("/api/activities/")));
        ASSERT_FALSE(response.ok());
        EXPECT_TRUE(response.error().starts_with("the request timed out (")) << response.error();
        // The messages of both limits begin alike; the missing "nothing arrived" shows that it was
        // not the silence limit that ended the request.
        EXPECT_EQ(response.error().find("nothing arrived"), std::string::npos) << response.error();
        EXPECT_GE(Clock::now() - started, 300ms);
    }

    StandinBackend backend;
    const zelk::BackendLimits short_silence{.connect = 10s, .silence = 500ms};
    {
        SCOPED_TRACE("no byte of a reply: the silence limit");
        backend.set_next_response({.path = "/api/x/", .never_answer = true});
        auto client = zelk::BackendClient::create({}, short_silence);
        const auto started = Clock::now();
        auto response = run_awaitable(client->send(zelk::BackendRequest::post_json("/api/x/", {{"n", 1}})));
        ASSERT_FALSE(response.ok());
        EXPECT_EQ(response.error(), k_silence_text);
        EXPECT_GE(Clock::now() - started, 500ms);
        // The client's next request on the same backend goes through, and the stalled one went out once.
        auto next = run_awaitable(client->send(zelk::BackendRequest::get("/api/activities/")));
        ASSERT_TRUE(next.ok()) << next.error();
        // A 401 is still a reply, so send gives ok for it; the error side is for transport
        // failures.
        EXPECT_EQ(next->status, 401);
        // Records pile up over the test and the blocks below use the same path, so this count
        // holds only at this point.
        EXPECT_EQ(requests_on(backend, "/api/x/"), 1u);
    }
    {
        SCOPED_TRACE("the body stops half way: what arrived is not passed on");
        backend.set_next_response({.path = "/api/x/", .body = "0123456789", .body_delay_ms = 10'000});
        auto client = zelk::BackendClient::create({}, short_silence);
        auto response = run_awaitable(client->send(zelk::BackendRequest::get("/api/x/")));
        // The head of the reply arrived, so send itself succeeds and the stall in the body is
        // reported through body_error.
        ASSERT_TRUE(response.ok()) << response.error();
        EXPECT_EQ(response->body_error, k_silence_text);
        EXPECT_EQ(response->text_or_empty(), "");
    }
    {
        SCOPED_TRACE("each arrival starts the silence anew: a reply longer than the limit, in parts");
        // The two pauses add up to 5 s, above the 4 s limit, yet each is only 2.5 s. A limit on
        // the whole reply would end it at 4 s; one that restarts when the head arrives at about
        // 2.5 s would run until about 6.5 s.
        backend.set_next_response(
            {.path = "/api/x/", .body = "slow but whole", .delay_ms = 2500, .body_delay_ms = 2500});
        auto client = zelk::BackendClient::create({}, {.connect = 10s, .silence = 4s});
        auto response = run_awaitable(client->send(zelk::BackendRequest::get("/api/x/")));
        ASSERT_TRUE(response.ok()) << response.error();
        // The streamed dereference is evaluated only when the check fails, which is when
        // body_error holds a value.
        EXPECT_FALSE(response->body_error.has_value()) << *response->body_error;
        EXPECT_EQ(response->text_or_empty(), "slow but whole");
    }
}

// Members are built in the order written: the token is on disk and the short limits are in force
// before the agent starts. They go in reverse, so the agent is gone before the limits are
// restored.
class StalledCommands : public BackendAndFreshHome {
  protected:
    bool stored =
        zelk::AppConfig::update([](zelk::AppConfig& c) { c.zelk_api.access_token = "stall-token"; }).ok();
    LimitsGuard limits{{.connect = 10s, .silence = 500ms}};
    std::unique_ptr<HeadlessAgent> agent = std::make_unique<HeadlessAgent>();
};

TEST_F(StalledCommands, ChatPollAndSignInEachAnswerOnceWithTheirTransportFailure) {
    ASSERT_TRUE(stored);
    // With a stored session start-up leaves only main; the sign-in goes through a login window of the test's.
    ASSERT_TRUE(agent->open_login_beside_main());

    struct Case {
        const char* from;
        const char* command;
        json args;
        std::string path;
        bool resolved;
        std::string text; // the answer's JSON text, or the error
    };
    // The same stall shows in three ways: chat resolves with a fixed greeting, the poll fails with
    // the bare transport text, and sign-in fails at its tunnel request with a prefix added. A
    // resolved answer is JSON text, hence the dump() with its quotes; an error is plain text.
    const std::vector<Case> cases{
        {"main", "send_chat_message", json{{"message", "hello there"}}, "/api/ai/chat/", true,
         json("Hello! I'm your Zelk AI assistant. How can I help you today?").dump()},
        {"main", "fetch_whatsapp_unread", json::object(), "/api/whatsapp/conversations/", false,
         k_silence_text},
        {"login", "login_user", json{{"email", backend.demo_email()}, {"password", backend.demo_password()}},
         "/api/auth/tunnel/init/", false, "Tunnel init failed: " + k_silence_text},
    };

    struct Outcome {
        std::atomic<int> count{0};
        Answer first;
    };
    // Each callback shares ownership of its outcome, so an answer that comes after a failed ASSERT
    // has left the test body still writes to live memory.
    std::vector<std::shared_ptr<Outcome>> outcomes;
    const auto started = Clock::now();
    for (const auto& c : cases) {
        // The paths differ, so each stall meets its own command in whatever order the three
        // requests arrive.
        backend.set_next_response({.path = c.path, .never_answer = true});
        auto outcome = std::make_shared<Outcome>();
        outcomes.push_back(outcome);
        agent->call_async(c.from, c.command, c.args, [outcome](bool resolved, std::string text) {
            // The answer is stored before the count rises, so the wait below cannot see a count of
            // 1 with a half-written answer. Later answers only raise the count.
            if (outcome->count.load() == 0) {
                outcome->first = Answer{resolved, std::move(text)};
            }
            ++outcome->count;
        });
    }
    ASSERT_TRUE(agent->wait_for(
        [&] {
            for (const auto& outcome : outcomes) {
                if (outcome->count.load() == 0) {
                    return false;
                }
            }
            return true;
        },
        60s));
    // The clock started before the first call, so this bounds the slowest of the three answers,
    // not each one.
    EXPECT_GE(Clock::now() - started, 500ms);

    // A second answer to any call above, had one been sent, shows by now.
    ASSERT_TRUE(agent->call("main", "validate_session", json::object()).resolved);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].command);
        EXPECT_EQ(outcomes[i]->count.load(), 1);
        EXPECT_EQ(outcomes[i]->first.resolved, cases[i].resolved) << outcomes[i]->first.text;
        EXPECT_EQ(outcomes[i]->first.text, cases[i].text);
        EXPECT_EQ(requests_on(backend, cases[i].path), 1u) << "the stalled request was sent again";
    }
}

} // namespace
