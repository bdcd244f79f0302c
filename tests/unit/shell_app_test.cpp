// The App core on the headless platform: window requests, the page bridge's routing and capability checks,
// events, typed state and exit.
#include "temp_dir.hpp"

#include <atomic>
#include <brotli/encode.h>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <shell/app.hpp>
#include <shell/context.hpp>
#include <shell/headless.hpp>
#include <shell/script.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;
using shell::Record;

// A file that cannot be opened gives an empty string and no error, so a wrong path shows up later,
// when the caller parses the text.
std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Builds the setting shared by the fixture's tests: one configured window, login, one tray item,
// zelk-tray, and the capability read from the test data. The expected record lists and window
// lists below count on exactly these two items being there first.
std::shared_ptr<shell::Context> make_context() {
    auto context = std::make_shared<shell::Context>();
    context->package.product_name = "Test";
    context->identifier = "com.example.test";
    shell::ConfiguredWindow login;
    login.spec.label = "login";
    login.spec.page = "login.html";
    login.spec.title = "Login";
    context->windows.push_back(login);
    context->status_bar_items.push_back(
        shell::StatusBarItemSpec{"zelk-tray", std::nullopt, true, "T", {}, true});
    auto capability = shell::Capability::from_json(
        read_text(ZELK_SOURCE_DIR "/tests/unit/data/every_operation_capability.json"));
    // EXPECT is used because gtest's ASSERT needs a function returning void. The check that
    // follows keeps an error result from being dereferenced.
    EXPECT_TRUE(capability.ok()) << (capability ? "" : capability.error());
    if (capability) {
        context->capability = *capability;
    }
    return context;
}

shell::WindowSpec window(std::string label, std::string page = "index.html") {
    shell::WindowSpec spec;
    spec.label = std::move(label);
    spec.page = std::move(page);
    return spec;
}

// The outcome of one page call: text holds the JSON of the result when resolved is true, and the
// plain error message otherwise.
struct Answer {
    bool resolved = false;
    std::string text;
};

// Runs an App on the test's thread; the scenario drives it from a worker thread, as the agent's tasks do.
class HeadlessApp : public ::testing::Test {
  protected:
    // The App takes ownership of the platform, so the raw pointer is kept before the move. It
    // stays usable for as long as m_app holds the App.
    void SetUp() override {
        auto platform = std::make_unique<shell::HeadlessPlatform>();
        m_platform = platform.get();
        m_app = shell::App::create(std::move(platform), make_context());
        m_app->on_invoke([this](shell::Invocation& call) { return handle(call); });
    }

    // Plays the application's side of the bridge, with one command name for each way of settling a
    // call. Returning false means the name is unknown, which the page sees as "Command nope not
    // found".
    bool handle(shell::Invocation& call) {
        if (call.name == "echo") {
            call.responder.resolve(call.args);
        } else if (call.name == "fail") {
            call.responder.reject("boom \"quoted\"");
        } else if (call.name == "later") {
            // Settled from another thread after the handler returned.
            std::thread([responder = std::move(call.responder)]() mutable {
                // The responder was moved into the thread's closure, so it outlives the
                // invocation, which may be gone by the time this runs.
                responder.resolve(nlohmann::json{{"late", true}});
            }).detach();
        } else if (call.name == "drop") {
            // The responder is destroyed unsettled at the end of this branch, and the page then
            // gets a rejection saying that the command ended without an answer.
            shell::Responder dropped = std::move(call.responder);
        } else if (call.name == "twice") {
            // The first settlement counts and the next two are ignored, so the page receives "1"
            // and neither the error nor 2.
            call.responder.resolve(1);
            call.responder.reject("second");
            call.responder.resolve(2);
        } else if (call.name == "bytes") {
            // Sends back both the payload kind and the bytes, so the test can see that a raw body
            // arrives unchanged and marked as raw.
            call.responder.resolve(nlohmann::json{{"raw", call.payload == shell::PayloadKind::raw_bytes},
                                                  {"bytes", call.bytes}});
        } else {
            return false;
        }
        return true;
    }

    // Plays a page call and waits (with a deadline) for its answer; callable from the worker only.
    Answer call(const std::string& label, const std::string& name, nlohmann::json args = nullptr,
                bool local = true, shell::PayloadKind payload = shell::PayloadKind::json) {
        // These locals are captured by reference in the callback, and the function blocks until it
        // has run or ten seconds have passed. Blocking on the main thread would stop the loop that
        // has to produce the answer.
        std::mutex mutex;
        std::condition_variable settled;
        std::optional<Answer> answer;
        m_platform->call(
            label, name, std::move(args),
            [&](bool resolved, std::string text) {
                std::lock_guard lock(mutex);
                answer = Answer{resolved, std::move(text)};
                // Notifying while the mutex is held keeps the waiter from returning, and so from
                // destroying the condition variable, before notify_all has finished.
                settled.notify_all();
            },
            payload, local);
        std::unique_lock lock(mutex);
        // The predicate is checked before sleeping, so an answer that arrived before the wait
        // began is not missed.
        if (!settled.wait_for(lock, 10s, [&] { return answer.has_value(); })) {
            // A timeout is recorded as a failure and gives an unresolved, empty Answer, so the
            // scenario goes on and can still reach its exit.
            ADD_FAILURE() << "no answer to " << name;
            return {};
        }
        return *answer;
    }

    // Waits for a main-thread completion that reports a Result<void>.
    shell::Result<void> wait_done(const std::function<void(shell::Done)>& request) {
        // Works like call(), with the same locking, but hands a timeout back as an error result,
        // so the caller's own check reports it.
        std::mutex mutex;
        std::condition_variable cv;
        std::optional<shell::Result<void>> result;
        request([&](shell::Result<void> r) {
            std::lock_guard lock(mutex);
            result = std::move(r);
            cv.notify_all();
        });
        std::unique_lock lock(mutex);
        if (!cv.wait_for(lock, 10s, [&] { return result.has_value(); })) {
            return shell::Error{"timed out"};
        }
        return *result;
    }

    // Runs the scenario on a worker while the App runs here; returns run()'s result.
    shell::Result<int> run_with(std::function<void()> scenario, int code = 0) {
        // The worker may start before run() does, so a scenario's first requests can be made ahead
        // of the loop. A failed ASSERT leaves just the scenario's lambda, and exit() is still
        // called, so a failing test does not leave the loop running.
        std::thread worker([this, scenario = std::move(scenario), code] {
            scenario();
            m_app->exit(code);
        });
        auto result = m_app->run();
        // Joining before the return keeps the test's locals, which scenarios capture by reference,
        // alive until the worker has finished with them.
        worker.join();
        return result;
    }

    // Turns the platform's records into JSON in their order. The tests call it after run_with()
    // has returned, when the close records made by the exit are included.
    std::vector<nlohmann::json> records_json() const {
        std::vector<nlohmann::json> out;
        for (const auto& record : m_platform->records()) {
            out.push_back(record.to_json());
        }
        return out;
    }

    // Not owned: it points into the platform that m_app holds, and SetUp sets both.
    shell::HeadlessPlatform* m_platform = nullptr;
    std::unique_ptr<shell::App> m_app;
};

TEST(ShellWindowLabel, AcceptsOnlyTheLabelAlphabet) {
    struct Case {
        const char* label;
        bool valid;
    };
    // The accepted labels cover letters, digits and the characters - / : and _, and "notif_"
    // passes with nothing after the underscore. A space, a tab, "!", a dot, a letter outside ASCII
    // and the empty label are refused.
    const Case cases[] = {
        {"main", true},   {"notif_7", true},  {"a-b/c:d_E9", true},
        {"notif_", true}, {"", false},        {"notif_a b", false},
        {"main!", false}, {"notif.1", false}, {"caf\xc3\xa9", false},
        {"tab\t", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto result = shell::validate_window_label(c.label);
        EXPECT_EQ(result.ok(), c.valid);
        // An empty label is left out because there is no offending text for the message to quote.
        if (!c.valid && *c.label) {
            EXPECT_NE(result.error().find(std::string("\"") + c.label + "\""), std::string::npos)
                << result.error();
        }
    }
}

TEST(ShellScript, EscapesEveryTextIntoOneStringLiteral) {
    struct Case {
        std::string text;
        std::string literal;
    };
    // Angle brackets are escaped so that text placed in an inline script cannot close the script
    // element. Malformed UTF-8 is replaced byte by byte, so the three bytes of the encoded
    // surrogate give three replacement characters. The literal holding U+2028 is split before "b",
    // because a hex escape would take that letter as another digit, and the NUL case passes its
    // length, 5, because a C string would end at the NUL.
    const Case cases[] = {
        {"plain", R"("plain")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"back\\slash", R"("back\\slash")"},
        {"line\nbreak\r\t", R"("line\nbreak\r\t")"},
        {"</script><script>alert(1)</script>",
         R"("\u003c/script\u003e\u003cscript\u003ealert(1)\u003c/script\u003e")"},
        {"'); alert(1); ('", R"("'); alert(1); ('")"},
        {"a\xe2\x80\xa8"
         "b\xe2\x80\xa9",
         R"("a\u2028b\u2029")"},
        {std::string("nul\0x", 5), R"("nul\u0000x")"},
        {"\x01\x1f\x7f", R"("\u0001\u001f\u007f")"},
        {"bad\xff\xc3", R"("bad\ufffd\ufffd")"},
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"}, // an encoded surrogate is not UTF-8
        {"\xc0\xaf", R"("\ufffd\ufffd")"},           // overlong '/'
        {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.literal);
        EXPECT_EQ(shell::to_js_string(c.text), c.literal);
    }
}

TEST(ShellScript, ListsTheErrorReporterAndTheCoreScriptFirstThenSixPluginScripts) {
    const auto& scripts = shell::page_scripts();
    // ASSERT protects the fixed indexes below. Of the eight scripts two are checked by position,
    // and the loop covers the remaining six.
    ASSERT_EQ(scripts.size(), 8u);
    // The page's errors are reported from before any other script runs.
    EXPECT_NE(scripts[0].text.find("__reportError"), std::string_view::npos);
    EXPECT_NE(scripts[1].text.find("window.__SHELL__"), std::string_view::npos);
    for (std::size_t i = 2; i < scripts.size(); ++i) {
        SCOPED_TRACE(scripts[i].name);
        // A plug-in script does nothing when the script API is absent.
        EXPECT_NE(scripts[i].text.find("if (!shell ||"), std::string_view::npos);
    }
    // The page is appended as it stands, so its query string keeps the "?" and "&".
    EXPECT_EQ(shell::page_url("notification.html?type=a&channel=b"),
              "app://localhost/notification.html?type=a&channel=b");
}

TEST_F(HeadlessApp, CreatesConfiguredItemsBeforeSetupAndReturnsTheExitCode) {
    std::vector<std::string> labels_at_setup;
    std::vector<std::string> trays_at_setup;
    // Both lists are copied inside the setup step, because the exit closes the windows and the
    // lists would look different after run().
    m_app->on_setup([&](shell::App& app) -> shell::Result<void> {
        labels_at_setup = app.window_labels();
        trays_at_setup = app.tray_item_ids();
        return {};
    });
    // The scenario is empty, so exit(7) may be called before the loop has started. The setup step
    // still runs, and the code is still returned.
    auto result = run_with([] {}, 7);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(*result, 7);
    EXPECT_EQ(labels_at_setup, std::vector<std::string>{"login"});
    EXPECT_EQ(trays_at_setup, std::vector<std::string>{"zelk-tray"});
    auto records = records_json();
    // Three is the least possible here: the tray item's creation, the window's creation and the
    // close at the end.
    ASSERT_GE(records.size(), 3u);
    // The tray item is created before the configured window, so their records come in that order.
    EXPECT_EQ(records[0], (nlohmann::json{{"tray", "create"}, {"id", "zelk-tray"}}));
    EXPECT_EQ(records[1]["label"], "login");
    EXPECT_EQ(records[1]["spec"]["page"], "login.html");
    // The orderly exit closed the window.
    EXPECT_EQ(records.back(), (nlohmann::json{{"window", "close"}, {"label", "login"}}));
    EXPECT_TRUE(m_app->window_labels().empty());
}

// Windows are listed in the order they opened: a window asked for before the loop started opens after
// the configured ones, and is listed after them, every time.
TEST_F(HeadlessApp, ListsWindowsInTheOrderTheyOpened) {
    // This runs before run(), so the request is accepted at once while the window itself opens
    // later, after login.
    ASSERT_TRUE(m_app->create_window(window("main")).ok());
    std::vector<std::string> labels_at_setup;
    m_app->on_setup([&](shell::App& app) -> shell::Result<void> {
        if (auto chat = app.create_window(window("chat", "chat.html")); !chat) {
            return std::move(chat).take_error();
        }
        // The list already holds chat, so a window created inside the setup step is listed as soon
        // as the call returns.
        labels_at_setup = app.window_labels();
        return {};
    });
    auto result = run_with([&] {
        // An answer comes from the running loop, so the setup step has made its window by now.
        EXPECT_TRUE(call("login", "echo").resolved);
        ASSERT_TRUE(m_app->create_window(window("notif_7")).ok());
        // The page-side list is compared as text, which fixes the order of the labels as well as
        // their presence.
        Answer listed = call("main", "shell:window.list");
        EXPECT_EQ(listed.text, R"(["login","main","chat","notif_7"])");
    });
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(labels_at_setup, (std::vector<std::string>{"login", "main", "chat"}));
    // The creation records are checked too, so the listed order is shown to be the order in which
    // the platform opened the windows.
    std::vector<std::string> created;
    for (const auto& r : records_json()) {
        if (r.value("window", "") == "create") {
            created.push_back(r["label"].get<std::string>());
        }
    }
    EXPECT_EQ(created, (std::vector<std::string>{"login", "main", "chat", "notif_7"}));
}

TEST_F(HeadlessApp, SetupErrorEndsTheRun) {
    m_app->on_setup([](shell::App&) -> shell::Result<void> { return shell::Error{"No app icon found"}; });
    // No worker is needed here, because the setup error itself makes run() return.
    auto result = m_app->run();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "No app icon found");
}

TEST_F(HeadlessApp, AcceptsOrRefusesBuildsAtOnceFromAnyThread) {
    auto result = run_with([this] {
        shell::WindowSpec spec = window("main");
        auto first = m_app->create_window(spec);
        ASSERT_TRUE(first.ok()) << first.error();
        // The label counts as in use from the moment of acceptance, before the window opens.
        auto second = m_app->create_window(spec);
        // The refusal is returned by the call itself and not through a later callback, so the
        // worker can act on it at once.
        ASSERT_FALSE(second.ok());
        EXPECT_EQ(second.error(), "A window with the label \"main\" already exists");
        auto bad = m_app->create_window(window("notif_a b"));
        ASSERT_FALSE(bad.ok());
        EXPECT_NE(bad.error().find("notif_a b"), std::string::npos);
        // The lookup also finds main from the moment of acceptance, whether or not the main thread
        // has opened it yet.
        EXPECT_TRUE(m_app->get_window("main").has_value());
        EXPECT_FALSE(m_app->get_window("chat").has_value());
    });
    ASSERT_TRUE(result.ok());
    auto records = records_json();
    auto created = std::count_if(records.begin(), records.end(),
                                 [](const nlohmann::json& r) { return r.value("window", "") == "create"; });
    EXPECT_EQ(created, 2)
        << nlohmann::json(records).dump(); // login and main; the refused builds reached no platform
}

TEST_F(HeadlessApp, CloseCompletesWhenTheLabelIsFreeSoItCanBeReused) {
    auto result = run_with([this] {
        // The two windows share a label and differ in the query of their page, so the records can
        // tell them apart.
        auto old = m_app->create_window(window("notif_7", "notification.html?a=1"));
        ASSERT_TRUE(old.ok());
        auto closed = wait_done([&](shell::Done done) { old->close(std::move(done)); });
        ASSERT_TRUE(closed.ok()) << closed.error();
        // Completion of the close means the label is free, so the lookup must fail now and the
        // same label can be used on the next line.
        EXPECT_FALSE(m_app->get_window("notif_7").has_value());
        auto again = m_app->create_window(window("notif_7", "notification.html?a=2"));
        ASSERT_TRUE(again.ok()) << again.error();
        // The old handle stays bound to the window that is gone.
        auto stale = wait_done([&](shell::Done done) { old->show(std::move(done)); });
        // The show goes to the closed window and fails, although another window now has that
        // label. A lookup by label alone would have shown the new one.
        ASSERT_FALSE(stale.ok());
        EXPECT_EQ(stale.error(), "Window notif_7 not found");
        auto shown = wait_done([&](shell::Done done) { again->show(std::move(done)); });
        EXPECT_TRUE(shown.ok());
    });
    ASSERT_TRUE(result.ok());
    std::vector<std::string> sequence;
    for (const auto& r : records_json()) {
        if (r.value("label", "") == "notif_7") {
            sequence.push_back(r.value("window", "") +
                               (r.contains("spec") ? " " + r["spec"]["page"].get<std::string>() : ""));
        }
    }
    // There is a single "show", from the second window, so the stale request did not reach the
    // platform. The last "close" comes from the exit.
    EXPECT_EQ(sequence, (std::vector<std::string>{"create notification.html?a=1", "close",
                                                  "create notification.html?a=2", "show", "close"}));
}

TEST_F(HeadlessApp, RoutesPageCallsAndSettlesEachExactlyOnce) {
    // One page call and its expected answer. The text is JSON for a resolved call and a plain
    // message for a rejected one, and local says whether the call comes from an embedded page.
    struct Case {
        const char* label;
        const char* name;
        nlohmann::json args;
        bool local;
        bool resolved;
        std::string text;
    };
    // The cache folder is looked up through this variable, so setting it makes the answer of
    // resolve_directory the same on any machine.
    zelk::test::EnvGuard cache_home("XDG_CACHE_HOME", "/xdg/cache");
    // The calls run in this order against the same windows, and the list of operations at the end
    // follows from it. "Echo" is not found, so names are case-sensitive. Joining "/a" and "b/../c"
    // gives "/a/c", so the joined path is normalized, and the extension of "y.tar.gz" is just its
    // last part, without the dot.
    const std::vector<Case> cases = {
        {"login", "echo", {{"a", 1}}, true, true, R"({"a":1})"},
        {"login", "fail", nullptr, true, false, "boom \"quoted\""},
        {"login", "nope", nullptr, true, false, "Command nope not found"},
        {"login", "Echo", nullptr, true, false, "Command Echo not found"},
        {"login", "later", nullptr, true, true, R"({"late":true})"},
        {"login", "drop", nullptr, true, false, "Command drop ended without an answer"},
        {"login", "twice", nullptr, true, true, "1"},
        {"login", "echo", nullptr, false, false,
         "Command echo not allowed: the calling page is not an embedded page"},
        // Built-in operations: granted to main and notif_*, local pages only.
        {"main", "shell:window.set_size", {{"width", 500}, {"height", 300}}, true, true, "null"},
        {"main", "shell:window.start_dragging", nullptr, true, true, "null"},
        {"notif_7", "shell:window.toggle_maximize", nullptr, true, true, "null"},
        {"main", "shell:window.hide", nullptr, true, false, "shell:window.hide not allowed on window main"},
        {"notif_7", "shell:window.hide", nullptr, true, false,
         "shell:window.hide not allowed on window notif_7"},
        {"login",
         "shell:window.set_size",
         {{"width", 1}, {"height", 1}},
         true,
         false,
         "shell:window.set_size not allowed on window login"},
        {"login", "shell:window.start_dragging", nullptr, true, false,
         "shell:window.start_dragging not allowed on window login"},
        {"main",
         "shell:window.set_size",
         {{"width", 1}, {"height", 1}},
         false,
         false,
         "shell:window.set_size not allowed on window main"},
        {"main", "shell:autostart.enable", nullptr, true, false,
         "shell:autostart.enable not allowed on window main"},
        {"main", "shell:app.name", nullptr, true, true, R"("Test")"},
        {"main", "shell:path.join", {{"paths", {"/a", "b/../c"}}}, true, true, R"("/a/c")"},
        {"main", "shell:path.extname", {{"path", "x/y.tar.gz"}}, true, true, R"("gz")"},
        {"main", "shell:path.extname", {{"path", "x/y"}}, true, true, R"("")"},
        {"main", "shell:path.basename", {{"path", "/x/y.txt"}}, true, true, R"("y.txt")"},
        {"main", "shell:path.dirname", {{"path", "/x/y.txt"}}, true, true, R"("/x")"},
        {"main", "shell:path.is_absolute", {{"path", "x/y"}}, true, true, "false"},
        {"main", "shell:path.normalize", {{"path", "/a/./b/../c"}}, true, true, R"("/a/c")"},
        {"main",
         "shell:path.basename",
         {{"path", 1}},
         true,
         false,
         "shell:path.basename: the argument path must be a string"},
        {"main", "shell:path.resolve_directory", {{"directory", "cache"}}, true, true, R"("/xdg/cache")"},
        {"main",
         "shell:path.resolve_directory",
         {{"directory", "music"}},
         true,
         false,
         "Unknown folder: music"},
        {"main", "shell:app.bundle_type", nullptr, true, true, "null"},
        {"main", "shell:menu.new", nullptr, true, false, "shell:menu.new is not supported on this platform"},
        {"main", "shell:window.list", nullptr, true, true, R"(["login","main","notif_7"])"},
    };
    auto result = run_with([&] {
        // main is created before notif_7, and the window list in the last case expects them in
        // that order after login.
        ASSERT_TRUE(m_app->create_window(window("main")).ok());
        ASSERT_TRUE(m_app->create_window(window("notif_7")).ok());
        for (const auto& c : cases) {
            // The label and the operation name are added to a failure message, because the table
            // repeats the same expectations for many rows.
            SCOPED_TRACE(std::string(c.label) + " " + c.name);
            Answer answer = call(c.label, c.name, c.args, c.local);
            EXPECT_EQ(answer.resolved, c.resolved);
            EXPECT_EQ(answer.text, c.text);
        }
        // The two bytes are control characters, so the JSON answer shows them escaped while the
        // handler received them as they were.
        Answer bytes = call("login", "bytes", "\x01\x02", true, shell::PayloadKind::raw_bytes);
        EXPECT_EQ(bytes.text, R"({"bytes":"\u0001\u0002","raw":true})");
    });
    ASSERT_TRUE(result.ok());
    // The granted operations reached the window; refused ones did not.
    std::vector<std::string> operations;
    // Of the resolved calls, just the three window operations that change a window leave such a
    // record. The list, path and application queries are answered without one.
    for (const auto& r : records_json()) {
        if (r.value("window", "") == "operation") {
            operations.push_back(r["label"].get<std::string>() + " " + r["operation"].get<std::string>());
        }
    }
    EXPECT_EQ(operations, (std::vector<std::string>{"main window.set_size", "main window.start_dragging",
                                                    "notif_7 window.toggle_maximize"}));
}

TEST_F(HeadlessApp, ANotificationWindowClosesItselfButMainCannotHide) {
    auto result = run_with([&] {
        // The label has nothing after the underscore and is still granted the close operation, so
        // the pattern for notification windows accepts an empty rest.
        ASSERT_TRUE(m_app->create_window(window("notif_")).ok());
        ASSERT_TRUE(m_app->create_window(window("main")).ok());
        Answer closed = call("notif_", "shell:window.close");
        EXPECT_TRUE(closed.resolved) << closed.text;
        Answer refused = call("login", "shell:window.close");
        EXPECT_EQ(refused.text, "shell:window.close not allowed on window login");
        // The close is carried out on the main thread after the answer; a later call sees the window gone.
        Answer gone = call("notif_", "echo");
        EXPECT_EQ(gone.text, "Window notif_ not found");
    });
    ASSERT_TRUE(result.ok());
    // Read after run() has returned, so the list reflects the windows left by the exit, which is
    // none.
    auto labels = m_app->window_labels();
    EXPECT_TRUE(labels.empty()); // exit closed the rest
}

TEST_F(HeadlessApp, WithoutAHandlerEveryCommandIsNotFound) {
    // Removes the handler that SetUp installed, so a command takes the same "not found" path as a
    // name that the handler does not know.
    m_app->on_invoke(nullptr);
    auto result = run_with([&] {
        Answer answer = call("login", "login_user", {{"email", "a"}});
        EXPECT_FALSE(answer.resolved);
        EXPECT_EQ(answer.text, "Command login_user not found");
    });
    ASSERT_TRUE(result.ok());
}

TEST_F(HeadlessApp, EventsReachPagesAndNativeListenersOnTheMainThread) {
    // Filled on the main thread by the listener and read after run() has returned, so it needs no
    // lock.
    std::vector<std::pair<std::string, nlohmann::json>> heard;
    bool on_main = true;
    m_app->listen("ws-activity", [&](const std::string& name, const nlohmann::json& payload) {
        on_main = on_main && shell::on_main_thread();
        heard.emplace_back(name, payload);
    });
    // This listener is removed before the loop starts, so the later ws-email event must not reach
    // it, and it fails the test if it runs.
    auto other = m_app->listen("ws-email", [&](const std::string&, const nlohmann::json&) { ADD_FAILURE(); });
    m_app->unlisten(other);
    auto result = run_with([&] {
        // The payload is a string that happens to look like JSON. It is delivered as that string
        // and not parsed, as the comparison with heard[0] shows.
        m_app->emit("ws-activity", "{\"type\":\"pong\"}");
        m_app->emit("ws-email", "x");
        Answer from_page = call("main_missing", "echo");
        EXPECT_EQ(from_page.text, "Window main_missing not found");
        ASSERT_TRUE(m_app->create_window(window("main")).ok());
        // An event emitted by a page takes the same way as a native one: it reaches the native
        // listener and is recorded for the pages.
        Answer emitted = call("main", "shell:event.emit", {{"event", "ws-activity"}, {"payload", 5}});
        EXPECT_TRUE(emitted.resolved) << emitted.text;
    });
    ASSERT_TRUE(result.ok());
    EXPECT_TRUE(on_main);
    // Two of the three events have a listener. The ws-email event is still recorded for the pages
    // below, since delivery to them does not depend on a native listener.
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[0].second, "{\"type\":\"pong\"}");
    EXPECT_EQ(heard[1].second, 5);
    std::vector<nlohmann::json> events;
    for (const auto& r : records_json()) {
        if (r.contains("event")) {
            events.push_back(r);
        }
    }
    EXPECT_EQ(events,
              (std::vector<nlohmann::json>{{{"event", "ws-activity"}, {"payload", "{\"type\":\"pong\"}"}},
                                           {{"event", "ws-email"}, {"payload", "x"}},
                                           {{"event", "ws-activity"}, {"payload", 5}}}));
}

// Events emitted back to back reach the main thread together, yet events and other tasks still come in
// the order they were posted, and a listener that throws costs neither the events after it nor the
// producer waiting for their delivery.
TEST_F(HeadlessApp, EventsKeepTheirOrderAmongTasksAndOutliveAThrowingListener) {
    constexpr int count = 500;
    std::vector<std::string> seen; // main thread only
    m_app->listen("tick", [&](const std::string&, const nlohmann::json& payload) {
        seen.push_back("event " + payload.dump());
        // The event with payload 3 is entered in the list before the throw, so it still has its
        // place in the expected order.
        if (payload == 3) {
            throw std::runtime_error("listener failed");
        }
    });
    std::atomic<int> delivered{0};
    auto result = run_with([&] {
        for (int i = 0; i < count; ++i) {
            // The callback counts deliveries from the main thread, which is why the counter is
            // atomic: the worker reads it while it waits.
            m_app->emit("tick", i, [&delivered] { ++delivered; });
            // Tasks are mixed in at 0, 7, 14 and so on up to 497, which makes 72 tasks among the
            // 500 events. A batch that delivered its events ahead of a waiting task would break
            // the order.
            if (i % 7 == 0) {
                m_app->post_to_main([&seen, i] { seen.push_back("task " + std::to_string(i)); });
            }
        }
        // The deadline turns a lost callback into a failed count instead of a hang. The last task,
        // at 497, is posted before event 498, so waiting for all the deliveries covers the tasks
        // as well.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (delivered.load() < count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(delivered.load(), count);
    // Rebuilds the order of posting with the same loop, so a task follows the event with its
    // number and comes before the next one.
    std::vector<std::string> expected;
    for (int i = 0; i < count; ++i) {
        expected.push_back("event " + std::to_string(i));
        if (i % 7 == 0) {
            expected.push_back("task " + std::to_string(i));
        }
    }
    EXPECT_EQ(seen, expected);
}

// A run of string events is its events, one per string in its order, among the events and tasks posted
// around it; a listener that throws at one of them costs neither the rest nor the run's one report, which
// comes after its last event.
TEST_F(HeadlessApp, AStringRunIsItsEventsInOrderWithOneReport) {
    std::vector<std::string> seen; // main thread only
    m_app->listen("tick", [&](const std::string&, const nlohmann::json& payload) {
        seen.push_back("tick " + payload.dump());
        if (payload == "throw") {
            throw std::runtime_error("listener failed");
        }
    });
    // A promise can be set just once and throws the second time, so it fits the rule that a run
    // makes a single report.
    std::promise<void> reported;
    auto done = reported.get_future();
    auto result = run_with([&] {
        ASSERT_TRUE(m_app->create_window(window("main")).ok());
        shell::StringPayloads run;
        // The run includes an empty string, the payload that makes the listener throw, and text
        // that looks like JSON, and each has to arrive as one string event.
        for (const char* text : {"a", "", "throw", "{\"b\":1}", "c"}) {
            run.push_back(text);
        }
        m_app->emit("tick", "before");
        m_app->emit_strings("tick", std::move(run), [&] {
            seen.push_back("reported");
            reported.set_value();
        });
        m_app->post_to_main([&seen] { seen.push_back("task"); });
        // A run without strings produces no event, but its report still comes, in its place
        // between the task and the last event.
        m_app->emit_strings("tick", shell::StringPayloads{},
                            [&seen] { seen.push_back("empty run reported"); });
        m_app->emit("tick", "after");
        // The wait covers the first run. The task, the empty run and "after" were posted before
        // the exit request that follows the scenario, so they are handled ahead of it.
        ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    });
    ASSERT_TRUE(result.ok()) << result.error();
    // dump() puts quotes around a string and escapes those inside it, so the JSON-like text shows
    // up as a quoted string and not as an object.
    EXPECT_EQ(seen, (std::vector<std::string>{"tick \"before\"", "tick \"a\"", "tick \"\"", "tick \"throw\"",
                                              "tick \"{\\\"b\\\":1}\"", "tick \"c\"", "reported", "task",
                                              "empty run reported", "tick \"after\""}));
    // The pages receive all seven payloads, including the one at which the native listener threw.
    std::vector<nlohmann::json> pages;
    for (const auto& r : records_json()) {
        if (r.contains("event")) {
            pages.push_back(r["payload"]);
        }
    }
    EXPECT_EQ(pages, (std::vector<nlohmann::json>{"before", "a", "", "throw", "{\"b\":1}", "c", "after"}));
}

// A page cannot emit an event that only the native side may emit, to every window or to one; other names
// pass, and the native side still emits the reserved ones.
TEST_F(HeadlessApp, PagesCannotEmitReservedEvents) {
    // The names are reserved before the loop starts, so the rule already holds when the first page
    // call comes in.
    m_app->reserve_event_names({"ws-activity", "ws-email"});
    std::vector<nlohmann::json> heard;
    for (const char* name : {"ws-activity", "ws-email", "note"}) {
        // An entry is a pair of the event name and its payload, so the final comparison shows
        // which event was heard and what it carried.
        m_app->listen(name, [&](const std::string& n, const nlohmann::json& p) { heard.push_back({n, p}); });
    }
    auto result = run_with([&] {
        ASSERT_TRUE(m_app->create_window(window("main")).ok());
        struct Case {
            const char* operation;
            nlohmann::json args;
            const char* error; // empty: emitted
        };
        // The two refusals cover the broadcast and the form aimed at one window. "ws-activity "
        // with a trailing space is accepted, so reserved names are compared exactly.
        const Case cases[] = {
            {"shell:event.emit",
             {{"event", "ws-activity"}, {"payload", "forged"}},
             "shell:event.emit: the event ws-activity is emitted by the native side only"},
            {"shell:event.emit_to",
             {{"event", "ws-email"}, {"target", "main"}, {"payload", "forged"}},
             "shell:event.emit_to: the event ws-email is emitted by the native side only"},
            {"shell:event.emit", {{"event", "ws-activity "}, {"payload", 1}}, ""},
            {"shell:event.emit", {{"event", "note"}, {"payload", 2}}, ""},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.args.dump());
            Answer answer = call("main", c.operation, c.args);
            // An empty error text in the table means that the call must resolve, so the expected
            // outcome is derived from it.
            EXPECT_EQ(answer.resolved, *c.error == '\0') << answer.text;
            if (*c.error != '\0') {
                EXPECT_EQ(answer.text, c.error);
            }
        }
        m_app->emit("ws-email", "relayed");
    });
    ASSERT_TRUE(result.ok());
    // The forged payloads are missing, so a refused call reaches no listener. The name with the
    // trailing space was emitted but has no listener here, which leaves two entries.
    EXPECT_EQ(heard, (std::vector<nlohmann::json>{{"note", 2}, {"ws-email", "relayed"}}));
}

// The delivery callback runs on the main thread after the listeners, and also when one of them threw.
TEST_F(HeadlessApp, DeliveryCallbackRunsAfterTheListenersEvenWhenOneThrows) {
    std::vector<std::string> steps;
    m_app->listen("ws-activity", [&](const std::string&, const nlohmann::json& payload) {
        steps.push_back("listener " + payload.get<std::string>());
        if (payload == "throw") {
            throw std::runtime_error("listener failed");
        }
    });
    auto result = run_with([&] {
        for (const char* payload : {"throw", "fine"}) {
            // payload is captured by value. It points at a string literal, so it stays valid when
            // the callback runs after the loop has moved on.
            m_app->emit("ws-activity", payload, [&steps, payload] {
                steps.push_back(
                    std::string(shell::on_main_thread() ? "delivered on main " : "delivered elsewhere ") +
                    payload);
            });
        }
    });
    ASSERT_TRUE(result.ok());
    // A callback comes right after its own event's listener and before the next event, so the two
    // deliveries are not gathered at the end.
    EXPECT_EQ(steps, (std::vector<std::string>{"listener throw", "delivered on main throw", "listener fine",
                                               "delivered on main fine"}));
}

TEST_F(HeadlessApp, KeepsTheFirstStateObjectOfEachType) {
    // State is found by its C++ type, so a type local to this test cannot collide with an object
    // managed elsewhere.
    struct Config {
        int value;
    };
    EXPECT_EQ(m_app->state<Config>(), nullptr);
    EXPECT_TRUE(m_app->manage(std::make_shared<Config>(Config{1})));
    // The second object is refused and not swapped in, so a pointer obtained earlier keeps
    // referring to the managed object. The value stays 1.
    EXPECT_FALSE(m_app->manage(std::make_shared<Config>(Config{2})));
    ASSERT_NE(m_app->state<Config>(), nullptr);
    EXPECT_EQ(m_app->state<Config>()->value, 1);
    // A type that was not managed gives null, also when another type is present. None of these
    // calls needs the loop to be running.
    EXPECT_EQ(m_app->state<int>(), nullptr);
}

TEST_F(HeadlessApp, ExitFromAWorkerEndsTheLoopOnceWithTheFirstCode) {
    // Three exit requests are made in order: 3 and 4 by the scenario and 5 by run_with() after it.
    // The first one decides the code, so the result is 3.
    auto result = run_with(
        [&] {
            m_app->exit(3);
            m_app->exit(4);
        },
        5);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(*result, 3);
}

TEST_F(HeadlessApp, TrayHandlersRunForPlayedClicksAndMenuChoices) {
    std::vector<std::string> seen;
    m_app->on_setup([&](shell::App& app) -> shell::Result<void> {
        shell::TraySpec spec;
        spec.menu =
            shell::TrayMenu{shell::TrayMenuEntry::item("show", "Show"), shell::TrayMenuEntry::separator()};
        // The handlers are passed together with the item's description, so they are in place
        // before the first click can be played on it.
        auto item = app.add_tray_item(
            std::move(spec),
            shell::TrayHandlers{[&](const shell::TrayMenuEvent& e) { seen.push_back("menu " + e.id); },
                                [&](const shell::TrayClick& c) { seen.push_back("click " + c.id); }});
        if (!item) {
            return shell::Error{item.error()};
        }
        // The description sets no id, so the App assigns one, and the expected list at the end
        // shows it as "tray-1".
        std::string id = (*item)->id();
        // The setup step runs on the main thread, so the clicks can be played directly. The click
        // is passed empty, yet the handler sees the item's id, so the id is filled in on the way.
        EXPECT_TRUE(m_platform->click_tray(id, {}));
        EXPECT_TRUE(m_platform->choose_tray_menu(id, "show"));
        // An unknown id is reported as false and runs no handler, so it adds nothing to the list.
        EXPECT_FALSE(m_platform->click_tray("nope", {}));
        return {};
    });
    auto result = run_with([] {});
    ASSERT_TRUE(result.ok()) << result.error();
    // The handlers ran in the order in which the click and the menu choice were played, once for
    // each of them.
    EXPECT_EQ(seen, (std::vector<std::string>{"click tray-1", "menu show"}));
}

} // namespace
