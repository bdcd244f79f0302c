#pragma once

// The native relay of the backend's three notification streams. `connect_all_ws` starts one task per
// stream that keeps a WebSocket connection open for as long as the process runs, re-emits every text
// frame as an event named after the stream, keeps the connection alive with a `{"type":"ping"}` text
// frame every 30 seconds and reconnects after a fixed 5-second pause whenever a connection fails or ends.
//
// The tasks are given nothing of the shell: events leave through an EventSink, and the tasks run on
// the io_context the caller hands over (the network loop in the product, a test's own in the tests).
//
// The stream address carries the access token in its query, so neither the address nor the token is
// ever written to a log record.

#include <array>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <shell/result.hpp>
#include <shell/string_payloads.hpp>
#include <string>
#include <string_view>

namespace zelk {

// Receives the text frames of a connection in runs (those read back to back), one event per frame: the
// stream id as the event name, the frames' texts, in order, as the events' string payloads. Called on the
// thread that runs the streams. An exception it throws is swallowed: a failed emission never ends a stream.
// `delivered` is called, on any thread, once every event of the run has reached its listeners; dropping it
// uncalled (events that can no longer be delivered) counts the same. A connection has at most
// ws_events_in_flight events, or ws_bytes_in_flight bytes of their texts, not yet delivered, each frame of a
// run counted: past either it stops reading until at most ws_events_to_resume and ws_bytes_to_resume are, so
// a stream that outpaces the pages leaves its backlog in the connection, where the peer's flow control holds
// it, instead of in memory, and never holds up the thread it runs on.
using EventSink = std::function<void(const std::string& event, shell::StringPayloads texts,
                                     std::function<void()> delivered)>;

// Events of one connection emitted and not yet delivered, at most, and bytes of their texts (see EventSink).
// The bytes bound the memory; the count only has to keep small frames from running up a backlog of events
// whose own overhead outweighs their texts. With a count of 2,048, a stream of 64-byte frames stopped at
// 128 KB of texts and spent a quarter to a third of a burst waiting for the pages to make room.
inline constexpr std::size_t ws_events_in_flight = 8192;
inline constexpr std::size_t ws_bytes_in_flight = std::size_t{2} << 20;
// A connection that stopped reading goes on once no more than these are left: soon enough that the pages
// still have a good part of the window to run while it reads again, late enough that it is woken once per
// run of deliveries, not once per event.
inline constexpr std::size_t ws_events_to_resume = ws_events_in_flight / 4 * 3;
inline constexpr std::size_t ws_bytes_to_resume = ws_bytes_in_flight / 4 * 3;

struct NotificationStream {
    std::string_view id; // also the event name
    std::string_view path;
};

// The streams in the order their tasks are started.
inline constexpr std::array<NotificationStream, 3> notification_streams{{
    {"ws-activity", "/ws/activity/notifications/"},
    {"ws-whatsapp", "/ws/whatsapp/tenant/notifications/"},
    {"ws-email", "/ws/email/notifications/"},
}};

// The keep-alive text frame, sent on every open connection.
inline constexpr std::string_view ws_keep_alive_text = R"({"type":"ping"})";

// Room in each connection's outgoing queue; the keep-alive producer waits when it is full.
inline constexpr std::size_t ws_outgoing_queue_capacity = 8;

// The timers of the relay. The product always runs with these defaults; only tests shorten them.
struct StreamTimings {
    // From the opening of a connection to its first keep-alive frame, and between two of them.
    std::chrono::steady_clock::duration ping_interval = std::chrono::seconds(30);
    // The fixed pause before every new connection attempt after a failed or ended one.
    std::chrono::steady_clock::duration reconnect_pause = std::chrono::seconds(5);
    // Limit for the TCP connection plus the TLS handshake, and again for the WebSocket opening
    // handshake, so that a peer that accepts and then says nothing cannot hold a stream up for ever.
    std::chrono::steady_clock::duration handshake_timeout = std::chrono::seconds(30);
};

// "wss://" + host + path + "?token=" + token, the token percent-encoded as a query value (every byte but
// the unreserved A-Z a-z 0-9 - . _ ~ becomes %XX).
//
// Thread safety: pure function.
std::string stream_address(std::string_view host, std::string_view path, std::string_view access_token);

// Where one stream address points: only the parts needed to connect. Holds the token; never logged.
struct StreamEndpoint {
    std::string host;      // for name lookup, SNI and certificate verification (no brackets)
    std::string port;      // "443" unless the address names one
    std::string authority; // the Host header: the address's authority as written
    std::string target;    // path and query, the token included
};

// Splits "wss://authority/path?query". The texts of its errors never repeat the address, which holds the
// access token.
//
// Thread safety: pure function.
shell::Result<StreamEndpoint> parse_stream_address(std::string_view address);

// Loads the configuration; without a stored access token answers "No access token", and a load failure
// answers the load error's text, in both cases starting nothing. Otherwise builds the three stream
// addresses from the backend host and the stored token, starts one stream task per stream on `context`
// in the order of notification_streams and answers null at once, without waiting for any connection.
// The tasks never end; every call starts three more. `timings` are the product's own unless a test
// shortens them.
//
// `context` must be run by one thread only (as the network loop is): the tasks of a connection keep to
// that thread instead of to a strand of their own.
//
// Thread safety: may be called from any thread.
shell::Result<nlohmann::json> connect_all_ws(boost::asio::io_context& context, EventSink emit,
                                             const StreamTimings& timings = {});

} // namespace zelk
