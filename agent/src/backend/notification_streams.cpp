#include "backend/notification_streams.hpp"

#include "backend/backend_host.hpp"
#include "backend/ws_frames.hpp"
#include "config/app_config.hpp"
#include "log_targets.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/basic_channel.hpp>
#include <boost/asio/experimental/channel_traits.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/version.hpp>
#include <boost/beast/websocket/error.hpp>
#include <cstdlib>
#include <exception>
#include <memory>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <shell/log.hpp>
#include <utility>

namespace zelk {

namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

// The streams keep to the one thread that runs their io_context, so the reader, writer and ping task of a
// connection never run at once and need no strand. The executor's type is kept all the way down instead of
// erased: a busy stream completes several operations per frame, and every copy of a type-erased executor,
// every strand hand-off, cost more than reading the frame did.
using Executor = net::io_context::executor_type;
template <class T> using Task = net::awaitable<T, Executor>;
using Timer = net::basic_waitable_timer<std::chrono::steady_clock,
                                        net::wait_traits<std::chrono::steady_clock>, Executor>;
using Resolver = net::ip::basic_resolver<tcp, Executor>;
using TlsStream = beast::ssl_stream<beast::basic_stream<tcp, Executor>>;
// The outgoing queue of one connection, of whole frames: the ping task and the reader (answering a ping)
// send into it, the writer task receives from it.
using OutgoingQueue = net::experimental::basic_channel<Executor, net::experimental::channel_traits<>,
                                                       void(boost::system::error_code, std::string)>;

constexpr auto use_tuple = net::as_tuple(net::use_awaitable_t<Executor>{});

// The trust settings, built once per connect_all_ws call and shared by its three streams. A failure to
// read the trust store does not stop the tasks: every attempt reports it as its error, as any other
// connection failure.
struct TlsSetup {
    std::shared_ptr<ssl::context> context;
    std::string error;
};

std::shared_ptr<const TlsSetup> make_tls_setup() {
    auto setup = std::make_shared<TlsSetup>();
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    boost::system::error_code ec;
    context->set_default_verify_paths(ec);
    // Tests (and users with a private authority) name their trusted certificates here; OpenSSL's default
    // paths may or may not look at the variable depending on how it was built, so load it explicitly.
    if (const char* file = std::getenv("SSL_CERT_FILE"); !ec && file != nullptr && *file != '\0') {
        context->load_verify_file(file, ec);
    }
    if (ec) {
        setup->error = ec.message();
        return setup;
    }
    context->set_verify_mode(ssl::verify_peer);
    setup->context = std::move(context);
    return setup;
}

struct StreamTask {
    std::string id;
    std::string address;
    EventSink emit;
    StreamTimings timings;
    std::shared_ptr<const TlsSetup> tls;
};

} // namespace

shell::Result<StreamEndpoint> parse_stream_address(std::string_view address) {
    constexpr std::string_view scheme = "wss://";
    if (!address.starts_with(scheme)) {
        return shell::Error{"the stream address is not a wss address"};
    }
    address.remove_prefix(scheme.size());
    const std::size_t slash = address.find('/');
    StreamEndpoint endpoint;
    endpoint.authority = std::string(address.substr(0, slash));
    endpoint.target = slash == std::string_view::npos ? "/" : std::string(address.substr(slash));

    const std::string_view authority = endpoint.authority;
    std::string_view host = authority;
    std::string_view port = "443";
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            return shell::Error{"the stream address has an unterminated IPv6 host"};
        }
        host = authority.substr(1, close - 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') {
                return shell::Error{"the stream address has a malformed host"};
            }
            port = authority.substr(close + 2);
        }
    } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty() || port.empty()) {
        return shell::Error{"the stream address has no host or port"};
    }
    // The token is percent-encoded when the address is built, so this only guards against an address made
    // elsewhere: a control character or a space would end the request line early and let the rest pass for
    // headers of its own, so such an address is never sent; the stream reports it as a failed attempt and
    // keeps retrying, like any other.
    for (const char c : endpoint.target) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7f) {
            return shell::Error{"the stream address holds a character that cannot be sent in a request"};
        }
    }
    endpoint.host = std::string(host);
    endpoint.port = std::string(port);
    return endpoint;
}

namespace {

// One open connection. The TLS context is shared and must outlive the stream, hence held here too.
struct Connection {
    Connection(const Executor& executor, std::shared_ptr<ssl::context> tls)
        : tls_context(std::move(tls)), stream(executor, *tls_context) {}

    std::shared_ptr<ssl::context> tls_context;
    TlsStream stream;
    // Holds whatever came after the handshake's answer from the start.
    WsFrameReader frames;
    // While the writer's send is under way, the reader only reads by waiting: a read that does not wait
    // may have to send for TLS's own sake, and must not do so in the middle of another send.
    bool sending = false;
    // Set once the reader sends the last frame itself; the writer sends nothing more.
    bool closing = false;
};

// The checks a client makes of the server's answer to its opening handshake.
boost::system::error_code
check_handshake_answer(const http::response_parser<http::empty_body>::value_type& answer,
                       std::string_view key) {
    if (answer.result() != http::status::switching_protocols) {
        return websocket::error::upgrade_declined;
    }
    if (answer.version() != 11) {
        return websocket::error::bad_http_version;
    }
    const auto connection = answer.find(http::field::connection);
    if (connection == answer.end()) {
        return websocket::error::no_connection;
    }
    if (!http::token_list{connection->value()}.exists("upgrade")) {
        return websocket::error::no_connection_upgrade;
    }
    const auto upgrade = answer.find(http::field::upgrade);
    if (upgrade == answer.end()) {
        return websocket::error::no_upgrade;
    }
    if (!http::token_list{upgrade->value()}.exists("websocket")) {
        return websocket::error::no_upgrade_websocket;
    }
    const auto accept = answer.find(http::field::sec_websocket_accept);
    if (accept == answer.end()) {
        return websocket::error::no_sec_accept;
    }
    if (accept->value() != ws_handshake_accept(key)) {
        return websocket::error::bad_sec_accept;
    }
    return {};
}

struct OpenResult {
    std::shared_ptr<Connection> connection;
    std::string error;
};

OpenResult open_failed(std::string text) {
    return OpenResult{nullptr, std::move(text)};
}

// Name lookup, TCP, TLS with SNI and host-name verification, then the WebSocket opening handshake.
Task<OpenResult> open_connection(std::string address, std::shared_ptr<const TlsSetup> tls,
                                 StreamTimings timings) {
    const auto executor = co_await net::this_coro::executor;
    if (!tls->context) {
        co_return open_failed(tls->error);
    }
    auto endpoint = parse_stream_address(address);
    if (!endpoint) {
        co_return open_failed(endpoint.error());
    }

    Resolver resolver(executor);
    auto [resolve_ec, results] = co_await resolver.async_resolve(endpoint->host, endpoint->port, use_tuple);
    if (resolve_ec) {
        co_return open_failed(resolve_ec.message());
    }

    auto connection = std::make_shared<Connection>(executor, tls->context);
    TlsStream& stream = connection->stream;
    auto& tcp_layer = beast::get_lowest_layer(stream);

    tcp_layer.expires_after(timings.handshake_timeout);
    auto [connect_ec, connected_to] = co_await tcp_layer.async_connect(results, use_tuple);
    (void)connected_to;
    if (connect_ec) {
        co_return open_failed(connect_ec.message());
    }

    // SNI carries names only; an address literal is not sent (RFC 6066).
    boost::system::error_code literal_ec;
    net::ip::make_address(endpoint->host, literal_ec);
    if (literal_ec && SSL_set_tlsext_host_name(stream.native_handle(), endpoint->host.c_str()) != 1) {
        const boost::system::error_code sni_ec(static_cast<int>(ERR_get_error()),
                                               net::error::get_ssl_category());
        co_return open_failed(sni_ec.message());
    }
    stream.set_verify_mode(ssl::verify_peer);
    stream.set_verify_callback(ssl::host_name_verification(endpoint->host));

    tcp_layer.expires_after(timings.handshake_timeout);
    auto [tls_ec] = co_await stream.async_handshake(ssl::stream_base::client, use_tuple);
    if (tls_ec) {
        co_return open_failed(tls_ec.message());
    }

    const std::string key = ws_handshake_key();
    http::request<http::empty_body> request{http::verb::get, endpoint->target, 11};
    request.set(http::field::host, endpoint->authority);
    request.set(http::field::upgrade, "websocket");
    request.set(http::field::connection, "Upgrade");
    request.set(http::field::sec_websocket_key, key);
    request.set(http::field::sec_websocket_version, "13");
    request.set(http::field::user_agent, BOOST_BEAST_VERSION_STRING);
    tcp_layer.expires_after(timings.handshake_timeout);
    auto [request_ec, request_size] = co_await http::async_write(stream, request, use_tuple);
    (void)request_size;
    if (request_ec) {
        co_return open_failed(request_ec.message());
    }
    beast::flat_buffer received;
    http::response_parser<http::empty_body> answer;
    auto [answer_ec, answer_size] = co_await http::async_read_header(stream, received, answer, use_tuple);
    (void)answer_size;
    if (answer_ec) {
        co_return open_failed(answer_ec.message());
    }
    if (const auto refused = check_handshake_answer(answer.get(), key)) {
        co_return open_failed(refused.message());
    }

    // No limit on an open connection: a silent stream is normal, and the keep-alive frames are the
    // backend's business.
    tcp_layer.expires_never();
    // The reader's reads that must not wait report would_block instead.
    boost::system::error_code mode_ec;
    tcp_layer.socket().non_blocking(true, mode_ec);
    if (mode_ec) {
        co_return open_failed(mode_ec.message());
    }
    // The server may have sent its first frames right behind its answer.
    connection->frames.append({static_cast<const char*>(received.data().data()), received.size()});
    co_return OpenResult{std::move(connection), {}};
}

// Sends the frames the queue yields until the queue closes or a send fails. Whichever way it ends, the
// queue closes with it, so the ping task stops at its next attempt.
Task<void> ws_writer_task(std::shared_ptr<Connection> connection, std::shared_ptr<OutgoingQueue> queue) {
    for (;;) {
        auto [receive_ec, frame] = co_await queue->async_receive(use_tuple);
        if (receive_ec || connection->closing) {
            break;
        }
        connection->sending = true;
        auto [write_ec, written] =
            co_await net::async_write(connection->stream, net::buffer(frame), use_tuple);
        (void)written;
        connection->sending = false;
        if (write_ec) {
            break;
        }
    }
    queue->close();
}

// Queues a keep-alive frame every interval, the first one an interval after the connection opened. When
// the queue is full it waits for room; once the queue is closed it ends.
Task<void> ws_ping_task(std::shared_ptr<OutgoingQueue> queue, std::chrono::steady_clock::duration interval) {
    Timer timer(co_await net::this_coro::executor);
    for (;;) {
        timer.expires_after(interval);
        co_await timer.async_wait(use_tuple);
        auto [send_ec] = co_await queue->async_send(
            boost::system::error_code{}, ws_client_frame(WsOpcode::text, ws_keep_alive_text), use_tuple);
        if (send_ec) {
            co_return;
        }
    }
}

// Text messages read back to back and not yet emitted. A busy stream hands its messages over in runs, each
// run one emission and one report: each emission reaches the main thread, and a message at a time cost the
// relay more than reading it did, most of it in allocations made on one thread and freed on the other.
using HeldFrames = shell::StringPayloads;

// How long the answer to the server's close frame may take to go out before the connection is dropped.
constexpr auto close_answer_limit = std::chrono::seconds(5);

// At most this many messages or bytes wait for the next hand-over.
constexpr std::size_t max_held_frames = 256;
constexpr std::size_t max_held_bytes = std::size_t{1} << 20;

// The events of one connection emitted and not yet delivered. Deliveries happen on another thread; the
// one that brings the backlog down to where reading resumes wakes the reader if it is waiting for room.
struct Backlog {
    explicit Backlog(const Executor& executor) : executor(executor) {}

    std::atomic<std::size_t> events{0};
    std::atomic<std::size_t> bytes{0};
    std::atomic<bool> waiting{false};
    const Executor executor;
    Timer* room = nullptr; // the reader's, while it waits; touched on the loop's thread only

    bool full() const { return events.load() >= ws_events_in_flight || bytes.load() >= ws_bytes_in_flight; }
    bool room_again() const {
        return events.load() <= ws_events_to_resume && bytes.load() <= ws_bytes_to_resume;
    }

    void add(std::size_t count, std::size_t size) {
        events.fetch_add(count);
        bytes.fetch_add(size);
    }

    void release(const std::shared_ptr<Backlog>& self, std::size_t count, std::size_t size) {
        events.fetch_sub(count);
        bytes.fetch_sub(size);
        if (room_again() && waiting.exchange(false)) {
            net::post(executor, [self] {
                if (self->room != nullptr) {
                    self->room->cancel();
                }
            });
        }
    }
};

// The reader announces its wait for room for as long as this lives, which includes the end of a reader
// whose loop was destroyed while it waited: no report wakes a timer that is gone.
class WaitingForRoom {
  public:
    WaitingForRoom(Backlog& backlog, Timer& room) : m_backlog(backlog) {
        m_backlog.room = &room;
        m_backlog.waiting.store(true);
    }
    WaitingForRoom(const WaitingForRoom&) = delete;
    WaitingForRoom& operator=(const WaitingForRoom&) = delete;
    ~WaitingForRoom() {
        m_backlog.waiting.store(false);
        m_backlog.room = nullptr;
    }

  private:
    Backlog& m_backlog;
};

// One run of events in flight, each of them counted: released when its delivery is reported, or else when
// the last copy of the report is dropped, whichever comes first.
class InFlight {
  public:
    InFlight(std::shared_ptr<Backlog> backlog, std::size_t count, std::size_t size)
        : m_backlog(std::move(backlog)), m_count(count), m_size(size) {
        m_backlog->add(m_count, m_size);
    }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
    ~InFlight() { release(); }

    void release() {
        if (!m_released.exchange(true)) {
            m_backlog->release(m_backlog, m_count, m_size);
        }
    }

  private:
    std::shared_ptr<Backlog> m_backlog;
    std::size_t m_count;
    std::size_t m_size;
    std::atomic<bool> m_released{false};
};

void hand_over(HeldFrames& held, const std::shared_ptr<Backlog>& backlog, const std::string& stream_id,
               const EventSink& emit) {
    if (held.empty()) {
        return;
    }
    const std::size_t count = held.size();
    const std::size_t bytes = held.bytes();
    HeldFrames run = std::exchange(held, {});
    // The next run has room for one as long as this one from the start, instead of growing step by step.
    held.reserve(count, bytes);
    auto in_flight = std::make_shared<InFlight>(backlog, count, bytes);
    try {
        emit(stream_id, std::move(run), [in_flight] { in_flight->release(); });
    } catch (...) {
        // A listener's failure must not cost the stream its connection.
    }
}

net::mutable_buffer room_for(WsFrameReader& frames) {
    const std::span<char> room = frames.room();
    return {room.data(), room.size()};
}

// Reads frames until the connection fails or ends, relaying the text messages. The writer and ping tasks
// it starts run on the same thread.
Task<void> relay_frames(std::shared_ptr<Connection> connection, std::string stream_id, EventSink emit,
                        std::chrono::steady_clock::duration ping_interval) {
    const auto executor = connection->stream.get_executor();
    auto queue = std::make_shared<OutgoingQueue>(executor, ws_outgoing_queue_capacity);
    net::co_spawn(executor, ws_ping_task(queue, ping_interval), net::detached);
    net::co_spawn(executor, ws_writer_task(connection, queue), net::detached);

    // Reads that do not wait take what has already arrived; the reader waits on the connection only once
    // nothing is left, and hands over what it holds before it does. A read that waits costs a turn of the
    // loop, and most reads of a busy stream need not.
    TlsStream& stream = connection->stream;
    WsFrameReader& frames = connection->frames;
    HeldFrames held;
    auto backlog = std::make_shared<Backlog>(executor);
    Timer room(executor);
    WsMessage message;
    std::string close_answer;
    bool open = true;
    while (open) {
        // Room for the next messages first. A report that comes between the announcement and the look at
        // the count still wakes this wait: it is posted to this thread, after the wait began.
        if (backlog->full()) {
            hand_over(held, backlog, stream_id, emit);
        }
        while (backlog->full()) {
            const WaitingForRoom announced(*backlog, room);
            if (!backlog->room_again()) {
                room.expires_at(Timer::time_point::max());
                co_await room.async_wait(use_tuple);
            }
        }

        switch (frames.next(message)) {
        case WsFrameReader::Next::message:
            switch (message.opcode) {
            case WsOpcode::text:
                shell::log::write(shell::log::Level::info, log_target::lib,
                                  {"[", stream_id, "] ", message.payload});
                // Copied, so that the message's storage is reused for the next one.
                held.push_back(message.payload);
                if (held.size() >= max_held_frames || held.bytes() >= max_held_bytes) {
                    hand_over(held, backlog, stream_id, emit);
                }
                break;
            case WsOpcode::ping:
                // Answered when the queue has room; a ping left unanswered is followed by another.
                (void)queue->try_send(boost::system::error_code{},
                                      ws_client_frame(WsOpcode::pong, message.payload));
                break;
            case WsOpcode::close:
                // Answered with the status code it gave, if any, which ends the closing handshake.
                close_answer = ws_client_frame(
                    WsOpcode::close,
                    message.payload.size() >= 2 ? std::string_view(message.payload).substr(0, 2) : "");
                open = false;
                break;
            default:
                // Binary messages are not part of the protocol; pongs answer nothing of ours.
                break;
            }
            continue;
        case WsFrameReader::Next::fault:
            open = false;
            continue;
        case WsFrameReader::Next::more:
            break;
        }

        // Any error ends the connection, unrecorded. That includes ssl::error::stream_truncated, the peer
        // dropping TCP without a TLS close_notify, as many servers and proxies do. It is taken for a plain
        // end of stream on purpose: every frame carries its own length, so a cut can never pass a shortened
        // frame off as a whole one, and a frame already read was complete.
        if (!connection->sending) {
            boost::system::error_code ec;
            const std::size_t count = stream.read_some(room_for(frames), ec);
            if (count > 0) {
                frames.commit(count);
                continue;
            }
            if (ec && ec != net::error::would_block && ec != net::error::try_again) {
                break;
            }
        }
        hand_over(held, backlog, stream_id, emit);
        auto [read_ec, count] = co_await stream.async_read_some(room_for(frames), use_tuple);
        if (read_ec) {
            break;
        }
        frames.commit(count);
    }
    hand_over(held, backlog, stream_id, emit);

    // Abort the writer: a closed queue ends a writer waiting for a frame, and closing the socket ends a send
    // in progress. Only a close frame from the server is answered, when no send is under way; any other end
    // drops the connection without a close frame of ours.
    queue->close();
    auto& tcp_layer = beast::get_lowest_layer(stream);
    if (!close_answer.empty() && !connection->sending) {
        connection->closing = true;
        tcp_layer.expires_after(close_answer_limit);
        auto [answer_ec, answered] = co_await net::async_write(stream, net::buffer(close_answer), use_tuple);
        (void)answer_ec;
        (void)answered;
    }
    tcp_layer.close();
}

// Connect, relay, pause, for as long as the process runs, always with the address it was started with.
Task<void> ws_stream_task(StreamTask task) {
    Timer pause(co_await net::this_coro::executor);
    for (;;) {
        shell::log::info(log_target::lib, "Connecting WS: " + task.id);

        OpenResult opened;
        try {
            opened = co_await open_connection(task.address, task.tls, task.timings);
        } catch (const std::exception& e) {
            opened = open_failed(e.what());
        }

        if (opened.connection) {
            shell::log::info(log_target::lib, "WS connected: " + task.id);
            try {
                co_await relay_frames(std::move(opened.connection), task.id, task.emit,
                                      task.timings.ping_interval);
            } catch (const std::exception&) {
                // Whatever ended the relay, the stream carries on as after any other disconnection.
            }
            shell::log::warn(log_target::lib, "WS " + task.id + " disconnected, reconnecting in 5s...");
        } else {
            shell::log::error(log_target::lib,
                              "WS " + task.id + " error: " + opened.error + ", retrying in 5s...");
        }

        pause.expires_after(task.timings.reconnect_pause);
        co_await pause.async_wait(use_tuple);
    }
}

} // namespace

std::string stream_address(std::string_view host, std::string_view path, std::string_view access_token) {
    std::string address = "wss://";
    address += host;
    address += path;
    address += "?token=";
    // Percent-encoded as a query value, so that a token holding '&', '#', '+' or a line break stays one
    // parameter and cannot add parameters, a fragment or a header of its own.
    constexpr char hex[] = "0123456789ABCDEF";
    for (const char c : access_token) {
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                                (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                                byte == '~';
        if (unreserved) {
            address += c;
        } else {
            address += '%';
            address += hex[byte >> 4];
            address += hex[byte & 0x0F];
        }
    }
    return address;
}

shell::Result<nlohmann::json> connect_all_ws(boost::asio::io_context& context, EventSink emit,
                                             const StreamTimings& timings) {
    auto config = AppConfig::load();
    if (!config) {
        return std::move(config).take_error();
    }
    const std::optional<std::string>& token = config->zelk_api.access_token;
    if (!token) {
        return shell::Error{"No access token"};
    }

    const std::string host = backend_host();
    const auto tls = make_tls_setup();
    for (const NotificationStream& stream : notification_streams) {
        StreamTask task{std::string(stream.id), stream_address(host, stream.path, *token), emit, timings,
                        tls};
        net::co_spawn(context, ws_stream_task(std::move(task)), net::detached);
    }
    return nlohmann::json(nullptr);
}

} // namespace zelk
