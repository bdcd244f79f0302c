#include "backend/transfer_loop.hpp"

#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

namespace {

using namespace std::chrono_literals;

// At the end of the program the loop stops: a handler under way is waited for, so nothing of it runs on
// while the process exits, and nothing posted afterwards runs at all.
TEST(NetworkLoop, StopsAfterTheHandlerUnderWayAndRunsNothingMore) {
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
    std::atomic<bool> later{false};
    boost::asio::post(zelk::network_loop(), [&] {
        started = true;
        std::this_thread::sleep_for(200ms);
        finished = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!started && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(started);

    zelk::stop_network_loop(10s);
    EXPECT_TRUE(finished) << "returned while the handler was still running";

    boost::asio::post(zelk::network_loop(), [&] { later = true; });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(later);
}

} // namespace
