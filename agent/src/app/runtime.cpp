#include "app/runtime.hpp"

#include <algorithm>
#include <thread>

namespace zelk {

boost::asio::thread_pool& runtime() {
    // Never destroyed: tasks may still be running when the process exits, and joining them at exit would
    // hold up an orderly shutdown on a slow backend request.
    static auto* pool = new boost::asio::thread_pool(std::max(4u, std::thread::hardware_concurrency()));
    return *pool;
}

} // namespace zelk
