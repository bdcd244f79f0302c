#pragma once

// Start-up: from process start to the running event loop, and the setup step that the shell runs once the
// loop has started.

#include <memory>
#include <shell/app.hpp>
#include <shell/platform.hpp>
#include <shell/result.hpp>
#include <shell/tray.hpp>

namespace zelk {

// Builds the application context on a thread of its own with an 8 MiB stack and waits for it. A thread
// that cannot be started, or a context that cannot be built, ends the process: the first with a fatal
// message, the second with a message and exit code 101.
std::shared_ptr<const shell::Context> build_context_on_thread();

// Assembles the shell around a platform: the five plug-ins in order, the setup step and the command
// dispatcher. Fails when a plug-in cannot be started.
shell::Result<std::unique_ptr<shell::App>> build_app(std::unique_ptr<shell::Platform> platform,
                                                     std::shared_ptr<const shell::Context> context);

// The whole start on the given platform: context, shell, event loop. Returns the process's exit code.
int run(std::unique_ptr<shell::Platform> platform);

// Main thread, once, called by the shell after the configured status-bar item and window exist.
shell::Result<void> setup_app(shell::App& app);

// Starts the detached background-services thread and returns at once.
void start_background_services(shell::App& app);

// The status-bar callbacks of the setup step's item. Main thread.
void handle_tray_menu(shell::App& app, const shell::TrayMenuEvent& event);
void handle_tray_click(shell::App& app, const shell::TrayClick& click);

} // namespace zelk
