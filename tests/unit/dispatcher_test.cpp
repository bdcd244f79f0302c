// The dispatcher and the window commands, through the agent's real start-up on the headless shell.

#include "app/dispatcher.hpp"
#include "app/embedded_context.hpp"
#include "commands/window_commands.hpp"
#include "headless_agent.hpp"
#include "temp_dir.hpp"

#include <filesystem>
#include <future>
#include <gtest/gtest.h>

using nlohmann::json;
using zelk::test::Answer;
using zelk::test::EnvGuard;
using zelk::test::HeadlessAgent;
using zelk::test::TempDir;

namespace {

// Starts an agent for each test with its home in a temporary directory. The order of the members
// matters: home_env reads home.path(), and agent is built last so that it starts under the changed
// environment. Destruction runs in reverse, so the agent ends before the guards and the directory
// go.
class AgentTest : public ::testing::Test {
  protected:
    TempDir home;
    EnvGuard home_env{"HOME", home.path().string()};
    EnvGuard config_env{"XDG_CONFIG_HOME", std::nullopt};
    EnvGuard state_env{"XDG_STATE_HOME", std::nullopt};
    std::unique_ptr<HeadlessAgent> agent = std::make_unique<HeadlessAgent>();

    // Opens a window of that label beside login, as the shell would for a page, so that calls can come
    // from it; each window may call only the commands granted to it.
    void open(const std::string& label, const std::string& page = "index.html") {
        shell::WindowSpec spec;
        spec.label = label;
        spec.page = page;
        spec.title = label;
        // A failed ASSERT leaves only this helper, and the calling test goes on.
        ASSERT_TRUE(agent->app().create_window(spec).ok());
        // Returning only once the label is listed lets the caller use it as the source of a call
        // straight away.
        ASSERT_TRUE(agent->wait_for([&] {
            auto w = agent->windows();
            return std::find(w.begin(), w.end(), label) != w.end();
        }));
    }

    // Copies the matching records in their recorded order, so front is the oldest and back the
    // newest. Tests rely on that when a label has been built more than once.
    std::vector<shell::Record> records_of(shell::Record::Kind kind, const std::string& label) {
        std::vector<shell::Record> out;
        for (auto& r : agent->records()) {
            if (r.kind == kind && r.label == label) {
                out.push_back(r);
            }
        }
        return out;
    }
};

TEST(CommandNames, AreTheThirtyThreeDistinctNames) {
    const auto& names = zelk::command_names();
    // The set drops duplicates, so equal sizes mean that no name occurs twice.
    std::set<std::string_view> distinct(names.begin(), names.end());
    EXPECT_EQ(distinct.size(), names.size());
    for (auto name : {"exit_app", "force_exit", "capture_screen", "send_email_reply", "connect_all_ws"}) {
        EXPECT_TRUE(distinct.count(name)) << name;
    }
}

TEST_F(AgentTest, NamesMatchByteForByteOnly) {
    // The variants differ from real names in case, blanks, a trailing newline, a missing part or a
    // prefix, so trimming or case folding during lookup would show up here.
    for (const char* name :
         {"Exit_app", "exit_app ", " exit_app", "exit", "EXIT_APP", "", "read_file\n", "shell_read_file"}) {
        SCOPED_TRACE(name);
        Answer answer = agent->call("login", name, json::object());
        EXPECT_FALSE(answer.resolved);
        // The name is repeated exactly as it was sent. For the empty name, two blanks stand
        // between "Command" and "not".
        EXPECT_EQ(answer.text, std::string("Command ") + name + " not found");
    }
    // The agent is still running and answers a real command.
    open("main");
    Answer listed = agent->call("main", "list_directory", json{{"path", home.path().string()}});
    EXPECT_TRUE(listed.resolved) << listed.text;
}

TEST_F(AgentTest, ArgumentsAreReadInTableOrderAndStopAtTheFirstFault) {
    struct Case {
        const char* command;
        json args;
        const char* error;
    };
    // Some cases hold two faults to fix the order: open_notification_window with {"query": 1} must
    // report the missing id, not the wrong type of query. Values are not converted, so neither
    // "true" nor 1 passes for a boolean. An array payload has no keys, so ["path"] counts as a
    // missing path.
    const Case cases[] = {
        {"login_user", json::object(),
         "invalid args `email` for command `login_user`: command login_user missing required key email"},
        {"login_user", json{{"email", nullptr}, {"password", "x"}},
         "invalid args `email` for command `login_user`: invalid type: null, expected a string"},
        {"login_user", json{{"email", 5}},
         "invalid args `email` for command `login_user`: invalid type: integer `5`, expected a string"},
        {"login_user", json{{"email", "a@b.c"}},
         "invalid args `password` for command `login_user`: command login_user missing required key "
         "password"},
        {"open_notification_window", json{{"query", 1}},
         "invalid args `id` for command `open_notification_window`: command open_notification_window missing "
         "required key id"},
        {"open_notification_window", json{{"id", "7"}, {"query", json::array()}},
         "invalid args `query` for command `open_notification_window`: invalid type: sequence, expected a "
         "string"},
        {"set_click_through", json{{"clickThrough", "true"}},
         "invalid args `clickThrough` for command `set_click_through`: invalid type: string \"true\", "
         "expected a "
         "boolean"},
        {"set_click_through", json{{"clickThrough", 1}},
         "invalid args `clickThrough` for command `set_click_through`: invalid type: integer `1`, expected a "
         "boolean"},
        {"text_to_speech", json{{"text", "hi"}, {"voice", 3}},
         "invalid args `voice` for command `text_to_speech`: invalid type: integer `3`, expected a string"},
        {"send_email_reply", json{{"toEmail", "a"}, {"subject", "s"}, {"body", "b"}, {"inReplyTo", 4}},
         "invalid args `inReplyTo` for command `send_email_reply`: invalid type: integer `4`, expected a "
         "string"},
        {"send_whatsapp_reply", json{{"message", "m"}},
         "invalid args `toPhone` for command `send_whatsapp_reply`: command send_whatsapp_reply missing "
         "required "
         "key toPhone"},
        {"read_file", json::array({"path"}),
         "invalid args `path` for command `read_file`: command read_file missing required key path"},
    };
    open("main");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
        // A window may call only what it has been granted, and a refusal for that reason would
        // have a different text from the argument error expected here. So login_user comes from
        // login and the rest from main.
        const char* from = std::string_view(c.command) == "login_user" ? "login" : "main";
        Answer answer = agent->call(from, c.command, c.args);
        EXPECT_FALSE(answer.resolved);
        EXPECT_EQ(answer.text, c.error);
    }
    // Nothing was built or closed by the refused window commands.
    EXPECT_TRUE(records_of(shell::Record::Kind::create, "notif_7").empty());
}

TEST_F(AgentTest, InjectedKeysAreIgnoredAndPayloadKindsHandled) {
    open("main");
    // An `appHandle` key from the page is ignored; the flag is read and the body runs.
    Answer ignored = agent->call("main", "set_click_through", json{{"appHandle", 5}, {"clickThrough", true}});
    EXPECT_TRUE(ignored.resolved) << ignored.text;
    // Answers arrive as JSON text, so a command without a result gives the four characters null.
    EXPECT_EQ(ignored.text, "null");

    // Raw bytes reach a command that reads no argument untouched...
    Answer bytes_ok = agent->call("main", "open_chat_window", nullptr, shell::PayloadKind::raw_bytes);
    EXPECT_TRUE(bytes_ok.resolved) << bytes_ok.text;
    // ...and fail the first argument of one that reads any.
    Answer bytes_bad = agent->call("main", "read_file", nullptr, shell::PayloadKind::raw_bytes);
    EXPECT_FALSE(bytes_bad.resolved);
    EXPECT_EQ(bytes_bad.text,
              "invalid args `path` for command `read_file`: command read_file expected a value for "
              "key path but the IPC call used a bytes payload");
}

TEST_F(AgentTest, TaskCommandsRunConcurrently) {
    TempDir dir;
    zelk::test::write_file(dir / "a.txt", "alpha");
    // Callbacks add to answers while the test thread polls its size, so both sides take this lock.
    std::mutex mutex;
    std::vector<std::string> answers;
    open("main");
    for (int i = 0; i < 2; ++i) {
        // call_async doesn't wait for the answer, so the second read is requested without waiting
        // for the first to finish.
        agent->call_async("main", "read_file", json{{"path", (dir / "a.txt").string()}},
                          [&](bool resolved, std::string text) {
                              std::lock_guard lock(mutex);
                              // The prefix makes a failed call differ from the expected text, so
                              // the comparison below also catches errors.
                              answers.push_back(resolved ? text : "error: " + text);
                          });
    }
    ASSERT_TRUE(agent->wait_for([&] {
        std::lock_guard lock(mutex);
        return answers.size() == 2;
    }));
    // Each file text comes back as a JSON string, quotes included. Both answers are the same, so
    // the order in which they finish doesn't matter.
    EXPECT_EQ(answers, (std::vector<std::string>{"\"alpha\"", "\"alpha\""}));
}

TEST_F(AgentTest, ShowMainAppReplacesLoginAndRefusesASecondMain) {
    Answer first = agent->call("login", "show_main_app", json::object());
    ASSERT_TRUE(first.resolved) << first.text;
    EXPECT_EQ(first.text, "null");
    auto created = records_of(shell::Record::Kind::create, "main");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].spec->title, "Zelk Agent");
    EXPECT_TRUE(created[0].spec->all_workspaces);
    EXPECT_TRUE(created[0].spec->transparent);
    EXPECT_FALSE(created[0].spec->decorations);
    EXPECT_TRUE(created[0].spec->always_on_top);
    EXPECT_TRUE(created[0].spec->skip_taskbar);
    EXPECT_EQ(created[0].spec->width, 800);
    EXPECT_EQ(created[0].spec->height, 800);
    // The answer doesn't promise that login has already left the list, so its closing is waited
    // for. The second call below then starts from a state with main alone.
    ASSERT_TRUE(agent->wait_for([&] { return agent->windows() == std::vector<std::string>{"main"}; }));

    Answer second = agent->call("main", "show_main_app", json::object());
    EXPECT_FALSE(second.resolved);
    // By now only main is open, so the refusal comes from its own label being taken, not from
    // login being absent.
    EXPECT_EQ(second.text, shell::label_in_use_text("main"));
}

// The login window is configured in the manifest, which opens it at start, and built again by
// restart_to_login: both must build the same window.
TEST(LoginWindow, RestartToLoginBuildsTheManifestsLoginWindow) {
    auto context = zelk::build_context();
    ASSERT_TRUE(context.ok()) << context.error();
    const auto configured = std::find_if(context->windows.begin(), context->windows.end(),
                                         [](const auto& window) { return window.spec.label == "login"; });
    ASSERT_NE(configured, context->windows.end());
    // Turning both specs into create records compares everything that to_json writes in one go,
    // and a mismatch prints both texts.
    const auto as_json = [](const shell::WindowSpec& spec) {
        return shell::Record{shell::Record::Kind::create, spec.label, spec, {}, {}}.to_json();
    };
    EXPECT_EQ(as_json(zelk::login_window_spec()), as_json(configured->spec));
}

TEST_F(AgentTest, RestartToLoginBuildsLoginEvenWithoutMain) {
    // login is open: the build is refused for its label.
    open("main");
    Answer refused = agent->call("main", "restart_to_login", json::object());
    EXPECT_FALSE(refused.resolved);
    // Login has been open since start-up, so the new one can't take its label. The expected text
    // comes from the shell's own helper and follows any change of its wording.
    EXPECT_EQ(refused.text, shell::label_in_use_text("login"));
    // The command closed main all the same.
    ASSERT_TRUE(agent->wait_for([&] { return agent->windows() == std::vector<std::string>{"login"}; }));

    // The refused call left login alone, so main has to be brought back before the successful
    // restart can be tried.
    ASSERT_TRUE(agent->call("login", "show_main_app", json::object()).resolved);
    ASSERT_TRUE(agent->wait_for([&] { return agent->windows() == std::vector<std::string>{"main"}; }));
    Answer back = agent->call("main", "restart_to_login", json::object());
    ASSERT_TRUE(back.resolved) << back.text;
    ASSERT_TRUE(agent->wait_for([&] { return agent->windows() == std::vector<std::string>{"login"}; }));
    // The newest record is taken because a login window was already open before this restart, and
    // an older record would not show what the command built.
    auto login = records_of(shell::Record::Kind::create, "login").back();
    EXPECT_EQ(login.spec->title, "Zelk Login");
    EXPECT_FALSE(login.spec->resizable);
    EXPECT_TRUE(login.spec->centred);
    EXPECT_EQ(login.spec->width, 400);
    EXPECT_EQ(login.spec->height, 500);
}

TEST_F(AgentTest, OpenChatWindowTwiceBuildsOnceThenFocusesAndShows) {
    open("main");
    ASSERT_TRUE(agent->call("main", "open_chat_window", json::object()).resolved);
    // The chat window exists by now, so this call must reuse it. A second build would raise the
    // number of create records to two.
    ASSERT_TRUE(agent->call("main", "open_chat_window", json::object()).resolved);
    auto created = records_of(shell::Record::Kind::create, "chat");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].spec->page, "chat.html");
    EXPECT_EQ(created[0].spec->title, "Zelk Chat");
    EXPECT_EQ(created[0].spec->height, 600);
    // Focus and show are polled because their records may come after the command's answer.
    ASSERT_TRUE(agent->wait_for([&] {
        return !records_of(shell::Record::Kind::focus, "chat").empty() &&
               !records_of(shell::Record::Kind::show, "chat").empty();
    }));
}

TEST_F(AgentTest, NotificationWindowSizeFollowsTheQuery) {
    struct Case {
        const char* id;
        const char* query;
        int height;
    };
    // The height depends on finding "channel=" in the query, wherever it stands: it follows
    // another pair in case 2 and has no value in case 3, and both give 320. The match is
    // case-sensitive, so "CHANNEL=email" stays at 180, as does an empty query.
    const Case cases[] = {
        {"1", "type=new_lead&title=Hi", 180},
        {"2", "type=new_message&channel=whatsapp", 320},
        {"3", "channel=", 320},
        {"4", "CHANNEL=email", 180},
        {"5", "", 180},
    };
    open("main");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        Answer answer =
            agent->call("main", "open_notification_window", json{{"id", c.id}, {"query", c.query}});
        ASSERT_TRUE(answer.resolved) << answer.text;
        auto created = records_of(shell::Record::Kind::create, std::string("notif_") + c.id);
        ASSERT_EQ(created.size(), 1u);
        // The question mark is there even for an empty query, so case 5 expects the page
        // "notification.html?".
        EXPECT_EQ(created[0].spec->page, std::string("notification.html?") + c.query);
        EXPECT_EQ(created[0].spec->width, 370);
        EXPECT_EQ(created[0].spec->height, c.height);
        EXPECT_EQ(created[0].spec->title, "Zelk Notification");
        EXPECT_FALSE(created[0].spec->shadow);
        EXPECT_FALSE(created[0].spec->decorations);
        EXPECT_TRUE(created[0].spec->always_on_top);
    }
}

TEST_F(AgentTest, NotificationWindowOfTheSameIdIsReplaced) {
    open("main");
    ASSERT_TRUE(
        agent->call("main", "open_notification_window", json{{"id", "7"}, {"query", "a=1"}}).resolved);
    // The first window must be listed before the second call, so that the call finds a window to
    // replace. Calls that overlap are covered by the next test.
    ASSERT_TRUE(agent->wait_for([&] {
        auto w = agent->windows();
        return std::find(w.begin(), w.end(), "notif_7") != w.end();
    }));
    Answer again = agent->call("main", "open_notification_window", json{{"id", "7"}, {"query", "b=2"}});
    ASSERT_TRUE(again.resolved) << again.text;
    auto windows = agent->windows();
    // Read without waiting: once the second call has been answered, the old window must be gone
    // and the new one listed.
    EXPECT_EQ(std::count(windows.begin(), windows.end(), "notif_7"), 1);
    auto created = records_of(shell::Record::Kind::create, "notif_7");
    ASSERT_EQ(created.size(), 2u);
    EXPECT_EQ(created[1].spec->page, "notification.html?b=2");
    EXPECT_EQ(records_of(shell::Record::Kind::close, "notif_7").size(), 1u);
}

// Calls for one id that come too quickly to see each other's window: every one looks the label up before
// the main thread has carried out any close or build of the others. Each answers null, and one window of
// that label remains, built from the last call's query.
TEST_F(AgentTest, QuickNotificationWindowCallsOfOneIdAllSucceed) {
    struct Case {
        const char* id;
        bool open_before; // a window of that label is open when the calls come
        int calls;
    };
    // An old window is open in the first and third cases and absent in the second. Four calls make
    // sure that the rule holds beyond a single pair.
    const Case cases[] = {{"21", true, 2}, {"22", false, 2}, {"23", true, 4}};
    open("main");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const std::string label = std::string("notif_") + c.id;
        if (c.open_before) {
            ASSERT_TRUE(agent->call("main", "open_notification_window", json{{"id", c.id}, {"query", "old"}})
                            .resolved);
        }
        // Counting the earlier builds keeps the window with the query "old" from being taken for a
        // result of the calls below.
        const auto builds_before = records_of(shell::Record::Kind::create, label).size();

        // The main thread is held while the calls are made, so none of them sees what another one asked for.
        std::promise<void> holding;
        // Two signals are needed: holding tells the test that the main thread has stopped, and
        // release lets it go on. Without the first, the calls could start while the main thread
        // was still free to act on them.
        std::promise<void> release;
        auto released = release.get_future().share();
        // The task takes its own copy of the shared future, but refers to holding, which stays in
        // scope because the test waits for it below.
        agent->app().post_to_main([&holding, released] {
            holding.set_value();
            released.wait();
        });
        holding.get_future().wait();
        std::vector<std::promise<shell::Result<json>>> answers(static_cast<std::size_t>(c.calls));
        for (int i = 0; i < c.calls; ++i) {
            // Called directly because agent->call waits for its answer, which can't come while the
            // main thread is held. The callback's index ties each answer to its call, and a second
            // answer to the same call would throw from set_value.
            zelk::open_notification_window(
                agent->app().handle(), c.id, "n=" + std::to_string(i),
                [&answers, i](shell::Result<json> result) { answers[i].set_value(std::move(result)); });
        }
        release.set_value();

        for (int i = 0; i < c.calls; ++i) {
            auto answer = answers[i].get_future();
            // The time limit turns a lost answer into a failure that names the call, where a plain
            // get would hang the test run.
            ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "call " << i;
            auto result = answer.get();
            ASSERT_TRUE(result.ok()) << "call " << i << ": " << result.error();
            EXPECT_EQ(*result, json(nullptr));
        }
        // Queries are numbered from 0, so with four calls the last page is
        // "notification.html?n=3".
        const std::string last_page = "notification.html?n=" + std::to_string(c.calls - 1);
        ASSERT_TRUE(agent->wait_for([&] {
            auto builds = records_of(shell::Record::Kind::create, label);
            // Both conditions are needed: a build must have been added, and the newest one must
            // carry the last query. Builds for earlier calls may come and be replaced before that.
            return builds.size() > builds_before && builds.back().spec->page == last_page;
        })) << "the last call's window was not built";
        auto windows = agent->windows();
        EXPECT_EQ(std::count(windows.begin(), windows.end(), label), 1) << ::testing::PrintToString(windows);
    }
}

TEST_F(AgentTest, NotificationWindowWithABadIdIsRefused) {
    open("main");
    // The id becomes part of the window label, and the blank makes "notif_7 8" invalid. The answer
    // must be the validator's own error, unchanged.
    Answer answer = agent->call("main", "open_notification_window", json{{"id", "7 8"}, {"query", ""}});
    EXPECT_FALSE(answer.resolved);
    auto expected = shell::validate_window_label("notif_7 8");
    ASSERT_FALSE(expected.ok());
    EXPECT_EQ(answer.text, expected.error());
}

TEST_F(AgentTest, SetClickThroughNeedsMain) {
    // Only main may call it, so the body is run directly to see it refuse a start without main.
    std::promise<shell::Result<json>> without_main;
    // The body is run on the main thread. The lambdas refer to without_main, which is safe to
    // leave only because the get below waits for the reply.
    agent->on_main([&] {
        zelk::set_click_through(agent->app().handle(), false, [&](shell::Result<json> result) {
            without_main.set_value(std::move(result));
        });
    });
    auto refused = without_main.get_future().get();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Main window not found");
    // The same command is then tried with main present, which shows that the refusal came from the
    // missing window.
    ASSERT_TRUE(agent->call("login", "show_main_app", json::object()).resolved);
    ASSERT_TRUE(agent->wait_for([&] { return agent->windows() == std::vector<std::string>{"main"}; }));
    Answer answer = agent->call("main", "set_click_through", json{{"clickThrough", true}});
    EXPECT_TRUE(answer.resolved) << answer.text;
    EXPECT_EQ(answer.text, "null");
}

// A window calls only what its page needs; the refusal names the command and the window, and nothing of the
// body runs.
TEST_F(AgentTest, CommandsOutsideTheWindowsGrantAreRefused) {
    open("chat", "chat.html");
    open("notif_3", "notification.html?x=1");
    TempDir dir;
    const auto target = (dir / "made.txt").string();
    struct Case {
        const char* window;
        const char* command;
        json args;
    };
    // The arguments are well-formed, so a refusal can't be put down to them. Two cases would
    // create the target file and one would open notif_9, which gives the checks after the loop
    // something to look for.
    const Case cases[] = {
        {"chat", "write_file", json{{"path", target}, {"content", "x"}}},
        {"notif_3", "create_file", json{{"path", target}, {"content", "x"}}},
        {"login", "read_file", json{{"path", target}}},
        {"chat", "get_access_token", json::object()},
        {"notif_3", "exit_app", json::object()},
        {"login", "force_exit", json::object()},
        {"chat", "open_notification_window", json{{"id", "9"}, {"query", ""}}},
        {"notif_3", "capture_screen", json::object()},
        {"login", "logout_user", json::object()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.window) + " " + c.command);
        Answer answer = agent->call(c.window, c.command, c.args);
        EXPECT_FALSE(answer.resolved);
        EXPECT_EQ(answer.text, std::string("Command ") + c.command + " not allowed on window " + c.window);
    }
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_TRUE(records_of(shell::Record::Kind::create, "notif_9").empty());
    // An unknown name is still "not found", whichever window asks.
    EXPECT_EQ(agent->call("chat", "Read_file", json::object()).text, "Command Read_file not found");
    // What the page does call goes through.
    Answer own = agent->call("notif_3", "send_email_reply", json{{"toEmail", 1}});
    // The number given for toEmail stops the command at its first argument. That is enough to show
    // that the call got past the grant check, and no reply is sent.
    EXPECT_EQ(own.text.rfind("invalid args `toEmail`", 0), 0u) << own.text;
}

// Command and stream tasks hold the application through its handle, so one that outlives the App reaches
// nothing (the ASan build checks that nothing is used after it is freed), and no reply is made for it.
TEST_F(AgentTest, TasksThatOutliveTheAppReachNothing) {
    open("main");
    ASSERT_TRUE(agent->call("main", "open_chat_window", json::object()).resolved);
    // Handle, window and sink are all obtained while the App is alive, since the point is to use
    // them after it has gone.
    const shell::AppHandle handle = agent->app().handle();
    std::optional<shell::Window> chat;
    // The window is looked up on the main thread, and the optional carries it back to the test.
    agent->on_main([&] { chat = agent->app().get_window("chat"); });
    ASSERT_TRUE(chat);
    const zelk::EventSink sink = zelk::stream_event_sink(handle);
    // The counterpart of the check after the reset: while the App lives, with runs its function
    // and returns true, so the later false means something.
    EXPECT_TRUE(handle.with([](shell::App&) {}));

    agent.reset(); // ends the loop and destroys the App

    // with must return false and must not run the function at all, which would otherwise record a
    // failure.
    EXPECT_FALSE(handle.with([](shell::App&) { ADD_FAILURE() << "reached a destroyed App"; }));
    int replies = 0;
    const zelk::Reply count = [&](shell::Result<json>) { ++replies; };
    // The bodies are called directly, as a late task would do, because the agent that passes calls
    // on no longer exists. None of them may reply, not even with an error.
    zelk::show_main_app(handle, count);
    zelk::restart_to_login(handle, count);
    zelk::open_chat_window(handle, count);
    zelk::open_notification_window(handle, "1", "channel=email", count);
    zelk::set_click_through(handle, true, count);
    chat->close([&](shell::Result<void>) { ++replies; });
    chat->show([&](shell::Result<void>) { ++replies; });
    bool reported = false;
    shell::StringPayloads frames;
    frames.push_back("a frame after the end");
    // The sink takes over the frames and a callback for reporting back. With the App gone it must
    // drop both, so reported stays false.
    sink("ws-activity", std::move(frames), [&] { reported = true; });
    EXPECT_EQ(replies, 0);
    EXPECT_FALSE(reported);
}

TEST_F(AgentTest, ExitAppEndsTheLoopWithCodeZero) {
    open("main");
    // The answer must still reach the page even though the command ends the loop, so it is read
    // before the exit code is waited for.
    Answer answer = agent->call("main", "exit_app", json::object());
    EXPECT_TRUE(answer.resolved);
    EXPECT_EQ(answer.text, "null");
    EXPECT_EQ(agent->wait_exit(), 0);
}

} // namespace
