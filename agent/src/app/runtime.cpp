#include "app/runtime.hpp"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace zelk {

namespace {

struct Runtime {
    boost::asio::thread_pool pool{std::max(4u, std::thread::hardware_concurrency())};
    std::mutex mutex;
    std::condition_variable joined_changed;
    bool joined = false;
};

// Shared with the thread that waits for the pool, which may outlive the shutdown call.
std::shared_ptr<Runtime>& the_runtime() {
    // Not destroyed with the other statics: a task left running at exit may still be using the pool.
    static auto* runtime = new std::shared_ptr<Runtime>(std::make_shared<Runtime>());
    return *runtime;
}

} // namespace

boost::asio::thread_pool& runtime() {
    return the_runtime()->pool;
}

void shutdown_runtime(std::chrono::milliseconds patience) {
    std::shared_ptr<Runtime> rt = the_runtime();
    rt->pool.stop();
    std::thread joiner([rt] {
        rt->pool.join();
        std::lock_guard lock(rt->mutex);
        rt->joined = true;
        rt->joined_changed.notify_all();
    });
    std::unique_lock lock(rt->mutex);
    if (rt->joined_changed.wait_for(lock, patience, [&] { return rt->joined; })) {
        lock.unlock();
        joiner.join();
    } else {
        joiner.detach();
    }
}

} // namespace zelk
