#pragma once

// The stand-in backend (tools/backend/server.mjs) for one test: a fresh authority and server certificate
// in a temporary folder, the server on 127.0.0.1 at a free port, and ZELK_BACKEND_HOST and SSL_CERT_FILE
// pointing at it for as long as the fixture lives. Every request the agent makes is recorded; the test
// reads them back and tells the server what to answer next.
//
//     zelk::test::StandinBackend backend;
//     backend.set_next_response({.path = "/api/auth/login/", .status = 401, .body = "nope"});
//     ... run a command ...
//     auto requests = backend.recorded_requests();
//
// Thread safety: one fixture belongs to the test's thread; the agent code under test may run anywhere.

#include "backend/backend_request.hpp"
#include "temp_dir.hpp"
#include "tls_certs.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace zelk::test {

struct RecordedRequest {
    std::string method;                                           // "GET", "POST"
    std::string path;                                             // as sent, still percent-encoded
    std::string query;                                            // after "?", as sent; empty when none
    std::vector<std::pair<std::string, std::string>> raw_headers; // names as sent, in order
    std::map<std::string, std::string> headers;                   // names lower-cased
    std::string body;                                             // the bytes as received
    bool websocket = false;                                       // an opening handshake of a stream
    double t_ms = 0;          // when the server took it, in ms on a monotonic clock of the server's own
    std::string http_version; // "1.1"
    int connection = 0;       // the server's number for the connection it came on

    // The value of a header by its name in any case, or nullopt when the request had none.
    std::optional<std::string> header(const std::string& name) const;
    // The body parsed as JSON (throws when it is not JSON).
    nlohmann::json json_body() const;
};

// What the server answers to the next request for `path` (and `method`, when not empty). Exactly one of
// json, body and body_base64 gives the body; none gives an empty one.
struct NextResponse {
    std::string method{};
    std::string path{};
    int status = 200;
    std::optional<nlohmann::json> json{};
    std::optional<std::string> body{};
    std::optional<std::string> body_base64{};
    std::optional<std::string> content_type{};
    int delay_ms = 0;      // before the head is sent
    int body_delay_ms = 0; // between the two halves of the body
    // "before_head": the connection is dropped without a reply; "mid_body": after the head and half the
    // body. On a stream path: "after_open" accepts the handshake and drops it at once.
    std::optional<std::string> close_early{};
    // The request is recorded and the connection held open without a reply, for as long as the server runs.
    bool never_answer = false;
    int times = 1; // how many requests in a row get this answer
    // A body of this many bytes, made by the server (when none of json, body and body_base64 is given).
    std::size_t body_size = 0;
    // The body goes out in chunked encoding, without a Content-Length.
    bool chunked = false;
    // On a stream path: the next handshake is accepted and the connection ended this long afterwards.
    int close_after_ms = 0;
};

class StandinBackend {
  public:
    // Starts the server with `--demo` off. Throws std::runtime_error when it does not come up in time.
    StandinBackend();
    ~StandinBackend();
    StandinBackend(const StandinBackend&) = delete;
    StandinBackend& operator=(const StandinBackend&) = delete;

    int port() const { return m_port; }
    // "127.0.0.1:PORT", the value of ZELK_BACKEND_HOST while the fixture lives.
    std::string host() const;
    const TlsCerts& certs() const { return m_certs; }
    // The demo credentials the server's default sign-in accepts.
    const std::string& demo_email() const { return m_demo_email; }
    const std::string& demo_password() const { return m_demo_password; }

    // Every recorded request and stream handshake since the start or the last reset(), oldest first.
    std::vector<RecordedRequest> recorded_requests();
    // Forgets the recorded requests, queued answers and stream messages.
    void reset();
    void set_next_response(const NextResponse& response);

    // Sends a frame ("text", "binary", "ping", "pong" or "close") to the clients connected to the stream
    // path, or to every stream client when the path is empty. Gives the number of clients reached.
    int push_stream_frame(const std::string& path, const std::string& kind, const std::string& data);
    // The connected stream clients and the frames they sent: {"clients":[{path,query}], "received":[...]}.
    nlohmann::json streams();
    // Waits until at least `count` of `what` ("requests", "stream_clients", "stream_messages"; on `path`
    // when not empty) exist, or the deadline passes. True when the count was reached.
    bool wait_for(const std::string& what, int count, const std::string& path = {},
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Drops every connection that requests came on at once, or with `graceful` closes each in good order
    // (as a server ends an idle one); stream connections stay. Gives the number of connections. The
    // fixture's own requests go out on connections of their own, which it leaves open for none.
    int drop_connections(bool graceful);

    // Stops the server; its port then refuses connections, which is how tests make the backend
    // unreachable. ZELK_BACKEND_HOST keeps pointing there.
    void stop();

  private:
    nlohmann::json control(HttpMethod method, const std::string& path, const nlohmann::json& body,
                           int* status = nullptr);

    TempDir m_dir;
    TlsCerts m_certs;
    pid_t m_pid = -1;
    int m_stdin = -1;
    int m_stdout = -1;
    int m_port = 0;
    std::string m_demo_email;
    std::string m_demo_password;
    std::unique_ptr<EnvGuard> m_host_guard;
    std::unique_ptr<EnvGuard> m_cert_guard;
};

} // namespace zelk::test
