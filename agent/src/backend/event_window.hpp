#pragma once

// Bounds the shell events that a producer has emitted but the main thread has not delivered yet. A stream
// that reads faster than the pages take its events waits here, which leaves the rest of the backlog in the
// connection, where the peer's flow control holds it, instead of in an unbounded queue in memory.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace zelk {

// Thread safety: every member may be called from any thread.
class EventWindow {
  public:
    explicit EventWindow(std::size_t limit) : m_limit(limit) {}

    // Waits for room, at most `patience`: if deliveries stop altogether (the event loop has ended), the
    // producer goes on rather than hanging. A producer that found the window full waits until half of it
    // has drained, so a stream outpacing the pages is woken once per half window instead of once per
    // event.
    //
    // While there is room neither side takes the lock: the count alone decides. A waiter counts itself in
    // `m_waiting` before it looks at the count, and a release looks at `m_waiting` after it lowered the
    // count, so one of the two always sees the other.
    void acquire(std::chrono::milliseconds patience = std::chrono::seconds(2)) {
        std::size_t now = m_in_flight.load();
        while (now < m_limit) {
            if (m_in_flight.compare_exchange_weak(now, now + 1)) {
                return;
            }
        }
        std::unique_lock lock(m_mutex);
        ++m_waiting;
        m_room.wait_for(lock, patience, [this] { return m_in_flight.load() <= m_limit / 2; });
        --m_waiting;
        ++m_in_flight;
    }

    void release() {
        std::size_t now = m_in_flight.load();
        while (now > 0 && !m_in_flight.compare_exchange_weak(now, now - 1)) {
        }
        if (now > 0 && now - 1 <= m_limit / 2 && m_waiting.load() > 0) {
            // Taking the lock makes sure a waiter is either asleep or yet to look at the count.
            { std::lock_guard lock(m_mutex); }
            m_room.notify_all();
        }
    }

    std::size_t in_flight() const { return m_in_flight.load(); }

  private:
    const std::size_t m_limit;
    std::mutex m_mutex;
    std::condition_variable m_room;
    std::atomic<std::size_t> m_in_flight{0};
    std::atomic<std::size_t> m_waiting{0};
};

} // namespace zelk
