#pragma once

// What every backend command shares: the REST address on the backend host, the session headers and their
// four rules, a new HTTPS client per command, JSON request bodies, and how a response is judged and read.
//
// A command goes through these steps, each of which can end it with an error text for the page:
//
//     auto headers = stored_session_headers(HeaderRule::bearer_required); // configuration read afresh
//     if (!headers) co_return shell::Error{headers.error()};           // nothing has been sent
//     auto request = BackendRequest::post_json("/api/webwhatsapp/send/", body, std::move(*headers));
//     auto response = co_await BackendClient::send_once(std::move(request)); // a new client, or
//                                                                     // create() and send() for several
//     if (!response) co_return shell::Error{response.error()};         // transport failure
//     if (!response->success()) co_return shell::Error{"... " + status_text(response->status)};
//     co_return response->text();                                       // or json(), bytes(),
//     text_or_empty()
//
// A command that talks to the backend is a coroutine: while a request waits on the network it holds no
// thread (see transfer_loop.hpp), and it goes on on the executor it was started on. Requests are built in
// a variable of their own before the co_await: GCC 12 fails to compile some temporaries (initializer
// lists of string literals) that live across one.
//
// Nothing here keeps a session: tokens come from the configuration each time. What is kept across
// commands is the connections to the backend (kept alive, one request at a time on each), and the trusted
// authorities, read once per process (see BackendClient::create).

#include "config/app_config.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <shell/result.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelk {

// Header and query pairs keep the order they were added in; that order goes on the wire.
using Header = std::pair<std::string, std::string>;
using Headers = std::vector<Header>;
using QueryParams = std::vector<std::pair<std::string, std::string>>;

// Which of the session headers a request carries and what a missing session value does:
//   strict_session    all three required: "No JWT token available", "No tunnel token available",
//                     "No device fingerprint available", tested in that order
//   bearer_required   Authorization required ("No access token"); the other two when stored
//   bearer_only       Authorization required ("No access token"); never the other two
//   optional_session  all three when stored, but none of them without an access token; never fails
enum class HeaderRule { strict_session, bearer_required, bearer_only, optional_session };

// The session headers of `rule` for the stored values, in the order Authorization, X-Tunnel-Token,
// X-Device-Fingerprint, or the rule's error text when a required value is missing. A key that holds a
// text counts as stored, also when the text is empty. Values are not checked here: one that cannot be
// carried in a header fails the request in BackendClient::send, before anything is sent.
//
// Thread safety: pure function.
shell::Result<Headers> session_headers(HeaderRule rule, const ZelkApiConfig& stored);

// The same for the configuration as it is stored now, read afresh: the error is `config_error_prefix`
// followed by the configuration's error text when it cannot be read, else the rule's text.
//
// Thread safety: as AppConfig::load.
shell::Result<Headers> stored_session_headers(HeaderRule rule, std::string_view config_error_prefix = {});

// "Bearer " followed by the access token.
std::string bearer(std::string_view access_token);

// "https://" + the backend host + path (which begins with "/api/").
//
// Thread safety: reads the environment; safe while nobody changes ZELK_BACKEND_HOST.
std::string rest_url(std::string_view path);

// Percent-encodes text so that it forms exactly one path segment: letters, digits, "-", "_" and "~" stay,
// every other byte (also "." and "/") becomes %XX, so no value can reach another path.
std::string encode_path_segment(std::string_view text);

// The form encoding of a query: key=value pairs joined by "&", in order; letters, digits and "*-._" stay,
// a blank becomes "+", every other byte %XX.
std::string encode_query(const QueryParams& query);

// The compact JSON text of a request body, keys of every object in ascending byte order.
std::string json_body_text(const nlohmann::json& body);

// The methods the backend's REST interface is called with.
enum class HttpMethod { get, post };

struct BackendRequest {
    HttpMethod method = HttpMethod::get;
    std::string path;                        // begins with "/api/"; already encoded
    QueryParams query;                       // appended as "?" + encode_query(query) when not empty
    Headers headers;                         // sent in this order after the client's own
    std::optional<std::string> body;         // raw bytes; a POST without one sends an empty body
    std::optional<std::string> content_type; // no Content-Type header at all when absent

    // POST with the compact sorted JSON text of `body` and Content-Type "application/json".
    static BackendRequest post_json(std::string path, const nlohmann::json& body, Headers headers = {});
    // POST with raw bytes and no Content-Type header.
    static BackendRequest post_bytes(std::string path, std::string bytes, Headers headers = {});
    // POST with an empty body and no Content-Type header.
    static BackendRequest post_empty(std::string path, Headers headers = {});
    static BackendRequest get(std::string path, QueryParams query = {}, Headers headers = {});
};

// The most of a reply's body that a client keeps: 16 MiB. The largest reply the agent takes is synthesised
// speech, some hundred kilobytes for a sentence and a few megabytes for a long text; a body beyond this is
// not read further (one declared larger by its Content-Length is not read at all), so that no reply can fill
// the agent's memory, and the reply's body counts as unreadable with backend_reply_too_large_text.
inline constexpr std::size_t backend_reply_body_limit = std::size_t{16} * 1024 * 1024;
inline constexpr const char* backend_reply_too_large_text = "the backend's reply is larger than 16 MiB";

// A reply whose head arrived. When the connection broke or the time-out struck while the body was still
// arriving, body_error holds the client's error text and body what had arrived by then (nothing, when
// the body was given up for its size).
struct BackendResponse {
    long status = 0;
    std::string body;
    std::optional<std::string> body_error;
    std::string content_type; // the Content-Type header of the reply, empty when it had none

    // Success is decided by the status alone: 200 to 299.
    bool success() const { return status >= 200 && status <= 299; }

    // The body as UTF-8 text, decoded from the charset the reply declares (UTF-8 when none); bytes that
    // do not decode become U+FFFD. An unreadable body is the client's error text.
    shell::Result<std::string> text() const;
    // The same, but an unreadable body is the empty text: how every failure reply is read.
    std::string text_or_empty() const;
    // The whole body parsed as one JSON value of any kind; the error is the parser's text (without its
    // exception tag) or the client's text for an unreadable body.
    shell::Result<nlohmann::json> json() const;
    // The body bytes as they came; an unreadable body is the client's error text.
    shell::Result<std::string> bytes() const;
};

// `response` when it arrived with a success status; otherwise the command's error: `failed_prefix` and the
// client's text for a transport failure, `refused_prefix` and the body (text_or_empty) for any other status.
shell::Result<BackendResponse> accepted_response(shell::Result<BackendResponse> response,
                                                 std::string_view failed_prefix,
                                                 std::string_view refused_prefix);

// How long a request may stall before it ends as a transport failure ("the request timed out (...)"):
//   connect   from the request's start until its connection is made (TCP and TLS handshake)
//   silence   while nothing of the reply arrives: measured from the request's start, and again from each
//             byte of the reply's head or body that arrives; the request's own sending counts for nothing
// A backend that accepts a connection and never answers would otherwise hold the command for good.
struct BackendLimits {
    std::chrono::milliseconds connect{15'000};
    std::chrono::milliseconds silence{120'000};
};

// The limits a client takes when it is made without limits of its own: BackendLimits{} unless a test
// has shortened them.
BackendLimits backend_limits();
// Replaces the limits that clients take from now on; nullopt restores BackendLimits{}. Nothing in the
// agent calls this.
void set_backend_limits_for_tests(std::optional<BackendLimits> limits);

// The HTTPS client of one command: connect and silence limits (above), no overall time-out unless one is
// given, certificates verified against the system's authorities or, when SSL_CERT_FILE is set, the
// authorities of that file. Requests of every client share the connections kept to the backend (a new
// one is made when none is open, and whenever the authorities have changed), and each request is sent at
// most once: a request whose connection dies before its reply begins, or that stalls, fails and is never
// sent again.
//
// Thread safety: one client belongs to one command at a time and sends one request at a time; separate
// clients may be used concurrently.
class BackendClient {
  public:
    // `overall_timeout` bounds each request from its start until the whole body has been read. Fails
    // only when the client library cannot give a new client.
    static shell::Result<BackendClient> create(std::optional<std::chrono::milliseconds> overall_timeout = {},
                                               BackendLimits limits = backend_limits());

    BackendClient(BackendClient&&) noexcept;
    BackendClient& operator=(BackendClient&&) noexcept;
    ~BackendClient();

    // Sends the request to rest_url(path) once. The error is a transport failure (no connection, TLS
    // failure, the connection closed or the time-out struck before the reply head, a header value that
    // holds a control character): nothing usable arrived, and for the last case nothing was sent.
    // The client must stay alive until the request has ended.
    boost::asio::awaitable<shell::Result<BackendResponse>> send(BackendRequest request);

    // Sends one request with a client of default settings made for it: the error is the client library's
    // text when no client can be had, else as for send.
    static boost::asio::awaitable<shell::Result<BackendResponse>> send_once(BackendRequest request);

  private:
    struct Impl;
    explicit BackendClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

} // namespace zelk
