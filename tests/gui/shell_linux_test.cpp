// The Linux platform under a private Xvfb: real windows and webviews, pages served from the embedded table,
// the page bridge, the capability on built-in operations, and window changes checked against the X server.
#include "log_capture.hpp"
#include "page_context.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <glib.h>
#include <gtest/gtest.h>
#include <map>
#include <openssl/evp.h>
#include <poll.h>
#include <shell/app.hpp>
#include <shell/context.hpp>
#include <shell/linux.hpp>
#include <sstream>
#include <thread>
#include <unistd.h>

// Xlib defines macros (None, Bool, Status, True) that break other headers, so it comes last.
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
// clang-format on

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zelk::test::context_with_pages;
using zelk::test::page_window;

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
        m_app = shell::App::create(shell::make_linux_platform(), context_with_pages(pages));
        m_app->on_invoke([this](shell::Invocation& call) {
            if (call.name == "echo" && call.payload == shell::PayloadKind::raw_bytes) {
                call.responder.resolve(nlohmann::json{{"bytes", call.bytes}});
            } else if (call.name == "echo") {
                call.responder.resolve(call.args);
            } else if (call.name == "echo_later") {
                // Answered from another thread, as most commands are.
                std::lock_guard lock(m_mutex);
                m_threads.emplace_back([args = call.args, responder = std::move(call.responder)]() mutable {
                    responder.resolve(std::move(args));
                });
            } else if (call.name == "not_utf8") {
                call.responder.resolve(std::string("a\xFF"
                                                   "b\xC3",
                                                   4));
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

    // The same page in two windows, "main" and "second", for what has to reach every page.
    void start_on_two_pages(const std::string& page) {
        start({{"/index.html", page}});
        m_app->on_setup([](shell::App& app) -> shell::Result<void> {
            for (const char* label : {"main", "second"}) {
                auto created = app.create_window(page_window(label, "index.html", "Events", 300, 200));
                if (!created) {
                    return shell::Error{created.error()};
                }
            }
            return {};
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

    // What the page of `label` reported, in order, leaving out its report that it listens.
    nlohmann::json reports_after_listening(const std::string& label) {
        std::lock_guard lock(m_mutex);
        nlohmann::json got = nlohmann::json::array();
        for (const auto& report : m_reports) {
            if (report.label == label && !report.args.contains("listening")) {
                got.push_back(report.args);
            }
        }
        return got;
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
        for (auto& thread : m_threads) {
            thread.join();
        }
        return result;
    }

    std::unique_ptr<shell::App> m_app;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Report> m_reports;
    std::vector<std::thread> m_threads;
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
        auto created = app.create_window(page_window("login", "login.html", "Login", 400, 500));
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
    // A string with quotes, line separators, a NUL and characters outside the basic plane must come back
    // exactly, inside a value or as the answer itself (which travels without its JSON text), answered on
    // the main thread or from another; an undefined member is dropped. A string that is not UTF-8 reaches
    // the page with each bad byte as U+FFFD.
    start({{"/login.html", R"(<!doctype html><title>t</title><script>
const s = window.__SHELL__;
const long = ('x"\\\u2028\u0000\u{1F600}<\/script>' + 'abc').repeat(20000);
const args = {text: long, n: 5, f: 1.5, t: true, z: null};
const bare = ['=x', '!x', '"q"', 'nul\u0000mid', '', long];
Promise.allSettled([s.core.invoke('echo', args), s.core.invoke('echo', {text: long, u: undefined}),
                    s.core.invoke('fail', {text: long}), s.core.invoke('echo_later', long),
                    s.core.invoke('not_utf8'), ...bare.map(b => s.core.invoke('echo', b))])
  .then(r => s.core.invoke('report', {
    same: Object.keys(args).every(k => r[0].value[k] === args[k]) &&
          Object.keys(r[0].value).length === Object.keys(args).length,
    dropped: r[1].status === 'fulfilled' && !('u' in r[1].value) && r[1].value.text === long,
    rejected: r[2].status === 'rejected' ? r[2].reason : null,
    later: r[3].value === long,
    notUtf8: r[4].value,
    bare: bare.map((b, i) => r[5 + i].value === b),
    length: long.length}));
</script>)"}});
    m_app->on_setup([](shell::App& app) -> shell::Result<void> {
        auto created = app.create_window(page_window("login", "login.html", "Login", 400, 500));
        return created ? shell::Result<void>{} : shell::Error{created.error()};
    });
    auto result = run_with([&] {
        ASSERT_TRUE(wait_reports(1));
        const auto& args = report_of("login")->args;
        EXPECT_EQ(args["same"], true) << args.dump().substr(0, 200);
        EXPECT_EQ(args["dropped"], true);
        EXPECT_EQ(args["rejected"], "boom");
        EXPECT_EQ(args["later"], true);
        EXPECT_EQ(args["notUtf8"], "a\uFFFDb\uFFFD");
        EXPECT_EQ(args["bare"], nlohmann::json::parse("[true,true,true,true,true,true]"));
        EXPECT_GT(args["length"].get<int>(), 64 * 1024);
    });
    ASSERT_TRUE(result.ok()) << result.error();
}

TEST_F(LinuxShell, AQueryWithAnyEncodedBytesStillOpensTheEmbeddedPage) {
    // Whoever opens a window encodes its query; a NUL or bytes that are no UTF-8 in it are the page's own
    // business and must neither keep the window from its page nor make the page a stranger to the bridge.
    start({{"/q.html", R"(<!doctype html><title>q</title><script>
window.__SHELL__.core.invoke('report', {search: location.search, hash: location.hash});
</script>)"}});
    const std::vector<std::pair<std::string, std::string>> addresses{
        {"?a=%00b", ""}, {"?a=%FF", ""}, {"?a=%C3%28&b=%2", ""}, {"?a=1", "#x%00"}};
    m_app->on_setup([&](shell::App& app) -> shell::Result<void> {
        for (std::size_t i = 0; i < addresses.size(); ++i) {
            const auto& [search, hash] = addresses[i];
            auto created = app.create_window(
                page_window("notif_" + std::to_string(i), "q.html" + search + hash, "Q", 200, 100));
            if (!created) {
                return shell::Error{created.error()};
            }
        }
        return {};
    });
    auto result = run_with([&] {
        const bool all = wait_reports(addresses.size());
        for (std::size_t i = 0; i < addresses.size(); ++i) {
            ASSERT_TRUE(all || report_of("notif_" + std::to_string(i))) << "no report for " << i;
            const auto& [search, hash] = addresses[i];
            const auto& args = report_of("notif_" + std::to_string(i))->args;
            EXPECT_EQ(args, (nlohmann::json{{"search", search}, {"hash", hash}}));
        }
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
            auto created =
                app.create_window(page_window(label, "ops.html", std::string("T-") + label, 400, 500));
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
        EXPECT_EQ(report_of("notif_7")->args,
                  (nlohmann::json{{"hide", "shell:window.hide not allowed on window notif_7"},
                                  {"setSize", "shell:window.set_size not allowed on window notif_7"}}));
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
        auto created = app.create_window(page_window("main", "index.html", "Drag", 300, 200));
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

// A page that reports every ws-activity and ws-email event it gets, once it is listening to both.
constexpr const char* event_reporting_page = R"(<!doctype html><title>events</title><script>
const s = window.__SHELL__;
const report = e => s.core.invoke('report', {event: e.event, payload: e.payload});
Promise.all([s.event.listen('ws-activity', report), s.event.listen('ws-email', report)])
  .then(() => s.core.invoke('report', {listening: true}));
</script>)";
// A payload that would break out of a script or a string written carelessly into one.
constexpr const char* hostile_payload =
    "{\"t\":\"</script><script>x()</script>\"}\xe2\x80\xa8'\\\");alert(1);//";

TEST_F(LinuxShell, EventsReachPageListenersIntactAndExitCodeIsReturned) {
    // Two pages: the second gets a copy of what was written for the first.
    start_on_two_pages(event_reporting_page);
    const std::string payload = hostile_payload;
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
            for (const std::string label : {"main", "second"}) {
                EXPECT_EQ(reports_after_listening(label), expected) << label;
            }
        },
        3);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(*result, 3);
    EXPECT_TRUE(m_app->window_labels().empty());
}

// A listener that comes or goes while an event is delivered takes part from the next event of the same run
// on: the first listener leaves at its first event, the watcher brings in a third at the second.
TEST_F(LinuxShell, ListenersThatComeOrGoDuringARunTakePartFromTheNextEvent) {
    start_on_two_pages(R"(<!doctype html><title>events</title><script>
const s = window.__SHELL__;
const report = (by, e) => s.core.invoke('report', {by: by, payload: e.payload});
let stopFirst = null;
const first = e => { report('first', e); stopFirst(); };
const third = e => report('third', e);
const watcher = e => { report('watcher', e); if (e.payload === 2) { s.event.listen('tick', third); } };
Promise.all([s.event.listen('tick', first), s.event.listen('tick', watcher)])
  .then(([stop]) => { stopFirst = stop; s.core.invoke('report', {listening: true}); });
</script>)");
    const nlohmann::json expected = nlohmann::json::array({{{"by", "first"}, {"payload", 1}},
                                                           {{"by", "watcher"}, {"payload", 1}},
                                                           {{"by", "watcher"}, {"payload", 2}},
                                                           {{"by", "watcher"}, {"payload", 3}},
                                                           {{"by", "third"}, {"payload", 3}}});
    auto result = run_with([&] {
        ASSERT_TRUE(wait_reports(2));
        // Emitted from one task, so that the three reach each page in one script.
        m_app->post_to_main([this] {
            for (int i = 1; i <= 3; ++i) {
                m_app->emit("tick", i);
            }
        });
        ASSERT_TRUE(wait_reports(2 + 2 * expected.size()));
        for (const std::string label : {"main", "second"}) {
            EXPECT_EQ(reports_after_listening(label), expected) << label;
        }
    });
    ASSERT_TRUE(result.ok()) << result.error();
}

// The pages take a payload as the text written when it was emitted; a native listener still gets the value
// itself, and one that began listening after the emit (before the delivery) gets the same value back.
TEST_F(LinuxShell, NativeListenersGetTheValueEmittedWhenTheyListenedFirstOrOnlyAfterTheEmit) {
    start_on_two_pages(R"(<!doctype html><title>events</title><script>
window.__SHELL__.core.invoke('report', {listening: true});
</script>)");
    const nlohmann::json first = {{"n", 1}, {"x", 0.1}, {"list", {-3, "two\n", nullptr, true}}};
    std::vector<std::pair<std::string, nlohmann::json>> heard; // main thread, read after the last
    std::promise<void> all_heard;
    auto done = all_heard.get_future();
    auto hear = [&](std::string who) {
        return [&, who](const std::string&, const nlohmann::json& payload) {
            heard.emplace_back(who, payload);
            if (heard.size() == 3) {
                all_heard.set_value();
            }
        };
    };
    m_app->listen("tock", hear("before"));
    auto result = run_with([&] {
        ASSERT_TRUE(wait_reports(2));
        // Emitted and listened to in one task: the events are delivered only after the task.
        m_app->post_to_main([&] {
            m_app->emit("tick", first);
            m_app->listen("tick", hear("after"));
            m_app->emit("tick", "second");
            m_app->emit("tock", first);
        });
        ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
        const std::vector<std::pair<std::string, nlohmann::json>> expected = {
            {"after", first}, {"after", "second"}, {"before", first}};
        EXPECT_EQ(heard, expected);
    });
    ASSERT_TRUE(result.ok()) << result.error();
}

// An event's delivery callback runs once the pages have run the event, not when it was handed to them: a
// producer that bounds its events in flight by it bounds what waits for a slow page too. Each page reports
// from its listener, and those reports travel on the same channel ahead of the answer to the event's script.
TEST_F(LinuxShell, AnEventCountsAsDeliveredOnceEveryPageRanIt) {
    start_on_two_pages(R"(<!doctype html><title>events</title><script>
const s = window.__SHELL__;
s.event.listen('ws-activity', e => s.core.invoke('report', {payload: e.payload}))
  .then(() => s.core.invoke('report', {listening: true}));
</script>)");
    std::promise<std::size_t> seen_when_delivered;
    auto delivered = seen_when_delivered.get_future();
    auto result = run_with([&] {
        ASSERT_TRUE(wait_reports(2));
        m_app->emit("ws-activity", "once", [this, &seen_when_delivered] {
            std::lock_guard lock(m_mutex);
            seen_when_delivered.set_value(m_reports.size() - 2);
        });
        ASSERT_EQ(delivered.wait_for(30s), std::future_status::ready);
        EXPECT_EQ(delivered.get(), 2u) << "the delivery callback ran before both pages had run the event";
    });
    ASSERT_TRUE(result.ok()) << result.error();
}

// A run of string events reaches every page as its events, each string intact (bytes that are not UTF-8
// replaced), in order among the events emitted around it, and counts as delivered once both pages ran all
// of them.
TEST_F(LinuxShell, AStringRunReachesThePagesIntactAndIsDeliveredOnceTheyRanAllOfIt) {
    start_on_two_pages(event_reporting_page);
    const std::vector<std::string> texts = {hostile_payload, "", "plain",
                                            "bad \xff"
                                            " byte"};
    std::promise<std::size_t> seen_when_delivered;
    auto delivered = seen_when_delivered.get_future();
    auto result = run_with([&] {
        ASSERT_TRUE(wait_reports(2));
        m_app->post_to_main([&] {
            m_app->emit("ws-email", "before");
            shell::StringPayloads run;
            for (const auto& text : texts) {
                run.push_back(text);
            }
            m_app->emit_strings("ws-activity", std::move(run), [this, &seen_when_delivered] {
                std::lock_guard lock(m_mutex);
                seen_when_delivered.set_value(m_reports.size() - 2);
            });
            m_app->emit("ws-email", "after");
        });
        ASSERT_EQ(delivered.wait_for(30s), std::future_status::ready);
        // Both pages ran "before" and the run's events by then.
        EXPECT_GE(delivered.get(), 2 * (1 + texts.size()));
        ASSERT_TRUE(wait_reports(2 + 2 * (texts.size() + 2)));
        nlohmann::json expected = nlohmann::json::array({{{"event", "ws-email"}, {"payload", "before"}}});
        for (std::string text : texts) {
            if (const auto bad = text.find('\xff'); bad != std::string::npos) {
                text.replace(bad, 1, "\xef\xbf\xbd");
            }
            expected.push_back({{"event", "ws-activity"}, {"payload", text}});
        }
        expected.push_back({{"event", "ws-email"}, {"payload", "after"}});
        for (const std::string label : {"main", "second"}) {
            EXPECT_EQ(reports_after_listening(label), expected) << label;
        }
    });
    ASSERT_TRUE(result.ok()) << result.error();
}

// Events emitted together beyond what one script should carry reach the pages in parts, in order, and each
// counts as delivered once its own part has run on every page, never before.
TEST_F(LinuxShell, ALongRunOfEventsGoesOutInPartsEachDeliveredOnceItRan) {
    start_on_two_pages(R"(<!doctype html><title>events</title><script>
const s = window.__SHELL__;
s.event.listen('ws-activity', e => s.core.invoke('report', {first: e.payload[0], size: e.payload.length}))
  .then(() => s.core.invoke('report', {listening: true}));
</script>)");
    constexpr std::size_t kSize = 200 * 1024;
    const std::string letters = "abcd";
    std::mutex seen_mutex;
    std::map<char, std::size_t> seen_when_delivered;
    std::promise<void> all_delivered;
    auto done = all_delivered.get_future();
    auto result = run_with([&] {
        ASSERT_TRUE(wait_reports(2));
        // Emitted from one task on the main thread, so that the four are delivered in one turn.
        m_app->post_to_main([&] {
            for (const char letter : letters) {
                m_app->emit("ws-activity", std::string(kSize, letter), [&, letter] {
                    std::size_t ran = 0;
                    {
                        std::lock_guard lock(m_mutex);
                        for (const auto& report : m_reports) {
                            ran += report.args.value("first", "") == std::string(1, letter) ? 1 : 0;
                        }
                    }
                    std::lock_guard lock(seen_mutex);
                    seen_when_delivered[letter] = ran;
                    if (seen_when_delivered.size() == letters.size()) {
                        all_delivered.set_value();
                    }
                });
            }
        });
        ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
        ASSERT_TRUE(wait_reports(2 + 2 * letters.size()));
        std::lock_guard lock(seen_mutex);
        for (const char letter : letters) {
            EXPECT_EQ(seen_when_delivered[letter], 2u)
                << letter << " counted as delivered before both pages ran it";
        }
        std::lock_guard reports_lock(m_mutex);
        for (const std::string label : {"main", "second"}) {
            std::string order;
            for (const auto& report : m_reports) {
                if (report.label == label && report.args.contains("first")) {
                    EXPECT_EQ(report.args["size"], kSize);
                    order += report.args["first"].get<std::string>();
                }
            }
            EXPECT_EQ(order, letters) << label;
        }
    });
    ASSERT_TRUE(result.ok()) << result.error();
}

// The bridge answers the page's own script only: page script, the top frame's or a frame's, reaches no
// channel at all (they live in the bridge's own script world), frames inside the page get no other page
// loaded, a call with too many values is refused before it is sent, and a page cannot grow its window past
// the screen.
TEST_F(LinuxShell, BridgeAnswersOnlyThePagesOwnScriptWithinBounds) {
    start({{"/index.html", R"(<!doctype html><title>bounds</title><body><script>
if (window.top !== window) {
  // Loaded as a frame: tell the page, which counts it.
  window.top.postMessage({frame: location.href}, '*');
} else {
  const s = window.__SHELL__;
  const outcome = p => p.then(v => ({ok: v}), e => ({err: String(e)}));
  const frameMessages = [];
  window.addEventListener('message', e => frameMessages.push(e.data));
  const addFrame = (attrs) => new Promise(resolve => {
    const f = document.createElement('iframe');
    for (const [k, v] of Object.entries(attrs)) f.setAttribute(k, v);
    f.addEventListener('load', () => resolve(f), {once: true});
    document.body.appendChild(f);
  });
  (async () => {
    const channels = typeof window.webkit;
    const sparse = await outcome(s.core.invoke('echo', new Array(1e7)));
    const wide = {text: 'x'.repeat(70000)};
    for (let i = 0; i < 100001; i++) wide['k' + i] = i;
    const manyKeys = await outcome(s.core.invoke('echo', wide));
    const fine = await outcome(s.core.invoke('echo', new Array(1000).fill(7)));
    const srcdoc = '<script>parent.postMessage({srcdoc: typeof window.webkit}, "*")<\/script>';
    const other = document.createElement('iframe');
    other.src = 'app://localhost/other.html';
    document.body.appendChild(other);
    const evil = document.createElement('iframe');
    evil.src = 'app://evil/index.html';
    document.body.appendChild(evil);
    const boxed = document.createElement('iframe');
    boxed.setAttribute('sandbox', 'allow-scripts');
    boxed.srcdoc = srcdoc;
    document.body.appendChild(boxed);
    // A frame of the window's own page is the one frame the policy lets through; once it has loaded, the
    // navigations asked for before it have been decided.
    await addFrame({src: 'app://localhost/index.html?control'});
    await new Promise(r => setTimeout(r, 0));
    const size = await outcome(s.window.getCurrentWindow().setSize(1e6, 1e6));
    const devtools = await outcome(s.core.invoke('shell:webview.toggle_devtools', {}));
    await s.core.invoke('report', {channels, sparse, manyKeys, fine: Array.isArray(fine.ok) &&
      fine.ok.length === 1000, otherUrl: other.contentDocument ? other.contentDocument.URL : 'opaque',
      frameMessages, size, devtools, screen: [screen.width, screen.height]});
  })();
}
</script>)"},
           {"/other.html",
            "<!doctype html><title>other</title><script>window.top.postMessage({frame: 'other'}, "
            "'*');</script>"}});
    m_app->on_setup([](shell::App& app) -> shell::Result<void> {
        auto created = app.create_window(page_window("main", "index.html", "Bounds", 300, 200));
        return created ? shell::Result<void>{} : shell::Error{created.error()};
    });
    auto result = run_with([&] {
        ASSERT_TRUE(wait_reports(1, 90s));
        const auto args = report_of("main")->args;
        EXPECT_EQ(args["channels"], "undefined") << args.dump();
        const std::string too_many = "Invalid call: the message holds more than 100000 values";
        EXPECT_EQ(args["sparse"], (nlohmann::json{{"err", too_many}}));
        EXPECT_EQ(args["manyKeys"], (nlohmann::json{{"err", too_many}}));
        EXPECT_EQ(args["fine"], true);
        // Only the control frame of the page's own address loaded; neither another page, another host nor
        // a srcdoc frame got through, and nothing but the page reported.
        EXPECT_EQ(args["otherUrl"], "about:blank");
        nlohmann::json frames = nlohmann::json::array();
        for (const auto& message : args["frameMessages"]) {
            if (message.contains("frame")) {
                frames.push_back(message);
            } else {
                // A srcdoc frame that WebKit loads without asking the policy reaches no channel either.
                EXPECT_EQ(message, (nlohmann::json{{"srcdoc", "undefined"}}));
            }
        }
        EXPECT_EQ(frames, nlohmann::json::array({{{"frame", "app://localhost/index.html?control"}}}))
            << args.dump();
        EXPECT_EQ(args["size"], (nlohmann::json{{"ok", nullptr}}));
        EXPECT_EQ(args["devtools"],
                  (nlohmann::json{{"err", "shell:webview.toggle_devtools not allowed on window main"}}));
        {
            std::lock_guard lock(m_mutex);
            EXPECT_EQ(m_reports.size(), 1u);
        }

        XServer x;
        ASSERT_NE(x.display(), nullptr);
        ::Window main = x.find("Bounds");
        ASSERT_TRUE(main);
        const unsigned screen_width =
            static_cast<unsigned>(DisplayWidth(x.display(), DefaultScreen(x.display())));
        const unsigned screen_height =
            static_cast<unsigned>(DisplayHeight(x.display(), DefaultScreen(x.display())));
        EXPECT_TRUE(x.wait_until([&] {
            auto box = x.geometry(main);
            return box && box->width > 300 && box->width <= screen_width && box->height <= screen_height;
        })) << "the window was not resized within the screen";
    });
    ASSERT_TRUE(result.ok()) << result.error();
}

// A page that replaces, before its first call, everything the bridge could call with a call's text or an
// answer (the JSON functions, the event functions and getters, the function-calling functions, the
// promise, getters on Object.prototype for the members the engine reads of an event's options) gets
// neither the window's key nor the hub the calls travel on: its replacements record everything handed to
// them, and none of it is the key (no text of the form of a key at all reaches page script) or an
// element outside the document. The calls still work.
TEST_F(LinuxShell, APageThatReplacesWhatTheBridgeCallsGetsNeitherKeyNorChannel) {
    start({{"/index.html", R"(<!doctype html><title>hooks</title><body><script>
const s = window.__SHELL__;
const seen = [];
const originalStringify = JSON.stringify;
const describe = (v) => {
  if (v instanceof Node) return {node: v.nodeName, connected: v.isConnected};
  if (typeof v === 'string') return v.slice(0, 200);
  if (typeof v === 'function' || v === null || typeof v !== 'object') return String(v);
  try { return originalStringify(v).slice(0, 200); } catch (e) { return 'object'; }
};
let recording = false;
const record = (what, self, args) => {
  if (recording) return;
  recording = true;
  try {
    seen.push({what, self: describe(self), args: Reflect.apply(Array.prototype.map, args, [describe])});
  } finally {
    recording = false;
  }
};
const wrap = (owner, name) => {
  const original = owner[name];
  owner[name] = function () { record(name, this, arguments); return Reflect.apply(original, this, arguments); };
};
const wrapGetter = (proto, name) => {
  const d = Object.getOwnPropertyDescriptor(proto, name);
  Object.defineProperty(proto, name, {configurable: true, get() { record('get ' + name, this, []); return Reflect.apply(d.get, this, []); }});
};
wrap(JSON, 'stringify'); wrap(JSON, 'parse');
for (const name of ['call', 'apply', 'bind']) wrap(Function.prototype, name);
for (const name of ['dispatchEvent', 'addEventListener', 'removeEventListener']) wrap(EventTarget.prototype, name);
wrap(MessageEvent.prototype, 'initMessageEvent');
for (const name of ['slice', 'charCodeAt', 'charAt', 'substring']) wrap(String.prototype, name);
wrap(Promise.prototype, 'then');
wrap(Object, 'defineProperty'); wrap(Object, 'getOwnPropertyDescriptor');
for (const name of ['data', 'lastEventId', 'origin']) wrapGetter(MessageEvent.prototype, name);
wrapGetter(MouseEvent.prototype, 'relatedTarget');
for (const name of ['MessageEvent', 'MouseEvent', 'Event', 'CustomEvent', 'Promise']) {
  const Original = window[name];
  window[name] = function (...args) { record('new ' + name, null, args); return Reflect.construct(Original, args); };
}
for (const name of ['data', 'lastEventId', 'relatedTarget', 'bubbles', 'cancelable', 'composed', 'origin',
                    'ports', 'source', 'detail']) {
  Object.defineProperty(Object.prototype, name, {configurable: true, get() { record('options ' + name, this, []); return undefined; }});
}
const outcome = p => p.then(v => ({ok: v}), e => ({err: String(e)}));
(async () => {
  const results = [await outcome(s.core.invoke('echo', {a: [1, 'two']})),
                   await outcome(s.core.invoke('fail', {})),
                   await outcome(s.core.invoke('echo', new Uint8Array([1, 2]))),
                   await outcome(s.window.getCurrentWindow().setSize(320, 240)),
                   await outcome(s.core.invoke('echo', '=!a string'))];
  console.error('an error for the log');
  // Asking for the hub again, as the bridge's world does at its start, announces nothing to the page.
  let announced = null;
  document.addEventListener('__shell_hub', e => { announced = describe(e.relatedTarget); }, true);
  document.dispatchEvent(new Event('__shell_ask'));
  const found = seen.filter(r => /[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}/i.test(originalStringify(r)) ||
                                 originalStringify(r).includes('"connected":false'));
  for (const name of ['data', 'lastEventId', 'relatedTarget', 'bubbles', 'cancelable', 'composed', 'origin',
                      'ports', 'source', 'detail']) delete Object.prototype[name];
  s.core.invoke('report', {results, found, announced, recorded: seen.length});
})();
</script>)"}});
    m_app->on_setup([](shell::App& app) -> shell::Result<void> {
        auto created = app.create_window(page_window("main", "index.html", "Hooks", 300, 200));
        return created ? shell::Result<void>{} : shell::Error{created.error()};
    });
    auto result = run_with([&] {
        ASSERT_TRUE(wait_reports(1));
        const auto& args = report_of("main")->args;
        EXPECT_EQ(args["results"], nlohmann::json::parse(R"([{"ok": {"a": [1, "two"]}}, {"err": "boom"},
            {"ok": {"bytes": "\u0001\u0002"}}, {"ok": null}, {"ok": "=!a string"}])"))
            << args.dump();
        EXPECT_EQ(args["found"], nlohmann::json::array()) << args.dump();
        EXPECT_EQ(args["announced"], nullptr);
        // The page's own calls went through its replacements, so they were in place.
        EXPECT_GT(args["recorded"].get<int>(), 0);
    });
    ASSERT_TRUE(result.ok()) << result.error();
}

// The main thread's longest gap between the turns of a timer ticking every 5 ms, and the process's largest
// resident size, from when it is started; main thread only.
class MainThreadWatch {
  public:
    void start() {
        m_last = g_get_monotonic_time();
        m_base = resident_bytes();
        m_peak = m_base;
        m_source = g_timeout_add(5, &MainThreadWatch::tick, this);
    }
    void stop() {
        if (m_source != 0) {
            g_source_remove(m_source);
            m_source = 0;
        }
    }
    std::chrono::milliseconds longest_gap() const { return std::chrono::milliseconds(m_worst / 1000); }
    long growth_bytes() const { return m_peak - m_base; }

  private:
    static long resident_bytes() {
        long size = 0, resident = 0;
        if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(statm, "%ld %ld", &size, &resident) != 2) {
                resident = 0;
            }
            std::fclose(statm);
        }
        return resident * sysconf(_SC_PAGESIZE);
    }
    static gboolean tick(gpointer data) {
        auto* self = static_cast<MainThreadWatch*>(data);
        const gint64 now = g_get_monotonic_time();
        self->m_worst = std::max(self->m_worst, now - self->m_last);
        self->m_last = now;
        self->m_peak = std::max(self->m_peak, resident_bytes());
        return G_SOURCE_CONTINUE;
    }
    gint64 m_last = 0;
    gint64 m_worst = 0;
    long m_base = 0;
    long m_peak = 0;
    guint m_source = 0;
};

// What a page once could post to stall the main thread for seconds or without end (sparse arrays of 10^7,
// 10^8 and 2^32-1 members, 4 * 10^6 elements that a 12 MB JSON text holds) is refused in the page before
// anything is sent, and so is a call past the longest text and an error text of 64 MB is cut there: the
// answers arrive, the process grows by no more than 64 MB, and the main thread keeps turning. The gap is
// bounded generously here, as a loaded machine delays any thread; the aim of 100 ms is the figure printed.
TEST_F(LinuxShell, NothingAPageSendsStallsTheMainThreadOrGrowsTheProcess) {
    start({{"/index.html", R"(<!doctype html><title>shapes</title><script>
const s = window.__SHELL__;
const outcome = p => p.then(v => ({ok: typeof v === 'string' ? v.length : v}), e => ({err: String(e)}));
(async () => {
  await s.core.invoke('report', {ready: true});
  const shapes = [['sparse 1e7', () => new Array(1e7)], ['sparse 1e8', () => new Array(1e8)],
                  ['sparse 2^32-1', () => new Array(2 ** 32 - 1)], ['4e6 elements', () => new Array(4e6).fill(1.5)],
                  ['past the longest text', () => 'x'.repeat(16 * 1024 * 1024 + 1)],
                  ['a short call after them', () => 'y'.repeat(1000)]];
  const results = {};
  for (const [name, make] of shapes) {
    results[name] = await outcome(s.core.invoke('echo', make()));
  }
  s.__reportError('e'.repeat(64 * 1024 * 1024));
  await s.core.invoke('report', {results, channels: typeof window.webkit});
})();
</script>)"}});
    m_app->on_setup([](shell::App& app) -> shell::Result<void> {
        auto created = app.create_window(page_window("main", "index.html", "Shapes", 300, 200));
        return created ? shell::Result<void>{} : shell::Error{created.error()};
    });
    MainThreadWatch watch;
    zelk::test::start_stdout_capture();
    auto result = run_with([&] {
        ASSERT_TRUE(wait_reports(1));
        m_app->post_to_main([&] {
            watch.start();
            report_of("main")->responder.resolve(nullptr);
        });
        ASSERT_TRUE(wait_reports(2, 120s));
        std::promise<void> stopped;
        m_app->post_to_main([&] {
            watch.stop();
            stopped.set_value();
        });
        stopped.get_future().wait();
        const auto& args = m_reports[1].args;
        const std::string too_many = "Invalid call: the message holds more than 100000 values";
        EXPECT_EQ(args["results"],
                  (nlohmann::json{
                      {"sparse 1e7", {{"err", too_many}}},
                      {"sparse 1e8", {{"err", too_many}}},
                      {"sparse 2^32-1", {{"err", too_many}}},
                      {"4e6 elements", {{"err", too_many}}},
                      {"past the longest text",
                       {{"err", "Invalid call: the message is longer than 16777216 characters"}}},
                      {"a short call after them", {{"ok", 1000}}},
                  }))
            << args.dump();
        EXPECT_EQ(args["channels"], "undefined");
    });
    const std::string out = zelk::test::captured_stdout();
    ASSERT_TRUE(result.ok()) << result.error();
    std::printf("main thread's longest gap: %lld ms; growth of the resident size: %.1f MB\n",
                static_cast<long long>(watch.longest_gap().count()), watch.growth_bytes() / 1048576.0);
    EXPECT_LE(watch.growth_bytes(), 64L * 1024 * 1024);
    EXPECT_LT(watch.longest_gap(), 3000ms);
    // The 64 MB error reached the log cut to a few kilobytes.
    const std::size_t record = out.find("Page error in window main: eeee");
    ASSERT_NE(record, std::string::npos);
    EXPECT_LT(out.find('\n', record) - record, 4200u);
}

// The scheme handler sends each page's policy, and the engine holds the page to it: the page's own inline
// script (by its hash) runs; an inline event handler, a script the page adds, eval and a javascript: link
// do not.
TEST_F(LinuxShell, ThePagePolicyIsSentWithThePageAndEnforced) {
    const std::string own_script = R"js(
const s = window.__SHELL__;
const ran = [];
window.mark = (what) => ran.push(what);
document.body.insertAdjacentHTML('beforeend', '<img id="i" src="data:," onerror="mark(\'handler\')">' +
                                              '<a id="a" href="javascript:mark(\'link\')">x</a>');
document.getElementById('a').click();
const added = document.createElement('script');
added.textContent = "mark('added script')";
document.body.appendChild(added);
let evaluated = 'refused';
try { evaluated = String(eval('1 + 1')); } catch (e) { evaluated = 'refused'; }
// The image's own listeners run after its attribute handler would have.
const report = () => s.core.invoke('report', {ran, evaluated});
document.getElementById('i').addEventListener('error', report, {once: true});
document.getElementById('i').addEventListener('load', report, {once: true});
)js";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(own_script.data(), own_script.size(), digest, &size, EVP_sha256(), nullptr);
    std::string encoded(64, '\0');
    encoded.resize(static_cast<std::size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), digest, static_cast<int>(size))));

    start({{"/index.html", "<!doctype html><title>policy</title><body><script>" + own_script + "</script>"}});
    m_app->set_content_security_policy("default-src 'self'; script-src 'self' 'sha256-" + encoded +
                                       "'; img-src 'self' data:; object-src 'none'; base-uri 'none'");
    m_app->on_setup([](shell::App& app) -> shell::Result<void> {
        auto created = app.create_window(page_window("main", "index.html", "Policy", 300, 200));
        return created ? shell::Result<void>{} : shell::Error{created.error()};
    });
    auto result = run_with([&] {
        ASSERT_TRUE(wait_reports(1));
        EXPECT_EQ(report_of("main")->args,
                  (nlohmann::json{{"ran", nlohmann::json::array()}, {"evaluated", "refused"}}));
    });
    ASSERT_TRUE(result.ok()) << result.error();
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
        auto created = app.create_window(page_window("chat", "chat.html", "Errors", 300, 200));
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
