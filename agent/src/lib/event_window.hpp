#pragma once

// Bounds the shell events that a producer has emitted but the main thread has not delivered yet. A stream
// that reads faster than the pages take its events waits here, which leaves the rest of the backlog in the
// connection, where the peer's flow control holds it, instead of in an unbounded queue in memory.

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
    void acquire(std::chrono::milliseconds patience = std::chrono::seconds(2)) {
        std::unique_lock lock(m_mutex);
        if (m_in_flight >= m_limit) {
            ++m_waiting;
            m_room.wait_for(lock, patience, [this] { return m_in_flight <= m_limit / 2; });
            --m_waiting;
        }
        ++m_in_flight;
    }

    void release() {
        bool wake = false;
        {
            std::lock_guard lock(m_mutex);
            if (m_in_flight > 0) {
                --m_in_flight;
            }
            wake = m_waiting > 0 && m_in_flight <= m_limit / 2;
        }
        if (wake) {
            m_room.notify_all();
        }
    }

    std::size_t in_flight() const {
        std::lock_guard lock(m_mutex);
        return m_in_flight;
    }

  private:
    const std::size_t m_limit;
    mutable std::mutex m_mutex;
    std::condition_variable m_room;
    std::size_t m_in_flight = 0;
    std::size_t m_waiting = 0;
};

} // namespace zelk
