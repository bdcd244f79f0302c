#pragma once

// The application: one event loop on the main thread, the windows (each one webview showing an embedded
// page), the bridge from pages to the agent's commands and to the shell's built-in operations, shell
// events, typed application state, the plug-ins and the status-bar items.
//
// One thread rule: the toolkit is touched on the main thread only (the thread that calls run()). Every
// request below that may be made from another thread is queued to the main thread and carried out there in
// the order made; a caller that needs the outcome passes a completion, which runs on the main thread. No
// function here blocks waiting for the main thread.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shell/invoke.hpp>
#include <shell/platform.hpp>
#include <shell/result.hpp>
#include <shell/string_payloads.hpp>
#include <shell/tray.hpp>
#include <shell/window.hpp>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace shell {

struct Context;
class App;

// Completions of window requests; they run on the main thread.
using Done = std::function<void(Result<void>)>;
using VisibleDone = std::function<void(Result<bool>)>;

// A handle to the App for work that may outlive it, such as tasks on other threads. Cheap to copy. While
// the App lives, with() runs a function with it and returns true; once the App's destruction has begun,
// with() runs nothing and returns false. The destructor waits for the functions running at that moment, so
// they must be short and must not wait for the main thread.
//
// Thread safety: any thread.
class AppHandle {
  public:
    AppHandle() = default;

    template <class Fn> bool with(Fn&& fn) const {
        if (!m_link) {
            return false;
        }
        App* app = nullptr;
        {
            std::lock_guard lock(m_link->mutex);
            if (m_link->app == nullptr) {
                return false;
            }
            app = m_link->app;
            ++m_link->users;
        }
        struct Leave {
            Link& link;
            ~Leave() {
                std::lock_guard lock(link.mutex);
                if (--link.users == 0) {
                    link.idle.notify_all();
                }
            }
        } leave{*m_link};
        std::forward<Fn>(fn)(*app);
        return true;
    }

  private:
    friend class App;
    struct Link {
        std::mutex mutex;
        std::condition_variable idle;
        App* app = nullptr;
        int users = 0;
    };
    explicit AppHandle(std::shared_ptr<Link> link) : m_link(std::move(link)) {}
    std::shared_ptr<Link> m_link;
};

// A handle to one open (or accepted) window. Cheap to copy. It stays bound to that window: once the window
// is gone every request on it fails with "Window {label} not found", even when a new window has taken the
// label. It may outlive the App: requests made after the App is gone are dropped.
//
// Thread safety: every member may be called from any thread; completions run on the main thread.
class Window {
  public:
    const std::string& label() const { return m_label; }
    WindowId id() const { return m_id; }

    void close(Done done = {}) const; // done runs once the window is gone and its label is free
    void show(Done done = {}) const;
    void hide(Done done = {}) const;
    void set_focus(Done done = {}) const;
    void is_visible(VisibleDone done) const;

  private:
    friend class App;
    Window(AppHandle app, WindowId id, std::string label)
        : m_app(std::move(app)), m_id(id), m_label(std::move(label)) {}
    // Queues the task that make_task builds from the App's internals, while the App lives.
    template <class MakeTask> void on_main(MakeTask make_task) const;
    AppHandle m_app;
    WindowId m_id;
    std::string m_label;
};

using ListenerId = std::uint64_t;
using EventListener = std::function<void(const std::string& name, const nlohmann::json& payload)>;
using SetupFn = std::function<Result<void>(App& app)>;

class App {
  public:
    // The platform and the context are kept for the life of the App. The context supplies the configured
    // windows and status-bar item, the embedded pages and the capability.
    //
    // Thread safety: any thread; the App is then used from the thread that calls run().
    static std::unique_ptr<App> create(std::unique_ptr<Platform> platform,
                                       std::shared_ptr<const Context> context);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // ---- Before run() (main thread) ---------------------------------------------------------------------

    // Runs once on the main thread after the configured status-bar item and windows are created; an error
    // ends run() with that error.
    void on_setup(SetupFn setup);
    // The agent's command handler (see InvokeHandler). Without one, every command is "not found".
    void on_invoke(InvokeHandler handler);

    // Plug-ins are kept by type for the life of the App; a second one of a type is
    // dropped (returns false).
    //
    // Thread safety: any thread.
    template <class T> bool add_plugin(std::shared_ptr<T> plugin) {
        return keep(m_plugins, std::type_index(typeid(T)), std::move(plugin));
    }
    template <class T> std::shared_ptr<T> plugin() const {
        return std::static_pointer_cast<T>(find(m_plugins, std::type_index(typeid(T))));
    }

    // ---- Running ----------------------------------------------------------------------------------------

    // Runs the event loop on the calling thread, which becomes the main thread: creates the configured
    // status-bar item and windows, calls the setup step, then delivers events until exit(). Returns the
    // exit code, or the error of the platform's start, of a configured window or of the setup step.
    Result<int> run();

    // Orderly exit: the loop ends, the windows close, run() returns code. Later calls change nothing.
    //
    // Thread safety: any thread.
    void exit(int code);

    // Queues fn to run on the main thread, after everything queued before it. Before run() the task waits
    // for the loop; after run() has returned it is dropped.
    //
    // Thread safety: any thread.
    void post_to_main(std::function<void()> fn);

    // ---- Windows ----------------------------------------------------------------------------------------

    // Accepts or refuses the build at once (label rule, label in use); an accepted window's label counts as
    // in use from this moment and the window opens shortly after on the main thread. A failure of the
    // native build is logged and frees the label.
    //
    // Thread safety: any thread.
    Result<Window> create_window(WindowSpec spec);
    // The open (or accepted) window of that label, if any.
    //
    // Thread safety: any thread.
    std::optional<Window> get_window(std::string_view label) const;
    // Labels of the open windows in the order they opened, then those asked for and not yet open in the
    // order they were asked for.
    //
    // Thread safety: any thread.
    std::vector<std::string> window_labels() const;

    // ---- Events -----------------------------------------------------------------------------------------

    // Sends an event to the listeners of every page and to every native listener. Listeners run on the
    // main thread, in the order events were emitted. `delivered`, when given, runs on the main thread once
    // the native listeners have run, even if one of them threw, and the pages have run the event (or
    // failed to: a page that closed meanwhile counts as done); it must not throw itself.
    //
    // Thread safety: any thread.
    void emit(std::string name, nlohmann::json payload, std::function<void()> delivered = {});
    // emit() of one event per payload, in their order, each with that string for its payload, handed over
    // as one: a stream's frames read at once reach the main thread at the cost of one event. `delivered`
    // runs once, when every event of the run has been delivered as emit() describes.
    //
    // Thread safety: any thread.
    void emit_strings(std::string name, StringPayloads payloads, std::function<void()> delivered = {});
    // The content-security policy of the pages in place of the context's, for an application that fills in
    // values known only at run time (hosts); each page's script hashes are added to it as it is served.
    //
    // Thread safety: any thread; pages served afterwards get it.
    void set_content_security_policy(std::string policy);

    // Event names that only the native side may emit: a page's own emission of one is refused, so that a
    // page cannot pass its own data off as what the native side relays.
    //
    // Thread safety: any thread; names added stay reserved for the life of the App.
    void reserve_event_names(std::vector<std::string> names);
    // Native listeners, for one event name.
    //
    // Thread safety: any thread.
    ListenerId listen(std::string name, EventListener listener);
    void unlisten(ListenerId id);

    // ---- Typed application state ------------------------------------------------------------------------

    // Keeps the first object of each type for the life of the App; a second one is dropped (false).
    //
    // Thread safety: any thread.
    template <class T> bool manage(std::shared_ptr<T> object) {
        return keep(m_state, std::type_index(typeid(T)), std::move(object));
    }
    // The kept object of type T, or null.
    //
    // Thread safety: any thread.
    template <class T> std::shared_ptr<T> state() const {
        return std::static_pointer_cast<T>(find(m_state, std::type_index(typeid(T))));
    }

    // ---- Status-bar items --------------------------------------------------------------------------------

    // Creates a status-bar item that the App keeps until run() ends; its handlers run on the main thread.
    //
    // Thread safety: main thread only.
    Result<TrayItem*> add_tray_item(TraySpec spec, TrayHandlers handlers = {});
    // The kept item of that id (the configured ones included), or null.
    //
    // Thread safety: main thread only.
    TrayItem* tray_item(std::string_view id);
    // Ids of the kept items, in order of creation.
    //
    // Thread safety: main thread only.
    std::vector<std::string> tray_item_ids();

    // ---- Access -----------------------------------------------------------------------------------------

    // A handle that work outliving this call (command and stream tasks) keeps instead of the App itself.
    //
    // Thread safety: any thread.
    AppHandle handle() const { return AppHandle(m_link); }

    // Thread safety: any thread.
    const Context& context() const;
    // The platform, for platform-specific access (tests read the headless platform's records through it).
    Platform& platform();

    struct Impl;

  private:
    struct TypedMap {
        mutable std::mutex mutex;
        std::unordered_map<std::type_index, std::shared_ptr<void>> objects;
    };
    static bool keep(TypedMap& map, std::type_index type, std::shared_ptr<void> object);
    static std::shared_ptr<void> find(const TypedMap& map, std::type_index type);

    friend class Window;
    App();

    TypedMap m_plugins;
    TypedMap m_state;
    std::shared_ptr<AppHandle::Link> m_link;
    std::unique_ptr<Impl> m_impl;
};

} // namespace shell
