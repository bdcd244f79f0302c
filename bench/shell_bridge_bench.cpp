// Speed of the shell's page bridge against bare WebKitGTK, measured in one process with one page.
//
// Two windows run side by side: the product window is an App on the Linux platform showing the page from
// its embedded table; the reference window is a bare WebKitWebView, in a web context of its own, whose
// user content manager has an "echo" script message handler with reply and nothing else of the shell. The
// same page runs in both and picks its transport by what it finds: window.__SHELL__.core.invoke in the
// product, window.webkit.messageHandlers in the reference.
//
// The page pulls its work: it asks the native side for a task over a "control" channel, runs it, and asks
// again with its report. The driver answers the two pages in turn, so reference and product steps
// alternate through the whole run and share whatever the machine is doing meanwhile.
//
// Figures:
//   invoke round trip   a short string echoed; native-timed as the interval between two consecutive calls
//                       arriving at the native handler (one full trip: answer, page promise, next call);
//                       UI-process instructions per call from a second run of this program under callgrind,
//                       differenced over two call counts so start-up and the step's own set-up cancel.
//   1 MB, 10 MB         the same with a string of that size.
//   events              a burst of events pushed from native code, timed from the first push until the page
//                       reports the last one received, divided by the count: App::emit against a bare
//                       webkit_web_view_evaluate_javascript per event, and against the same events in the
//                       same parts as the shell sends them, one script per part that hands the page its
//                       payloads in one call and does nothing else; UI-process instructions per event
//                       against those parts, from the callgrind run, differenced over two burst sizes.
//
// Without a display the program runs itself again under tests/support/with-display (a private Xvfb and
// D-Bus session).
#include "support/page_compression.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtk/gtk.h>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <shell/app.hpp>
#include <shell/context.hpp>
#include <shell/linux.hpp>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <valgrind/callgrind.h>
#include <vector>
#include <webkit2/webkit2.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// The page both windows run. Its event handler checks the sequence so a lost or reordered event fails the
// run instead of making it look fast.
constexpr std::string_view bench_page = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>bridge bench</title></head><body><script>
(function () {
    'use strict';
    const shell = window.__SHELL__;
    const handlers = window.webkit && window.webkit.messageHandlers;
    const send = shell ? (v) => shell.core.invoke('echo', v) : (v) => handlers.echo.postMessage(v);
    const control = shell ? (v) => shell.core.invoke('control', v) : (v) => handlers.control.postMessage(v);

    let cached = { size: -1, text: '' };
    function payload(size) {
        if (cached.size !== size) {
            const unit = 'abcdefghijklmnopqrstuvwxyz012345';
            cached = { size: size, text: size === 0 ? 'ping' : unit.repeat(Math.ceil(size / unit.length)).slice(0, size) };
        }
        return cached.text;
    }

    let seen = 0, wanted = 0, wrong = 0, allSeen = null;
    function onEvent(p) {
        if (!p || p.seq !== seen) {
            wrong++;
        }
        seen++;
        if (seen === wanted && allSeen) {
            allSeen();
        }
    }
    if (shell) {
        shell.event.listen('bench', (e) => onEvent(e.payload));
    } else {
        window.__benchEvent = onEvent;
        window.__benchEvents = function (payloads) {
            for (let i = 0; i < payloads.length; i++) {
                onEvent(payloads[i]);
            }
        };
    }

    async function echo(task) {
        const value = payload(task.size);
        let back = null;
        for (let i = 0; i < task.count; i++) {
            back = await send(value);
            if (typeof back !== 'string' || back.length !== value.length) {
                return { ok: false, error: 'echo ' + i + ' came back with another length' };
            }
        }
        // The full comparison runs after the last timed interval.
        return back === value ? { ok: true } : { ok: false, error: 'the echo came back changed' };
    }

    async function events(task) {
        seen = 0;
        wanted = task.count;
        wrong = 0;
        const done = new Promise((resolve) => { allSeen = resolve; });
        await control({ armed: true });
        await done;
        return wrong === 0 ? { ok: true } : { ok: false, error: wrong + ' events out of sequence' };
    }

    (async function loop() {
        let report = { hello: true };
        for (;;) {
            const task = await control(report);
            if (task.kind === 'quit') {
                return;
            }
            try {
                report = task.kind === 'echo' ? await echo(task) : await events(task);
            } catch (e) {
                report = { ok: false, error: String((e && e.message) || e) };
            }
        }
    })();
})();
</script></body></html>
)html";

constexpr const char* event_name = "bench";
constexpr const char* event_text = "A new lead is waiting for an answer";

enum class Side { reference = 0, product = 1 };
const char* side_name(Side side) {
    return side == Side::reference ? "reference" : "product";
}

// Events go to the reference one script per event, or in the shell's parts (event_parts).
enum class Kind { echo, events, event_parts };

// One task for one page. A step with a figure records its samples under that name; warm-up steps have none.
struct Step {
    Side side;
    Kind kind;
    int count; // calls, or events
    int size;  // echo payload length in bytes (0: a short string)
    std::string figure;
    std::string dump; // callgrind dump name; empty when the step is not counted
};

// Samples per figure and side: microseconds per interval (echo) or per event.
using Samples = std::map<std::string, std::array<std::vector<double>, 2>>;

class Driver {
  public:
    using Answer = std::function<void(const json& task)>;

    Driver(std::vector<Step> plan, std::function<void(int)> finish)
        : m_plan(std::move(plan)), m_finish(std::move(finish)) {}

    void set_pushers(std::function<void(int, Kind)> reference, std::function<void(int, Kind)> product) {
        m_push[0] = std::move(reference);
        m_push[1] = std::move(product);
    }

    // Main thread: a call of the echo command reached the native handler of that side.
    void echo_arrived(Side side) {
        if (m_running && m_plan[m_current].side == side) {
            m_times.push_back(Clock::now());
        }
    }

    // Main thread: a page asks for its next task; its report covers the task it was given last.
    void control_arrived(Side side, const json& report, Answer answer) {
        if (report.is_object() && report.contains("armed")) {
            // The page is ready for the burst: let it wait, then push every event at once.
            answer(json{{"kind", "go"}});
            int count = m_plan[m_current].count;
            m_started = Clock::now();
            m_push[static_cast<int>(side)](count, m_plan[m_current].kind);
            return;
        }
        if (m_running && m_plan[m_current].side == side) {
            finish_step(report);
        }
        m_waiting[static_cast<int>(side)] = std::move(answer);
        start_next();
    }

    const Samples& samples() const { return m_samples; }
    const std::string& failure() const { return m_failure; }

  private:
    void start_next() {
        if (m_running) {
            return;
        }
        if (m_current == m_plan.size() || !m_failure.empty()) {
            if (m_waiting[0] && m_waiting[1]) {
                for (auto& waiting : m_waiting) {
                    std::exchange(waiting, {})(json{{"kind", "quit"}});
                }
                m_finish(m_failure.empty() ? 0 : 1);
            }
            return;
        }
        const Step& step = m_plan[m_current];
        Answer& waiting = m_waiting[static_cast<int>(step.side)];
        if (!waiting) {
            return; // that page is still loading; its first request starts the step
        }
        m_running = true;
        m_times.clear();
        if (!step.dump.empty()) {
            CALLGRIND_ZERO_STATS;
        }
        json task{{"kind", step.kind == Kind::echo ? "echo" : "events"},
                  {"count", step.count},
                  {"size", step.size}};
        std::exchange(waiting, {})(task);
    }

    void finish_step(const json& report) {
        auto done = Clock::now();
        const Step& step = m_plan[m_current];
        if (!step.dump.empty()) {
            CALLGRIND_DUMP_STATS_AT(step.dump.c_str());
        }
        m_running = false;
        ++m_current;
        if (!report.is_object() || report.value("ok", false) != true) {
            m_failure = std::string(side_name(step.side)) + " page: " +
                        (report.is_object() ? report.value("error", std::string("no report")) : "no report");
            return;
        }
        if (step.figure.empty()) {
            return;
        }
        auto& into = m_samples[step.figure][static_cast<int>(step.side)];
        if (step.kind == Kind::echo) {
            for (std::size_t i = 1; i < m_times.size(); ++i) {
                into.push_back(
                    std::chrono::duration<double, std::micro>(m_times[i] - m_times[i - 1]).count());
            }
        } else {
            into.push_back(std::chrono::duration<double, std::micro>(done - m_started).count() / step.count);
        }
    }

    std::vector<Step> m_plan;
    std::function<void(int)> m_finish;
    std::function<void(int, Kind)> m_push[2];
    Answer m_waiting[2];
    std::size_t m_current = 0;
    bool m_running = false;
    std::vector<Clock::time_point> m_times;
    Clock::time_point m_started;
    Samples m_samples;
    std::string m_failure;
};

// ---- The reference: a bare webview ---------------------------------------------------------------------

struct Reference {
    Driver* driver = nullptr;
    WebKitWebContext* context = nullptr;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
};

gboolean on_reference_echo(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
    auto* reference = static_cast<Reference*>(data);
    reference->driver->echo_arrived(Side::reference);
    // A native handler that looks at the text and answers with it: the least any real command does.
    gchar* text = jsc_value_to_string(value);
    JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), text);
    g_free(text);
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    return TRUE;
}

gboolean on_reference_control(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                              gpointer data) {
    auto* reference = static_cast<Reference*>(data);
    gchar* text = jsc_value_to_json(value, 0);
    json report = json::parse(text ? text : "null", nullptr, false);
    g_free(text);
    auto* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    webkit_script_message_reply_ref(reply);
    auto held = std::shared_ptr<WebKitScriptMessageReply>(reply, [context](WebKitScriptMessageReply* r) {
        webkit_script_message_reply_unref(r);
        g_object_unref(context);
    });
    reference->driver->control_arrived(Side::reference, report, [held, context](const json& task) {
        JSCValue* answer = jsc_value_new_from_json(context, task.dump().c_str());
        webkit_script_message_reply_return_value(held.get(), answer);
        g_object_unref(answer);
    });
    return TRUE;
}

void open_reference(Reference& reference) {
    reference.context = webkit_web_context_new();
    // The same process model as the shell's windows, so neither side gets a lighter web process.
    webkit_web_context_set_sandbox_enabled(reference.context, TRUE);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-with-reply-received::echo", G_CALLBACK(on_reference_echo),
                     &reference);
    g_signal_connect(content, "script-message-with-reply-received::control", G_CALLBACK(on_reference_control),
                     &reference);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "echo", nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "control", nullptr);
    reference.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", reference.context,
                                                  "user-content-manager", content, nullptr));
    g_object_unref(content);
    reference.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(reference.window), "bridge bench reference");
    gtk_window_set_default_size(GTK_WINDOW(reference.window), 400, 300);
    gtk_window_move(GTK_WINDOW(reference.window), 420, 0);
    gtk_container_add(GTK_CONTAINER(reference.window), GTK_WIDGET(reference.view));
    gtk_widget_show_all(reference.window);
    std::string page(bench_page);
    webkit_web_view_load_html(reference.view, page.c_str(), nullptr);
}

void evaluate(Reference& reference, const std::string& script) {
    webkit_web_view_evaluate_javascript(reference.view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
}

// The payload bytes after which the Linux platform sends a run of events in another script.
constexpr std::size_t shell_event_part_bytes = 256 * 1024;

// The least the shell's own delivery can cost: the same payloads in the same parts, each part one script
// that hands the page its payloads in one call.
void push_reference_parts(Reference& reference, int count) {
    std::string script;
    std::size_t bytes = 0;
    for (int i = 0; i < count; ++i) {
        if (bytes >= shell_event_part_bytes) {
            evaluate(reference, script + "]);");
            script.clear();
            bytes = 0;
        }
        script += script.empty() ? "window.__benchEvents([" : ",";
        const std::size_t at = script.size();
        script += json{{"seq", i}, {"text", event_text}}.dump();
        bytes += script.size() - at;
    }
    if (!script.empty()) {
        evaluate(reference, script + "]);");
    }
}

void push_reference_events(Reference& reference, int count, Kind kind) {
    if (kind == Kind::event_parts) {
        push_reference_parts(reference, count);
        return;
    }
    for (int i = 0; i < count; ++i) {
        // The payload is built and encoded the way any native code would hand JSON to a page.
        json payload{{"seq", i}, {"text", event_text}};
        evaluate(reference, "window.__benchEvent(" + payload.dump() + ");");
    }
}

// ---- The product: an App with the page in its embedded table --------------------------------------------

std::shared_ptr<const shell::Context> make_context(const std::string& compressed) {
    auto stored = std::make_shared<std::string>(compressed);
    auto context =
        std::shared_ptr<shell::Context>(new shell::Context(), [stored](shell::Context* c) { delete c; });
    context->package.product_name = "bridge bench";
    context->identifier = "dev.zelk.bridge-bench";
    context->assets = shell::AssetTable({shell::AssetEntry{"/bench.html", *stored}});
    return context;
}

struct RunResult {
    int code = 1;
    Samples samples;
    std::string failure;
};

// Runs both pages through the plan on this thread; returns when the plan is done or the deadline passed.
// `measured` sees the samples as soon as the last step ends, before any window is torn down.
RunResult run_plan(std::vector<Step> plan, int deadline_seconds,
                   std::function<void(const Samples&, const std::string& failure)> measured = {}) {
    RunResult result;
    auto app = shell::App::create(shell::make_linux_platform(),
                                  make_context(zelk::bench::compress_page(bench_page)));
    shell::App* raw_app = app.get();
    Reference reference;
    struct Ending {
        shell::App* app;
        Reference* reference;
        int code;
    };
    Driver* driver_ptr = nullptr;
    Driver driver(std::move(plan), [raw_app, &reference, &measured, &driver_ptr](int code) {
        if (measured) {
            measured(driver_ptr->samples(), driver_ptr->failure());
        }
        // The last report arrives inside a handler of the reference's own content manager; its webview must
        // not be destroyed under that emission, so the ending waits for the loop.
        g_idle_add(
            [](gpointer data) -> gboolean {
                std::unique_ptr<Ending> ending(static_cast<Ending*>(data));
                if (ending->reference->window) {
                    gtk_widget_destroy(ending->reference->window);
                    ending->reference->window = nullptr;
                }
                ending->app->exit(ending->code);
                return G_SOURCE_REMOVE;
            },
            new Ending{raw_app, &reference, code});
    });
    reference.driver = &driver;
    driver_ptr = &driver;
    driver.set_pushers([&reference](int count, Kind kind) { push_reference_events(reference, count, kind); },
                       [raw_app](int count, Kind) {
                           for (int i = 0; i < count; ++i) {
                               raw_app->emit(event_name, json{{"seq", i}, {"text", event_text}});
                           }
                       });

    app->on_invoke([&driver](shell::Invocation& call) {
        if (call.name == "echo") {
            driver.echo_arrived(Side::product);
            call.responder.resolve(std::move(call.args));
            return true;
        }
        if (call.name == "control") {
            auto responder = std::make_shared<shell::Responder>(std::move(call.responder));
            driver.control_arrived(Side::product, call.args,
                                   [responder](const json& task) { responder->resolve(task); });
            return true;
        }
        return false;
    });
    guint deadline = 0;
    app->on_setup([&](shell::App& a) -> shell::Result<void> {
        shell::WindowSpec spec;
        spec.label = "main";
        spec.page = "bench.html";
        spec.title = "bridge bench product";
        spec.width = 400;
        spec.height = 300;
        auto window = a.create_window(spec);
        if (!window) {
            return shell::Error{window.error()};
        }
        open_reference(reference);
        // A page that never loads or a lost answer would otherwise keep the run waiting for ever.
        deadline = g_timeout_add_seconds(
            static_cast<guint>(deadline_seconds),
            [](gpointer data) -> gboolean {
                std::fprintf(stderr, "bench: the pages did not finish in time\n");
                static_cast<shell::App*>(data)->exit(2);
                return G_SOURCE_REMOVE;
            },
            raw_app);
        return {};
    });
    auto code = app->run();
    if (deadline != 0 && code && *code != 2) {
        g_source_remove(deadline);
    }
    if (reference.window) {
        gtk_widget_destroy(reference.window);
    }
    if (reference.context) {
        g_object_unref(reference.context);
    }
    if (!code) {
        result.failure = code.error();
        return result;
    }
    result.code = *code;
    result.samples = driver.samples();
    result.failure = driver.failure();
    return result;
}

// ---- Plans -----------------------------------------------------------------------------------------------

// Adds rounds of one task, reference and product alternating (and alternating which goes first), after one
// unrecorded warm-up step each.
void add_rounds(std::vector<Step>& plan, Kind kind, int count, int size, int rounds,
                const std::string& figure) {
    plan.push_back({Side::reference, kind, count, size, "", ""});
    plan.push_back({Side::product, kind, count, size, "", ""});
    for (int r = 0; r < rounds; ++r) {
        Side first = r % 2 == 0 ? Side::reference : Side::product;
        Side second = first == Side::reference ? Side::product : Side::reference;
        plan.push_back({first, kind, count, size, figure, ""});
        plan.push_back({second, kind, count, size, figure, ""});
    }
}

std::vector<Step> timing_plan() {
    std::vector<Step> plan;
    add_rounds(plan, Kind::echo, 501, 0, 20, "invoke");
    add_rounds(plan, Kind::echo, 6, 1 << 20, 8, "invoke_1mb");
    add_rounds(plan, Kind::echo, 4, 10 << 20, 6, "invoke_10mb");
    add_rounds(plan, Kind::events, 4000, 0, 16, "event_push");
    add_rounds(plan, Kind::event_parts, 4000, 0, 16, "event_push_parts");
    return plan;
}

constexpr int short_calls = 200;
constexpr int long_calls = 1000;
constexpr int instruction_reps = 5;

std::string dump_name(Side side, int calls, int rep) {
    return std::string("bench-") + side_name(side) + "-" + std::to_string(calls) + "-" + std::to_string(rep);
}

constexpr int short_events = 1000;
constexpr int long_events = 4000;

std::string event_dump_name(Side side, int events, int rep) {
    return std::string("events-") + side_name(side) + "-" + std::to_string(events) + "-" +
           std::to_string(rep);
}

std::vector<Step> instruction_plan() {
    std::vector<Step> plan;
    plan.push_back({Side::reference, Kind::echo, short_calls, 0, "", ""});
    plan.push_back({Side::product, Kind::echo, short_calls, 0, "", ""});
    for (int rep = 0; rep < instruction_reps; ++rep) {
        for (int calls : {short_calls, long_calls}) {
            Side first = rep % 2 == 0 ? Side::reference : Side::product;
            Side second = first == Side::reference ? Side::product : Side::reference;
            plan.push_back({first, Kind::echo, calls, 0, "", dump_name(first, calls, rep)});
            plan.push_back({second, Kind::echo, calls, 0, "", dump_name(second, calls, rep)});
        }
    }
    // Events: the product's emit against the reference's parts, counted the same way over two burst sizes
    // (both one part).
    auto kind = [](Side side) { return side == Side::product ? Kind::events : Kind::event_parts; };
    plan.push_back({Side::reference, kind(Side::reference), short_events, 0, "", ""});
    plan.push_back({Side::product, kind(Side::product), short_events, 0, "", ""});
    for (int rep = 0; rep < instruction_reps; ++rep) {
        for (int events : {short_events, long_events}) {
            Side first = rep % 2 == 0 ? Side::reference : Side::product;
            Side second = first == Side::reference ? Side::product : Side::reference;
            plan.push_back({first, kind(first), events, 0, "", event_dump_name(first, events, rep)});
            plan.push_back({second, kind(second), events, 0, "", event_dump_name(second, events, rep)});
        }
    }
    return plan;
}

// ---- Statistics and the callgrind run ------------------------------------------------------------------

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    auto rank = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(rank, values.size() - 1)];
}

// The instruction total of each callgrind dump in the folder, by the name the program gave the dump.
std::map<std::string, double> read_dumps(const std::filesystem::path& folder) {
    std::map<std::string, double> totals;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().filename().string().rfind("callgrind.out", 0) != 0) {
            continue;
        }
        std::ifstream in(entry.path());
        std::string line, name;
        std::optional<double> total;
        const std::string trigger = "desc: Trigger: Client Request: ";
        while (std::getline(in, line)) {
            if (line.rfind(trigger, 0) == 0) {
                name = line.substr(trigger.size());
            } else if (line.rfind("summary: ", 0) == 0 || line.rfind("totals: ", 0) == 0) {
                total = std::strtod(line.c_str() + line.find(' ') + 1, nullptr);
            }
        }
        if (!name.empty() && total) {
            totals[name] = *total;
        }
    }
    return totals;
}

struct Instructions {
    double per_call[2] = {0, 0};
    double per_event[2] = {0, 0};
    std::string failure;
};

// Runs this program again under callgrind, counting the UI process only (the web processes it starts run
// natively), and differences each side's counts over the two call counts.
Instructions measure_instructions(const std::string& self) {
    Instructions result;
    gchar* valgrind = g_find_program_in_path("valgrind");
    if (valgrind == nullptr) {
        result.failure = "valgrind is not installed";
        return result;
    }
    gchar* made = g_dir_make_tmp("zelk-bench-XXXXXX", nullptr);
    if (made == nullptr) {
        g_free(valgrind);
        result.failure = "cannot make a temporary folder";
        return result;
    }
    std::filesystem::path folder(made);
    g_free(made);
    std::vector<std::string> args = {valgrind,
                                     "--tool=callgrind",
                                     "--callgrind-out-file=" + (folder / "callgrind.out").string(),
                                     "--log-file=" + (folder / "valgrind.log").string(),
                                     self,
                                     "--instructions-child"};
    g_free(valgrind);
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    int status = 0;
    bool spawned = posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0;
    bool clean = spawned && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    auto totals = spawned ? read_dumps(folder) : std::map<std::string, double>();
    bool complete = totals.size() >= static_cast<std::size_t>(2 * 2 * 2 * instruction_reps);
    if (!clean) {
        std::ifstream log(folder / "valgrind.log");
        std::stringstream text;
        text << log.rdbuf();
        std::string tail = text.str();
        tail = tail.size() > 1500 ? tail.substr(tail.size() - 1500) : tail;
        if (!complete) {
            result.failure = "the run under callgrind failed:\n" + tail;
            std::filesystem::remove_all(folder);
            return result;
        }
        // Every counted step was dumped before the end; the figure stands, and the failure is shown.
        std::fprintf(stderr, "bench: the run under callgrind failed after its last count:\n%s\n",
                     tail.c_str());
    }
    std::filesystem::remove_all(folder);
    // Per call or event: each repetition's longer count less its shorter, the median repetition (a stray
    // collection or timer in one of them does not count); none when a dump is missing.
    auto median_per = [&](auto name, Side side, int shorter_count,
                          int longer_count) -> std::optional<double> {
        std::vector<double> per;
        for (int rep = 0; rep < instruction_reps; ++rep) {
            auto shorter = totals.find(name(side, shorter_count, rep));
            auto longer = totals.find(name(side, longer_count, rep));
            if (shorter == totals.end() || longer == totals.end()) {
                return std::nullopt;
            }
            per.push_back((longer->second - shorter->second) / (longer_count - shorter_count));
        }
        return percentile(per, 0.5);
    };
    for (Side side : {Side::reference, Side::product}) {
        auto per_call = median_per(dump_name, side, short_calls, long_calls);
        auto per_event = median_per(event_dump_name, side, short_events, long_events);
        if (!per_call || !per_event) {
            result.failure = "a callgrind dump is missing";
            return result;
        }
        result.per_call[static_cast<int>(side)] = *per_call;
        result.per_event[static_cast<int>(side)] = *per_event;
    }
    return result;
}

struct Figure {
    std::string name;
    double product;
    double reference;
    std::string unit;
    double aim; // the highest acceptable ratio; 0 when the figure has no aim
};

void print_figures(const std::vector<Figure>& figures) {
    std::printf("\n%-24s %14s %14s %8s %6s\n", "figure", "product", "reference", "ratio", "aim");
    for (const auto& f : figures) {
        double ratio = f.reference > 0 ? f.product / f.reference : 0;
        std::string aim = f.aim > 0 ? (std::ostringstream() << "<= " << f.aim).str() : "-";
        const char* verdict = f.aim <= 0 ? "" : ratio <= f.aim ? "met" : "MISSED";
        std::printf("%-24s %14.2f %14.2f %8.3f %6s %s (%s)\n", f.name.c_str(), f.product, f.reference, ratio,
                    aim.c_str(), verdict, f.unit.c_str());
    }
    std::printf("\n");
    for (const auto& f : figures) {
        double ratio = f.reference > 0 ? f.product / f.reference : 0;
        std::printf("bench %s: ratio %.3f (product %.2f %s, reference %.2f %s)\n", f.name.c_str(), ratio,
                    f.product, f.unit.c_str(), f.reference, f.unit.c_str());
    }
    std::fflush(stdout);
}

// Prints the spread of every figure's samples, then the table and the comparison lines.
void report(const Samples& samples, const std::vector<Figure>& instructions) {
    auto values = [&](const std::string& figure, Side side) -> std::vector<double> {
        auto it = samples.find(figure);
        return it == samples.end() ? std::vector<double>() : it->second[static_cast<int>(side)];
    };
    for (const auto& [figure, sides] : samples) {
        for (Side side : {Side::reference, Side::product}) {
            const auto& v = sides[static_cast<int>(side)];
            std::printf("%-12s %-9s n %5zu  min %10.2f  median %10.2f  p90 %10.2f  max %10.2f (us)\n",
                        figure.c_str(), side_name(side), v.size(), percentile(v, 0), percentile(v, 0.5),
                        percentile(v, 0.9), percentile(v, 1));
        }
    }
    auto median = [&](const std::string& figure, Side side) { return percentile(values(figure, side), 0.5); };

    std::vector<Figure> figures;
    figures.insert(figures.end(), instructions.begin(), instructions.end());
    figures.push_back(
        {"invoke_median", median("invoke", Side::product), median("invoke", Side::reference), "us", 1.05});
    figures.push_back({"invoke_p99", percentile(values("invoke", Side::product), 0.99),
                       percentile(values("invoke", Side::reference), 0.99), "us", 1.2});
    double product_1mb = median("invoke_1mb", Side::product) / 1000;
    double product_10mb = median("invoke_10mb", Side::product) / 1000;
    figures.push_back({"invoke_1mb", product_1mb, median("invoke_1mb", Side::reference) / 1000, "ms", 1.1});
    figures.push_back(
        {"invoke_10mb", product_10mb, median("invoke_10mb", Side::reference) / 1000, "ms", 1.1});
    // The growth check compares the product with itself: its 10 MB time against its own 1 MB time.
    figures.push_back({"invoke_10mb_per_1mb", product_10mb, product_1mb, "ms", 11});
    figures.push_back({"event_push", median("event_push", Side::product),
                       median("event_push", Side::reference), "us", 1.3});
    figures.push_back({"event_push_parts", median("event_push_parts", Side::product),
                       median("event_push_parts", Side::reference), "us", 1.2});
    print_figures(figures);
}

std::string self_path() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : path.string();
}

} // namespace

int main(int argc, char** argv) {
    std::string self = self_path();
    bool instructions_child = argc > 1 && std::string_view(argv[1]) == "--instructions-child";
    bool skip_instructions = argc > 1 && std::string_view(argv[1]) == "--no-instructions";

    if (std::getenv("DISPLAY") == nullptr || *std::getenv("DISPLAY") == '\0') {
        if (std::getenv("ZELK_BENCH_UNDER_DISPLAY") != nullptr) {
            std::fprintf(stderr, "bench: no display even under with-display\n");
            return 1;
        }
        setenv("ZELK_BENCH_UNDER_DISPLAY", "1", 1);
        std::string wrapper = ZELK_SOURCE_DIR "/tests/support/with-display";
        std::vector<char*> args = {wrapper.data(), self.data()};
        for (int i = 1; i < argc; ++i) {
            args.push_back(argv[i]);
        }
        args.push_back(nullptr);
        execv(wrapper.c_str(), args.data());
        std::perror("bench: cannot run tests/support/with-display");
        return 1;
    }
    // The shell's windows are X11 windows (always-on-top and positioning have no Wayland form).
    setenv("GDK_BACKEND", "x11", 1);

    if (instructions_child) {
        RunResult run = run_plan(instruction_plan(), 600);
        if (run.code != 0 || !run.failure.empty()) {
            std::fprintf(stderr, "bench: %s\n", run.failure.c_str());
            return 1;
        }
        return 0;
    }

    // The callgrind run goes first, so the timed run is the last thing this process does.
    std::vector<Figure> instructions;
    if (!skip_instructions) {
        Instructions counted = measure_instructions(self);
        if (!counted.failure.empty()) {
            std::fprintf(stderr, "bench: no instruction figure: %s\n", counted.failure.c_str());
        } else {
            instructions.push_back(
                Figure{"invoke_instructions", counted.per_call[1], counted.per_call[0], "instructions", 1.1});
            instructions.push_back(
                Figure{"event_instructions", counted.per_event[1], counted.per_event[0], "instructions", 0});
        }
    }

    bool reported = false;
    RunResult run = run_plan(timing_plan(), 150, [&](const Samples& samples, const std::string& failure) {
        if (failure.empty()) {
            report(samples, instructions);
            reported = true;
        }
    });
    if (run.code != 0 || !run.failure.empty()) {
        std::fprintf(stderr, "bench: the timed run failed: %s\n", run.failure.c_str());
        return 1;
    }
    if (!reported || (!skip_instructions && instructions.empty())) {
        return 1;
    }
    return 0;
}
