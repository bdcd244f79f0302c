// Throughput and memory of the notification stream relay, against a bare WebSocket client and against the
// webview's own WebSocket, all reading bursts from one loopback TLS server in one run.
//
//   product   connect_all_ws with the agent's event sink (App::emit on an App with the Linux platform), run
//             on a worker io_context as the agent runs it; a native listener and a page in an App window
//             both count the "ws-activity" events
//   beast     a bare Beast client on its own io_context that only counts frames: the floor of any relay
//   webview   a page in a bare WebKitWebView (a web context of its own that trusts the test certificate
//             for 127.0.0.1) whose WebSocket counts messages
//
// The server (bench/support/frame_server.mjs) sends each client bursts of 100,000 frames of 64 bytes and
// of 1 KB as fast as the connection takes them; the last frame of a burst is marked so the counters can
// report it. Steps alternate between the clients. Time per frame runs from the burst command until the
// last frame was counted (for the product: by the native listener, and by the page); lower is better.
// Memory: this process's peak resident size during a step (the peak is reset before each one), and its
// growth over the resident size at the start of the step. Memory the allocator kept from an earlier step
// is reused first, so the growth is a lower bound.
// The webview's own WebSocket runs in WebKit's network and web processes, so its memory is not counted.
//
// Without a display the program runs itself again under tests/support/with-display.
#include "app/dispatcher.hpp"
#include "backend/notification_streams.hpp"
#include "config/app_config.hpp"
#include "support/bench_support.hpp"
#include "support/page_compression.hpp"
#include "temp_dir.hpp"
#include "tls_certs.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtk/gtk.h>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <shell/app.hpp>
#include <shell/context.hpp>
#include <shell/linux.hpp>
#include <shell/log.hpp>
#include <signal.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <webkit2/webkit2.h>

extern char** environ;

namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using zelk::bench::Figure;

constexpr int frames_per_burst = 100000;
constexpr int warm_up_frames = 10000;
constexpr int default_rounds = 11;
constexpr std::array<int, 2> frame_sizes{64, 1024};
// A safety deadline for pages that stop answering: generous for a loaded machine (a round is six bursts).
guint deadline_seconds(int rounds) {
    return static_cast<guint>(120 + 40 * rounds);
}
constexpr const char* product_path = "/ws/activity/notifications/";
constexpr const char* beast_path = "/bench/beast";
constexpr const char* webview_path = "/bench/webview";

// ---- Pages -----------------------------------------------------------------------------------------------

// The product window's page: counts the relayed events and reports the end of each burst.
constexpr std::string_view product_page = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>relay bench</title></head><body><script>
(function () {
    'use strict';
    const shell = window.__SHELL__;
    let count = 0;
    shell.event.listen('ws-activity', (e) => {
        count++;
        if (typeof e.payload === 'string' && e.payload.charCodeAt(0) === 122) {
            shell.core.invoke('relay_report', { count: count });
        }
    });
    shell.core.invoke('relay_ready', {});
})();
</script></body></html>
)html";

// The reference page: the webview's own WebSocket, counting messages the same way.
std::string webview_page(int port) {
    const std::string url = "wss://127.0.0.1:" + std::to_string(port) + webview_path;
    return R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>relay bench reference</title></head><body><script>
(function () {
    'use strict';
    const post = (m) => window.webkit.messageHandlers.relay.postMessage(m);
    let count = 0;
    const ws = new WebSocket()html" +
           json(url).dump() + R"html();
    ws.onopen = () => post({ kind: 'open' });
    ws.onmessage = (m) => {
        count++;
        if (typeof m.data === 'string' && m.data.charCodeAt(0) === 122) {
            post({ kind: 'report', count: count });
        }
    };
    ws.onerror = () => post({ kind: 'error' });
    ws.onclose = (e) => post({ kind: 'closed', code: e.code });
})();
</script></body></html>
)html";
}

std::shared_ptr<const shell::Context> make_context() {
    auto stored = std::make_shared<std::string>(zelk::bench::compress_page(product_page));
    auto context =
        std::shared_ptr<shell::Context>(new shell::Context(), [stored](shell::Context* c) { delete c; });
    context->package.product_name = "relay bench";
    context->identifier = "dev.zelk.relay-bench";
    context->assets = shell::AssetTable({shell::AssetEntry{"/bench.html", *stored}});
    return context;
}

// ---- The frame server ------------------------------------------------------------------------------------

class FrameServer {
  public:
    explicit FrameServer(const zelk::test::TlsCerts& certs) {
        int to_child[2];
        int from_child[2];
        if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
        posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
        const std::string script = std::string(ZELK_SOURCE_DIR) + "/bench/support/frame_server.mjs";
        std::vector<std::string> args{
            "node", script, "--cert", certs.server_cert.string(), "--key", certs.server_key.string()};
        std::vector<char*> argv;
        for (auto& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        const int rc = posix_spawnp(&m_pid, "node", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(to_child[0]);
        close(from_child[1]);
        m_stdin = to_child[1];
        m_stdout = fdopen(from_child[0], "r");
        if (rc != 0 || m_stdout == nullptr) {
            throw std::runtime_error("cannot start node");
        }
        const auto first = read_line();
        if (!first || !first->contains("port")) {
            throw std::runtime_error("the frame server did not start");
        }
        m_port = (*first)["port"].get<int>();
    }

    ~FrameServer() {
        close_input();
        if (m_pid > 0) {
            int status = 0;
            waitpid(m_pid, &status, 0);
        }
        if (m_stdout != nullptr) {
            fclose(m_stdout);
        }
    }

    FrameServer(const FrameServer&) = delete;
    FrameServer& operator=(const FrameServer&) = delete;

    int port() const { return m_port; }
    pid_t pid() const { return m_pid; }

    // The server exits when its input closes.
    void close_input() {
        if (m_stdin >= 0) {
            close(m_stdin);
            m_stdin = -1;
        }
    }

    std::optional<json> read_line() {
        char* line = nullptr;
        size_t capacity = 0;
        const ssize_t length = getline(&line, &capacity, m_stdout);
        std::optional<json> parsed;
        if (length > 0) {
            parsed = json::parse(std::string(line, static_cast<size_t>(length)), nullptr, false);
        }
        free(line);
        return parsed;
    }

    void send(const json& command) {
        const std::string line = command.dump() + "\n";
        std::size_t written = 0;
        while (written < line.size()) {
            const ssize_t n = write(m_stdin, line.data() + written, line.size() - written);
            if (n <= 0) {
                return;
            }
            written += static_cast<std::size_t>(n);
        }
    }

  private:
    pid_t m_pid = -1;
    int m_stdin = -1;
    FILE* m_stdout = nullptr;
    int m_port = 0;
};

// ---- CPU time --------------------------------------------------------------------------------------------

// Time a thread has run on a processor, in nanoseconds (the scheduler's own count, finer than the clock
// ticks of /proc/PID/stat). 0 once the thread is gone.
std::uint64_t task_cpu_ns(pid_t pid, pid_t tid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/schedstat");
    std::uint64_t ns = 0;
    in >> ns;
    return ns;
}

// The same summed over every thread of every process in the tree under `root`, leaving out the tree under
// `excluded` (the frame server, whose work is the same for every client), if given.
std::uint64_t tree_cpu_ns(pid_t root, std::optional<pid_t> excluded = std::nullopt) {
    const std::vector<pid_t> left_out =
        excluded ? zelk::bench::process_tree(*excluded) : std::vector<pid_t>{};
    std::uint64_t ns = 0;
    for (pid_t pid : zelk::bench::process_tree(root)) {
        if (std::find(left_out.begin(), left_out.end(), pid) != left_out.end()) {
            continue;
        }
        std::error_code ec;
        for (const auto& task :
             std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
            const pid_t tid = std::atoi(task.path().filename().c_str());
            ns += task_cpu_ns(pid, tid);
        }
    }
    return ns;
}

// The CPU time of the threads and processes a step is about, read at its start and at its end.
struct CpuMark {
    std::uint64_t tree = 0;   // every process of the run but the frame server
    std::uint64_t worker = 0; // the client's own network thread (product or bare client)
    std::uint64_t main = 0;   // this process's main thread (the product's App loop)
    std::uint64_t server = 0; // the frame server, which must never be what sets the pace
};

// ---- The bare Beast client -------------------------------------------------------------------------------

net::awaitable<void> bare_client(ssl::context& tls, std::string port, std::function<void(long)> report) {
    const auto executor = co_await net::this_coro::executor;
    tcp::resolver resolver(executor);
    const auto results = co_await resolver.async_resolve("127.0.0.1", port, net::use_awaitable);
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(executor, tls);
    co_await beast::get_lowest_layer(ws).async_connect(results, net::use_awaitable);
    ws.next_layer().set_verify_mode(ssl::verify_peer);
    ws.next_layer().set_verify_callback(ssl::host_name_verification("127.0.0.1"));
    co_await ws.next_layer().async_handshake(ssl::stream_base::client, net::use_awaitable);
    co_await ws.async_handshake("127.0.0.1:" + port, beast_path, net::use_awaitable);
    beast::flat_buffer buffer;
    long count = 0;
    for (;;) {
        co_await ws.async_read(buffer, net::use_awaitable);
        ++count;
        const auto data = buffer.cdata();
        if (ws.got_text() && data.size() > 0 && *static_cast<const char*>(data.data()) == 'z') {
            report(count);
        }
        buffer.consume(buffer.size());
    }
}

// ---- The driver (main thread)
// ------------------------------------------------------------------------------

enum Client { product = 0, bare = 1, webview = 2 };
constexpr std::array<const char*, 3> client_names{"product", "beast", "webview"};
constexpr std::array<const char*, 3> client_paths{product_path, beast_path, webview_path};

struct Step {
    Client client;
    int size;
    int count;
    bool measured;
};

struct Sample {
    double micros_per_frame = 0;
    double native_micros_per_frame = 0; // product only: until the native listener saw the last frame
    double rss_growth_mb = 0;           // peak during the step less the resident size at its start
    double peak_rss_mb = 0;             // peak resident size of the whole process during the step
    // CPU time per frame: every process of the run but the frame server; the client's network thread;
    // this process's main thread.
    double cpu_tree_us = 0;
    double cpu_worker_us = 0;
    double cpu_main_us = 0;
    double cpu_server_us = 0;
};

class Driver {
  public:
    Driver(FrameServer& server, int rounds, std::function<void(int)> finish,
           std::function<CpuMark(Client)> cpu)
        : m_server(server), m_finish(std::move(finish)), m_cpu(std::move(cpu)) {
        for (int size : frame_sizes) {
            for (int client = 0; client < 3; ++client) {
                m_plan.push_back({static_cast<Client>(client), size, warm_up_frames, false});
            }
            for (int round = 0; round < rounds; ++round) {
                for (int i = 0; i < 3; ++i) {
                    // The order turns each round, so no client always follows the same one.
                    m_plan.push_back({static_cast<Client>((i + round) % 3), size, frames_per_burst, true});
                }
            }
        }
    }

    void server_event(const json& event) {
        if (event.value("event", "") == "open") {
            m_open_paths.insert(event.value("path", ""));
        } else if (event.value("event", "") == "sent" && event.contains("error")) {
            fail("the server could not send: " + event["error"].get<std::string>());
        }
        maybe_start();
    }

    void page_ready() {
        m_page_ready = true;
        maybe_start();
    }

    void webview_message(const json& message) {
        const std::string kind = message.value("kind", "");
        if (kind == "open") {
            m_webview_open = true;
            maybe_start();
        } else if (kind == "report") {
            reported(webview, message.value("count", 0L));
        } else if (m_started && m_current < m_plan.size()) {
            fail("the webview's WebSocket ended: " + message.dump());
        }
    }

    void native_event(const json& payload) {
        ++m_native_count;
        if (payload.is_string() && !payload.get_ref<const std::string&>().empty() &&
            payload.get_ref<const std::string&>()[0] == 'z') {
            m_native_done = Clock::now();
            if (m_native_count != m_expected[product]) {
                fail("the native listener saw " + std::to_string(m_native_count) + " events, not " +
                     std::to_string(m_expected[product]));
            }
        }
    }

    void reported(Client client, long count) {
        if (!m_started || m_current >= m_plan.size() || m_plan[m_current].client != client) {
            fail(std::string("an unexpected report from ") + client_names[client]);
            return;
        }
        const auto done = Clock::now();
        const CpuMark cpu = m_cpu(client);
        const long peak = zelk::bench::peak_rss_bytes();
        const Step& step = m_plan[m_current];
        if (count != m_expected[client]) {
            fail(std::string(client_names[client]) + " counted " + std::to_string(count) + " frames, not " +
                 std::to_string(m_expected[client]));
            return;
        }
        if (step.measured) {
            Sample sample;
            sample.micros_per_frame =
                std::chrono::duration<double, std::micro>(done - m_step_start).count() / step.count;
            if (client == product) {
                sample.native_micros_per_frame =
                    std::chrono::duration<double, std::micro>(m_native_done - m_step_start).count() /
                    step.count;
            }
            sample.rss_growth_mb = static_cast<double>(std::max(0L, peak - m_rss_before)) / (1024.0 * 1024.0);
            sample.peak_rss_mb = static_cast<double>(peak) / (1024.0 * 1024.0);
            const auto per_frame = [&](std::uint64_t after, std::uint64_t before) {
                return static_cast<double>(after - std::min(after, before)) / 1000.0 / step.count;
            };
            sample.cpu_tree_us = per_frame(cpu.tree, m_cpu_before.tree);
            sample.cpu_worker_us = per_frame(cpu.worker, m_cpu_before.worker);
            sample.cpu_main_us = per_frame(cpu.main, m_cpu_before.main);
            sample.cpu_server_us = per_frame(cpu.server, m_cpu_before.server);
            m_samples[{client, step.size}].push_back(sample);
        }
        ++m_current;
        start_step();
    }

    void fail(const std::string& why) {
        if (m_failure.empty()) {
            m_failure = why;
            m_finish(1);
        }
    }

    const std::string& failure() const { return m_failure; }
    const std::map<std::pair<int, int>, std::vector<Sample>>& samples() const { return m_samples; }
    bool complete() const { return m_current == m_plan.size(); }

  private:
    void maybe_start() {
        if (m_started || !m_page_ready || !m_webview_open) {
            return;
        }
        for (const char* path : client_paths) {
            if (!m_open_paths.contains(path)) {
                return;
            }
        }
        m_started = true;
        m_peak_resets = zelk::bench::reset_peak_rss();
        start_step();
    }

    void start_step() {
        if (!m_failure.empty()) {
            return;
        }
        if (m_current == m_plan.size()) {
            m_finish(0);
            return;
        }
        const Step& step = m_plan[m_current];
        m_expected[step.client] += step.count;
        if (m_peak_resets) {
            zelk::bench::reset_peak_rss();
        }
        m_rss_before = zelk::bench::current_rss_bytes();
        m_cpu_before = m_cpu(step.client);
        m_step_start = Clock::now();
        m_server.send(json{{"seq", m_current},
                           {"cmd", "burst"},
                           {"path", client_paths[step.client]},
                           {"count", step.count},
                           {"size", step.size}});
    }

    FrameServer& m_server;
    std::function<void(int)> m_finish;
    std::function<CpuMark(Client)> m_cpu;
    CpuMark m_cpu_before;
    std::vector<Step> m_plan;
    std::size_t m_current = 0;
    std::set<std::string> m_open_paths;
    bool m_page_ready = false;
    bool m_webview_open = false;
    bool m_started = false;
    bool m_peak_resets = false;
    std::array<long, 3> m_expected{0, 0, 0};
    long m_native_count = 0;
    Clock::time_point m_step_start;
    Clock::time_point m_native_done;
    long m_rss_before = 0;
    std::map<std::pair<int, int>, std::vector<Sample>> m_samples;
    std::string m_failure;
};

// ---- The reference webview
// ---------------------------------------------------------------------------------

struct Reference {
    Driver* driver = nullptr;
    WebKitWebContext* context = nullptr;
    GtkWidget* window = nullptr;
};

void on_reference_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* reference = static_cast<Reference*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    gchar* text = jsc_value_to_json(value, 0);
    const json message = json::parse(text != nullptr ? text : "null", nullptr, false);
    g_free(text);
    reference->driver->webview_message(message);
}

bool open_reference(Reference& reference, const zelk::test::TlsCerts& certs, int port) {
    GError* error = nullptr;
    GTlsCertificate* certificate = g_tls_certificate_new_from_file(certs.server_cert.c_str(), &error);
    if (certificate == nullptr) {
        std::fprintf(stderr, "bench: cannot read the server certificate: %s\n", error->message);
        g_error_free(error);
        return false;
    }
    reference.context = webkit_web_context_new();
    webkit_web_context_set_sandbox_enabled(reference.context, TRUE);
    // Only this certificate, only for this host: every other TLS error still fails the page's connection.
    webkit_web_context_allow_tls_certificate_for_host(reference.context, certificate, "127.0.0.1");
    g_object_unref(certificate);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-received::relay", G_CALLBACK(on_reference_message), &reference);
    webkit_user_content_manager_register_script_message_handler(content, "relay");
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", reference.context,
                                              "user-content-manager", content, nullptr));
    g_object_unref(content);
    reference.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(reference.window), "relay bench reference");
    gtk_window_set_default_size(GTK_WINDOW(reference.window), 400, 300);
    gtk_window_move(GTK_WINDOW(reference.window), 420, 0);
    gtk_container_add(GTK_CONTAINER(reference.window), GTK_WIDGET(view));
    gtk_widget_show_all(reference.window);
    const std::string page = webview_page(port);
    webkit_web_view_load_html(view, page.c_str(),
                              ("https://127.0.0.1:" + std::to_string(port) + "/").c_str());
    return true;
}

// ---- Where the log's standard output goes
// ------------------------------------------------------------------

// The agent writes every record to standard output too. The benchmark measures the relay with that
// output going to a pipe that another process drains (as a terminal or a service manager would), to a
// file, to /dev/null, to this program's own standard output as it stands, or nowhere (the file only).
enum class LogStdout { pipe = 0, file, null, inherit, off };
constexpr std::array<const char*, 5> log_stdout_names{"pipe", "file", "null", "inherit", "off"};

// Points file descriptor 1 where the mode says and keeps this program's own standard output for the
// results; puts everything back when it goes.
class LogOutput {
  public:
    LogOutput(LogStdout mode, const std::filesystem::path& file) {
        std::fflush(stdout);
        if (mode == LogStdout::inherit || mode == LogStdout::off) {
            m_results = stdout;
            return;
        }
        m_saved = dup(1);
        int target = -1;
        if (mode == LogStdout::pipe) {
            int ends[2];
            if (pipe2(ends, O_CLOEXEC) != 0) {
                throw std::runtime_error("pipe failed");
            }
            // The reader: cat into /dev/null, a process of its own like any reader of the agent's output.
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_adddup2(&actions, ends[0], 0);
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
            char cat[] = "cat";
            char* args[] = {cat, nullptr};
            const int rc = posix_spawnp(&m_reader, "cat", &actions, nullptr, args, environ);
            posix_spawn_file_actions_destroy(&actions);
            close(ends[0]);
            if (rc != 0) {
                close(ends[1]);
                throw std::runtime_error("cannot start cat");
            }
            target = ends[1];
        } else if (mode == LogStdout::file) {
            target = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        } else {
            target = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        }
        if (target < 0 || m_saved < 0 || dup2(target, 1) < 0) {
            throw std::runtime_error("cannot redirect standard output");
        }
        close(target);
        m_results = fdopen(m_saved, "w");
        if (m_results == nullptr) {
            throw std::runtime_error("cannot keep standard output");
        }
    }

    ~LogOutput() {
        if (m_results == stdout) {
            return;
        }
        std::fflush(m_results);
        std::fflush(stdout);
        // Back to the program's own output. The web engine's processes may still hold the pipe, so the
        // reader is stopped rather than left to see its end.
        dup2(fileno(m_results), 1);
        std::fclose(m_results);
        if (m_reader > 0) {
            kill(m_reader, SIGTERM);
            int status = 0;
            waitpid(m_reader, &status, 0);
        }
    }

    LogOutput(const LogOutput&) = delete;
    LogOutput& operator=(const LogOutput&) = delete;

    std::FILE* results() const { return m_results; }

  private:
    int m_saved = -1;
    pid_t m_reader = -1;
    std::FILE* m_results = nullptr;
};

// ---- The run
// -----------------------------------------------------------------------------------------------

std::vector<double> values_of(const std::vector<Sample>& samples, double Sample::*field) {
    std::vector<double> values;
    for (const Sample& s : samples) {
        values.push_back(s.*field);
    }
    return values;
}

double median_of(const std::vector<Sample>& samples, double Sample::*field) {
    return zelk::bench::median(values_of(samples, field));
}

struct Options {
    int rounds = default_rounds;
    LogStdout log_stdout = LogStdout::pipe;
};

int run(const zelk::test::TempDir& work, const Options& options, std::FILE* results) {
    const zelk::test::TlsCerts certs = zelk::test::make_tls_certs(work / "certs");
    zelk::test::EnvGuard trust("SSL_CERT_FILE", certs.ca_cert.string());
    FrameServer server(certs);
    zelk::test::EnvGuard host("ZELK_BACKEND_HOST", "127.0.0.1:" + std::to_string(server.port()));
    auto saved = zelk::AppConfig::update([](zelk::AppConfig& c) { c.zelk_api.access_token = "bench-token"; });
    if (!saved) {
        std::fprintf(stderr, "bench: cannot store the token: %s\n", saved.error().c_str());
        return 1;
    }

    auto app = shell::App::create(shell::make_linux_platform(), make_context());
    shell::App* raw_app = app.get();
    Reference reference;
    // The network threads' ids, for their CPU time; set by the threads as they start.
    std::array<std::atomic<pid_t>, 2> worker_tids{};
    const pid_t self = getpid();
    const pid_t server_pid = server.pid();
    Driver driver(
        server, options.rounds,
        [raw_app, &reference](int code) {
            if (reference.window != nullptr) {
                gtk_widget_destroy(reference.window);
                reference.window = nullptr;
            }
            raw_app->exit(code);
        },
        [&worker_tids, self, server_pid](Client client) {
            CpuMark mark;
            mark.tree = tree_cpu_ns(self, server_pid);
            if (client != webview) {
                mark.worker = task_cpu_ns(self, worker_tids[client].load());
            }
            mark.main = task_cpu_ns(self, self);
            mark.server = tree_cpu_ns(server_pid);
            return mark;
        });
    reference.driver = &driver;

    app->on_invoke([&driver](shell::Invocation& call) {
        if (call.name == "relay_ready") {
            driver.page_ready();
        } else if (call.name == "relay_report") {
            driver.reported(product, call.args.value("count", 0L));
        } else {
            return false;
        }
        call.responder.resolve(nullptr);
        return true;
    });
    app->listen("ws-activity",
                [&driver](const std::string&, const json& payload) { driver.native_event(payload); });

    // The server's events reach the driver on the main thread.
    std::thread server_reader([&server, raw_app, &driver] {
        while (auto event = server.read_line()) {
            if (event->is_discarded()) {
                continue;
            }
            raw_app->post_to_main([&driver, e = std::move(*event)] { driver.server_event(e); });
        }
    });

    // The product's streams and the bare client each get a worker thread of their own; the product's is a
    // one-thread loop, as the agent's network loop is.
    net::io_context product_io{1};
    auto product_guard = net::make_work_guard(product_io);
    std::thread product_thread([&product_io, &worker_tids] {
        worker_tids[product] = gettid();
        product_io.run();
    });
    net::io_context bare_io;
    auto bare_guard = net::make_work_guard(bare_io);
    std::thread bare_thread([&bare_io, &worker_tids] {
        worker_tids[bare] = gettid();
        bare_io.run();
    });
    ssl::context bare_tls(ssl::context::tls_client);
    bare_tls.load_verify_file(certs.ca_cert.string());

    guint deadline = 0;
    app->on_setup([&](shell::App& a) -> shell::Result<void> {
        shell::WindowSpec spec;
        spec.label = "main";
        spec.page = "bench.html";
        spec.title = "relay bench product";
        spec.width = 400;
        spec.height = 300;
        if (auto window = a.create_window(spec); !window) {
            return shell::Error{window.error()};
        }
        if (!open_reference(reference, certs, server.port())) {
            return shell::Error{"the reference webview could not be opened"};
        }
        // As the dispatcher wires it: every relayed text frame becomes an App event.
        auto started = zelk::connect_all_ws(product_io, zelk::stream_event_sink(raw_app->handle()));
        if (!started) {
            return shell::Error{"connect_all_ws: " + started.error()};
        }
        net::co_spawn(bare_io,
                      bare_client(bare_tls, std::to_string(server.port()),
                                  [raw_app, &driver](long count) {
                                      raw_app->post_to_main(
                                          [&driver, count] { driver.reported(bare, count); });
                                  }),
                      [raw_app, &driver](std::exception_ptr failure) {
                          if (!failure) {
                              return;
                          }
                          std::string why = "the bare client ended";
                          try {
                              std::rethrow_exception(failure);
                          } catch (const std::exception& e) {
                              why += ": " + std::string(e.what());
                          }
                          raw_app->post_to_main([&driver, why] {
                              if (!driver.complete()) {
                                  driver.fail(why);
                              }
                          });
                      });
        deadline = g_timeout_add_seconds(
            deadline_seconds(options.rounds),
            [](gpointer data) -> gboolean {
                static_cast<Driver*>(data)->fail("the run did not finish in time");
                return G_SOURCE_REMOVE;
            },
            &driver);
        return {};
    });

    const auto ran = app->run();
    if (deadline != 0 && driver.failure().empty()) {
        g_source_remove(deadline);
    }

    bare_io.stop();
    product_io.stop();
    bare_thread.join();
    product_thread.join();
    // The server exits when its input closes; the reader then sees the end of its output. Only then may
    // the App go, as the reader posts to it.
    server.close_input();
    server_reader.join();
    app.reset();

    if (!ran || *ran != 0 || !driver.failure().empty()) {
        std::fprintf(stderr, "bench: %s\n",
                     !driver.failure().empty() ? driver.failure().c_str()
                                               : (!ran ? ran.error().c_str() : "the run failed"));
        return 1;
    }

    std::fprintf(results,
                 "standard output of the log: %s; %d rounds, each one burst of %d frames per client\n",
                 log_stdout_names[static_cast<int>(options.log_stdout)], options.rounds, frames_per_burst);
    std::vector<Figure> figures;
    for (int size : frame_sizes) {
        const std::string tag = size == 1024 ? "1KB" : std::to_string(size) + "B";
        const auto& p = driver.samples().at({product, size});
        const auto& b = driver.samples().at({bare, size});
        const auto& w = driver.samples().at({webview, size});
        const auto line = [&](const char* what, const std::vector<double>& values, const char* unit) {
            const auto s = zelk::bench::spread(values);
            std::fprintf(results, "%-4s %-30s min %8.3f  median %8.3f  max %8.3f %s\n", tag.c_str(), what,
                         s.min, s.median, s.max, unit);
        };
        // Rounds are paired: a round's product burst against the webview burst of the same round.
        std::vector<double> event_ratio;
        std::vector<double> page_ratio;
        for (std::size_t i = 0; i < p.size() && i < w.size(); ++i) {
            event_ratio.push_back(p[i].native_micros_per_frame / w[i].micros_per_frame);
            page_ratio.push_back(p[i].micros_per_frame / w[i].micros_per_frame);
        }
        line("product to shell event", values_of(p, &Sample::native_micros_per_frame), "us/frame");
        line("product to page", values_of(p, &Sample::micros_per_frame), "us/frame");
        line("bare Beast", values_of(b, &Sample::micros_per_frame), "us/frame");
        line("webview WebSocket", values_of(w, &Sample::micros_per_frame), "us/frame");
        line("shell event / webview, a round", event_ratio, "");
        line("page / webview, a round", page_ratio, "");
        line("product CPU, all processes", values_of(p, &Sample::cpu_tree_us), "us/frame");
        line("bare Beast CPU, all processes", values_of(b, &Sample::cpu_tree_us), "us/frame");
        line("webview CPU, all processes", values_of(w, &Sample::cpu_tree_us), "us/frame");
        line("product CPU, network thread", values_of(p, &Sample::cpu_worker_us), "us/frame");
        line("bare Beast CPU, its thread", values_of(b, &Sample::cpu_worker_us), "us/frame");
        line("product CPU, main thread", values_of(p, &Sample::cpu_main_us), "us/frame");
        line("frame server CPU, product burst", values_of(p, &Sample::cpu_server_us), "us/frame");
        line("frame server CPU, bare burst", values_of(b, &Sample::cpu_server_us), "us/frame");
        line("product peak RSS growth", values_of(p, &Sample::rss_growth_mb), "MB");
        line("bare Beast peak RSS growth", values_of(b, &Sample::rss_growth_mb), "MB");
        line("product peak RSS", values_of(p, &Sample::peak_rss_mb), "MB");

        const double product_event = median_of(p, &Sample::native_micros_per_frame);
        const double product_page = median_of(p, &Sample::micros_per_frame);
        const double bare_frame = median_of(b, &Sample::micros_per_frame);
        const double webview_frame = median_of(w, &Sample::micros_per_frame);
        figures.push_back(
            {"relay_" + tag + "_shell_event_vs_webview_websocket", product_event, webview_frame, "us/frame"});
        figures.push_back({"relay_" + tag + "_page_delivery_vs_webview_websocket", product_page,
                           webview_frame, "us/frame"});
        figures.push_back(
            {"relay_" + tag + "_shell_event_vs_bare_beast", product_event, bare_frame, "us/frame"});
        figures.push_back({"relay_" + tag + "_cpu_vs_webview_websocket", median_of(p, &Sample::cpu_tree_us),
                           median_of(w, &Sample::cpu_tree_us), "us/frame"});
        figures.push_back({"relay_" + tag + "_network_thread_cpu_vs_bare_beast",
                           median_of(p, &Sample::cpu_worker_us), median_of(b, &Sample::cpu_worker_us),
                           "us/frame"});
        // Growth of the peak over the step's starting size. The bare client's growth is below what this
        // measures (it holds one frame at a time), so its figure is floored at 1 MB to keep the ratio finite.
        figures.push_back({"relay_" + tag + "_peak_rss_growth_vs_bare_beast",
                           median_of(p, &Sample::rss_growth_mb),
                           std::max(1.0, median_of(b, &Sample::rss_growth_mb)), "MB"});
    }
    zelk::bench::print_figures(figures, results);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    zelk::bench::ensure_display(argc, argv);
    signal(SIGPIPE, SIG_IGN);
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        bool known = false;
        if (arg.starts_with("--rounds=")) {
            options.rounds = std::atoi(argv[i] + std::string_view("--rounds=").size());
            known = options.rounds > 0;
        } else if (arg.starts_with("--log-stdout=")) {
            const std::string_view mode = arg.substr(std::string_view("--log-stdout=").size());
            for (std::size_t m = 0; m < log_stdout_names.size(); ++m) {
                if (mode == log_stdout_names[m]) {
                    options.log_stdout = static_cast<LogStdout>(m);
                    known = true;
                }
            }
        }
        if (!known) {
            std::fprintf(stderr, "usage: relay_stream_bench [--rounds=N] [--log-stdout=%s|%s|%s|%s|%s]\n",
                         log_stdout_names[0], log_stdout_names[1], log_stdout_names[2], log_stdout_names[3],
                         log_stdout_names[4]);
            return 2;
        }
    }
    try {
        zelk::test::TempDir work;
        zelk::test::EnvGuard home("HOME", work.path().string());
        zelk::test::EnvGuard config_home("XDG_CONFIG_HOME", std::nullopt);
        zelk::test::EnvGuard state_home("XDG_STATE_HOME", std::nullopt);
        // The relay writes a record per frame to the log file and, as the agent does, to standard output;
        // where that goes is chosen here, and the results go to this program's own standard output.
        LogOutput log_output(options.log_stdout, work / "stdout.log");
        if (auto logging =
                shell::log::init({work / "logs", "bench.log", 40000, options.log_stdout != LogStdout::off});
            !logging) {
            std::fprintf(stderr, "bench: %s\n", logging.error().c_str());
            return 1;
        }
        const int code = run(work, options, log_output.results());
        // Nothing the relay logged is waiting when the drain stops.
        shell::log::flush();
        return code;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench: %s\n", e.what());
        return 1;
    }
}
