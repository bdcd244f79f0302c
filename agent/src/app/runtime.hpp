#pragma once

#include <boost/asio/thread_pool.hpp>
#include <chrono>

namespace zelk {

// The multi-threaded runtime that runs every command task. Created on first use. (Network waits, the
// notification streams among them, run on the network loop instead: transfer_loop.hpp.)
//
// Thread safety: may be called from any thread.
boost::asio::thread_pool& runtime();

// Stops the runtime at the end of the program: tasks not yet started are dropped, and the threads are
// waited for, at most `patience`. A task still running after that is left to end with the process; it
// reaches the application only through its handle, which answers that the application is gone.
//
// Thread safety: any thread except the runtime's own; later calls of runtime() get the stopped runtime.
void shutdown_runtime(std::chrono::milliseconds patience);

} // namespace zelk
