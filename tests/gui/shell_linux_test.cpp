// The Linux platform under a private Xvfb: real windows and webviews, pages served from the embedded table,
// the page bridge, the capability on built-in operations, and window changes checked against the X server.
#include "log_capture.hpp"

#include <algorithm>
#include <brotli/encode.h>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <poll.h>
#include <shell/app.hpp>
#include <shell/context.hpp>
#include <shell/linux.hpp>
#include <sstream>
#include <thread>

// Xlib defines macros (None, Bool, Status, True) that break other headers, so it comes last.
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
// clang-format on

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string compress(const std::string& page) {
    std::string out(BrotliEncoderMaxCompressedSize(page.size()), '\0');
    size_t size = out.size();
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, page.size(),
                          reinterpret_cast<const uint8_t*>(page.data()), &size,
                          reinterpret_cast<uint8_t*>(out.data()));
    out.resize(size);
    return out;
}

// Pages for one test: key -> HTML; the compressed bytes live as long as the context.
std::shared_ptr<shell::Context> make_context(const std::map<std::string, std::string>& pages) {
    auto stored = std::make_shared<std::map<std::string, std::string>>();
    std::vector<shell::AssetEntry> entries;
    for (const auto& [key, html] : pages) {
        (*stored)[key] = compress(html);
    }
    for (const auto& [key, bytes] : *stored) {
        entries.push_back(shell::AssetEntry{key, bytes});
    }
    auto context =
        std::shared_ptr<shell::Context>(new shell::Context(), [stored](shell::Context* c) { delete c; });
    context->package.product_name = "Test";
    context->assets = shell::AssetTable(std::move(entries));
    auto capability =
        shell::Capability::from_json(read_text(ZELK_SOURCE_DIR "/agent/capabilities/default.json"));
    EXPECT_TRUE(capability.ok());
    if (capability) {
        context->capability = *capability;
    }
    return context;
}

shell::WindowSpec window(std::string label, std::string page, std::string title, int width, int height) {
    shell::WindowSpec spec;
    spec.label = std::move(label);
    spec.page = std::move(page);
    spec.title = std::move(title);
    spec.width = width;
    spec.height = height;
    return spec;
}

// The test's own view of the X server: its own connection, used from the worker thread only.
class XServer {
  public:
    XServer() : m_display(XOpenDisplay(nullptr)) {}
    ~XServer() {
        if (m_display) {
            XCloseDisplay(m_display);
        }
    }
    Display* display() const { return m_display; }

    // The top-level window with that title; selects structure events on it so changes can be awaited.
    ::Window find(const std::string& title) {
        ::Window root = DefaultRootWindow(m_display), parent = 0, *children = nullptr;
        unsigned count = 0;
        ::Window found = 0;
        if (XQueryTree(m_display, root, &root, &parent, &children, &count)) {
            for (unsigned i = 0; i < count && !found; ++i) {
                char* name = nullptr;
                if (XFetchName(m_display, children[i], &name) && name) {
                    if (title == name) {
                        found = children[i];
                    }
                    XFree(name);
                }
            }
            XFree(children);
        }
        if (found) {
            XSelectInput(m_display, found, StructureNotifyMask);
            XSync(m_display, False);
        }
        return found;
    }

    struct Box {
        int x, y;
        unsigned width, height;
        bool operator==(const Box&) const = default;
    };
    std::optional<Box> geometry(::Window w) {
        ::Window root = 0, child = 0;
        int x = 0, y = 0;
        unsigned width = 0, height = 0, border = 0, depth = 0;
        if (!XGetGeometry(m_display, w, &root, &x, &y, &width, &height, &border, &depth)) {
            return std::nullopt;
        }
        XTranslateCoordinates(m_display, w, root, 0, 0, &x, &y, &child);
        return Box{x, y, width, height};
    }

    // Reads X events until the condition holds or the deadline passes. Checks first, then after each event.
    bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 15s) {
        auto deadline = Clock::now() + timeout;
        XErrorHandler old = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        bool met = false;
        while (!(met = condition())) {
            while (XPending(m_display)) {
                XEvent event;
                XNextEvent(m_display, &event);
            }
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                break;
            }
            pollfd fd{ConnectionNumber(m_display), POLLIN, 0};
            poll(&fd, 1, static_cast<int>(left));
        }
        XSetErrorHandler(old);
        return met;
    }

  private:
    Display* m_display;
};

// An App on the Linux platform, run on the test's thread; the test's checks run on a worker.
class LinuxShell : public ::testing::Test {
  protected:
    void start(std::map<std::string, std::string> pages) {
        m_app = shell::App::create(shell::make_linux_platform(), make_context(pages));
        m_app->on_invoke([this](shell::Invocation& call) {
            if (call.name == "echo" && call.payload == shell::PayloadKind::raw_bytes) {
                call.responder.resolve(nlohmann::json{{"bytes", call.bytes}});
            } else if (call.name == "echo") {
                call.responder.resolve(call.args);
            } else if (call.name == "fail") {
                call.responder.reject("boom");
            } else if (call.name == "report") {
                std::lock_guard lock(m_mutex);
                m_reports.push_back({call.window_label, call.args, std::move(call.responder)});
                m_changed.notify_all();
            } else {
                return false;
            }
            return true;
        });
    }

    struct Report {
        std::string label;
        nlohmann::json args;
        shell::Responder responder; // held so the page waits until the test lets it go on
    };

    // Waits (worker side) for the reports of n pages.
    bool wait_reports(std::size_t n, std::chrono::seconds timeout = 30s) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_reports.size() >= n; });
    }

    Report* report_of(const std::string& label) {
        std::lock_guard lock(m_mutex);
        for (auto& report : m_reports) {
            if (report.label == label) {
                return &report;
            }
        }
        return nullptr;
    }

    shell::Result<int> run_with(std::function<void()> checks, int code = 0) {
        std::thread worker([this, checks = std::move(checks), code] {
            checks();
            m_app->exit(code);
        });
        auto result = m_app->run();
        worker.join();
        return result;
    }

    std::unique_ptr<shell::App> m_app;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Report> m_reports;
};

TEST_F(LinuxShell, PageScriptsRunAndInvokeResolvesOrRejectsWithTheBareText) {
    start({{"/login.html", R"(<!doctype html><title>t</title><script>
const s = window.__SHELL__;
const tricky = {a: [1, "x\u2028<\/script>\"'\\"], b: null};
Promise.allSettled([s.core.invoke('echo', tricky), s.core.invoke('fail'), s.core.invoke('nope'),
                    s.core.invoke('echo', new Uint8Array([1, 2]))])
  .then(r => s.core.invoke('report', {
    same: JSON.stringify(r[0].value) === JSON.stringify(tricky),
    results: r.slice(1).map(x => x.status === 'fulfilled' ? {ok: x.value} : {err: x.reason, type: typeof x.reason}),
    label: s.window.getCurrentWindow().label,
    plugins: ['autostart', 'fs', 'globalShortcut', 'log', 'notification', 'opener'].map(k => typeof s[k]),
    secure: window.isSecureContext}));
</script>)"}});
    m_app->on_setup([](shell::App& app) -> shell::Result<void> {
        auto created = app.create_window(window("login", "login.html", "Login", 400, 500));
        return created ? shell::Result<void>{} : shell::Error{created.error()};
    });
    auto result = run_with([&] {
        ASSERT_TRUE(wait_reports(1));
        const auto& args = report_of("login")->args;
        EXPECT_EQ(args["same"], true) << args.dump();
        EXPECT_EQ(args["results"], nlohmann::json::parse(R"([
            {"err": "boom", "type": "string"},
            {"err": "Command nope not found", "type": "string"},
            {"ok": {"bytes": "\u0001\u0002"}}])"))
            << args.dump();
        EXPECT_EQ(args["label"], "login");
        EXPECT_EQ(args["plugins"],
                  nlohmann::json::parse(R"(["object","object","object","object","object","object"])"));
        EXPECT_EQ(args["secure"], true);
    });
    ASSERT_TRUE(result.ok()) << result.error();
}

TEST_F(LinuxShell, LongStringsCrossTheBridgeUnchangedBothWays) {
    // Calls and answers with long strings take the value path; a string with quotes, line separators, a
    // NUL and characters outside the basic plane must come back exactly, and so must the plain values
    // beside it. A long string beside an undefined member goes the text path, where undefined is dropped.
    start({{"/login.html", R"(<!doctype html><title>t</title><script>
const s = window.__SHELL__;
const long = ('x"\\\u2028\u0000\u{1F600}<\/script>' + 'abc').repeat(20000);
const args = {text: long, n: 5, f: 1.5, t: true, z: null};
Promise.allSettled([s.core.invoke('echo', args), s.core.invoke('echo', {text: long, u: undefined}),
                    s.core.invoke('fail', {text: long})])
  .then(r => s.core.invoke('report', {
    same: Object.keys(args).every(k => r[0].value[k] === args[k]) &&
          Object.keys(r[0].value).length === Object.keys(args).length,
    dropped: r[1].status === 'fulfilled' && !('u' in r[1].value) && r[1].value.text === long,
    rejected: r[2].status === 'rejected' ? r[2].reason : null,
    length: long.length}));
</script>)"}});
    m_app->on_setup([](shell::App& app) -> shell::Result<void> {
        auto created = app.create_window(window("login", "login.html", "Login", 400, 500));
        return created ? shell::Result<void>{} : shell::Error{created.error()};
    });
    auto result = run_with([&] {
        ASSERT_TRUE(wait_reports(1));
        const auto& args = report_of("login")->args;
        EXPECT_EQ(args["same"], true) << args.dump().substr(0, 200);
        EXPECT_EQ(args["dropped"], true);
        EXPECT_EQ(args["rejected"], "boom");
        EXPECT_GT(args["length"].get<int>(), 64 * 1024);
    });
    ASSERT_TRUE(result.ok()) << result.error();
}

// Each window runs the same page: it asks to hide itself and to change its size, reports both outcomes,
// and closes itself once the test answers the report.
constexpr const char* ops_page = R"(<!doctype html><title>ops</title><script>
const s = window.__SHELL__;
const w = s.window.getCurrentWindow();
const outcome = p => p.then(() => 'ok', e => e);
(async () => {
  const hide = await outcome(w.hide());
  const setSize = await outcome(w.setSize(420, 310));
  await s.core.invoke('report', {hide, setSize});
  await outcome(w.close());
})();
</script>)";

TEST_F(LinuxShell, BuiltInOperationsFollowTheGrantsAndChangeTheRealWindow) {
    start({{"/ops.html", ops_page}});
    m_app->on_setup([](shell::App& app) -> shell::Result<void> {
        for (const char* label : {"main", "notif_7", "login"}) {
            auto created = app.create_window(window(label, "ops.html", std::string("T-") + label, 400, 500));
            if (!created) {
                return shell::Error{created.error()};
            }
        }
        return {};
    });
    auto result = run_with([&] {
        ASSERT_TRUE(wait_reports(3));
        EXPECT_EQ(
            report_of("main")->args,
            (nlohmann::json{{"hide", "shell:window.hide not allowed on window main"}, {"setSize", "ok"}}));
        EXPECT_EQ(
            report_of("notif_7")->args,
            (nlohmann::json{{"hide", "shell:window.hide not allowed on window notif_7"}, {"setSize", "ok"}}));
        EXPECT_EQ(report_of("login")->args,
                  (nlohmann::json{{"hide", "shell:window.hide not allowed on window login"},
                                  {"setSize", "shell:window.set_size not allowed on window login"}}));

        XServer x;
        ASSERT_NE(x.display(), nullptr);
        ::Window main = x.find("T-main"), notif = x.find("T-notif_7"), login = x.find("T-login");
        ASSERT_TRUE(main && notif && login);
        EXPECT_TRUE(x.wait_until([&] {
            auto box = x.geometry(main);
            return box && box->width == 420 && box->height == 310;
        })) << "main was not resized";
        auto login_box = x.geometry(login);
        ASSERT_TRUE(login_box);
        EXPECT_EQ(login_box->width, 400u);
        EXPECT_EQ(login_box->height, 500u);

        // Let the pages go on: only the notification window may close itself.
        for (const char* label : {"notif_7", "login"}) {
            m_app->post_to_main([this, label] { report_of(label)->responder.resolve(nullptr); });
        }
        EXPECT_TRUE(x.wait_until([&] { return !x.geometry(notif).has_value(); })) << "notif_7 did not close";
        EXPECT_TRUE(x.geometry(login).has_value());
        EXPECT_FALSE(m_app->get_window("notif_7").has_value());
        EXPECT_TRUE(m_app->get_window("login").has_value());
    });
    ASSERT_TRUE(result.ok()) << result.error();
}

TEST_F(LinuxShell, APrimaryPressOnADragRegionMovesTheWindow) {
    start({{"/index.html", R"(<!doctype html><title>drag</title>
<body style="margin:0"><div id="bar" data-shell-drag-region style="height:60px;background:#345"><span
 id="child" style="display:inline-block;width:20px;height:20px;background:red"></span></div><script>
const s = window.__SHELL__;
bar.addEventListener('mousedown', () => s.core.invoke('report', {pressed: true}));
const r = bar.getBoundingClientRect();
s.core.invoke('report', {x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2)});
</script>)"}});
    m_app->on_setup([](shell::App& app) -> shell::Result<void> {
        auto created = app.create_window(window("main", "index.html", "Drag", 300, 200));
        return created ? shell::Result<void>{} : shell::Error{created.error()};
    });
    auto result = run_with([&] {
        ASSERT_TRUE(wait_reports(1));
        nlohmann::json point = report_of("main")->args;
        XServer x;
        ::Window main = x.find("Drag");
        ASSERT_TRUE(main);
        auto before = x.geometry(main);
        ASSERT_TRUE(before);
        Display* d = x.display();
        int px = before->x + point["x"].get<int>(), py = before->y + point["y"].get<int>();
        XTestFakeMotionEvent(d, -1, px, py, CurrentTime);
        XTestFakeButtonEvent(d, 1, True, CurrentTime);
        XFlush(d);
        // The page's own listener runs after the shell's drag handler, so once it has reported, the move
        // drag has begun.
        ASSERT_TRUE(wait_reports(2));
        for (int step = 1; step <= 6; ++step) {
            XTestFakeMotionEvent(d, -1, px + step * 10, py + step * 8, CurrentTime);
            XFlush(d);
        }
        EXPECT_TRUE(x.wait_until([&] {
            auto now = x.geometry(main);
            return now && now->x == before->x + 60 && now->y == before->y + 48;
        })) << "the window did not follow the pointer";
        XTestFakeButtonEvent(d, 1, False, CurrentTime);
        XFlush(d);
    });
    ASSERT_TRUE(result.ok()) << result.error();
}

TEST_F(LinuxShell, EventsReachPageListenersIntactAndExitCodeIsReturned) {
    start({{"/index.html", R"(<!doctype html><title>events</title><script>
const s = window.__SHELL__;
const report = e => s.core.invoke('report', {event: e.event, payload: e.payload});
Promise.all([s.event.listen('ws-activity', report), s.event.listen('ws-email', report)])
  .then(() => s.core.invoke('report', {listening: true}));
</script>)"}});
    // Two pages: the second gets a copy of what was written for the first.
    m_app->on_setup([](shell::App& app) -> shell::Result<void> {
        for (const char* label : {"main", "second"}) {
            auto created = app.create_window(window(label, "index.html", "Events", 300, 200));
            if (!created) {
                return shell::Error{created.error()};
            }
        }
        return {};
    });
    const std::string payload = "{\"t\":\"</script><script>x()</script>\"}\xe2\x80\xa8'\\\");alert(1);//";
    // The first event alone; the others emitted within one task, so that they reach the pages in one turn
    // of the loop, names interleaved.
    const std::vector<std::pair<std::string, nlohmann::json>> sent = {
        {"ws-activity", "a1"}, {"ws-activity", nlohmann::json{{"n", 2}, {"list", {1, "two"}}}},
        {"ws-email", "e1"},    {"ws-activity", "a3"},
        {"ws-email", nullptr}, {"ws-email", "e3"},
    };
    auto result = run_with(
        [&] {
            ASSERT_TRUE(wait_reports(2));
            m_app->emit("ws-activity", payload);
            ASSERT_TRUE(wait_reports(4));
            m_app->post_to_main([this, &sent] {
                for (const auto& [name, value] : sent) {
                    m_app->emit(name, value);
                }
            });
            ASSERT_TRUE(wait_reports(4 + 2 * sent.size()));
            nlohmann::json expected =
                nlohmann::json::array({{{"event", "ws-activity"}, {"payload", payload}}});
            for (const auto& [name, value] : sent) {
                expected.push_back({{"event", name}, {"payload", value}});
            }
            std::lock_guard lock(m_mutex);
            for (const std::string label : {"main", "second"}) {
                nlohmann::json got = nlohmann::json::array();
                for (const auto& report : m_reports) {
                    if (report.label == label && !report.args.contains("listening")) {
                        got.push_back(report.args);
                    }
                }
                EXPECT_EQ(got, expected) << label;
            }
        },
        3);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(*result, 3);
    EXPECT_TRUE(m_app->window_labels().empty());
}

TEST_F(LinuxShell, PageErrorsReachTheLogAsErrorRecordsNamingTheWindow) {
    // Our listeners come first (the shell's script runs before the page's), so once the page has seen its
    // three error events, their records have been sent ahead of the report.
    start({{"/chat.html", R"(<!doctype html><title>errors</title><script>
const s = window.__SHELL__;
let seen = 0;
const done = () => { if (++seen === 3) { s.core.invoke('report', {}); } };
window.addEventListener('error', done);
window.addEventListener('unhandledrejection', done);
console.error('first', {a: 1}, 7);
console.error('x'.repeat(5000) + '\u00e9');
console.log('not an error');
Promise.reject('refused <b>here</b>');
setTimeout(() => { throw new TypeError('boom'); }, 0);
</script><script>let = ;</script>)"}});
    m_app->on_setup([](shell::App& app) -> shell::Result<void> {
        auto created = app.create_window(window("chat", "chat.html", "Errors", 300, 200));
        return created ? shell::Result<void>{} : shell::Error{created.error()};
    });
    zelk::test::start_stdout_capture();
    auto result = run_with([&] { ASSERT_TRUE(wait_reports(1)); });
    const std::string out = zelk::test::captured_stdout();
    ASSERT_TRUE(result.ok()) << result.error();

    std::vector<std::string> records;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("[shell::page][ERROR] Page error in window chat: ") != std::string::npos) {
            records.push_back(line.substr(line.find(": ") + 2));
        }
    }
    ASSERT_EQ(records.size(), 5u) << out.substr(0, 4000);
    EXPECT_EQ(records[0], "console.error: first {\"a\":1} 7");
    // A long message is cut to a bounded length on a character boundary.
    EXPECT_EQ(records[1].substr(0, 20), "console.error: xxxxx");
    EXPECT_LE(records[1].size(), 2003u);
    EXPECT_EQ(records[1].substr(records[1].size() - 3), "...");
    EXPECT_EQ(out.find("not an error"), std::string::npos);
    // The syntax error, the rejection and the thrown error, in whichever order the engine ran them.
    auto has = [&](const std::string& part) {
        return std::any_of(records.begin() + 2, records.end(),
                           [&](const std::string& r) { return r.find(part) != std::string::npos; });
    };
    EXPECT_TRUE(has("SyntaxError")) << out.substr(0, 4000);
    EXPECT_TRUE(has("Unhandled promise rejection: refused <b>here</b>")) << out.substr(0, 4000);
    EXPECT_TRUE(has("Uncaught TypeError: boom")) << out.substr(0, 4000);
}

} // namespace
