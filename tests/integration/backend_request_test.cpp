// The request conventions against the stand-in backend over real TLS: what goes on the wire, how replies
// are judged and read, and how failures come back.

#include "backend/backend_request.hpp"
#include "run_awaitable.hpp"
#include "standin_backend.hpp"
#include "temp_dir.hpp"
#include "tls_certs.hpp"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <strings.h>

namespace zelk {
namespace {

using test::NextResponse;
using test::RecordedRequest;
using test::StandinBackend;

// The spelling here is the one that ends up in the collected list, so the expected headers of the
// cases can be compared without regard to the case used on the wire. The order of the names has no
// effect on the result.
const std::vector<std::string> session_header_names{"Authorization", "X-Tunnel-Token",
                                                    "X-Device-Fingerprint"};

// The session headers of a recorded request in the order they arrived.
Headers received_session_headers(const RecordedRequest& request) {
    Headers out;
    // The outer loop runs over what arrived and the inner one over the wanted names, so the list
    // keeps the order of arrival, and a header sent twice appears twice and fails the comparison.
    // Swapping the loops would hide a wrong order.
    for (const auto& [name, value] : request.raw_headers) {
        for (const auto& wanted : session_header_names) {
            // Header names are case-insensitive in HTTP, so an exact comparison could miss a
            // header that arrived as "authorization".
            if (strcasecmp(name.c_str(), wanted.c_str()) == 0) {
                out.emplace_back(wanted, value);
            }
        }
    }
    return out;
}

// A missing value (nullopt) and an empty text are different inputs to the header rules: the first
// can make a rule fail, the second counts as stored. The configuration is built in memory and
// handed straight to session_headers.
ZelkApiConfig stored(std::optional<std::string> access, std::optional<std::string> tunnel,
                     std::optional<std::string> fingerprint) {
    ZelkApiConfig config;
    config.access_token = std::move(access);
    config.tunnel_token = std::move(tunnel);
    config.device_fingerprint = std::move(fingerprint);
    return config;
}

// When error is set, the loop stops at the refusal and sends nothing, so expected stays empty in
// those cases and is not looked at.
struct RuleCase {
    const char* name;
    HeaderRule rule;
    ZelkApiConfig stored;
    std::optional<std::string> error; // the rule's text, or nullopt when the request goes out
    Headers expected;                 // on the wire, in order
};

// Each case goes through two steps: session_headers turns the rule and the stored values into a
// header list or an error, then a real client sends that list. The comparison uses what the
// backend recorded, so a header lost, added or reordered by the client on the way would show as
// well.
TEST(BackendRequest, HeaderRulesDecideTheSessionHeadersOnTheWire) {
    const std::nullopt_t none = std::nullopt;
    // The cases also fix which error wins: with nothing stored, strict_session reports the missing
    // access token, so that one is checked before the other two. They fix the difference between
    // the rules for the same gap too: without a tunnel token strict_session fails, bearer_required
    // leaves that header out, and without an access token optional_session sends none of the
    // three, even with the other two stored.
    const std::vector<RuleCase> cases{
        {"strict, all stored",
         HeaderRule::strict_session,
         stored("acc", "tun", "fp"),
         none,
         {{"Authorization", "Bearer acc"}, {"X-Tunnel-Token", "tun"}, {"X-Device-Fingerprint", "fp"}}},
        {"strict, nothing stored",
         HeaderRule::strict_session,
         stored(none, none, none),
         "No JWT token available",
         {}},
        {"strict, no access token",
         HeaderRule::strict_session,
         stored(none, "tun", "fp"),
         "No JWT token available",
         {}},
        {"strict, no tunnel token",
         HeaderRule::strict_session,
         stored("acc", none, "fp"),
         "No tunnel token available",
         {}},
        {"strict, no fingerprint",
         HeaderRule::strict_session,
         stored("acc", "tun", none),
         "No device fingerprint available",
         {}},
        {"bearer required, all stored",
         HeaderRule::bearer_required,
         stored("acc", "tun", "fp"),
         none,
         {{"Authorization", "Bearer acc"}, {"X-Tunnel-Token", "tun"}, {"X-Device-Fingerprint", "fp"}}},
        {"bearer required, no tunnel token",
         HeaderRule::bearer_required,
         stored("acc", none, "fp"),
         none,
         {{"Authorization", "Bearer acc"}, {"X-Device-Fingerprint", "fp"}}},
        {"bearer required, no fingerprint",
         HeaderRule::bearer_required,
         stored("acc", "tun", none),
         none,
         {{"Authorization", "Bearer acc"}, {"X-Tunnel-Token", "tun"}}},
        {"bearer required, no access token",
         HeaderRule::bearer_required,
         stored(none, "tun", "fp"),
         "No access token",
         {}},
        {"bearer only, all stored",
         HeaderRule::bearer_only,
         stored("acc", "tun", "fp"),
         none,
         {{"Authorization", "Bearer acc"}}},
        {"bearer only, no access token",
         HeaderRule::bearer_only,
         stored(none, "tun", "fp"),
         "No access token",
         {}},
        {"optional, all stored",
         HeaderRule::optional_session,
         stored("acc", "tun", "fp"),
         none,
         {{"Authorization", "Bearer acc"}, {"X-Tunnel-Token", "tun"}, {"X-Device-Fingerprint", "fp"}}},
        {"optional, no access token", HeaderRule::optional_session, stored(none, "tun", "fp"), none, {}},
        {"optional, access token only",
         HeaderRule::optional_session,
         stored("acc", none, none),
         none,
         {{"Authorization", "Bearer acc"}}},
        // An empty text is a stored value: "Bearer " goes out with nothing behind it (the server trims
        // the blank), and an empty tunnel token is still sent.
        {"strict, empty values",
         HeaderRule::strict_session,
         stored("", "", ""),
         none,
         {{"Authorization", "Bearer"}, {"X-Tunnel-Token", ""}, {"X-Device-Fingerprint", ""}}},
    };

    StandinBackend backend;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The recorded requests of the previous case must go, or the count of exactly one below
        // would fail from the second sent case on.
        backend.reset();
        auto headers = session_headers(c.rule, c.stored);
        if (c.error) {
            ASSERT_FALSE(headers.ok());
            EXPECT_EQ(headers.error(), *c.error);
            // A refused rule yields no header list to send, so the case ends here without a client
            // being made.
            continue;
        }
        ASSERT_TRUE(headers.ok()) << headers.error();
        auto client = BackendClient::create();
        ASSERT_TRUE(client.ok());
        auto response =
            test::run_awaitable(client->send(BackendRequest::get("/api/activities/", {}, *headers)));
        ASSERT_TRUE(response.ok()) << response.error();
        const auto requests = backend.recorded_requests();
        ASSERT_EQ(requests.size(), 1U);
        EXPECT_EQ(received_session_headers(requests[0]), c.expected);
    }
}

// The four requests are sent one after another, each run to its end before the next begins. That
// makes the index into the recorded requests below match the order of sending; a request added in
// between shifts the indices after it.
TEST(BackendRequest, RequestShapesAsReceived) {
    StandinBackend backend;
    auto client = BackendClient::create();
    ASSERT_TRUE(client.ok());

    // JSON bodies: compact, keys sorted at every depth whatever the insertion order.
    nlohmann::json body;
    // The keys go in as zeta, alpha, mid and must arrive as alpha, mid, zeta; inside alpha, y goes
    // in before b and arrives after it. The null member has to be written out as null, not
    // dropped.
    body["zeta"] = 1;
    body["alpha"] = {{"y", true}, {"b", nullptr}};
    body["mid"] = "é \"q\"";
    ASSERT_TRUE(test::run_awaitable(client->send(BackendRequest::post_json("/api/ai/chat/", body))).ok());
    // Raw bytes, NUL included, with no Content-Type.
    const std::string audio("RIFF\0\x01\xff", 7);
    ASSERT_TRUE(test::run_awaitable(client->send(BackendRequest::post_bytes("/api/ai/stt/", audio))).ok());
    // An empty POST.
    ASSERT_TRUE(
        test::run_awaitable(client->send(BackendRequest::post_empty(
                                "/api/notifications/" + encode_path_segment("a/b") + "/mark_as_read/")))
            .ok());
    // The query in the given order, form-encoded.
    ASSERT_TRUE(
        test::run_awaitable(client->send(BackendRequest::get(
                                "/api/activities/", {{"date_from", "2025-03-05"}, {"q", "a b&c=d/é"}})))
            .ok());

    const auto requests = backend.recorded_requests();
    // The indexing below relies on this count, so the test has to stop here if it is wrong.
    ASSERT_EQ(requests.size(), 4U);

    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/api/ai/chat/");
    EXPECT_EQ(requests[0].body, R"({"alpha":{"b":null,"y":true},"mid":"é \"q\"","zeta":1})");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");

    // String equality compares by length, so all 7 bytes count: a body cut at the NUL would arrive
    // as the 4 bytes "RIFF" and fail here.
    EXPECT_EQ(requests[1].body, audio);
    // Comparing with nullopt demands that the header is absent; one sent with an empty value would
    // fail.
    EXPECT_EQ(requests[1].header("Content-Type"), std::nullopt);

    EXPECT_EQ(requests[2].method, "POST");
    // The backend records the path still encoded. A plain slash here would turn the one identifier
    // "a/b" into two path segments and address something else.
    EXPECT_EQ(requests[2].path, "/api/notifications/a%2Fb/mark_as_read/");
    EXPECT_EQ(requests[2].body, "");
    // The zero length has to be stated explicitly, so that the receiver knows the POST has no body
    // to wait for.
    EXPECT_EQ(requests[2].header("Content-Length"), "0");
    EXPECT_EQ(requests[2].header("Content-Type"), std::nullopt);

    EXPECT_EQ(requests[3].method, "GET");
    // In the query a blank becomes "+", whereas encode_path_segment writes it as %20. The & and =
    // inside the value are escaped, or "b" would end the value of q and "c" would start a
    // parameter of its own; é is escaped as its two UTF-8 bytes, C3 and A9.
    EXPECT_EQ(requests[3].query, "date_from=2025-03-05&q=a+b%26c%3Dd%2F%C3%A9");
}

// Letters, digits, "-" and "_" pass unchanged, while the dot is encoded so that ".." does not
// stand in the path as a step to the parent. The percent sign is encoded too, which keeps a raw
// "%" from being read as the start of an escape. An empty text stays empty, so a caller that joins
// it between two slashes gets "//".
TEST(BackendRequest, PathSegmentEncodingKeepsOneSegment) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"abc-DEF_123", "abc-DEF_123"},
        {"a/b", "a%2Fb"},
        {"..", "%2E%2E"},
        {"a?b#c", "a%3Fb%23c"},
        {"50%", "50%25"},
        {"a b", "a%20b"},
        {"é", "%C3%A9"},
        {"", ""},
    };
    for (const auto& [raw, encoded] : cases) {
        SCOPED_TRACE(raw);
        EXPECT_EQ(encode_path_segment(raw), encoded);
    }
}

// A line feed would end the header line early: "tok\nX-Evil: 1" would go out as the token "tok"
// followed by a second header. The client therefore has to refuse such a value before writing, not
// leave it to the server.
TEST(BackendRequest, HeaderValueWithControlCharacterFailsBeforeAnythingIsSent) {
    StandinBackend backend;
    struct Case {
        const char* name;
        std::string value;
        bool sendable;
    };
    // Tab is the one control character here that may be sent, and bytes above 0x7F pass unchanged,
    // while DEL (0x7F) is refused although it lies above the printable range. The NUL case gives
    // its length of 4, since the text would otherwise end after "to" and be sendable.
    const std::vector<Case> cases{
        {"line feed", "tok\nX-Evil: 1", false},
        {"carriage return", "tok\r", false},
        {"NUL", std::string("to\0k", 4), false},
        {"other control", "tok\x01", false},
        {"DEL", "tok\x7f", false},
        {"tab", "to\tk", true},
        {"non-ASCII bytes", "t\xc3\xa9k", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        backend.reset();
        auto client = BackendClient::create();
        ASSERT_TRUE(client.ok());
        // The first header is valid and the second carries the value under test, so the error has
        // to name the header that failed and not just the first one.
        auto response = test::run_awaitable(client->send(BackendRequest::get(
            "/api/activities/", {}, {{"Authorization", "Bearer a"}, {"X-Tunnel-Token", c.value}})));
        EXPECT_EQ(response.ok(), c.sendable);
        const auto requests = backend.recorded_requests();
        if (c.sendable) {
            ASSERT_EQ(requests.size(), 1U);
            EXPECT_EQ(requests[0].header("X-Tunnel-Token"), c.value);
        } else {
            // The whole text is compared, which also fixes that it names the header without
            // repeating its value: that value may be a session token, and error texts can end up
            // in logs.
            EXPECT_EQ(response.error(), "the value of the header X-Tunnel-Token cannot be sent in a header");
            EXPECT_TRUE(requests.empty());
        }
    }
}

TEST(BackendRequest, SuccessIsDecidedByTheStatusAlone) {
    StandinBackend backend;
    // The pairs sit on the edges of the range: 299 still succeeds and 300 does not.
    const std::vector<std::pair<int, bool>> cases{{200, true},  {201, true},  {204, true},  {299, true},
                                                  {300, false}, {401, false}, {404, false}, {599, false}};
    for (const auto& [status, success] : cases) {
        SCOPED_TRACE(status);
        backend.set_next_response({.path = "/api/activities/", .status = status, .body = "x"});
        auto client = BackendClient::create();
        ASSERT_TRUE(client.ok());
        auto response = test::run_awaitable(client->send(BackendRequest::get("/api/activities/")));
        // Two questions are kept apart: ok() says that a reply came, success() how its status is
        // judged. A 401 is therefore ok() and not success(), and a caller that checks ok() alone
        // would take a refusal for an answer.
        ASSERT_TRUE(response.ok()) << response.error();
        EXPECT_EQ(response->status, status);
        EXPECT_EQ(response->success(), success);
    }
}

TEST(BackendRequest, ReadingTheReply) {
    StandinBackend backend;
    struct Case {
        const char* name;
        NextResponse answer;
        std::string text;                     // text_or_empty()
        bool text_ok;                         // text() succeeds
        std::optional<nlohmann::json> parsed; // json() value, nullopt when it fails
    };
    // The declared character set is applied before the text is handed out, so the ISO-8859-1 reply
    // reads as UTF-8 "café". A byte that is invalid in UTF-8 becomes U+FFFD (EF BF BD) instead of
    // failing the read. That expected literal is split before "b" because a hex escape takes every
    // hex digit that follows, and b is one.
    const std::vector<Case> cases{
        {"JSON of any kind",
         {.path = "/api/x/", .body = "[1,\"a\"]"},
         "[1,\"a\"]",
         true,
         nlohmann::json{1, "a"}},
        {"a JSON string", {.path = "/api/x/", .body = "\"hi\""}, "\"hi\"", true, nlohmann::json("hi")},
        {"not JSON", {.path = "/api/x/", .body = "OK"}, "OK", true, std::nullopt},
        {"empty body", {.path = "/api/x/", .status = 204}, "", true, std::nullopt},
        {"declared Latin-1",
         {.path = "/api/x/", .body_base64 = "Y2Fm6Q==", .content_type = "text/plain; charset=ISO-8859-1"},
         "café",
         true,
         std::nullopt},
        {"invalid UTF-8",
         {.path = "/api/x/", .body_base64 = "Yf9i", .content_type = "text/plain"},
         "a\xEF\xBF\xBD"
         "b",
         true,
         std::nullopt},
        {"body cut off",
         {.path = "/api/x/", .status = 500, .body = "a long failure body", .close_early = "mid_body"},
         "",
         false,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        backend.set_next_response(c.answer);
        auto client = BackendClient::create();
        ASSERT_TRUE(client.ok());
        auto response = test::run_awaitable(client->send(BackendRequest::get("/api/x/")));
        // This holds for the cut-off body too: once the head has arrived there is a response, and
        // the status 500 stays readable although the body is lost.
        ASSERT_TRUE(response.ok()) << response.error();
        EXPECT_EQ(response->status, c.answer.status);
        EXPECT_EQ(response->text_or_empty(), c.text);
        EXPECT_EQ(response->text().ok(), c.text_ok);
        auto parsed = response->json();
        // An empty body reads as a valid empty text but fails as JSON, since an empty text holds
        // no JSON value. Callers of endpoints that answer 204 must not take that failure for a
        // broken reply.
        EXPECT_EQ(parsed.ok(), c.parsed.has_value());
        // The EXPECT above does not end the test on a mismatch, so both sides are checked before
        // they are dereferenced.
        if (c.parsed && parsed.ok()) {
            EXPECT_EQ(*parsed, *c.parsed);
        }
        if (!parsed.ok()) {
            // The parser's sentence without its exception tag, or the client's text.
            EXPECT_FALSE(parsed.error().empty());
            EXPECT_EQ(parsed.error().find("[json.exception"), std::string::npos) << parsed.error();
        }
        // For an unreadable body, text() and bytes() pass on body_error, whereas text_or_empty()
        // gives "" and so hides the reason. Code that must tell an empty reply from a lost one has
        // to use the first two.
        if (!c.text_ok) {
            EXPECT_EQ(response->text().error(), *response->body_error);
            EXPECT_EQ(response->bytes().error(), *response->body_error);
        }
    }
}

// The blocks share one backend, and the last one stops it, so a new block that needs an answer
// belongs before that one. A failure before the head leaves no response at all; one after it
// leaves a response whose body_error is set.
TEST(BackendRequest, TransportFailuresComeBackAsOurTexts) {
    StandinBackend backend;
    {
        SCOPED_TRACE("connection dropped before the reply");
        // The second request of one client is dropped: it must fail, not be sent a second time.
        backend.set_next_response({.path = "/api/x/", .close_early = "before_head"});
        auto client = BackendClient::create();
        // The answer prepared above is tied to its path, so this request is served normally and
        // leaves a connection for the next one to reuse.
        ASSERT_TRUE(test::run_awaitable(client->send(BackendRequest::get("/api/activities/"))).ok());
        auto response = test::run_awaitable(client->send(BackendRequest::post_json("/api/x/", {{"n", 1}})));
        ASSERT_FALSE(response.ok());
        EXPECT_TRUE(response.error().starts_with("the connection")) << response.error();
        std::vector<std::string> paths;
        for (const auto& r : backend.recorded_requests()) {
            paths.push_back(r.path);
        }
        // The exact list is what proves the single send: a silent retry would add a second
        // "/api/x/".
        EXPECT_EQ(paths, (std::vector<std::string>{"/api/activities/", "/api/x/"}));
    }
    {
        SCOPED_TRACE("authority not trusted");
        test::TempDir other;
        const auto stranger = test::make_tls_certs(other / "certs");
        // The backend keeps its own certificate; what changes is the authority the client is told
        // to trust, so the handshake has to fail. The variable must be set before the client is
        // created, and the guard ends with the block because the blocks after it need the backend
        // to be trusted again.
        test::EnvGuard trust("SSL_CERT_FILE", stranger.ca_cert.string());
        auto client = BackendClient::create();
        auto response = test::run_awaitable(client->send(BackendRequest::get("/api/x/")));
        ASSERT_FALSE(response.ok());
        EXPECT_TRUE(response.error().starts_with("the backend's certificate is not trusted"))
            << response.error();
    }
    {
        SCOPED_TRACE("time-out before the head");
        backend.set_next_response({.path = "/api/x/", .delay_ms = 5000});
        // The limit of 200 ms runs out long before the 5000 ms delay of the head, so the outcome
        // does not hang on a slow machine.
        auto client = BackendClient::create(std::chrono::milliseconds(200));
        auto response = test::run_awaitable(client->send(BackendRequest::get("/api/x/")));
        ASSERT_FALSE(response.ok());
        EXPECT_TRUE(response.error().starts_with("the request timed out")) << response.error();
    }
    {
        SCOPED_TRACE("time-out while the body arrives");
        backend.set_next_response({.path = "/api/x/", .body = "0123456789", .body_delay_ms = 5000});
        // The connection and the head have to fit into this limit, or the failure would come back
        // as a missing response instead of a body_error. Hence the longer 500 ms here, still far
        // below the 5000 ms the body is held back.
        auto client = BackendClient::create(std::chrono::milliseconds(500));
        auto response = test::run_awaitable(client->send(BackendRequest::get("/api/x/")));
        ASSERT_TRUE(response.ok()) << response.error();
        ASSERT_TRUE(response->body_error.has_value());
        EXPECT_TRUE(response->body_error->starts_with("the request timed out")) << *response->body_error;
        // Whatever part of the body arrived before the time-out is not handed out, so a caller
        // cannot mistake it for the whole text.
        EXPECT_EQ(response->text_or_empty(), "");
    }
    {
        SCOPED_TRACE("backend unreachable");
        backend.stop();
        auto client = BackendClient::create();
        auto response = test::run_awaitable(client->send(BackendRequest::get("/api/x/")));
        ASSERT_FALSE(response.ok());
        EXPECT_TRUE(response.error().starts_with("could not connect to the backend")) << response.error();
    }
}

// The limit is inclusive: a body of exactly backend_reply_body_limit bytes is kept whole, one byte
// more is refused. Both sizes run with an announced length, which can be judged from the head, and
// chunked, where the size shows only as the bytes are counted.
TEST(BackendRequest, BodyIsKeptUpToTheLimitAndNoFurther) {
    StandinBackend backend;
    for (const bool chunked : {false, true}) {
        for (const std::size_t size : {backend_reply_body_limit, backend_reply_body_limit + 1}) {
            SCOPED_TRACE(std::to_string(size) + (chunked ? " chunked" : " announced"));
            backend.set_next_response({.path = "/api/x/", .body_size = size, .chunked = chunked});
            auto client = BackendClient::create();
            auto response = test::run_awaitable(client->send(BackendRequest::get("/api/x/")));
            ASSERT_TRUE(response.ok()) << response.error();
            EXPECT_EQ(response->status, 200);
            if (size <= backend_reply_body_limit) {
                EXPECT_FALSE(response->body_error.has_value()) << *response->body_error;
                EXPECT_EQ(response->body.size(), size);
            } else {
                EXPECT_EQ(response->body_error, backend_reply_too_large_text);
                // A body over the limit is dropped, not shortened to it, so no caller parses a
                // truncated reply. The response itself remains, with its status of 200.
                EXPECT_TRUE(response->body.empty());
                EXPECT_EQ(response->text_or_empty(), "");
            }
        }
    }
}

// The authorities are parsed once per process and shared by every client; each client still verifies
// its own handshake against them, and a changed trust file is read again.
TEST(BackendRequest, TrustedAuthoritiesAreReadOnceAndFollowTheFile) {
    StandinBackend backend;
    test::TempDir dir;
    const auto stranger = test::make_tls_certs(dir / "stranger");
    const auto trust_file = dir / "trusted.pem";
    const auto backend_ca = test::read_file(backend.certs().ca_cert);
    // The file does not exist yet; the first rewrite below creates it before any client of this
    // test is made. The name stays the same from here on, so a change can be noticed only by
    // looking at the file itself.
    test::EnvGuard trust("SSL_CERT_FILE", trust_file.string());
    // A new client for every call, so that each call takes up the authorities as they stand at
    // that moment.
    const auto request = [] {
        auto client = BackendClient::create();
        return test::run_awaitable(client->send(BackendRequest::get("/api/activities/")));
    };
    // Each rewrite moves the modification time on, so no rewrite can hide behind a coarse clock.
    auto stamp = std::filesystem::file_time_type::clock::now();
    // The time is set after the write, because writing sets it to the current time. Stamps grow by
    // 10 seconds per call: the three rewrites carry the start time plus 10, 20 and 30 seconds,
    // distinct even if they run within the same clock tick.
    const auto rewrite = [&](const std::string& content) {
        test::write_file(trust_file, content);
        stamp += std::chrono::seconds(10);
        std::filesystem::last_write_time(trust_file, stamp);
    };

    rewrite(backend_ca);
    ASSERT_TRUE(request().ok());
    ASSERT_TRUE(request().ok()) << "a second client with the shared authorities";

    // Unchanged in name and time, the file is not parsed again: what was read stays in force.
    const auto kept = std::filesystem::last_write_time(trust_file);
    test::write_file(trust_file, "not a certificate");
    // The write has just moved the time on; putting the old one back is what makes the file count
    // as unchanged, although its content and length differ.
    std::filesystem::last_write_time(trust_file, kept);
    EXPECT_TRUE(request().ok());

    rewrite(test::read_file(stranger.ca_cert));
    // The refusal can come only from a new handshake, so a connection left open by the earlier
    // requests must not serve this one once the trusted authorities have changed.
    auto refused = request();
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().starts_with("the backend's certificate is not trusted")) << refused.error();

    // The content is that of the first rewrite but the time is later, so the file is read again.
    // The refusal before must leave nothing behind that blocks a client once the right authority
    // is back.
    rewrite(backend_ca);
    EXPECT_TRUE(request().ok());
}

// The variable may carry a port, which is kept, and the path is appended as given. Only the text
// of the address is built here; the host is not contacted.
TEST(BackendRequest, RestAddressIsOnTheBackendHost) {
    test::EnvGuard host("ZELK_BACKEND_HOST", "crm.example.test:8443");
    EXPECT_EQ(rest_url("/api/ai/chat/"), "https://crm.example.test:8443/api/ai/chat/");
}

} // namespace
} // namespace zelk
