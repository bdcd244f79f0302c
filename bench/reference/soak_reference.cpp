// The reference of soak_memory_bench: a bare WebKitGTK window showing the agent's main page, given the same
// soak through the engine's own means. It links GTK and WebKitGTK alone (and the benchmarks' own helpers)
// and runs no code of the product.
//
// A GtkWindow of the main window's size holds one WebKitWebView in a web context of its own with the web
// process sandbox on, as the agent's. The page and its scripts come from the source tree through a custom
// scheme registered as secure, as the agent serves its embedded pages; with no shell, the page's own
// start-up stops where it looks for it. A user script takes part in the soak: the invokes and the commands
// as as many round trips, one after another, to a script message handler with reply, which answers each
// with what the agent answers (the token; the stand-in backend's activities); then the relayed events as
// one webkit_web_view_evaluate_javascript call each, at most as many waiting at once as the agent's sink
// lets wait. It measures its own process tree idle, after the calls and settled, and writes the measures
// to the result file.
//
// Usage: soak_reference --result=FILE
#include "support/soak_plan.hpp"

#include <cstdio>
#include <filesystem>
#include <gtk/gtk.h>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <webkit2/webkit2.h>

namespace {

namespace fs = std::filesystem;
namespace soak = zelk::bench::soak;
using nlohmann::json;

constexpr const char* reference_counter = R"js(
(function () {
    'use strict';
    const calls = window.webkit.messageHandlers.call;
    window.__soakCalls = async function (invokes, commands) {
        let failed = 0;
        for (let i = 0; i < invokes; i++) {
            if (typeof (await calls.postMessage({ cmd: 'get_access_token' })) !== 'string') {
                failed++;
            }
        }
        for (let i = 0; i < commands; i++) {
            const answer = await calls.postMessage({ cmd: 'fetch_todays_activities' });
            if (!answer || !Array.isArray(answer.results)) {
                failed++;
            }
        }
        window.webkit.messageHandlers.soak.postMessage({ callsDone: true, failed: failed });
    };
    let events = 0;
    window.__soakEvent = function (name, payload) {
        events++;
        if (typeof payload === 'string' && payload.charCodeAt(0) === 122) {
            window.webkit.messageHandlers.soak.postMessage(events);
        }
    };
})();
)js";

// What the agent's commands answer in the soak: the stored token, and the stand-in backend's activities.
constexpr const char* reference_token = "bench-token";
constexpr const char* reference_activities = R"json({"count": 2, "results": [
{"id": 501, "subject": "Call Maria about the showroom visit", "type": "call", "type_display": "Call",
 "status": "pending", "status_display": "Pending", "date_label": "Today", "start_time": "09:30:00",
 "time_display": "09:30", "notes": "She asked for the spring catalogue.", "date": "2026-12-17"},
{"id": 502, "subject": "Send the offer to Becker GmbH", "type": "email", "type_display": "Email",
 "status": "pending", "status_display": "Pending", "date_label": "Today", "start_time": "14:00:00",
 "time_display": "14:00", "notes": "", "date": "2026-12-17"}]})json";

// The page's files by their path on the scheme: the page folder of the source tree, and the sanitiser the
// agent embeds from the Node packages.
std::map<std::string, fs::path> page_files() {
    const fs::path pages = fs::path(ZELK_SOURCE_DIR) / "src";
    std::map<std::string, fs::path> files;
    for (const auto& entry : fs::directory_iterator(pages)) {
        std::string key = "/";
        key += entry.path().filename().string();
        files[key] = entry.path();
    }
    files["/purify.min.js"] = fs::path(ZELK_SOURCE_DIR) / "node_modules/dompurify/dist/purify.min.js";
    return files;
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
    const auto& files = *static_cast<const std::map<std::string, fs::path>*>(data);
    const auto found = files.find(webkit_uri_scheme_request_get_path(request));
    gchar* body = nullptr;
    gsize size = 0;
    GError* error = nullptr;
    if (found == files.end()) {
        error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page file");
    } else {
        g_file_get_contents(found->second.c_str(), &body, &size, &error);
    }
    if (error != nullptr) {
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const std::string_view name = found->first;
    const char* type = name.ends_with(".html") ? "text/html" : "text/javascript";
    GInputStream* stream = g_memory_input_stream_new_from_data(body, static_cast<gssize>(size), g_free);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), type);
    g_object_unref(stream);
}

gboolean on_call(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
    JSCValue* cmd = jsc_value_object_get_property(value, "cmd");
    gchar* name = jsc_value_to_string(cmd);
    JSCContext* context = jsc_value_get_context(value);
    JSCValue* answer = std::string_view(name) == "get_access_token"
                           ? jsc_value_new_string(context, reference_token)
                           : jsc_value_new_from_json(context, reference_activities);
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    g_free(name);
    g_object_unref(cmd);
    return TRUE;
}

struct Reference {
    WebKitWebView* view = nullptr;
    fs::path result_file;
    int sent = 0;
    int in_flight = 0;
    bool loaded = false;
    int code = 1;
    json extra = json::object();
};

void pump(Reference& r);

void evaluated(GObject* view, GAsyncResult* result, gpointer data) {
    auto* r = static_cast<Reference*>(data);
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (value != nullptr) {
        g_object_unref(value);
    }
    if (error != nullptr) {
        g_error_free(error);
    }
    --r->in_flight;
    pump(*r);
}

void pump(Reference& r) {
    while (r.in_flight < soak::events_in_flight && r.sent < soak::relayed_events) {
        const std::string script = "window.__soakEvent(\"ws-activity\", " +
                                   json(soak::frame(r.sent, r.sent + 1 == soak::relayed_events)).dump() + ")";
        ++r.sent;
        ++r.in_flight;
        webkit_web_view_evaluate_javascript(r.view, script.c_str(), static_cast<gssize>(script.size()),
                                            nullptr, nullptr, nullptr, &evaluated, &r);
    }
}

void on_soak_message(WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer data) {
    auto* r = static_cast<Reference*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(message);
    if (jsc_value_is_object(value)) {
        // The round trips are done: the events follow.
        r->extra["after_calls"] = soak::measure();
        JSCValue* failed = jsc_value_object_get_property(value, "failed");
        r->extra["page_failures"] = jsc_value_to_int32(failed);
        g_object_unref(failed);
        pump(*r);
        return;
    }
    r->extra["events_counted"] = jsc_value_to_int32(value);
    g_timeout_add_seconds(
        soak::settle_seconds,
        [](gpointer d) -> gboolean {
            auto* ref = static_cast<Reference*>(d);
            soak::write_result(ref->result_file, ref->extra);
            ref->code = 0;
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        },
        r);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* r = static_cast<Reference*>(data);
    if (event != WEBKIT_LOAD_FINISHED || r->loaded) {
        return;
    }
    r->loaded = true;
    g_timeout_add_seconds(
        soak::idle_after_load_seconds,
        [](gpointer d) -> gboolean {
            auto* ref = static_cast<Reference*>(d);
            ref->extra["idle"] = soak::measure();
            const std::string go = "window.__soakCalls(" + std::to_string(soak::page_invokes) + ", " +
                                   std::to_string(soak::backend_commands) + ")";
            webkit_web_view_evaluate_javascript(ref->view, go.c_str(), static_cast<gssize>(go.size()),
                                                nullptr, nullptr, nullptr, nullptr, nullptr);
            return G_SOURCE_REMOVE;
        },
        r);
}

} // namespace

int main(int argc, char** argv) {
    const std::string_view option = argc == 2 ? argv[1] : "";
    if (!option.starts_with("--result=")) {
        std::fprintf(stderr, "usage: soak_reference --result=FILE\n");
        return 2;
    }
    gtk_init(nullptr, nullptr);
    Reference r;
    r.result_file = std::string(option.substr(std::string_view("--result=").size()));
    const auto files = page_files();

    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_set_sandbox_enabled(context, TRUE);
    webkit_web_context_register_uri_scheme(context, "app", serve,
                                           const_cast<void*>(static_cast<const void*>(&files)), nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                          "app");
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* counter =
        webkit_user_script_new(reference_counter, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, counter);
    webkit_user_script_unref(counter);
    webkit_user_content_manager_register_script_message_handler(content, "soak");
    g_signal_connect(content, "script-message-received::soak", G_CALLBACK(on_soak_message), &r);
    g_signal_connect(content, "script-message-with-reply-received::call", G_CALLBACK(on_call), nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "call", nullptr);
    r.view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    g_signal_connect(r.view, "load-changed", G_CALLBACK(on_load_changed), &r);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "soak reference");
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 800);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(r.view));
    webkit_web_view_load_uri(r.view, "app://localhost/index.html");
    gtk_widget_show_all(window);
    g_timeout_add_seconds(
        soak::child_deadline_seconds,
        [](gpointer) -> gboolean {
            std::fprintf(stderr, "soak_reference: the soak did not finish in time\n");
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        },
        nullptr);
    gtk_main();
    gtk_widget_destroy(window);
    return r.code;
}
