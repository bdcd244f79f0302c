#include "backend/event_window.hpp"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

namespace {

using namespace std::chrono_literals;

bool eventually(const std::atomic<bool>& flag) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!flag && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    return flag;
}

// A producer far faster than its consumer never has more than the limit in flight, and loses nothing.
TEST(EventWindow, ProducerNeverPassesTheLimit) {
    constexpr std::size_t limit = 16;
    constexpr int events = 2000;
    zelk::EventWindow window(limit);
    std::atomic<int> delivered{0};
    std::atomic<std::size_t> most{0};
    std::thread consumer([&] {
        while (delivered < events) {
            if (window.in_flight() > 0) {
                window.release();
                ++delivered;
            } else {
                std::this_thread::yield();
            }
        }
    });
    for (int i = 0; i < events; ++i) {
        window.acquire(10s);
        most = std::max(most.load(), window.in_flight());
    }
    consumer.join();
    EXPECT_LE(most, limit);
    EXPECT_EQ(window.in_flight(), 0U);
}

// A producer that found the window full goes on only once half of it has drained.
TEST(EventWindow, FullWindowWaitsUntilHalfHasDrained) {
    zelk::EventWindow window(8);
    for (int i = 0; i < 8; ++i) {
        window.acquire();
    }
    std::atomic<bool> went_on{false};
    std::thread producer([&] {
        window.acquire(10s);
        went_on = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(went_on) << "went on with the window full";
    for (int i = 0; i < 3; ++i) {
        window.release();
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(went_on) << "went on with five of eight still in flight";
    window.release();
    EXPECT_TRUE(eventually(went_on));
    producer.join();
    EXPECT_EQ(window.in_flight(), 5U);
}

// When nothing is delivered any more, a producer goes on after its patience rather than hanging.
TEST(EventWindow, GivesUpWaitingAfterItsPatience) {
    zelk::EventWindow window(2);
    window.acquire();
    window.acquire();
    window.acquire(20ms);
    EXPECT_EQ(window.in_flight(), 3U);
}

} // namespace
