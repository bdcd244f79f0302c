#pragma once

// The one handler for the pages' command calls. It knows the agent's command names byte for byte; two
// exit commands run at once on the main thread, every other command runs as a task on the runtime, reads
// its arguments there and answers the page exactly once.

#include "backend/notification_streams.hpp"

#include <array>
#include <shell/app.hpp>
#include <shell/invoke.hpp>
#include <string_view>

namespace zelk {

// Main thread (the shell calls it from its event loop). Returns false, leaving the call untouched, when the
// name is not one of the agent's commands; the shell then answers it as not found.
bool dispatch_command(shell::App& app, shell::Invocation& call);

// The event sink of the notification streams: each text frame becomes a shell event, and each run of them
// is handed to the main thread as one; its delivery is reported to the stream once the pages and native
// listeners have run all of its events.
EventSink stream_event_sink(const shell::AppHandle& app);

// The command names in table order.
const std::array<std::string_view, 33>& command_names();

} // namespace zelk
