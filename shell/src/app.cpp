#include "app_internal.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <shell/app.hpp>
#include <shell/context.hpp>
#include <shell/log.hpp>
#include <shell/plugins.hpp>
#include <shell/script.hpp>
#include <shell/utf8.hpp>
#include <thread>
#include <unordered_map>

namespace shell {

namespace {

constexpr std::string_view log_target = "shell";
constexpr std::string_view builtin_prefix = "shell:";

std::atomic<std::thread::id> g_main_thread{};

std::string window_not_found_text(std::string_view label) {
    return "Window " + std::string(label) + " not found";
}

// An event on its way to the main thread.
struct PendingEvent {
    std::string name;
    nlohmann::json payload; // null when written and not kept
    std::function<void()> delivered;
    std::size_t text_end = 0; // where its JSON text ends in the run's text, when written
    bool written = false;
    bool kept = true;
    // For emit_strings(): one event per string, the payload above unused.
    std::optional<StringPayloads> strings = std::nullopt;
};

// Events that one main-thread task delivers, in the order they were emitted. Where the platform takes
// events as text, each payload but a string was written as it was emitted, into one text for the whole
// run, and the value itself is kept only for native listeners: a burst then holds none of the values'
// allocations, and each value is freed while it is still in the cache, instead of all of them long after.
struct EventRun {
    std::vector<PendingEvent> events;
    std::string text;
};

// The queue of tasks for the main thread. Responders hold it and may outlive the App: once the App has
// finished, posting drops the task (outside the lock, since dropping may settle a responder, which posts).
struct MainQueue {
    enum class Phase { before, running, finished };

    std::mutex mutex;
    std::vector<std::function<void()>> tasks;
    std::vector<std::function<void()>> spare; // the last batch's storage, reused
    // The events of the last task queued, while that task is still the last one and still waiting: an
    // event emitted meanwhile joins it instead of queueing a task of its own. A busy stream then reaches
    // the main thread a run of frames per turn of its loop, not a task and a wake-up per frame, and the
    // order of events and other tasks stays the order they were posted in.
    std::shared_ptr<EventRun> open_run;
    Phase phase = Phase::before;
    Platform* platform = nullptr;

    void post(std::function<void()> fn) {
        std::lock_guard lock(mutex);
        if (phase == Phase::finished) {
            return;
        }
        open_run.reset();
        push_locked(std::move(fn));
    }

    // Adds the event (and its written text) to the open run, or queues deliver(run) for a new run that
    // holds it.
    template <class Deliver> void post_event(PendingEvent event, std::string_view text, Deliver deliver) {
        std::lock_guard lock(mutex);
        if (phase == Phase::finished) {
            return;
        }
        if (open_run) {
            open_run->text.append(text);
            event.text_end = open_run->text.size();
            open_run->events.push_back(std::move(event));
            return;
        }
        auto run = std::make_shared<EventRun>();
        run->text.append(text);
        event.text_end = run->text.size();
        run->events.push_back(std::move(event));
        open_run = run;
        push_locked([deliver = std::move(deliver), run = std::move(run)] { deliver(*run); });
    }

    // Hands the waiting tasks to the caller, who gives the storage back with give_back().
    std::vector<std::function<void()>> take() {
        std::lock_guard lock(mutex);
        open_run.reset();
        std::vector<std::function<void()>> taken = std::move(tasks);
        tasks = std::move(spare);
        tasks.clear();
        return taken;
    }

    // On the main thread while the loop runs: whatever the queue's tasks may touch is alive.
    bool running_here() {
        if (!on_main_thread()) {
            return false;
        }
        std::lock_guard lock(mutex);
        return phase == Phase::running;
    }

    bool has_tasks() {
        std::lock_guard lock(mutex);
        return !tasks.empty();
    }

    void give_back(std::vector<std::function<void()>> done) {
        done.clear();
        std::lock_guard lock(mutex);
        if (done.capacity() > spare.capacity()) {
            spare = std::move(done);
        }
    }

    void start(Platform* b) {
        std::lock_guard lock(mutex);
        platform = b;
        phase = Phase::running;
        if (!tasks.empty()) {
            platform->wake();
        }
    }

    void finish() {
        std::vector<std::function<void()>> dropped;
        {
            std::lock_guard lock(mutex);
            phase = Phase::finished;
            platform = nullptr;
            open_run.reset();
            dropped.swap(tasks);
        }
    }

  private:
    void push_locked(std::function<void()> fn) {
        bool was_empty = tasks.empty();
        tasks.push_back(std::move(fn));
        // Waking under the lock keeps the platform alive for the call: it is released only after the phase
        // turned to finished under this same lock. wake() never blocks.
        if (phase == Phase::running && was_empty) {
            platform->wake();
        }
    }
};

} // namespace

bool on_main_thread() {
    return g_main_thread.load() == std::this_thread::get_id();
}

void require_main_thread(const char* where) {
    if (!on_main_thread()) {
        std::fprintf(stderr, "shell: %s must be called on the main thread\n", where);
        std::abort();
    }
}

void append_event_payload(std::string& out, const nlohmann::json& payload) {
    if (payload.is_string()) {
        // The common case (a stream's frame text) written without the JSON library's per-character path.
        append_json_string(out, payload.get_ref<const std::string&>());
        return;
    }
    nlohmann::detail::serializer<nlohmann::json>(nlohmann::detail::output_adapter<char>(out), ' ',
                                                 nlohmann::json::error_handler_t::replace)
        .dump(payload, false, false, 0);
}

std::string not_supported_text(std::string_view operation) {
    return std::string(operation) + " is not supported on this platform";
}

struct App::Impl final : PlatformHost {
    struct Entry {
        WindowId id;
        std::string label;
        WindowSpec spec;
        bool opened = false;
        bool closing = false;
        std::vector<Done> on_gone;
    };

    explicit Impl(App& a) : app(a) {}

    App& app;
    std::unique_ptr<Platform> platform;
    std::shared_ptr<const Context> context;
    std::shared_ptr<MainQueue> queue = std::make_shared<MainQueue>();
    SetupFn setup;
    InvokeHandler invoke;

    mutable std::mutex mutex; // guards everything below up to the main-thread-only members
    std::vector<Entry> windows;
    WindowId next_window = 1;
    // Replaced whole on every change, so that delivering an event only takes a reference to the table
    // instead of copying the matching listeners.
    using Listeners = std::map<ListenerId, std::pair<std::string, EventListener>>;
    std::shared_ptr<const Listeners> listeners = std::make_shared<const Listeners>();
    std::atomic<std::size_t> listener_count{0}; // the size of *listeners, read without the lock
    ListenerId next_listener = 1;
    std::vector<std::string> reserved_events;
    std::optional<std::string> policy_override;
    bool exit_requested = false;
    int exit_code = 0;

    // Main thread only.
    struct Reply {
        Responder::Sink text;
        Responder::ValueSink value;
    };
    std::unordered_map<std::uint64_t, Reply> replies;
    std::uint64_t next_call = 1;
    std::vector<std::unique_ptr<TrayItem>> trays;

    Entry* find_locked(WindowId id) {
        for (auto& entry : windows) {
            if (entry.id == id) {
                return &entry;
            }
        }
        return nullptr;
    }

    // ---- PlatformHost
    // --------------------------------------------------------------------------------------

    bool has_pending() const override { return queue->has_tasks(); }

    void run_pending() override {
        require_main_thread("App::run_pending");
        auto tasks = queue->take();
        for (auto& task : tasks) {
            try {
                task();
            } catch (const std::exception& e) {
                log_failed_task(e);
            }
        }
        queue->give_back(std::move(tasks));
    }

    // Hands an emission's delivery report on once its events were delivered, even when a listener threw:
    // whoever waits for the delivery must not wait for ever. The report waits until the pages have run the
    // events too, so that a producer bounding its events in flight bounds those the pages have yet to run as
    // well, not only those still in this process's queue.
    struct ReportAfterPagesRan {
        Impl* impl;
        std::function<void()>& fn;
        ~ReportAfterPagesRan() {
            if (fn) {
                impl->platform->after_pages_ran_events(std::move(fn));
            }
        }
    };

    // The native listeners as they are now, or none when there are none.
    std::shared_ptr<const Listeners> current_listeners() const {
        if (listener_count.load() == 0) {
            return nullptr;
        }
        std::lock_guard lock(mutex);
        return listeners;
    }

    // One emitted event to the pages and the native listeners. A listener's failure is logged like a failed
    // task's, and costs neither the rest of its run nor the caller waiting for the delivery.
    void deliver(PendingEvent& event, std::string_view text) {
        const ReportAfterPagesRan after{this, event.delivered};
        try {
            if (event.written) {
                platform->deliver_written_event(event.name, text);
            } else {
                platform->deliver_event(std::nullopt, event.name, event.payload);
            }
            const auto current = current_listeners();
            if (!current) {
                return;
            }
            for (const auto& [id, entry] : *current) {
                if (entry.first == event.name) {
                    if (!event.kept) {
                        // A listener that came after the event was emitted: its value again from its text.
                        event.payload = nlohmann::json::parse(text);
                        event.kept = true;
                    }
                    entry.second(event.name, event.payload);
                }
            }
        } catch (const std::exception& e) {
            log_failed_task(e);
        }
    }

    // The events of one main-thread task, in the order they were emitted.
    void deliver_run(EventRun& run) {
        std::size_t start = 0;
        for (PendingEvent& event : run.events) {
            if (event.strings) {
                deliver_strings(event);
                continue;
            }
            deliver(event, std::string_view(run.text).substr(start, event.text_end - start));
            start = event.text_end;
        }
    }

    // The events of one emit_strings() to the pages and the native listeners, one after the other as
    // deliver() would; one event's failed listener costs neither the others nor the caller's report.
    void deliver_strings(PendingEvent& event) {
        const ReportAfterPagesRan after{this, event.delivered};
        const StringPayloads& strings = *event.strings;
        const auto current = current_listeners();
        const bool listened = current && listens(*current, event.name);
        // One value for the listeners, its string's storage reused from event to event.
        nlohmann::json value = std::string();
        for (std::size_t i = 0; i < strings.size(); ++i) {
            try {
                platform->deliver_string_event(event.name, strings[i]);
                if (!listened) {
                    continue;
                }
                value.get_ref<std::string&>().assign(strings[i]);
                for (const auto& [id, entry] : *current) {
                    if (entry.first == event.name) {
                        entry.second(event.name, value);
                    }
                }
            } catch (const std::exception& e) {
                log_failed_task(e);
            }
        }
    }

    // Whether a native listener of the name may want the event's value when it is delivered.
    bool has_native_listener(std::string_view name) const {
        if (listener_count.load() == 0) {
            return false;
        }
        std::lock_guard lock(mutex);
        return listens(*listeners, name);
    }

    static bool listens(const Listeners& listeners, std::string_view name) {
        return std::any_of(listeners.begin(), listeners.end(),
                           [name](const auto& listener) { return listener.second.first == name; });
    }

    static void log_failed_task(const std::exception& e) {
        log::error(log_target, std::string("A main-thread task failed: ") + e.what());
    }

    void window_destroyed(WindowId id) override {
        std::vector<Done> waiting;
        {
            std::lock_guard lock(mutex);
            for (auto it = windows.begin(); it != windows.end(); ++it) {
                if (it->id == id) {
                    waiting = std::move(it->on_gone);
                    windows.erase(it);
                    break;
                }
            }
        }
        for (auto& done : waiting) {
            if (done) {
                done(Result<void>{});
            }
        }
    }

    Result<PageResponse> serve_page(std::string_view path) override {
        std::string policy;
        {
            std::lock_guard lock(mutex);
            policy = policy_override ? *policy_override : context->content_security_policy;
        }
        return detail::serve_page(*context, path, policy);
    }

    std::vector<std::string_view> page_scripts() override {
        const auto& scripts = context->scripts.empty() ? shell::page_scripts() : context->scripts;
        std::vector<std::string_view> texts;
        for (const auto& script : scripts) {
            texts.push_back(script.text);
        }
        return texts;
    }

    void page_call(PageCall call) override {
        require_main_thread("App::page_call");
        std::string label;
        {
            std::lock_guard lock(mutex);
            Entry* entry = find_locked(call.window);
            if (entry == nullptr) {
                call.reply(false, "Window not found");
                return;
            }
            label = entry->label;
        }
        std::uint64_t call_id = next_call++;
        Responder::ValueSink value_sink;
        if (call.reply_value) {
            value_sink = [queue = queue, impl = this, call_id](std::string text) {
                if (queue->running_here()) {
                    impl->deliver_value(call_id, std::move(text));
                    return;
                }
                queue->post([impl, call_id, text = std::move(text)]() mutable {
                    impl->deliver_value(call_id, std::move(text));
                });
            };
        }
        replies.emplace(call_id, Reply{std::move(call.reply), std::move(call.reply_value)});
        Responder responder(
            call.name,
            [queue = queue, impl = this, call_id](bool resolved, std::string text) {
                // An answer given on the main thread goes to the page at once, as the engine's own handlers
                // answer; one from a worker waits for the loop.
                if (queue->running_here()) {
                    impl->deliver_reply(call_id, resolved, std::move(text));
                    return;
                }
                queue->post([impl, call_id, resolved, text = std::move(text)]() mutable {
                    impl->deliver_reply(call_id, resolved, std::move(text));
                });
            },
            std::move(value_sink));

        if (call.name.starts_with(builtin_prefix)) {
            builtin(call.window, label, call.name, call.local_page, call.args, responder);
            return;
        }
        if (!call.local_page) {
            responder.reject("Command " + call.name +
                             " not allowed: the calling page is not an embedded page");
            return;
        }
        if (!invoke) {
            responder.reject(command_not_found_text(call.name));
            return;
        }
        Invocation invocation{label,
                              call.name,
                              call.payload,
                              std::move(call.args),
                              std::move(call.bytes),
                              std::move(responder)};
        bool handled = false;
        try {
            handled = invoke(invocation);
        } catch (const std::exception& e) {
            invocation.responder.reject(e.what());
            return;
        }
        if (!handled && invocation.responder.pending()) {
            invocation.responder.reject(command_not_found_text(invocation.name));
        }
    }

    void deliver_reply(std::uint64_t call_id, bool resolved, std::string text) {
        auto it = replies.find(call_id);
        if (it == replies.end()) {
            return;
        }
        Responder::Sink sink = std::move(it->second.text);
        replies.erase(it);
        if (sink) {
            sink(resolved, std::move(text));
        }
    }

    void deliver_value(std::uint64_t call_id, std::string text) {
        auto it = replies.find(call_id);
        if (it == replies.end()) {
            return;
        }
        Reply reply = std::move(it->second);
        replies.erase(it);
        if (reply.value) {
            reply.value(std::move(text));
        }
    }

    // ---- Built-in operations ------------------------------------------------------------------------------

    // One built-in call as its handler receives it.
    struct BuiltinCall {
        WindowId id;
        const std::string& label;
        const std::string& name; // with the "shell:" prefix
        std::string_view op;     // without it
        const nlohmann::json& args;
        Responder& responder;

        void answer(Result<nlohmann::json> result) {
            if (result) {
                responder.resolve(*result);
            } else {
                responder.reject(result.error());
            }
        }
        void answer(Result<void> result) {
            if (result) {
                responder.resolve(nullptr);
            } else {
                responder.reject(result.error());
            }
        }
    };
    using BuiltinHandler = void (*)(Impl& impl, BuiltinCall& call);

    // The operations handled by their exact name.
    static const std::unordered_map<std::string_view, BuiltinHandler>& builtin_operations() {
        static const std::unordered_map<std::string_view, BuiltinHandler> table = {
            {"window.close",
             [](Impl& impl, BuiltinCall& call) {
                 // Answer first: once the window is gone its page can no longer receive anything.
                 call.responder.resolve(nullptr);
                 impl.request_close(call.id, call.label, {});
             }},
            {"window.hide",
             [](Impl& impl, BuiltinCall& call) { call.answer(impl.platform->hide_window(call.id)); }},
            {"window.show",
             [](Impl& impl, BuiltinCall& call) { call.answer(impl.platform->show_window(call.id)); }},
            {"window.set_focus",
             [](Impl& impl, BuiltinCall& call) { call.answer(impl.platform->focus_window(call.id)); }},
            {"window.is_visible",
             [](Impl& impl, BuiltinCall& call) {
                 auto visible = impl.platform->window_visible(call.id);
                 call.answer(visible ? Result<nlohmann::json>(*visible)
                                     : Result<nlohmann::json>(Error{visible.error()}));
             }},
            {"window.list", list_windows},
            {"webview.list", list_windows},
            {"event.emit", emit_event},
            {"event.emit_to", emit_event},
            // Page listeners live in the page; the native side broadcasts every event to every page.
            {"event.listen", [](Impl&, BuiltinCall& call) { call.responder.resolve(nullptr); }},
            {"event.unlisten", [](Impl&, BuiltinCall& call) { call.responder.resolve(nullptr); }},
            {"opener.open",
             [](Impl& impl, BuiltinCall& call) { call.answer(impl.open_with_system(call.args)); }},
        };
        return table;
    }

    // The others, by their group (the part of the name before the first dot).
    static const std::unordered_map<std::string_view, BuiltinHandler>& builtin_groups() {
        static const std::unordered_map<std::string_view, BuiltinHandler> table = {
            {"window", window_operation},
            {"webview", window_operation},
            {"app", [](Impl& impl,
                       BuiltinCall& call) { call.answer(detail::app_operation(*impl.context, call.op)); }},
            {"path",
             [](Impl&, BuiltinCall& call) { call.answer(detail::path_operation(call.op, call.args)); }},
            {"fs", [](Impl& impl,
                      BuiltinCall& call) { call.answer(impl.file_access(call.name, call.op, call.args)); }},
        };
        return table;
    }

    static void list_windows(Impl& impl, BuiltinCall& call) {
        call.answer(nlohmann::json(impl.app.window_labels()));
    }
    static void emit_event(Impl& impl, BuiltinCall& call) {
        call.answer(impl.emit_from_page(call.op, call.args));
    }
    static void window_operation(Impl& impl, BuiltinCall& call) {
        call.answer(impl.platform->window_operation(call.id, call.op, call.args));
    }

    void builtin(WindowId id, const std::string& label, const std::string& name, bool local_page,
                 const nlohmann::json& args, Responder& responder) {
        std::string_view op = std::string_view(name).substr(builtin_prefix.size());
        if (auto allowed = detail::check_operation(*context, op, label, local_page); !allowed) {
            responder.reject(allowed.error());
            return;
        }
        BuiltinCall call{id, label, name, op, args, responder};
        if (auto exact = builtin_operations().find(op); exact != builtin_operations().end()) {
            exact->second(*this, call);
        } else if (auto group = builtin_groups().find(op.substr(0, op.find('.')));
                   group != builtin_groups().end()) {
            group->second(*this, call);
        } else {
            responder.reject(not_supported_text(name));
        }
    }

    // Every file operation a page may call is first put to the scoped file-access plug-in, which refuses
    // paths outside its scope; without the plug-in nothing is reachable.
    Result<void> file_access(const std::string& name, std::string_view op, const nlohmann::json& args) {
        auto scope = app.plugin<FsScopePlugin>();
        if (!scope || !args.is_object() || !args.contains("path") || !args["path"].is_string()) {
            return Error{not_supported_text(name)};
        }
        if (auto allowed = scope->check(args["path"].get<std::string>()); !allowed) {
            return allowed;
        }
        // The scope allows no path today, so no file operation is ever carried out.
        return Error{not_supported_text("shell:" + std::string(op))};
    }

    Result<void> open_with_system(const nlohmann::json& args) {
        auto opener = app.plugin<OpenerPlugin>();
        if (!opener) {
            return Error{not_supported_text("shell:opener.open")};
        }
        if (!args.is_object() || !args.contains("path") || !args["path"].is_string()) {
            return Error{"shell:opener.open: the argument path must be a string"};
        }
        return opener->open(*platform, args["path"].get<std::string>());
    }

    Result<void> emit_from_page(std::string_view op, const nlohmann::json& args) {
        if (!args.is_object() || !args.contains("event") || !args["event"].is_string()) {
            return Error{"shell:" + std::string(op) + ": the argument event must be a string"};
        }
        const auto& event = args["event"].get_ref<const std::string&>();
        {
            std::lock_guard lock(mutex);
            if (std::find(reserved_events.begin(), reserved_events.end(), event) != reserved_events.end()) {
                return Error{"shell:" + std::string(op) + ": the event " + event +
                             " is emitted by the native side only"};
            }
        }
        nlohmann::json payload = args.value("payload", nlohmann::json());
        if (op == "event.emit") {
            app.emit(args["event"].get<std::string>(), std::move(payload));
            return {};
        }
        if (!args.contains("target") || !args["target"].is_string()) {
            return Error{"shell:event.emit_to: the argument target must be a string"};
        }
        auto target = app.get_window(args["target"].get<std::string>());
        if (!target) {
            return Error{window_not_found_text(args["target"].get<std::string>())};
        }
        platform->deliver_event(target->id(), args["event"].get<std::string>(), payload);
        return {};
    }

    // ---- Windows ------------------------------------------------------------------------------------------

    // Checks the label rules and reserves the label; the window opens later (open_now).
    Result<WindowId> accept(WindowSpec spec) {
        if (auto valid = validate_window_label(spec.label); !valid) {
            return std::move(valid).take_error();
        }
        std::lock_guard lock(mutex);
        for (const auto& entry : windows) {
            if (entry.label == spec.label) {
                return Error{label_in_use_text(spec.label)};
            }
        }
        WindowId id = next_window++;
        std::string label = spec.label;
        windows.push_back(Entry{id, std::move(label), std::move(spec), false, false, {}});
        return id;
    }

    Result<void> open_now(WindowId id) {
        require_main_thread("App::open_window");
        WindowSpec spec;
        {
            std::lock_guard lock(mutex);
            Entry* entry = find_locked(id);
            if (entry == nullptr) {
                return Error{"Window not found"};
            }
            spec = entry->spec;
        }
        auto opened = platform->open_window(id, spec);
        if (!opened) {
            log::error(log_target, "Failed to create window " + spec.label + ": " + opened.error());
            window_destroyed(id);
            return opened;
        }
        std::lock_guard lock(mutex);
        mark_opened_locked(id);
        return {};
    }

    // Keeps `windows` in the order the windows opened, followed by those still waiting to open in the
    // order they were asked for (the order the main thread will open them). A window asked for from
    // another thread before the loop started would otherwise be listed ahead of the configured windows,
    // which open first.
    void mark_opened_locked(WindowId id) {
        auto first_waiting =
            std::find_if(windows.begin(), windows.end(), [](const Entry& e) { return !e.opened; });
        auto it = std::find_if(windows.begin(), windows.end(), [id](const Entry& e) { return e.id == id; });
        if (it == windows.end()) {
            return;
        }
        it->opened = true;
        if (first_waiting < it) {
            std::rotate(first_waiting, it, std::next(it));
        }
    }

    // Main thread: the window's state, or the not-found error.
    Result<void> opened_window(WindowId id, const std::string& label) {
        std::lock_guard lock(mutex);
        Entry* entry = find_locked(id);
        if (entry == nullptr || !entry->opened) {
            return Error{window_not_found_text(label)};
        }
        return {};
    }

    void request_close(WindowId id, const std::string& label, Done done) {
        bool start = false;
        bool known = false;
        {
            std::lock_guard lock(mutex);
            Entry* entry = find_locked(id);
            if (entry != nullptr && entry->opened) {
                known = true;
                entry->on_gone.push_back(std::move(done));
                start = !entry->closing;
                entry->closing = true;
            }
        }
        if (!known) {
            if (done) {
                done(Error{window_not_found_text(label)});
            }
            return;
        }
        if (start) {
            platform->destroy_window(id);
        }
    }

    void do_exit() {
        std::vector<WindowId> open;
        {
            std::lock_guard lock(mutex);
            for (auto& entry : windows) {
                if (entry.opened) {
                    entry.closing = true;
                    open.push_back(entry.id);
                }
            }
        }
        for (WindowId id : open) {
            platform->destroy_window(id);
        }
        // Windows accepted but not yet opened never will be.
        std::vector<Entry> left;
        {
            std::lock_guard lock(mutex);
            left.swap(windows);
        }
        for (auto& entry : left) {
            for (auto& done : entry.on_gone) {
                if (done) {
                    done(Result<void>{});
                }
            }
        }
        platform->quit_loop();
    }

    void finish() {
        queue->finish();
        replies.clear();
        trays.clear();
    }
};

// ---- App ------------------------------------------------------------------------------------------------

App::App() : m_link(std::make_shared<AppHandle::Link>()), m_impl(std::make_unique<Impl>(*this)) {
    m_link->app = this;
}

App::~App() {
    {
        // From here on handles reach nothing; this waits for the calls made through them just now.
        std::unique_lock lock(m_link->mutex);
        m_link->app = nullptr;
        m_link->idle.wait(lock, [this] { return m_link->users == 0; });
    }
    if (m_impl) {
        m_impl->finish();
    }
}

std::unique_ptr<App> App::create(std::unique_ptr<Platform> platform, std::shared_ptr<const Context> context) {
    std::unique_ptr<App> app(new App());
    app->m_impl->platform = std::move(platform);
    app->m_impl->context = std::move(context);
    return app;
}

void App::on_setup(SetupFn setup) {
    m_impl->setup = std::move(setup);
}
void App::on_invoke(InvokeHandler handler) {
    m_impl->invoke = std::move(handler);
}

Result<int> App::run() {
    Impl& impl = *m_impl;
    g_main_thread.store(std::this_thread::get_id());
    auto fail = [&](Error error) -> Result<int> {
        std::vector<WindowId> open;
        {
            std::lock_guard lock(impl.mutex);
            for (auto& entry : impl.windows) {
                if (entry.opened) {
                    open.push_back(entry.id);
                }
            }
        }
        for (WindowId id : open) {
            impl.platform->destroy_window(id);
        }
        impl.finish();
        return error;
    };

    if (auto started = impl.platform->start(impl); !started) {
        return fail(std::move(started).take_error());
    }
    impl.queue->start(impl.platform.get());

    if (auto trays = detail::create_configured_tray_items(*this, *impl.context); !trays) {
        return fail(std::move(trays).take_error());
    }
    for (WindowSpec& spec : detail::configured_windows(*impl.context)) {
        // Configured windows open before the setup step, so a failure ends the start here.
        auto accepted = impl.accept(std::move(spec));
        if (!accepted) {
            return fail(std::move(accepted).take_error());
        }
        if (auto opened = impl.open_now(*accepted); !opened) {
            return fail(std::move(opened).take_error());
        }
    }
    if (impl.setup) {
        Result<void> done{};
        try {
            done = impl.setup(*this);
        } catch (const std::exception& e) {
            done = Error{e.what()};
        }
        if (!done) {
            return fail(std::move(done).take_error());
        }
    }

    impl.platform->run_loop();
    impl.finish();
    std::lock_guard lock(impl.mutex);
    return impl.exit_code;
}

void App::exit(int code) {
    {
        std::lock_guard lock(m_impl->mutex);
        if (m_impl->exit_requested) {
            return;
        }
        m_impl->exit_requested = true;
        m_impl->exit_code = code;
    }
    m_impl->queue->post([impl = m_impl.get()] { impl->do_exit(); });
}

void App::post_to_main(std::function<void()> fn) {
    m_impl->queue->post(std::move(fn));
}

Result<Window> App::create_window(WindowSpec spec) {
    std::string label = spec.label;
    auto accepted = m_impl->accept(std::move(spec));
    if (!accepted) {
        return std::move(accepted).take_error();
    }
    WindowId id = *accepted;
    m_impl->queue->post([impl = m_impl.get(), id] { (void)impl->open_now(id); });
    return Window(handle(), id, std::move(label));
}

std::optional<Window> App::get_window(std::string_view label) const {
    std::lock_guard lock(m_impl->mutex);
    for (const auto& entry : m_impl->windows) {
        if (entry.label == label) {
            return Window(handle(), entry.id, entry.label);
        }
    }
    return std::nullopt;
}

std::vector<std::string> App::window_labels() const {
    std::lock_guard lock(m_impl->mutex);
    std::vector<std::string> labels;
    for (const auto& entry : m_impl->windows) {
        labels.push_back(entry.label);
    }
    return labels;
}

void App::emit(std::string name, nlohmann::json payload, std::function<void()> delivered) {
    auto deliver_run = [impl = m_impl.get()](EventRun& run) { impl->deliver_run(run); };
    // A string (a stream's frame text) is written on the main thread all the same: it is one allocation
    // to hold, its writing is quick, and the stream's own thread has the most to do already.
    if (!m_impl->platform->takes_written_events() || payload.is_string()) {
        m_impl->queue->post_event({std::move(name), std::move(payload), std::move(delivered)}, {},
                                  std::move(deliver_run));
        return;
    }
    // Written here, on the emitting thread, into a buffer of the thread's own, so that the queue's lock is
    // held only to copy the text.
    thread_local std::string written;
    written.clear();
    append_event_payload(written, payload);
    PendingEvent event{std::move(name), nullptr, std::move(delivered), 0, true, false};
    if (m_impl->has_native_listener(event.name)) {
        event.payload = std::move(payload);
        event.kept = true;
    }
    m_impl->queue->post_event(std::move(event), written, std::move(deliver_run));
    if (written.capacity() > 64 * 1024) {
        std::string().swap(written); // a rare large payload does not hold its memory for the thread's life
    }
}

void App::emit_strings(std::string name, StringPayloads payloads, std::function<void()> delivered) {
    PendingEvent event{std::move(name), nullptr, std::move(delivered)};
    event.strings.emplace(std::move(payloads));
    m_impl->queue->post_event(std::move(event), {},
                              [impl = m_impl.get()](EventRun& run) { impl->deliver_run(run); });
}

ListenerId App::listen(std::string name, EventListener listener) {
    std::lock_guard lock(m_impl->mutex);
    ListenerId id = m_impl->next_listener++;
    auto changed = std::make_shared<Impl::Listeners>(*m_impl->listeners);
    changed->emplace(id, std::make_pair(std::move(name), std::move(listener)));
    m_impl->listeners = std::move(changed);
    m_impl->listener_count.store(m_impl->listeners->size());
    return id;
}

void App::set_content_security_policy(std::string policy) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->policy_override = std::move(policy);
}

void App::reserve_event_names(std::vector<std::string> names) {
    std::lock_guard lock(m_impl->mutex);
    for (auto& name : names) {
        m_impl->reserved_events.push_back(std::move(name));
    }
}

void App::unlisten(ListenerId id) {
    std::lock_guard lock(m_impl->mutex);
    auto changed = std::make_shared<Impl::Listeners>(*m_impl->listeners);
    changed->erase(id);
    m_impl->listeners = std::move(changed);
    m_impl->listener_count.store(m_impl->listeners->size());
}

Result<TrayItem*> App::add_tray_item(TraySpec spec, TrayHandlers handlers) {
    require_main_thread("App::add_tray_item");
    auto created = m_impl->platform->create_tray_item(std::move(spec), std::move(handlers));
    if (!created) {
        return std::move(created).take_error();
    }
    m_impl->trays.push_back(std::move(*created));
    return m_impl->trays.back().get();
}

TrayItem* App::tray_item(std::string_view id) {
    require_main_thread("App::tray_item");
    for (const auto& item : m_impl->trays) {
        if (item->id() == id) {
            return item.get();
        }
    }
    return nullptr;
}

std::vector<std::string> App::tray_item_ids() {
    require_main_thread("App::tray_item_ids");
    std::vector<std::string> ids;
    for (const auto& item : m_impl->trays) {
        ids.push_back(item->id());
    }
    return ids;
}

const Context& App::context() const {
    return *m_impl->context;
}
Platform& App::platform() {
    return *m_impl->platform;
}

bool App::keep(TypedMap& map, std::type_index type, std::shared_ptr<void> object) {
    std::lock_guard lock(map.mutex);
    return map.objects.emplace(type, std::move(object)).second;
}

std::shared_ptr<void> App::find(const TypedMap& map, std::type_index type) {
    std::lock_guard lock(map.mutex);
    auto it = map.objects.find(type);
    return it == map.objects.end() ? nullptr : it->second;
}

// ---- Window ---------------------------------------------------------------------------------------------

// The task may hold the App's internals: queued tasks run only while the App runs, and those still queued
// when it finishes are dropped.
template <class MakeTask> void Window::on_main(MakeTask make_task) const {
    m_app.with([&](App& app) { app.post_to_main(make_task(*app.m_impl)); });
}

void Window::close(Done done) const {
    on_main([&](App::Impl& impl) {
        return [impl = &impl, id = m_id, label = m_label, done = std::move(done)]() mutable {
            impl->request_close(id, label, std::move(done));
        };
    });
}

void Window::show(Done done) const {
    on_main([&](App::Impl& impl) {
        return [impl = &impl, id = m_id, label = m_label, done = std::move(done)] {
            auto result = impl->opened_window(id, label);
            if (result) {
                result = impl->platform->show_window(id);
            }
            if (done) {
                done(std::move(result));
            }
        };
    });
}

void Window::hide(Done done) const {
    on_main([&](App::Impl& impl) {
        return [impl = &impl, id = m_id, label = m_label, done = std::move(done)] {
            auto result = impl->opened_window(id, label);
            if (result) {
                result = impl->platform->hide_window(id);
            }
            if (done) {
                done(std::move(result));
            }
        };
    });
}

void Window::set_focus(Done done) const {
    on_main([&](App::Impl& impl) {
        return [impl = &impl, id = m_id, label = m_label, done = std::move(done)] {
            auto result = impl->opened_window(id, label);
            if (result) {
                result = impl->platform->focus_window(id);
            }
            if (done) {
                done(std::move(result));
            }
        };
    });
}

void Window::is_visible(VisibleDone done) const {
    on_main([&](App::Impl& impl) {
        return [impl = &impl, id = m_id, label = m_label, done = std::move(done)] {
            if (!done) {
                return;
            }
            if (auto known = impl->opened_window(id, label); !known) {
                done(std::move(known).take_error());
                return;
            }
            done(impl->platform->window_visible(id));
        };
    });
}

} // namespace shell
