#pragma once

#include <boost/asio/thread_pool.hpp>

namespace zelk {

// The multi-threaded runtime that runs every command task and the notification streams. Created on first
// use and kept for the life of the process.
//
// Thread safety: may be called from any thread.
boost::asio::thread_pool& runtime();

} // namespace zelk
