/*
 * Builds the agent, runs it and takes it down again. run gets the context from a thread of its own
 * and passes it to build_app, which adds the plugins and hooks setup and command dispatch into the
 * App; then it runs the App until an exit code comes back. setup_app supplies the tray item,
 * autostart, configuration, main window and the shared state that commands look up by type. Errors
 * either travel up to run as a Result or go straight to fatal, which ends the process. The
 * shutdown steps in run depend on their order.
 */
#include "app/startup.hpp"

#include "app/dispatcher.hpp"
#include "app/embedded_context.hpp"
#include "app/page_settings.hpp"
#include "app/quit_on_signals.hpp"
#include "app/runtime.hpp"
#include "backend/notification_streams.hpp"
#include "backend/transfer_loop.hpp"
#include "commands/screen_capture.hpp"
#include "commands/window_commands.hpp"
#include "config/app_config.hpp"
#include "log_targets.hpp"
#include "state/ai_engine.hpp"
#include "state/marker_state.hpp"
#include "state/notification_monitor.hpp"
#include "state/voice_processor.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <shell/context.hpp>
#include <shell/log.hpp>
#include <shell/plugins.hpp>
#include <thread>

namespace zelk {

namespace {

constexpr std::size_t k_context_stack_bytes = 8 * 1024 * 1024;
constexpr int k_fatal_exit_code = 101;
// How long the end of the program waits for running command tasks.
constexpr std::chrono::seconds k_runtime_shutdown_patience{2};

// Writes to stderr, not the log, so it also works before the log plugin exists. std::exit does not
// unwind the callers, so their locals, the App among them, are not destroyed.
[[noreturn]] void fatal(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::exit(k_fatal_exit_code);
}

struct ContextJob {
    // Starts as an error, so a job that never stored a result reads as a failure.
    shell::Result<shell::Context> result = shell::Error{"the context was not built"};
};

void* build_context_job(void* arg) {
    pthread_setname_np(pthread_self(), "build-context");
    auto* job = static_cast<ContextJob*>(arg);
    job->result = build_context();
    return nullptr;
}

shell::TrayMenu agent_menu() {
    return {
        shell::TrayMenuEntry::item("show", "Show Zelk"),
        shell::TrayMenuEntry::separator(),
        shell::TrayMenuEntry::item("quit", "Quit Zelk"),
    };
}

void show_and_focus(const shell::Window& window) {
    window.show();
    window.set_focus();
}

} // namespace

// The context is built on a thread with an 8 MiB stack, whatever the caller's own stack size. The
// job lives on this function's stack, which works because the thread is joined before the job is
// read or goes out of scope.
std::shared_ptr<const shell::Context> build_context_on_thread() {
    ContextJob job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, k_context_stack_bytes);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, &build_context_job, &job);
    pthread_attr_destroy(&attr);
    // pthread_create returns its error number and does not report through errno, so rc is what
    // strerror gets.
    if (rc != 0) {
        fatal("failed to spawn the context thread: " + std::string(std::strerror(rc)));
    }
    pthread_join(thread, nullptr);
    if (!job.result) {
        std::fprintf(stderr, "the application context failed during creation: %s\n",
                     job.result.error().c_str());
        std::fflush(stderr);
        std::exit(k_fatal_exit_code);
    }
    return std::make_shared<const shell::Context>(std::move(job.result).value());
}

shell::Result<std::unique_ptr<shell::App>> build_app(std::unique_ptr<shell::Platform> platform,
                                                     std::shared_ptr<const shell::Context> context) {
    // These copies must be taken before the context is moved into the App below; afterwards this
    // pointer can no longer be used.
    const std::string product_name = context->package.product_name;
    const std::string identifier = context->identifier;
    const std::string policy = page_policy_for_hosts(context->content_security_policy);
    auto app = shell::App::create(std::move(platform), std::move(context));
    app->set_content_security_policy(policy);

    auto logging = shell::LogPlugin::init(product_name, identifier);
    if (!logging) {
        return std::move(logging).take_error();
    }
    app->add_plugin(std::move(logging).value());
    app->add_plugin(shell::GlobalShortcutPlugin::init());
    app->add_plugin(shell::FsScopePlugin::init());
    app->add_plugin(shell::OpenerPlugin::init());
    auto autostart = shell::AutostartPlugin::init(product_name);
    if (!autostart) {
        return std::move(autostart).take_error();
    }
    app->add_plugin(std::move(autostart).value());

    // The stream events carry what the backend pushed; a page must not be able to pass off its own.
    std::vector<std::string> stream_events;
    for (const auto& stream : notification_streams) {
        stream_events.emplace_back(stream.id);
    }
    app->reserve_event_names(std::move(stream_events));

    app->on_setup([](shell::App& a) { return setup_app(a); });
    // The handler is registered with the App itself, so it takes a plain pointer: returning the
    // unique_ptr to the caller moves ownership but leaves the App at the same address.
    shell::App* raw = app.get();
    app->on_invoke([raw](shell::Invocation& call) { return dispatch_command(*raw, call); });
    return app;
}

int run(std::unique_ptr<shell::Platform> platform) {
    auto context = build_context_on_thread();
    auto app = build_app(std::move(platform), std::move(context));
    if (!app) {
        fatal("error while running Zelk Desktop Agent: " + app.error());
    }
    // Until the clean-up below is done: a signal during it must not cut it short.
    auto quit_on_signals = std::make_unique<QuitOnSignals>(**app);
    auto code = (*app)->run();
    if (!code) {
        fatal("error while running Zelk Desktop Agent: " + code.error());
    }
    // The tasks reach the application through its handle, so it may go before a task that outlives the
    // runtime's shutdown.
    shutdown_runtime(k_runtime_shutdown_patience);
    stop_network_loop(k_runtime_shutdown_patience);
    app->reset();
    // The watcher goes last. It holds only a handle, so a signal that comes after the App is gone
    // finds nothing to exit and the shutdown carries on.
    quit_on_signals.reset();
    return code.value();
}

shell::Result<void> setup_app(shell::App& app) {
    shell::log::info(log_target::lib, "Starting Zelk Desktop Agent...");

    // No Dock icon: on this platform the agent's windows keep out of the taskbar instead (see the window
    // specs), so there is nothing to switch here.

    const auto& icon = app.context().default_window_icon;
    if (!icon) {
        fatal("No app icon found");
    }
    shell::TraySpec tray;
    tray.icon = shell::TrayIcon{icon->width, icon->height, icon->rgba, true, icon->symbolic_svg};
    tray.tooltip = "Zelk AI Assistant";
    tray.menu = agent_menu();
    tray.menu_on_left_click = true;
    shell::TrayHandlers handlers;
    handlers.on_menu = [&app](const shell::TrayMenuEvent& event) { handle_tray_menu(app, event); };
    handlers.on_click = [&app](const shell::TrayClick& click) { handle_tray_click(app, click); };
    if (auto item = app.add_tray_item(std::move(tray), std::move(handlers)); !item) {
        return std::move(item).take_error();
    }

    if (auto autostart = app.plugin<shell::AutostartPlugin>()) {
        auto enabled = autostart->is_enabled();
        // A failed query counts as not enabled, so it too leads to an attempt to enable.
        if (!enabled || !enabled.value()) {
            (void)autostart->enable();
            shell::log::info(log_target::lib, "Autostart enabled — app will launch at login");
        }
    }

    auto config = AppConfig::load();
    if (!config) {
        return std::move(config).take_error();
    }

    // A stored token swaps the login window for the main one; without a token this step leaves the
    // windows as they are.
    if (config->zelk_api.access_token) {
        shell::log::info(log_target::lib, "Found existing tokens, validating session...");
        if (auto login = app.get_window("login")) {
            login->close();
        }
        if (auto main = app.create_window(main_window_spec_for_setup()); !main) {
            return std::move(main).take_error();
        }
    }

    auto engine = AIEngine::create(config.value());
    if (!engine) {
        fatal("failed to create the HTTP client: " + engine.error());
    }
    // State is looked up by type: capture_screen, for one, asks for ScreenCaptureState and replies
    // with an error until it is registered here.
    app.manage(std::make_shared<AppConfig>(config.value()));
    app.manage(std::make_shared<AIEngine>(std::move(engine).value()));
    app.manage(std::make_shared<NotificationMonitor>(NotificationMonitor::create()));
    app.manage(std::make_shared<ScreenCaptureState>());
    app.manage(std::make_shared<MarkerState>());
    app.manage(std::make_shared<VoiceProcessor>(VoiceProcessor::create()));

    start_background_services(app);

    shell::log::info(log_target::lib, "Zelk Desktop Agent initialized successfully");
    return {};
}

void start_background_services(shell::App&) {
    // The outer try covers only a failure to start the thread. An exception thrown inside the
    // thread cannot cross over to it, and would end the process without the inner try.
    try {
        std::thread([] {
            try {
                boost::asio::thread_pool services(2);
                boost::asio::post(services,
                                  [] { shell::log::info(log_target::lib, "Background services started"); });
                // Waits for the posted job. Without it the pool's destructor would stop the pool
                // and could drop the job before it ran.
                services.join();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "failed to build the background runtime: %s\n", e.what());
            }
        }).detach();
    } catch (const std::system_error& e) {
        fatal(std::string("failed to spawn the background-services thread: ") + e.what());
    }
}

void handle_tray_menu(shell::App& app, const shell::TrayMenuEvent& event) {
    if (event.id == "show") {
        // The main window comes first, the login window is the fallback, and with neither open the
        // entry does nothing.
        if (auto main = app.get_window("main")) {
            show_and_focus(*main);
        } else if (auto login = app.get_window("login")) {
            show_and_focus(*login);
        }
    } else if (event.id == "quit") {
        app.exit(0);
    }
}

void handle_tray_click(shell::App& app, const shell::TrayClick& click) {
    // A panel that reports presses and releases would otherwise toggle the window twice for one click
    // (shown on the press, hidden again on the release); only the completed click counts.
    if (click.state != shell::ButtonState::up) {
        return;
    }
    if (auto main = app.get_window("main")) {
        // The answer comes through a callback, so the window handle is copied into it; the
        // optional named main ends with this if statement. A visible window is hidden; a hidden
        // one, or one whose query failed, is shown and focused.
        main->is_visible([main = *main](shell::Result<bool> visible) {
            if (visible && visible.value()) {
                main.hide();
            } else {
                show_and_focus(main);
            }
        });
    } else if (auto login = app.get_window("login")) {
        // The login window is only brought up, not toggled.
        show_and_focus(*login);
    }
}

} // namespace zelk
