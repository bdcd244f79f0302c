#include "backend/transfer_loop.hpp"

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <utility>

namespace zelk {

namespace {

namespace net = boost::asio;

using ReadableHandler = std::function<void(int)>;

class Loop;

// One pool of connections: a multi handle of the library, whose connections every transfer added to it may
// take up again, with the timer the library asks for.
struct Pool {
    Pool(Loop& loop, net::io_context& context, std::uint64_t key) : loop(loop), key(key), timer(context) {}

    Loop& loop;
    std::weak_ptr<Pool> self;
    std::uint64_t key;
    CURLM* multi = nullptr;
    net::steady_timer timer;
    std::size_t transfers = 0;
};

// One socket the library waits on. The library owns the descriptor and closes it itself; the Asio object
// only watches it and lets go of it (never closes it) when the library says the socket is done.
struct Socket {
    Socket(net::io_context& context, std::weak_ptr<Pool> pool, curl_socket_t fd)
        : pool(std::move(pool)), fd(fd), descriptor(context) {}

    std::weak_ptr<Pool> pool;
    curl_socket_t fd;
    net::posix::stream_descriptor descriptor;
    int wanted = 0; // the library's CURL_POLL_* wish
    bool reading = false;
    bool writing = false;
    bool removed = false;
};

// A transfer under way: whom to tell when it ends, and the watch on its silence when it has one.
struct Waiting {
    Pool* pool = nullptr;
    TransferHandler handler;
    SilenceWatch silence;
    std::shared_ptr<net::steady_timer> silence_timer;
};

class Loop {
  public:
    static Loop& instance() {
        // Never destroyed: transfers may still be waiting when the process exits.
        static Loop* loop = [] {
            auto* created = new Loop();
            started().store(created);
            return created;
        }();
        return *loop;
    }

    // The loop if it was ever started, else null.
    static Loop* existing() { return started().load(); }

    // Ends run() and waits, at most `patience`, for the thread to leave it: a handler under way finishes
    // first, and nothing runs after it.
    void stop(std::chrono::milliseconds patience) {
        m_context.stop();
        std::unique_lock lock(m_end_mutex);
        m_ended_changed.wait_for(lock, patience, [this] { return m_ended; });
    }

    net::io_context& context() { return m_context; }

    // Takes `fd` over and calls `handler` once it is readable (0) or cannot be waited on (an error number).
    void watch(int fd, ReadableHandler handler) {
        net::post(m_context, [this, fd, handler = std::move(handler)]() mutable {
            auto watched = std::make_shared<net::posix::stream_descriptor>(m_context);
            boost::system::error_code error;
            watched->assign(fd, error);
            if (error) {
                ::close(fd);
                complete(std::move(handler), error.value());
                return;
            }
            // Registered and checked on this thread, so no readiness can pass between the two unseen.
            pollfd probe{fd, POLLIN, 0};
            if (::poll(&probe, 1, 0) > 0) {
                complete(std::move(handler), 0);
                return;
            }
            watched->async_wait(
                net::posix::stream_descriptor::wait_read,
                [watched, handler = std::move(handler)](const boost::system::error_code& error) mutable {
                    complete(std::move(handler), error ? error.value() : 0);
                });
        });
    }

    void start(CURL* handle, TransferHandler handler, SilenceWatch silence, std::uint64_t pool) {
        net::post(m_context, [this, handle, handler = std::move(handler), silence, pool]() mutable {
            add(handle, std::move(handler), silence, pool);
        });
    }

  private:
    Loop() : m_work(net::make_work_guard(m_context)) {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        m_thread = std::thread([this] {
            m_context.run();
            const std::lock_guard lock(m_end_mutex);
            m_ended = true;
            m_ended_changed.notify_all();
        });
        m_thread.detach();
    }

    // The pool of `key`, made when it has none. A pool of a key older than the newest one is closed once
    // its last transfer has ended: its connections were made under settings that no longer hold.
    Pool* pool_of(std::uint64_t key) {
        auto& pool = m_pools[key];
        if (!pool) {
            pool = std::make_shared<Pool>(*this, m_context, key);
            pool->self = pool;
            pool->multi = curl_multi_init();
            if (pool->multi == nullptr) {
                m_pools.erase(key);
                return nullptr;
            }
            curl_multi_setopt(pool->multi, CURLMOPT_SOCKETFUNCTION, &Loop::on_socket);
            curl_multi_setopt(pool->multi, CURLMOPT_SOCKETDATA, pool.get());
            curl_multi_setopt(pool->multi, CURLMOPT_TIMERFUNCTION, &Loop::on_timer);
            curl_multi_setopt(pool->multi, CURLMOPT_TIMERDATA, pool.get());
        }
        if (key > m_newest_key) {
            m_newest_key = key;
            for (const auto& [other, _] : m_pools) {
                retire_when_idle(other);
            }
        }
        return pool.get();
    }

    // Closes the pool of `key` if it is older than the newest and has no transfer left. Posted, so that it
    // never runs inside one of the pool's own calls into the library.
    void retire_when_idle(std::uint64_t key) {
        net::post(m_context, [this, key] {
            const auto it = m_pools.find(key);
            if (it == m_pools.end() || key >= m_newest_key || it->second->transfers > 0) {
                return;
            }
            const std::shared_ptr<Pool> pool = std::move(it->second);
            m_pools.erase(it);
            curl_multi_cleanup(pool->multi);
            pool->multi = nullptr;
            pool->timer.cancel();
        });
    }

    void add(CURL* handle, TransferHandler handler, SilenceWatch silence, std::uint64_t key) {
        Pool* pool = pool_of(key);
        if (pool == nullptr) {
            complete(std::move(handler), CURLE_OUT_OF_MEMORY);
            return;
        }
        ++pool->transfers;
        Waiting& waiting = m_waiting[handle];
        waiting.pool = pool;
        waiting.handler = std::move(handler);
        if (silence.limit.count() > 0 && silence.last_received != nullptr) {
            *silence.last_received = std::chrono::steady_clock::now();
            waiting.silence = silence;
            waiting.silence_timer = std::make_shared<net::steady_timer>(m_context);
            watch_silence(handle, waiting);
        }
        if (curl_multi_add_handle(pool->multi, handle) != CURLM_OK) {
            finish(handle, CURLE_FAILED_INIT);
        }
    }

    // Wakes when the transfer will have received nothing for its limit, unless something arrives first;
    // then it looks again from the last arrival.
    void watch_silence(CURL* handle, Waiting& waiting) {
        const auto timer = waiting.silence_timer;
        timer->expires_at(*waiting.silence.last_received + waiting.silence.limit);
        timer->async_wait([this, handle, timer](const boost::system::error_code& error) {
            const auto it = m_waiting.find(handle);
            // A timer whose transfer has ended (and whose handle may carry another one now) does nothing.
            if (error || it == m_waiting.end() || it->second.silence_timer != timer) {
                return;
            }
            const auto due = *it->second.silence.last_received + it->second.silence.limit;
            if (std::chrono::steady_clock::now() < due) {
                watch_silence(handle, it->second);
                return;
            }
            // The library lets go of the transfer (and of its stream, or of its connection when the transfer
            // had it alone); it never sends it again.
            curl_multi_remove_handle(it->second.pool->multi, handle);
            finish(handle, CURLE_OPERATION_TIMEDOUT);
        });
    }

    template <class Handler, class Value> static void complete(Handler handler, Value value) {
        handler(value);
    }

    void finish(CURL* handle, CURLcode code) {
        const auto it = m_waiting.find(handle);
        if (it == m_waiting.end()) {
            return;
        }
        TransferHandler handler = std::move(it->second.handler);
        if (it->second.silence_timer) {
            it->second.silence_timer->cancel();
        }
        Pool* pool = it->second.pool;
        m_waiting.erase(it);
        if (--pool->transfers == 0 && pool->key < m_newest_key) {
            retire_when_idle(pool->key);
        }
        complete(std::move(handler), code);
    }

    void collect_finished(Pool& pool) {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(pool.multi, &left)) {
            if (message->msg != CURLMSG_DONE) {
                continue;
            }
            CURL* handle = message->easy_handle;
            const CURLcode code = message->data.result;
            curl_multi_remove_handle(pool.multi, handle);
            finish(handle, code);
        }
    }

    void act(Pool& pool, curl_socket_t fd, int events) {
        if (pool.multi == nullptr) {
            return;
        }
        int running = 0;
        curl_multi_socket_action(pool.multi, fd, events, &running);
        collect_finished(pool);
    }

    void arm(const std::shared_ptr<Socket>& socket) {
        if ((socket->wanted & CURL_POLL_IN) != 0 && !socket->reading) {
            wait(socket, true);
        }
        if ((socket->wanted & CURL_POLL_OUT) != 0 && !socket->writing) {
            wait(socket, false);
        }
    }

    void wait(const std::shared_ptr<Socket>& socket, bool read) {
        (read ? socket->reading : socket->writing) = true;
        // Asio's reactor reports readiness once per change (edge-triggered), while the library expects to
        // be woken as long as a socket stays ready; a socket that is ready already is acted on at once.
        pollfd probe{socket->fd, static_cast<short>(read ? POLLIN : POLLOUT), 0};
        if (::poll(&probe, 1, 0) > 0) {
            net::post(m_context, [this, socket, read] { on_ready(socket, read, {}); });
            return;
        }
        socket->descriptor.async_wait(
            read ? net::posix::stream_descriptor::wait_read : net::posix::stream_descriptor::wait_write,
            [this, socket, read](const boost::system::error_code& error) { on_ready(socket, read, error); });
    }

    void on_ready(const std::shared_ptr<Socket>& socket, bool read, const boost::system::error_code& error) {
        (read ? socket->reading : socket->writing) = false;
        if (socket->removed || error == net::error::operation_aborted) {
            return;
        }
        const auto pool = socket->pool.lock();
        if (!pool) {
            return;
        }
        act(*pool, socket->fd, error ? CURL_CSELECT_ERR : (read ? CURL_CSELECT_IN : CURL_CSELECT_OUT));
        if (!socket->removed) {
            arm(socket);
        }
    }

    static int on_socket(CURL*, curl_socket_t fd, int what, void* pool_data, void* socket_data) {
        auto* pool = static_cast<Pool*>(pool_data);
        Loop* loop = &pool->loop;
        auto* slot = static_cast<std::shared_ptr<Socket>*>(socket_data);
        if (what == CURL_POLL_REMOVE) {
            if (slot != nullptr) {
                (*slot)->removed = true;
                (*slot)->descriptor.release();
                curl_multi_assign(pool->multi, fd, nullptr);
                delete slot;
            }
            return 0;
        }
        if (slot == nullptr) {
            auto socket = std::make_shared<Socket>(loop->m_context, pool->self, fd);
            boost::system::error_code error;
            socket->descriptor.assign(fd, error);
            if (error) {
                return -1;
            }
            slot = new std::shared_ptr<Socket>(std::move(socket));
            curl_multi_assign(pool->multi, fd, slot);
        }
        (*slot)->wanted = what;
        loop->arm(*slot);
        return 0;
    }

    static int on_timer(CURLM*, long timeout_ms, void* pool_data) {
        auto* pool = static_cast<Pool*>(pool_data);
        pool->timer.cancel();
        if (timeout_ms < 0) {
            return 0;
        }
        pool->timer.expires_after(std::chrono::milliseconds(timeout_ms));
        pool->timer.async_wait([weak = pool->self](const boost::system::error_code& error) {
            // A wait may end after its pool was closed; it then touches nothing.
            const auto alive = weak.lock();
            if (!error && alive) {
                alive->loop.act(*alive, CURL_SOCKET_TIMEOUT, 0);
            }
        });
        return 0;
    }

    static std::atomic<Loop*>& started() {
        static std::atomic<Loop*> loop{nullptr};
        return loop;
    }

    net::io_context m_context{1};
    net::executor_work_guard<net::io_context::executor_type> m_work;
    std::unordered_map<std::uint64_t, std::shared_ptr<Pool>> m_pools;
    std::uint64_t m_newest_key = 0;
    std::unordered_map<CURL*, Waiting> m_waiting;
    std::thread m_thread;
    std::mutex m_end_mutex;
    std::condition_variable m_ended_changed;
    bool m_ended = false;
};

} // namespace

boost::asio::awaitable<int> wait_readable(int fd) {
    // Asio closes what it owns, so it watches a duplicate of the caller's descriptor.
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        co_return errno;
    }
    co_return co_await net::async_initiate<decltype(net::use_awaitable), void(int)>(
        [copy](auto handler) { Loop::instance().watch(copy, on_own_executor<int>(std::move(handler))); },
        net::use_awaitable);
}

boost::asio::io_context& network_loop() {
    return Loop::instance().context();
}

void stop_network_loop(std::chrono::milliseconds patience) {
    if (Loop* loop = Loop::existing()) {
        loop->stop(patience);
    }
}

void start_transfer(CURL* handle, TransferHandler handler, SilenceWatch silence, std::uint64_t pool) {
    Loop::instance().start(handle, std::move(handler), silence, pool);
}

} // namespace zelk
