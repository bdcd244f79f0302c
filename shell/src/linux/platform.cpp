// The Linux platform: GTK 3 windows with one WebKitGTK webview each. Every function runs on the main thread
// (checked), except wake(), which only schedules an idle callback.
#include "bridge_world.hpp"
#include "glib_ptr.hpp"
#include "page_call_decoder.hpp"
#include "plugin_opener.hpp"
#include "tls_peer_trust.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <gtk/gtk.h>
#include <map>
#include <mutex>
#include <optional>
#include <shell/linux.hpp>
#include <shell/log.hpp>
#include <shell/script.hpp>
#include <shell/utf8.hpp>
#include <unordered_map>
#include <utility>
#include <vector>
#include <webkit2/webkit2.h>

#if !WEBKIT_CHECK_VERSION(2, 40, 0)
#error "WebKitGTK 2.40 or later is needed: the page bridge uses script message handlers with reply"
#endif

namespace shell {

namespace {

constexpr const char* bridge_name = "__shell";
// The page's errors (shell/js/00-console.js) come in on a channel of their own, which answers nothing.
constexpr const char* console_channel_name = "__shell_console";
constexpr std::string_view page_log_target = "shell::page";
// A page error longer than this is cut, so one message cannot crowd the small log file.
constexpr std::size_t max_page_error_bytes = 2000;

// The web inspector can read and change everything a page holds, tokens included: it is there for the
// developer's own builds and absent from a release.
#ifdef NDEBUG
constexpr bool developer_tools = false;
#else
constexpr bool developer_tools = true;
#endif

template <class T> using GRef = glib::GObjectPtr<T>;

// Owns one reference of a script message reply (a boxed type, not a GObject).
class ReplyRef {
  public:
    explicit ReplyRef(WebKitScriptMessageReply* reply) : m_reply(webkit_script_message_reply_ref(reply)) {}
    ReplyRef(const ReplyRef& other) : m_reply(webkit_script_message_reply_ref(other.m_reply)) {}
    ReplyRef& operator=(const ReplyRef&) = delete;
    ~ReplyRef() { webkit_script_message_reply_unref(m_reply); }
    WebKitScriptMessageReply* get() const { return m_reply; }

  private:
    WebKitScriptMessageReply* m_reply;
};

std::string take_string(gchar* text) {
    const glib::CharPtr owned(text);
    return owned ? owned.get() : "";
}

// The path of an embedded page's address ("/index.html"), or nothing for any other address: the embedded
// pages live on the pages' scheme and its one host, so another host of the scheme is no embedded page.
std::optional<std::string> embedded_page_path(const char* uri) {
    if (uri == nullptr) {
        return std::nullopt;
    }
    // The query and fragment are not read at all: they are the page's own business and may carry whatever
    // its opener put there, such as %00, bytes that are no UTF-8 or a stray %, on which GLib's parser gives
    // up. Parsed along, such a query would make the address no embedded page, and the window would refuse
    // its own page. The first ? or # ends the path in any URI.
    const std::string_view whole(uri);
    const std::string before_query(whole.substr(0, whole.find_first_of("?#")));
    const glib::UriPtr parsed(g_uri_parse(before_query.c_str(), G_URI_FLAGS_NONE, nullptr));
    if (!parsed) {
        return std::nullopt;
    }
    const char* scheme = g_uri_get_scheme(parsed.get());
    const char* host = g_uri_get_host(parsed.get());
    if (scheme != nullptr && host != nullptr && page_scheme == scheme && page_host == host) {
        return g_uri_get_path(parsed.get());
    }
    return std::nullopt;
}

bool is_local_uri(const char* uri) {
    return embedded_page_path(uri).has_value();
}

// An answer travels as one string: a value as its JSON text, unchanged (no copy into an envelope); a
// string value as "=" followed by the string itself, which the page takes as it comes, without parsing or
// copying it; an error as "!" followed by the text. No JSON text begins with "=" or "!", so the page tells
// the three apart by the first character.
void return_answer(WebKitScriptMessageReply* reply, JSCContext* context, bool resolved,
                   const std::string& text) {
    const GRef<JSCValue> result(resolved ? jsc_value_new_string(context, text.c_str())
                                         : jsc_value_new_string(context, ("!" + text).c_str()));
    webkit_script_message_reply_return_value(reply, result.get());
}

void return_string(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& text) {
    std::string answer;
    answer.reserve(text.size() + 1);
    answer += '=';
    if (is_valid_utf8(text)) {
        answer += text;
    } else {
        // Strings from native code are not always UTF-8 (file names, platform bodies): each byte that is
        // not part of a well-formed sequence becomes U+FFFD, as in an answer's JSON text.
        for (std::size_t pos = 0; pos < text.size();) {
            const std::size_t length = utf8_sequence_length(text, pos);
            if (length == 0) {
                answer += "\xEF\xBF\xBD";
                ++pos;
            } else {
                answer.append(text, pos, length);
                pos += length;
            }
        }
    }
    // With its length, so that a NUL inside the string is kept.
    const glib::BytesPtr bytes(g_bytes_new_static(answer.data(), answer.size()));
    const GRef<JSCValue> result(jsc_value_new_string_from_bytes(context, bytes.get()));
    webkit_script_message_reply_return_value(reply, result.get());
}

Result<int> int_arg(const nlohmann::json& args, const char* key, std::string_view operation) {
    if (args.is_object() && args.contains(key) && args[key].is_number()) {
        double value = args[key].get<double>();
        if (value >= -1e6 && value <= 1e6) {
            return static_cast<int>(value);
        }
    }
    return Error{"shell:" + std::string(operation) + ": the argument " + key + " must be a number"};
}

nlohmann::json monitor_json(GdkMonitor* monitor) {
    if (monitor == nullptr) {
        return nullptr;
    }
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    const char* model = gdk_monitor_get_model(monitor);
    return nlohmann::json{{"name", model ? model : ""},
                          {"position", {{"x", area.x}, {"y", area.y}}},
                          {"size", {{"width", area.width}, {"height", area.height}}},
                          {"scale_factor", gdk_monitor_get_scale_factor(monitor)}};
}

struct NativeWindow {
    WindowId id = 0;
    WindowSpec spec;
    GtkWidget* window = nullptr;
    WebKitWebView* webview = nullptr;
    glib::Ptr<GdkEvent, gdk_event_free> last_press; // the latest primary press: a move drag starts from it
    std::string page_path;                          // the path of the page the window was opened with
    std::string bridge_key; // held by the bridge world's script; every call starts with it
    // Where the window was (its frame's top-left corner, in root coordinates) when it was last hidden.
    std::optional<std::pair<int, int>> hidden_at;
    // Gone with the window: an answer that comes later finds it expired and is dropped.
    std::shared_ptr<const bool> alive = std::make_shared<const bool>(true);
    // The address last found to be (or not to be) an embedded page: a page makes many calls per load.
    std::string checked_uri;
    bool checked_local = false;

    bool shows_embedded_page() {
        const char* uri = webkit_web_view_get_uri(webview);
        if (uri == nullptr) {
            return false;
        }
        if (checked_uri != uri) {
            checked_local = is_local_uri(uri);
            checked_uri = uri;
        }
        return checked_local;
    }
};

class LinuxPlatform;

struct CallbackData {
    LinuxPlatform* platform;
    WindowId id;
};

class LinuxPlatform final : public Platform {
  public:
    LinuxPlatform() {
        // One source for every wake-up of the loop, made once: wake() comes once per batch of tasks from
        // the worker threads, often enough that a new idle source each time was a cost of its own.
        static GSourceFuncs funcs = {&LinuxPlatform::wake_prepare,
                                     &LinuxPlatform::wake_check,
                                     &LinuxPlatform::wake_dispatch,
                                     nullptr,
                                     nullptr,
                                     nullptr};
        m_wake_source.reset(g_source_new(&funcs, sizeof(WakeSource)));
        reinterpret_cast<WakeSource*>(m_wake_source.get())->platform = this;
        g_source_set_priority(m_wake_source.get(), G_PRIORITY_DEFAULT);
        g_source_attach(m_wake_source.get(), nullptr);
    }

    ~LinuxPlatform() override {
        g_source_destroy(m_wake_source.get());
        if (m_flush_source != 0) {
            g_source_remove(m_flush_source);
        }
    }

    Result<void> start(PlatformHost& host) override {
        require_main_thread("LinuxPlatform::start");
        m_host = &host;
        if (!gtk_init_check(nullptr, nullptr)) {
            return Error{"Cannot open the display"};
        }
        m_context = GRef<WebKitWebContext>(webkit_web_context_new());
        webkit_web_context_set_sandbox_enabled(m_context.get(), TRUE);
        std::string scheme(page_scheme);
        webkit_web_context_register_uri_scheme(m_context.get(), scheme.c_str(),
                                               &LinuxPlatform::on_scheme_request, this, nullptr);
        // Secure pages: getUserMedia and wss: work from the embedded pages.
        webkit_security_manager_register_uri_scheme_as_secure(
            webkit_web_context_get_security_manager(m_context.get()), scheme.c_str());
        m_tls_trust = std::make_unique<linux_detail::TlsPeerTrust>(m_context.get());
        // Tests (and a machine without a microphone) use the engine's own generated microphone instead.
        const char* mock = std::getenv("ZELK_MOCK_CAPTURE_DEVICES");
        m_mock_capture = mock != nullptr && std::string_view(mock) == "1";
        m_loop.reset(g_main_loop_new(nullptr, FALSE));
        return {};
    }

    void run_loop() override {
        require_main_thread("LinuxPlatform::run_loop");
        g_main_loop_run(m_loop.get());
    }

    void quit_loop() override {
        require_main_thread("LinuxPlatform::quit_loop");
        g_main_loop_quit(m_loop.get());
    }

    void wake() override {
        if (!m_wake_pending.exchange(true)) {
            g_main_context_wakeup(g_source_get_context(m_wake_source.get()));
        }
    }

    Result<void> open_window(WindowId id, const WindowSpec& spec) override {
        require_main_thread("LinuxPlatform::open_window");
        auto native = std::make_unique<NativeWindow>();
        native->id = id;
        native->spec = spec;
        native->page_path = embedded_page_path(page_url(spec.page).c_str()).value_or("");
        native->bridge_key = glib::CharPtr(g_uuid_string_random()).get();

        const GRef<WebKitUserContentManager> content_ref(webkit_user_content_manager_new());
        WebKitUserContentManager* content = content_ref.get();
        for (std::string_view text : m_host->page_scripts()) {
            add_script(content, std::string(text));
        }
        add_script(content, window_init_script(spec));
        // The channels exist in the bridge's own world only: page script cannot post to them at all, so
        // nothing a page makes is turned into a value here except the bounded texts of the bridge's script.
        const glib::Ptr<WebKitUserScript, webkit_user_script_unref> bridge(webkit_user_script_new_for_world(
            linux_detail::bridge_world_script(native->bridge_key).c_str(),
            WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
            linux_detail::bridge_world_name, nullptr, nullptr));
        webkit_user_content_manager_add_script(content, bridge.get());
        auto* data = new CallbackData{this, id};
        g_signal_connect_data(
            content, "script-message-with-reply-received::__shell", G_CALLBACK(&LinuxPlatform::on_message),
            data, [](gpointer d, GClosure*) { delete static_cast<CallbackData*>(d); }, GConnectFlags(0));
        webkit_user_content_manager_register_script_message_handler_with_reply(
            content, bridge_name, linux_detail::bridge_world_name);
        auto* console_data = new CallbackData{this, id};
        g_signal_connect_data(
            content, "script-message-received::__shell_console",
            G_CALLBACK(&LinuxPlatform::on_console_message), console_data,
            [](gpointer d, GClosure*) { delete static_cast<CallbackData*>(d); }, GConnectFlags(0));
        webkit_user_content_manager_register_script_message_handler_in_world(content, console_channel_name,
                                                                             linux_detail::bridge_world_name);

        native->webview = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_context.get(),
                                                       "user-content-manager", content, nullptr));
        g_signal_connect(native->webview, "decide-policy", G_CALLBACK(&LinuxPlatform::on_decide_policy),
                         native.get());
        g_signal_connect(native->webview, "button-press-event", G_CALLBACK(&LinuxPlatform::on_button_press),
                         native.get());
        g_signal_connect(native->webview, "permission-request",
                         G_CALLBACK(&LinuxPlatform::on_permission_request), native.get());
        if (spec.microphone) {
            WebKitSettings* settings = webkit_web_view_get_settings(native->webview);
            webkit_settings_set_enable_media_stream(settings, TRUE);
            webkit_settings_set_enable_mock_capture_devices(settings, m_mock_capture ? TRUE : FALSE);
        }
        m_tls_trust->check(spec.tls_peer_hosts);

        GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
        native->window = GTK_WIDGET(window);
        gtk_window_set_title(window, spec.title.c_str());
        gtk_window_set_resizable(window, spec.resizable);
        gtk_window_set_default_size(window, spec.width, spec.height);
        if (!spec.resizable) {
            // A window that cannot be resized takes its content's requested size.
            gtk_widget_set_size_request(GTK_WIDGET(native->webview), spec.width, spec.height);
        }
        gtk_window_set_decorated(window, spec.decorations);
        if (spec.centred) {
            gtk_window_set_position(window, GTK_WIN_POS_CENTER);
        }
        if (spec.transparent) {
            GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(native->window));
            if (visual) {
                gtk_widget_set_visual(native->window, visual);
            }
            gtk_widget_set_app_paintable(native->window, TRUE);
            GdkRGBA clear{0, 0, 0, 0};
            webkit_web_view_set_background_color(native->webview, &clear);
        }
        gtk_window_set_keep_above(window, spec.always_on_top);
        if (spec.all_workspaces) {
            gtk_window_stick(window);
        }
        // The hints must be in place before the first show, or panels list the window anyway.
        gtk_window_set_skip_taskbar_hint(window, spec.skip_taskbar);
        gtk_window_set_skip_pager_hint(window, spec.skip_taskbar);
        gtk_window_set_focus_on_map(window, spec.focused);
        // Shadows of server-side decorations belong to the window manager; GTK 3 draws none of its own here.

        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(native->webview));
        auto* destroy_data = new CallbackData{this, id};
        g_signal_connect_data(
            window, "destroy", G_CALLBACK(&LinuxPlatform::on_destroy), destroy_data,
            [](gpointer d, GClosure*) { delete static_cast<CallbackData*>(d); }, GConnectFlags(0));

        webkit_web_view_load_uri(native->webview, page_url(spec.page).c_str());
        gtk_widget_show(GTK_WIDGET(native->webview));
        NativeWindow* raw = native.get();
        m_windows.emplace(id, std::move(native));
        if (spec.visible) {
            gtk_widget_show(raw->window);
            if (spec.focused) {
                gtk_window_present(window);
            }
            // The map request goes out now rather than at the loop's next turn, so that a window opened at
            // start-up shows while the setup step still runs.
            gdk_display_flush(gtk_widget_get_display(raw->window));
        }
        return {};
    }

    void destroy_window(WindowId id) override {
        require_main_thread("LinuxPlatform::destroy_window");
        if (NativeWindow* native = find(id)) {
            // The "destroy" handler tells the host and forgets the window.
            gtk_widget_destroy(native->window);
        }
    }

    Result<void> show_window(WindowId id) override {
        require_main_thread("LinuxPlatform::show_window");
        NativeWindow* native = find(id);
        if (!native) {
            return Error{"Window not found"};
        }
        if (native->hidden_at && !gtk_widget_get_visible(native->window)) {
            // A window that is unmapped is placed anew when mapped again (GTK asks for its default
            // position, and the window manager places it like a new one): it comes back where it was.
            gtk_window_move(GTK_WINDOW(native->window), native->hidden_at->first, native->hidden_at->second);
        }
        gtk_widget_show(native->window);
        return {};
    }

    Result<void> hide_window(WindowId id) override {
        require_main_thread("LinuxPlatform::hide_window");
        NativeWindow* native = find(id);
        if (!native) {
            return Error{"Window not found"};
        }
        if (gtk_widget_get_mapped(native->window)) {
            // Asked of the server: the user may have moved the window through the window manager since.
            int x = 0;
            int y = 0;
            gtk_window_get_position(GTK_WINDOW(native->window), &x, &y);
            native->hidden_at = std::make_pair(x, y);
        }
        gtk_widget_hide(native->window);
        return {};
    }

    Result<void> focus_window(WindowId id) override {
        require_main_thread("LinuxPlatform::focus_window");
        NativeWindow* native = find(id);
        if (!native) {
            return Error{"Window not found"};
        }
        gtk_window_present(GTK_WINDOW(native->window));
        return {};
    }

    Result<bool> window_visible(WindowId id) override {
        require_main_thread("LinuxPlatform::window_visible");
        NativeWindow* native = find(id);
        if (!native) {
            return Error{"Window not found"};
        }
        return static_cast<bool>(gtk_widget_get_visible(native->window));
    }

    Result<nlohmann::json> window_operation(WindowId id, std::string_view operation,
                                            const nlohmann::json& args) override;

    void deliver_event(std::optional<WindowId> only, std::string_view name,
                       const nlohmann::json& payload) override {
        require_main_thread("LinuxPlatform::deliver_event");
        add_event(only, name, &payload, {});
    }

    bool takes_written_events() const override { return true; }

    void deliver_written_event(std::string_view name, std::string_view payload_json) override {
        require_main_thread("LinuxPlatform::deliver_written_event");
        add_event(std::nullopt, name, nullptr, payload_json);
    }

    void deliver_string_event(std::string_view name, std::string_view payload) override {
        require_main_thread("LinuxPlatform::deliver_string_event");
        add_event(std::nullopt, name, nullptr, {}, &payload);
    }

    // The name reaches the page as a string literal and the payload as its JSON text, which is itself a
    // valid script expression (JSON is a subset of the script language), so nothing is escaped twice and
    // the page parses nothing.
    // Events of one turn of the loop go to each page as one script, in the order they were emitted; a run
    // of events with one name is one call with one array, the name and then the payloads, which the page
    // parses and runs much faster than a call per event. The script is nothing but calls of a property
    // path with one JSON value each, a form the script engine reads with its JSON reader rather than
    // compiling it (which costs about half as much again as running the listeners on a busy stream). A
    // page without the shell (one still loading, say) fails the call, which counts as run like any answer.
    // A long run of events goes out in parts: the pages start on the first part while the rest is written,
    // the events of each part count as run as soon as that part has, and no script grows without bound.
    // A payload given as a value or as a string is written once, straight into the first page's batch, and
    // copied from there to any other page; one given as text is copied.
    void add_event(std::optional<WindowId> only, std::string_view name, const nlohmann::json* payload,
                   std::string_view payload_json, const std::string_view* string_payload = nullptr) {
        if (m_running_tasks && m_event_bytes >= k_event_script_bytes) {
            flush_events();
        }
        bool added = false;
        for (auto& [window_id, native] : m_windows) {
            if (only && *only != window_id) {
                continue;
            }
            EventBatch& batch = m_event_batches[window_id];
            if (!batch.open || batch.open_name != name) {
                batch.close();
                batch.script += "window.__SHELL__.__deliver([";
                batch.script += to_js_string(name);
                batch.open_name = name;
                batch.open = true;
            }
            batch.script += ',';
            if ((payload != nullptr || string_payload != nullptr) && !added) {
                const std::size_t at = batch.script.size();
                if (payload != nullptr) {
                    append_event_payload(batch.script, *payload);
                } else {
                    append_json_string(batch.script, *string_payload);
                }
                payload_json = std::string_view(batch.script).substr(at);
            } else {
                batch.script.append(payload_json);
            }
            added = true;
        }
        m_event_bytes += added ? payload_json.size() : 0;
        // Tasks run from a wake-up write their events out when they are done; others need a turn of their
        // own.
        if (!m_running_tasks && m_flush_source == 0 && !m_event_batches.empty()) {
            m_flush_source =
                g_idle_add_full(G_PRIORITY_DEFAULT, &LinuxPlatform::on_flush_events, this, nullptr);
        }
    }

    void after_pages_ran_events(std::function<void()> done) override {
        require_main_thread("LinuxPlatform::after_pages_ran_events");
        if (m_event_batches.empty()) {
            done();
            return;
        }
        m_after_flush.push_back(std::move(done));
    }

    // What waits for the pages to run one flush's scripts. Shared by the scripts' completions; the last one
    // runs the waiting functions. It never refers to the platform, which may be gone by then.
    struct PagesRunning {
        int scripts = 0;
        std::vector<std::function<void()>> then;
        void run() {
            for (auto& fn : then) {
                fn();
            }
            then.clear();
        }
    };

    static void on_events_ran(GObject* source, GAsyncResult* result, gpointer data) {
        auto* running = static_cast<std::shared_ptr<PagesRunning>*>(data);
        glib::ErrorPtr error;
        // The answer is the value of the script, which nothing needs; a page that closed or failed meanwhile
        // answers an error, and counts as done too.
        const glib::GObjectPtr<JSCValue> value(
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, glib::out(error)));
        if (--(*running)->scripts == 0) {
            (*running)->run();
        }
        delete running;
    }

    void flush_events() {
        auto batches = std::move(m_event_batches);
        m_event_batches.clear();
        m_event_bytes = 0;
        auto running = std::make_shared<PagesRunning>();
        running->then = std::move(m_after_flush);
        m_after_flush.clear();
        for (auto& [window_id, batch] : batches) {
            if (NativeWindow* native = find(window_id)) {
                batch.close();
                if (running->then.empty()) {
                    // Nothing waits for these events, so the page need not answer for its script.
                    webkit_web_view_evaluate_javascript(native->webview, batch.script.data(),
                                                        static_cast<gssize>(batch.script.size()), nullptr,
                                                        nullptr, nullptr, nullptr, nullptr);
                    continue;
                }
                ++running->scripts;
                webkit_web_view_evaluate_javascript(native->webview, batch.script.data(),
                                                    static_cast<gssize>(batch.script.size()), nullptr,
                                                    nullptr, nullptr, &LinuxPlatform::on_events_ran,
                                                    new std::shared_ptr<PagesRunning>(running));
            }
        }
        if (running->scripts == 0) {
            running->run();
        }
    }

    static gboolean on_flush_events(gpointer data) {
        auto* self = static_cast<LinuxPlatform*>(data);
        self->m_flush_source = 0;
        self->flush_events();
        return G_SOURCE_REMOVE;
    }

    Result<std::unique_ptr<TrayItem>> create_tray_item(TraySpec spec, TrayHandlers handlers) override {
        require_main_thread("LinuxPlatform::create_tray_item");
        return shell::create_tray_item_when_idle(std::move(spec), std::move(handlers));
    }

    Result<void> open_address(std::string_view address) override {
        return linux_platform::open_address(address);
    }

  private:
    NativeWindow* find(WindowId id) {
        auto it = m_windows.find(id);
        return it == m_windows.end() ? nullptr : it->second.get();
    }

    static void add_script(WebKitUserContentManager* content, const std::string& text) {
        const glib::Ptr<WebKitUserScript, webkit_user_script_unref> script(
            webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
        webkit_user_content_manager_add_script(content, script.get());
    }

    // The window's own values, after the script list: its label and, for pages that get them, the settings.
    static std::string window_init_script(const WindowSpec& spec) {
        std::string script =
            "if(window.__SHELL__){window.__SHELL__.__label=" + to_js_string(spec.label) + ";";
        if (spec.page_settings) {
            script += "window.__SHELL__.settings=JSON.parse(" +
                      to_js_string(spec.page_settings->dump(-1, ' ', false,
                                                            nlohmann::json::error_handler_t::replace)) +
                      ");";
        }
        script += "}";
        return script;
    }

    struct WakeSource {
        GSource source;
        LinuxPlatform* platform;
    };

    static gboolean wake_prepare(GSource* source, gint* timeout) {
        *timeout = -1;
        return reinterpret_cast<WakeSource*>(source)->platform->m_wake_pending.load();
    }

    static gboolean wake_check(GSource* source) {
        return reinterpret_cast<WakeSource*>(source)->platform->m_wake_pending.load();
    }

    static gboolean wake_dispatch(GSource* source, GSourceFunc, gpointer) {
        LinuxPlatform* self = reinterpret_cast<WakeSource*>(source)->platform;
        // The flag stays set while the tasks run, so that workers posting meanwhile do not wake the loop
        // (a system call each): the tasks they post are looked for once the flag is cleared.
        self->m_running_tasks = true;
        self->m_host->run_pending();
        self->m_running_tasks = false;
        self->m_wake_pending.store(false);
        if (self->m_host->has_pending()) {
            self->m_wake_pending.store(true);
        }
        // Events the tasks emitted reach the pages before anything else runs.
        if (self->m_flush_source != 0) {
            g_source_remove(self->m_flush_source);
            self->m_flush_source = 0;
        }
        self->flush_events();
        return G_SOURCE_CONTINUE;
    }

    static void on_destroy(GtkWidget*, gpointer data) {
        auto* d = static_cast<CallbackData*>(data);
        LinuxPlatform* self = d->platform;
        WindowId id = d->id;
        self->m_windows.erase(id);
        self->m_host->window_destroyed(id);
    }

    // One error record per console error, uncaught exception or unhandled rejection of a page, naming its
    // window.
    static void on_console_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
        auto* d = static_cast<CallbackData*>(data);
        NativeWindow* native = d->platform->find(d->id);
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        if (native == nullptr || !jsc_value_is_string(value)) {
            return;
        }
        std::string text = take_string(jsc_value_to_string(value));
        if (text.size() > max_page_error_bytes) {
            std::size_t cut = max_page_error_bytes;
            while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
                --cut;
            }
            text.resize(cut);
            text += "...";
        }
        log::write(log::Level::error, page_log_target,
                   {"Page error in window ", native->spec.label, ": ", text});
    }

    static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
        auto* native = static_cast<NativeWindow*>(data);
        if (event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_PRIMARY) {
            native->last_press.reset(gdk_event_copy(reinterpret_cast<GdkEvent*>(event)));
        }
        return FALSE; // the page still receives the press
    }

    // Capture is for the window's own embedded page alone, and sound alone; the engine denies what is not
    // handled here, but every request is answered explicitly so the rule reads in one place.
    static gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request,
                                          gpointer data) {
        const auto* native = static_cast<NativeWindow*>(data);
        const bool own_page = native->spec.microphone && is_local_uri(webkit_web_view_get_uri(view));
        bool grant = false;
        if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
            auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
            grant = own_page && webkit_user_media_permission_is_for_audio_device(media) &&
                    !webkit_user_media_permission_is_for_video_device(media) &&
                    !webkit_user_media_permission_is_for_display_device(media);
        } else if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) {
            grant = own_page;
        }
        if (grant) {
            webkit_permission_request_allow(request);
        } else {
            webkit_permission_request_deny(request);
        }
        return TRUE;
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer data) {
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
            return FALSE;
        }
        const auto* native = static_cast<const NativeWindow*>(data);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // Each window shows the one embedded page it was opened with (and reloads of it): no navigation
        // away, no new windows, and no frames inside the page, whether from an address, srcdoc or data.
        // WebKit asks here for sub-frames too without telling them apart, so a frame of any other address
        // is refused with the rest; the pages' policy forbids frames in the first place.
        const bool allowed = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                             embedded_page_path(uri) == native->page_path;
        if (allowed) {
            return FALSE;
        }
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
        auto* self = static_cast<LinuxPlatform*>(data);
        std::string path =
            take_string(g_uri_unescape_string(webkit_uri_scheme_request_get_path(request), nullptr));
        if (!path.empty() && path.front() == '/') {
            path.erase(0, 1);
        }
        auto page = self->m_host->serve_page(path);
        if (!page) {
            const glib::ErrorPtr error(
                g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, page.error().c_str()));
            webkit_uri_scheme_request_finish_error(request, error.get());
            return;
        }
        auto* body = new std::string(std::move(page->body));
        const glib::BytesPtr bytes(g_bytes_new_with_free_func(
            body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body));
        const GRef<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
        const GRef<WebKitURISchemeResponse> response(
            webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes.get()))));
        webkit_uri_scheme_response_set_content_type(response.get(), page->content_type.c_str());
        if (!page->content_security_policy.empty()) {
            // Sent with the page, so the engine enforces it before the first script of the page runs.
            SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
            soup_message_headers_append(headers, "Content-Security-Policy",
                                        page->content_security_policy.c_str());
            soup_message_headers_append(headers, "Content-Type", page->content_type.c_str());
            webkit_uri_scheme_response_set_http_headers(response.get(), headers); // takes the headers
            webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
        }
        webkit_uri_scheme_request_finish_with_response(request, response.get());
    }

    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer data) {
        auto* d = static_cast<CallbackData*>(data);
        LinuxPlatform* self = d->platform;
        NativeWindow* native = self->find(d->id);
        JSCContext* context = jsc_value_get_context(value);
        if (native == nullptr) {
            return_answer(reply, context, false, "Window not found");
            return TRUE;
        }

        auto decoded = decode_page_call(value, native->bridge_key);
        if (!decoded.ok()) {
            return_answer(reply, context, false, decoded.error());
            return TRUE;
        }
        PageCall call;
        call.window = native->id;
        call.local_page = native->shows_embedded_page();
        call.name = std::move(decoded->name);
        call.payload = decoded->payload;
        call.args = std::move(decoded->args);
        call.bytes = std::move(decoded->bytes);
        // Both go once the call is answered, whichever answers it.
        auto held = std::make_shared<const std::pair<ReplyRef, GRef<JSCContext>>>(
            ReplyRef(reply), GRef<JSCContext>(JSC_CONTEXT(g_object_ref(context))));
        std::weak_ptr<const bool> alive(native->alive);
        call.reply = [held, alive](bool resolved, std::string text) {
            if (!alive.expired()) {
                return_answer(held->first.get(), held->second.get(), resolved, text);
            }
        };
        call.reply_value = [held, alive](std::string text) {
            if (!alive.expired()) {
                return_string(held->first.get(), held->second.get(), text);
            }
        };
        self->m_host->page_call(std::move(call));
        return TRUE;
    }

    PlatformHost* m_host = nullptr;
    GRef<WebKitWebContext> m_context;
    std::unique_ptr<linux_detail::TlsPeerTrust> m_tls_trust; // goes before the context it allows in
    bool m_mock_capture = false;
    glib::Ptr<GMainLoop, g_main_loop_unref> m_loop;
    glib::Ptr<GSource, g_source_unref> m_wake_source;
    std::atomic<bool> m_wake_pending{false};
    bool m_running_tasks = false; // main thread
    guint m_flush_source = 0;     // main thread
    // The script of a page's waiting events; the last call stays open for more payloads of its event.
    struct EventBatch {
        std::string script;
        std::string open_name;
        bool open = false;

        void close() {
            if (open) {
                script += "]);";
                open = false;
            }
        }
    };
    std::map<WindowId, EventBatch> m_event_batches; // main thread
    std::size_t m_event_bytes = 0;                  // main thread: payload bytes in m_event_batches
    static constexpr std::size_t k_event_script_bytes = 256 * 1024;
    // What waits for the pages to run the events in m_event_batches; main thread.
    std::vector<std::function<void()>> m_after_flush;
    std::map<WindowId, std::unique_ptr<NativeWindow>> m_windows;
};

// ---- Window operations ------------------------------------------------------------------------------------

// One window operation as its handler receives it, with what most handlers read of the window.
struct WindowCall {
    NativeWindow& native;
    GtkWindow* window;
    GdkWindow* gdk; // null until the window is realized
    GdkWindowState state;
    GdkDisplay* display;
    std::string_view op;
    const nlohmann::json& args;
};
using WindowOperation = Result<nlohmann::json> (*)(const WindowCall& call);

Result<nlohmann::json> set_size(const WindowCall& call) {
    auto width = int_arg(call.args, "width", call.op);
    auto height = int_arg(call.args, "height", call.op);
    if (!width || !height) {
        return Error{!width ? width.error() : height.error()};
    }
    if (*width < 1 || *height < 1) {
        return Error{"shell:window.set_size: the size must be at least 1 x 1"};
    }
    // A page asks for any size it likes; the window gets no more than the work area of its screen, as
    // a window far larger than the screen stalls the toolkit and the compositor.
    GdkMonitor* monitor = call.gdk ? gdk_display_get_monitor_at_window(call.display, call.gdk)
                                   : gdk_display_get_primary_monitor(call.display);
    if (monitor == nullptr && gdk_display_get_n_monitors(call.display) > 0) {
        monitor = gdk_display_get_monitor(call.display, 0);
    }
    int clamped_width = *width;
    int clamped_height = *height;
    if (monitor != nullptr) {
        GdkRectangle area;
        gdk_monitor_get_workarea(monitor, &area);
        clamped_width = std::min(clamped_width, std::max(area.width, 1));
        clamped_height = std::min(clamped_height, std::max(area.height, 1));
    }
    if (!gtk_window_get_resizable(call.window)) {
        gtk_widget_set_size_request(GTK_WIDGET(call.native.webview), clamped_width, clamped_height);
    }
    gtk_window_resize(call.window, clamped_width, clamped_height);
    return nlohmann::json(nullptr);
}

Result<nlohmann::json> start_dragging(const WindowCall& call) {
    if (call.native.last_press == nullptr) {
        return Error{"shell:window.start_dragging: no pointer press to drag from"};
    }
    const GdkEventButton& press = call.native.last_press->button;
    gtk_window_begin_move_drag(call.window, static_cast<gint>(press.button), static_cast<gint>(press.x_root),
                               static_cast<gint>(press.y_root), press.time);
    return nlohmann::json(nullptr);
}

Result<nlohmann::json> toggle_maximize(const WindowCall& call) {
    if (gtk_window_is_maximized(call.window)) {
        gtk_window_unmaximize(call.window);
    } else {
        gtk_window_maximize(call.window);
    }
    return nlohmann::json(nullptr);
}

Result<nlohmann::json> set_position(const WindowCall& call) {
    auto x = int_arg(call.args, "x", call.op);
    auto y = int_arg(call.args, "y", call.op);
    if (!x || !y) {
        return Error{!x ? x.error() : y.error()};
    }
    gtk_window_move(call.window, *x, *y);
    return nlohmann::json(nullptr);
}

Result<nlohmann::json> center(const WindowCall& call) {
    GdkMonitor* monitor = call.gdk ? gdk_display_get_monitor_at_window(call.display, call.gdk)
                                   : gdk_display_get_primary_monitor(call.display);
    if (monitor == nullptr) {
        return Error{"shell:window.center: no monitor"};
    }
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    int width = 0, height = 0;
    gtk_window_get_size(call.window, &width, &height);
    gtk_window_move(call.window, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
    return nlohmann::json(nullptr);
}

Result<nlohmann::json> inner_size(const WindowCall& call) {
    int width = 0, height = 0;
    gtk_window_get_size(call.window, &width, &height);
    return nlohmann::json{{"width", width}, {"height", height}};
}

// The frame of the window with its decorations; all zero until the window is realized.
GdkRectangle frame_extents(const WindowCall& call) {
    GdkRectangle frame{0, 0, 0, 0};
    if (call.gdk) {
        gdk_window_get_frame_extents(call.gdk, &frame);
    }
    return frame;
}

Result<nlohmann::json> outer_size(const WindowCall& call) {
    const GdkRectangle frame = frame_extents(call);
    return nlohmann::json{{"width", frame.width}, {"height", frame.height}};
}

Result<nlohmann::json> outer_position(const WindowCall& call) {
    const GdkRectangle frame = frame_extents(call);
    return nlohmann::json{{"x", frame.x}, {"y", frame.y}};
}

Result<nlohmann::json> inner_position(const WindowCall& call) {
    int x = 0, y = 0;
    if (call.gdk) {
        gdk_window_get_origin(call.gdk, &x, &y);
    }
    return nlohmann::json{{"x", x}, {"y", y}};
}

Result<nlohmann::json> theme(const WindowCall&) {
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return nlohmann::json(dark ? "dark" : "light");
}

Result<nlohmann::json> cursor_position(const WindowCall& call) {
    int x = 0, y = 0;
    GdkSeat* seat = gdk_display_get_default_seat(call.display);
    gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
    return nlohmann::json{{"x", x}, {"y", y}};
}

Result<nlohmann::json> available_monitors(const WindowCall& call) {
    nlohmann::json monitors = nlohmann::json::array();
    for (int i = 0; i < gdk_display_get_n_monitors(call.display); ++i) {
        monitors.push_back(monitor_json(gdk_display_get_monitor(call.display, i)));
    }
    return monitors;
}

Result<nlohmann::json> monitor_from_point(const WindowCall& call) {
    auto x = int_arg(call.args, "x", call.op);
    auto y = int_arg(call.args, "y", call.op);
    if (!x || !y) {
        return Error{!x ? x.error() : y.error()};
    }
    return monitor_json(gdk_display_get_monitor_at_point(call.display, *x, *y));
}

Result<nlohmann::json> toggle_devtools(const WindowCall& call) {
    if (!developer_tools) {
        return Error{not_supported_text("shell:" + std::string(call.op))};
    }
    WebKitSettings* settings = webkit_web_view_get_settings(call.native.webview);
    webkit_settings_set_enable_developer_extras(settings, TRUE);
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(call.native.webview);
    if (webkit_web_inspector_get_web_view(inspector) != nullptr) {
        webkit_web_inspector_close(inspector);
    } else {
        webkit_web_inspector_show(inspector);
    }
    return nlohmann::json(nullptr);
}

Result<nlohmann::json> resizable(const WindowCall& call) {
    return nlohmann::json(static_cast<bool>(gtk_window_get_resizable(call.window)));
}

// The window operations a page may call, by name without the "shell:" prefix.
const std::unordered_map<std::string_view, WindowOperation>& window_operations() {
    static const std::unordered_map<std::string_view, WindowOperation> table = {
        {"window.set_size", set_size},
        {"window.start_dragging", start_dragging},
        {"window.toggle_maximize", toggle_maximize},
        {"window.set_position", set_position},
        {"window.center", center},
        {"window.inner_size", inner_size},
        {"webview.size", inner_size},
        {"window.outer_size", outer_size},
        {"window.inner_position", inner_position},
        {"window.outer_position", outer_position},
        // The webview fills its window.
        {"webview.position",
         [](const WindowCall&) -> Result<nlohmann::json> {
             return nlohmann::json{{"x", 0}, {"y", 0}};
         }},
        {"window.scale_factor",
         [](const WindowCall& call) -> Result<nlohmann::json> {
             return nlohmann::json(gtk_widget_get_scale_factor(call.native.window));
         }},
        {"window.title",
         [](const WindowCall& call) -> Result<nlohmann::json> {
             const char* title = gtk_window_get_title(call.window);
             return nlohmann::json(title ? title : "");
         }},
        {"window.theme", theme},
        {"window.cursor_position", cursor_position},
        {"window.available_monitors", available_monitors},
        {"window.current_monitor",
         [](const WindowCall& call) -> Result<nlohmann::json> {
             return monitor_json(call.gdk ? gdk_display_get_monitor_at_window(call.display, call.gdk)
                                          : nullptr);
         }},
        {"window.primary_monitor",
         [](const WindowCall& call) -> Result<nlohmann::json> {
             return monitor_json(gdk_display_get_primary_monitor(call.display));
         }},
        {"window.monitor_from_point", monitor_from_point},
        {"window.is_always_on_top",
         [](const WindowCall& call) -> Result<nlohmann::json> {
             return nlohmann::json((call.state & GDK_WINDOW_STATE_ABOVE) != 0 ||
                                   call.native.spec.always_on_top);
         }},
        {"window.is_closable",
         [](const WindowCall& call) -> Result<nlohmann::json> {
             return nlohmann::json(static_cast<bool>(gtk_window_get_deletable(call.window)));
         }},
        {"window.is_decorated",
         [](const WindowCall& call) -> Result<nlohmann::json> {
             return nlohmann::json(static_cast<bool>(gtk_window_get_decorated(call.window)));
         }},
        {"window.is_enabled",
         [](const WindowCall& call) -> Result<nlohmann::json> {
             return nlohmann::json(static_cast<bool>(gtk_widget_get_sensitive(call.native.window)));
         }},
        {"window.is_focused",
         [](const WindowCall& call) -> Result<nlohmann::json> {
             return nlohmann::json(static_cast<bool>(gtk_window_is_active(call.window)));
         }},
        {"window.is_fullscreen",
         [](const WindowCall& call) -> Result<nlohmann::json> {
             return nlohmann::json((call.state & GDK_WINDOW_STATE_FULLSCREEN) != 0);
         }},
        {"window.is_maximizable", resizable},
        {"window.is_resizable", resizable},
        {"window.is_maximized",
         [](const WindowCall& call) -> Result<nlohmann::json> {
             return nlohmann::json(static_cast<bool>(gtk_window_is_maximized(call.window)));
         }},
        {"window.is_minimizable",
         [](const WindowCall&) -> Result<nlohmann::json> { return nlohmann::json(true); }},
        {"window.is_minimized",
         [](const WindowCall& call) -> Result<nlohmann::json> {
             return nlohmann::json((call.state & GDK_WINDOW_STATE_ICONIFIED) != 0);
         }},
        {"webview.toggle_devtools", toggle_devtools},
    };
    return table;
}

Result<nlohmann::json> LinuxPlatform::window_operation(WindowId id, std::string_view op,
                                                       const nlohmann::json& args) {
    require_main_thread("LinuxPlatform::window_operation");
    NativeWindow* native = find(id);
    if (!native) {
        return Error{"Window not found"};
    }
    auto handler = window_operations().find(op);
    if (handler == window_operations().end()) {
        return Error{not_supported_text("shell:" + std::string(op))};
    }
    GdkWindow* gdk = gtk_widget_get_window(native->window);
    const WindowCall call{*native,
                          GTK_WINDOW(native->window),
                          gdk,
                          gdk ? gdk_window_get_state(gdk) : GdkWindowState(0),
                          gtk_widget_get_display(native->window),
                          op,
                          args};
    return handler->second(call);
}

} // namespace

std::unique_ptr<Platform> make_linux_platform() {
    return std::make_unique<LinuxPlatform>();
}

} // namespace shell
