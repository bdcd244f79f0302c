#pragma once

// The seam between the portable core (App) and a platform platform. The Linux platform (GTK 3 + WebKitGTK)
// and the headless platform implement Platform; the core implements PlatformHost. Platforms never decide
// policy: label rules, capability checks, command routing and exit order all live in the core.

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <shell/invoke.hpp>
#include <shell/result.hpp>
#include <shell/tray.hpp>
#include <shell/window.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// A call that arrived from a page, as the platform hands it to the core.
struct PageCall {
    WindowId window = 0;
    bool local_page = false; // the calling page was served from the embedded pages' scheme
    std::string name;
    PayloadKind payload = PayloadKind::json;
    nlohmann::json args;
    std::string bytes;
    // Delivers the answer to the page. The core calls it at most once, always on the main thread; a platform
    // drops it silently when the page or window has gone.
    Responder::Sink reply;
    // Optional, main thread: takes a resolved string as it is (see Responder::ValueSink).
    Responder::ValueSink reply_value;
};

// A page as the embedded pages' scheme serves it.
struct PageResponse {
    std::string body;
    std::string content_type;
    std::string content_security_policy; // sent as the Content-Security-Policy header when not empty
};

class PlatformHost {
  public:
    virtual ~PlatformHost() = default;
    // Main thread: runs the tasks queued for the main thread. Called by the platform after wake().
    virtual void run_pending() = 0;
    // Any thread: whether tasks are queued for the main thread.
    virtual bool has_pending() const = 0;
    // Main thread: routes one page call (built-in operation, the agent's handler, or not found).
    virtual void page_call(PageCall call) = 0;
    // Main thread: a native window is gone, however it went (user, close request, exit); its label is free.
    virtual void window_destroyed(WindowId id) = 0;
    // Main thread: answers a request on the embedded pages' scheme (path without the leading '/').
    virtual Result<PageResponse> serve_page(std::string_view path) = 0;
    // Any thread: the scripts every page receives at document start, in order.
    virtual std::vector<std::string_view> page_scripts() = 0;
};

class Platform {
  public:
    virtual ~Platform() = default;

    // Main thread (the thread that calls App::run): prepares the toolkit. Nothing else is called before.
    virtual Result<void> start(PlatformHost& host) = 0;
    // Main thread: runs the event loop until quit_loop().
    virtual void run_loop() = 0;
    // Main thread: makes run_loop() return once the current dispatch ends.
    virtual void quit_loop() = 0;
    // Any thread: has the main thread call PlatformHost::run_pending() soon. Never blocks.
    virtual void wake() = 0;

    // Main thread, all of them. The id is the core's; a window of the spec's label is opened at once.
    virtual Result<void> open_window(WindowId id, const WindowSpec& spec) = 0;
    // Main thread: destroys the window; PlatformHost::window_destroyed(id) follows (possibly before return).
    virtual void destroy_window(WindowId id) = 0;
    virtual Result<void> show_window(WindowId id) = 0;
    virtual Result<void> hide_window(WindowId id) = 0;
    virtual Result<void> focus_window(WindowId id) = 0;
    virtual Result<bool> window_visible(WindowId id) = 0;
    // Main thread: a built-in window or webview operation that the capability already allowed, named
    // without the "shell:" prefix (e.g. "window.set_size"). Answers a "not supported" text for an
    // operation this platform cannot honour.
    virtual Result<nlohmann::json> window_operation(WindowId id, std::string_view operation,
                                                    const nlohmann::json& args) = 0;
    // Main thread: hands a shell event to the page listeners of one window, or of every window.
    virtual void deliver_event(std::optional<WindowId> only, std::string_view name,
                               const nlohmann::json& payload) = 0;
    // Main thread: runs `done` on the main thread once the pages have run every event delivered so far; at
    // once when no page has any waiting. A platform whose pages run events as they are delivered (or that
    // has no pages) runs it at once.
    virtual void after_pages_ran_events(std::function<void()> done) { done(); }
    // True when the pages take an event's payload as its JSON text: App::emit then writes the payload at
    // once, on the emitting thread, and the main thread hands the text to deliver_written_event().
    virtual bool takes_written_events() const { return false; }
    // Main thread: deliver_event() to every window, with the payload already written by
    // append_event_payload().
    virtual void deliver_written_event(std::string_view name, std::string_view payload_json) {
        deliver_event(std::nullopt, name, nlohmann::json::parse(payload_json));
    }
    // Main thread: deliver_event() to every window, with a string for the payload.
    virtual void deliver_string_event(std::string_view name, std::string_view payload) {
        deliver_event(std::nullopt, name, nlohmann::json(std::string(payload)));
    }
    // Main thread: a status-bar item.
    virtual Result<std::unique_ptr<TrayItem>> create_tray_item(TraySpec spec, TrayHandlers handlers) = 0;
    // Any thread: hands an address that the opener plug-in has already allowed to the desktop's default
    // handler for its scheme.
    virtual Result<void> open_address(std::string_view address) = 0;
};

// Aborts with a message when called off the main thread of the running App (or before any App runs):
// toolkit objects are touched on that one thread only.
//
// Thread safety: any thread (that is its purpose).
void require_main_thread(const char* where);

// True on the thread that runs App::run.
//
// Thread safety: any thread.
bool on_main_thread();

// Appends an event payload's compact JSON text, as the pages receive it: bytes that are not well-formed
// UTF-8 become U+FFFD.
//
// Thread safety: pure function.
void append_event_payload(std::string& out, const nlohmann::json& payload);

// "{operation} is not supported on this platform".
std::string not_supported_text(std::string_view operation);

} // namespace shell
