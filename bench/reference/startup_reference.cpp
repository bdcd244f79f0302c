// The reference of startup_memory_bench: the least a program can do to show the login page in a WebKitGTK
// window the way the agent shows it. It links GTK and WebKitGTK alone and runs no code of the product:
//
//   - one web context with the web process sandbox on, as the agent's (the sandbox's helpers cost start-up
//     time and memory on both sides alike)
//   - the page from a custom scheme registered as secure, as the agent serves its embedded pages; here the
//     handler reads the page's file from the source tree and answers it as it is
//   - a window of the login window's title, size and kind (fixed size, centred)
//
// Usage: startup_reference PAGE_FILE
#include <cstdio>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

constexpr const char* scheme = "app";
constexpr const char* page_uri = "app://localhost/login.html";
constexpr const char* title = "Zelk Login";
constexpr int width = 400;
constexpr int height = 500;

void serve(WebKitURISchemeRequest* request, gpointer page_file) {
    gchar* body = nullptr;
    gsize size = 0;
    GError* error = nullptr;
    if (!g_file_get_contents(static_cast<const char*>(page_file), &body, &size, &error)) {
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    GInputStream* stream = g_memory_input_stream_new_from_data(body, static_cast<gssize>(size), g_free);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), "text/html");
    g_object_unref(stream);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: startup_reference PAGE_FILE\n");
        return 2;
    }
    gtk_init(nullptr, nullptr);
    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_set_sandbox_enabled(context, TRUE);
    webkit_web_context_register_uri_scheme(context, scheme, serve, argv[1], nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                          scheme);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), title);
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    gtk_widget_set_size_request(GTK_WIDGET(view), width, height);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    webkit_web_view_load_uri(view, page_uri);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
