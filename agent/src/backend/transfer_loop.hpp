#pragma once

// The one event loop on which every backend request waits for the network (and a file command for a pipe),
// and on which the notification streams run.
// The client library's multi interface is driven by an Asio loop on a thread of its own: the library tells
// which sockets it waits on and when its next time-out falls due, the loop wakes it on exactly those events.
// Any number of requests can wait at once and none of them holds a thread of the runtime while it waits.
//
// Thread safety: perform_transfer may be called from any thread; the handles are only touched on the
// loop's own thread while a transfer runs.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdint>
#include <curl/curl.h>
#include <functional>
#include <memory>

namespace zelk {

// Called once, on the loop's thread, with the transfer's result.
using TransferHandler = std::function<void(CURLcode)>;

// A transfer that receives nothing for `limit` ends with CURLE_OPERATION_TIMEDOUT. Whoever receives the
// transfer's bytes (the handle's header and write callbacks, on the loop's thread) sets *last_received to
// the time each arrives; the loop sets it to the transfer's start. A limit of zero watches nothing.
struct SilenceWatch {
    std::chrono::milliseconds limit{0};
    std::chrono::steady_clock::time_point* last_received = nullptr;
};

// Adds the ready-made easy handle to the loop; `handler` is called once when the transfer has ended. The
// handle (and the watch's time point) must stay alive and untouched until then.
//
// Transfers of the same `pool` share the library's connections: a connection one of them made is kept
// after it and taken up by the next one to the same host with the same settings. Once a transfer names a
// larger pool, the connections of every smaller one are closed as soon as none of its transfers is left: the
// caller moves to a new pool when what its connections were made under (the trusted authorities) has changed.
void start_transfer(CURL* handle, TransferHandler handler, SilenceWatch silence = {}, std::uint64_t pool = 0);

// Wraps an Asio completion handler so that it runs on its own executor, never on the loop's thread.
template <class Value, class Handler> std::function<void(Value)> on_own_executor(Handler handler) {
    auto executor = boost::asio::get_associated_executor(handler);
    auto owned = std::make_shared<Handler>(std::move(handler));
    return [executor, owned](Value value) {
        boost::asio::post(executor, [owned, value] { std::move (*owned)(value); });
    };
}

// The loop itself, for other network waits that keep to its one thread (the notification streams).
boost::asio::io_context& network_loop();

// Ends the loop at the end of the program, so that no transfer or stream runs on while the process exits:
// what still waits is abandoned, and the loop's thread is waited for, at most `patience`, if a handler is
// under way. Does nothing if the loop never started. Nothing posted to the loop runs after this.
void stop_network_loop(std::chrono::milliseconds patience);

// Waits on the same loop until `fd` (a pipe, socket or terminal) has something to read or has ended.
// Answers 0, or the error number when the descriptor cannot be waited on. The caller keeps `fd` open
// until then.
boost::asio::awaitable<int> wait_readable(int fd);

template <class CompletionToken>
auto async_transfer(CURL* handle, SilenceWatch silence, std::uint64_t pool, CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, void(CURLcode)>(
        [handle, silence, pool](auto handler) {
            start_transfer(handle, on_own_executor<CURLcode>(std::move(handler)), silence, pool);
        },
        token);
}

} // namespace zelk
