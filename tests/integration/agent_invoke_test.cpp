// The test driver agent-invoke against the stand-in backend: the agent's real start-up on the headless
// shell, one command through the real dispatcher, and the shell events of the notification streams.

#include "backend_and_fresh_home.hpp"
#include "child_process.hpp"
#include "config/app_config.hpp"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

using nlohmann::json;
using namespace zelk::test;

namespace {

// Starts the driver as a child process with a home folder of its own and judges it by its exit
// code and by the JSON lines it prints. The tests and the child share the stored configuration, so
// a test can sign in beforehand or read the new token afterwards.
class AgentInvokeTest : public BackendAndFreshHome {
  protected:
    std::unique_ptr<ChildProcess> start(const std::vector<std::string>& args) {
        Environment env = Environment::current();
        // Folders named by XDG variables would take precedence over HOME and lead the child to the
        // configuration of whoever runs the tests.
        env.unset_prefix("XDG_");
        // The driver must work without a display, so it gets none even when the tests have one.
        env.unset("DISPLAY");
        env.set("HOME", home.path().string());
        std::vector<std::string> argv{std::string(ZELK_BINARY_DIR) + "/bin/agent-invoke"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string why;
        auto child = ChildProcess::spawn(argv, env, &why);
        // Records the reason and still returns null, so callers check the pointer before they wait
        // on it.
        EXPECT_NE(child, nullptr) << why;
        return child;
    }

    // The JSON lines the driver printed (log records, also on standard output, are left out).
    static std::vector<json> lines(const std::string& out) {
        std::vector<json> result;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);) {
            // An object starts with a brace at the first column, which is what tells an answer
            // from a log record. A line that starts so but is not valid JSON throws and fails the
            // test.
            if (!line.empty() && line[0] == '{') {
                result.push_back(json::parse(line));
            }
        }
        return result;
    }

    // Compares whole objects: an additional key in the printed line is a mismatch, while the order
    // of the keys does not matter.
    static bool has_line(const std::vector<json>& all, const json& wanted) {
        return std::find(all.begin(), all.end(), wanted) != all.end();
    }
};

TEST_F(AgentInvokeTest, SignsInAndPrintsTheAnswerAndTheWindowRequests) {
    auto child = start(
        {"login_user", json{{"email", backend.demo_email()}, {"password", backend.demo_password()}}.dump()});
    ASSERT_NE(child, nullptr);
    auto status = child->wait(std::chrono::seconds(30));
    // An empty status means that the driver was still running when the time was up.
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 0) << child->stderr_text();

    const auto out = lines(child->stdout_text());
    EXPECT_TRUE(has_line(out, json{{"ok", true}, {"value", true}})) << child->stdout_text();
    // Start-up opened the login window (no token was stored yet) and the two status-bar items.
    EXPECT_TRUE(has_line(out, json{{"tray", "create"}, {"id", "zelk-tray"}}));
    // Lines of other kinds lack these keys, and value then gives the empty string, which matches
    // neither name.
    EXPECT_TRUE(std::any_of(out.begin(), out.end(), [](const json& l) {
        return l.value("window", "") == "create" && l.value("label", "") == "login";
    }));

    // Reads in this process what the child stored, which shows that the token outlived the driver.
    auto config = zelk::AppConfig::load();
    ASSERT_TRUE(config.ok()) << config.error();
    ASSERT_TRUE(config->zelk_api.access_token.has_value());
    // Neither the password nor the new token reaches standard output, where the log records also go.
    EXPECT_EQ(child->stdout_text().find(backend.demo_password()), std::string::npos);
    EXPECT_EQ(child->stdout_text().find(*config->zelk_api.access_token), std::string::npos);
}

TEST_F(AgentInvokeTest, UnknownCommandIsRefusedWithTheNotFoundText) {
    // Differs from the real command by its capital letter alone, so names are matched with regard
    // to case.
    auto child = start({"Login_user", "{}"});
    ASSERT_NE(child, nullptr);
    ASSERT_TRUE(child->wait(std::chrono::seconds(30)).has_value());
    EXPECT_TRUE(has_line(lines(child->stdout_text()),
                         json{{"ok", false}, {"error", "Command Login_user not found"}}));
}

TEST_F(AgentInvokeTest, CallsComeFromTheWindowStartUpOpened) {
    // Signed out, start-up opened login, which may not read files.
    auto from_login = start({"list_directory", json{{"path", home.path().string()}}.dump()});
    ASSERT_NE(from_login, nullptr);
    ASSERT_TRUE(from_login->wait(std::chrono::seconds(30)).has_value());
    EXPECT_TRUE(
        has_line(lines(from_login->stdout_text()),
                 json{{"ok", false}, {"error", "Command list_directory not allowed on window login"}}))
        << from_login->stdout_text();
}

// --window LABEL calls with that window's grants, whether or not start-up opened it; a window start-up did
// not open is built first, and one it did open is used as it is.
TEST_F(AgentInvokeTest, WindowCallsWithThatWindowsGrants) {
    struct Case {
        const char* name;
        bool signed_in;
        std::vector<std::string> args;
        json answer;
        // Windows of that label built in all: by start-up, and by the tool when none was open for the call.
        long creates;
    };
    const std::string folder = (home / "files").string();
    std::filesystem::create_directories(home / "files");
    write_file(home / "files" / "note.txt", "hi");
    const json sign_in{{"email", backend.demo_email()}, {"password", backend.demo_password()}};
    // Each argument list ends with the label, the command and its JSON, in that order; the loop
    // below relies on it to find the label.
    const std::vector<Case> cases{
        {"main, signed out: a file command",
         false,
         {"--window", "main", "list_directory", json{{"path", folder}}.dump()},
         {{"ok", true}, {"value", json::array({"note.txt"})}},
         1},
        {"main, signed in: start-up's own main",
         true,
         {"--window", "main", "get_access_token", "{}"},
         {{"ok", true}, {"value", "window-token"}},
         1},
        {"login, signed in: sign in again",
         true,
         {"--window", "login", "login_user", sign_in.dump()},
         {{"ok", true}, {"value", true}},
         2},
        {"login: only what its page calls",
         false,
         {"--window", "login", "validate_session", "{}"},
         {{"ok", false}, {"error", "Command validate_session not allowed on window login"}},
         1},
        {"login, signed out: start-up's own login",
         false,
         {"--window", "login", "show_main_app", "{}"},
         {{"ok", true}, {"value", nullptr}},
         1},
        {"chat",
         false,
         {"--window", "chat", "read_file", json{{"path", folder}}.dump()},
         {{"ok", false}, {"error", "Command read_file not allowed on window chat"}},
         1},
        {"a notification window, after --stay",
         true,
         {"--stay", "0.1", "--window", "notif_7", "get_access_token", "{}"},
         {{"ok", false}, {"error", "Command get_access_token not allowed on window notif_7"}},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        // A case may leave a token behind, as the one that signs in does. Removing the folder
        // makes each case start signed out unless it asks otherwise.
        std::filesystem::remove_all(home / ".config" / "zelk-desktop-agent", ignored);
        if (c.signed_in) {
            // Signs in by storing a token directly. The case that asks for the access token
            // expects this same text back.
            ASSERT_TRUE(zelk::AppConfig::update([](zelk::AppConfig& cfg) {
                            cfg.zelk_api.access_token = "window-token";
                        }).ok());
        }
        auto child = start(c.args);
        ASSERT_NE(child, nullptr);
        auto status = child->wait(std::chrono::seconds(30));
        ASSERT_TRUE(status.has_value());
        // A refused command is still an answer, so the driver ends with 0 in the cases that expect
        // an error as well.
        EXPECT_EQ(status->code, 0) << child->stderr_text();
        const auto out = lines(child->stdout_text());
        EXPECT_TRUE(has_line(out, c.answer)) << child->stdout_text();

        // Third from the end, whatever options come first: index 1 of the four arguments in most
        // cases, index 3 of the six after --stay.
        const std::string label = c.args[c.args.size() - 3];
        // Counts the create lines for this label alone, so windows that start-up opened under
        // another label do not disturb the number.
        EXPECT_EQ(std::count_if(out.begin(), out.end(),
                                [&](const json& l) {
                                    return l.value("window", "") == "create" && l.value("label", "") == label;
                                }),
                  c.creates)
            << child->stdout_text();
    }
}

TEST_F(AgentInvokeTest, WindowWorksWithBatchAndRefusesOtherLabels) {
    // Signed out, so start-up opened login alone; the batch runs from main.
    const auto calls = home / "calls.jsonl";
    write_file(calls, R"({"name": "validate_session"})"
                      "\n"
                      R"({"name": "login_user", "args": {"email": "a@b.c", "password": "x"}})"
                      "\n");
    Environment env = Environment::current();
    env.unset_prefix("XDG_");
    env.unset("DISPLAY");
    env.set("HOME", home.path().string());
    const std::string tool = std::string(ZELK_BINARY_DIR) + "/bin/agent-invoke";
    std::string why;
    // Inside the script $0 is the tool and $1 the file of calls. Passing them as arguments spares
    // quoting their paths, and exec puts the driver in the shell's place, so the exit code is the
    // driver's.
    auto child = ChildProcess::spawn(
        {"/bin/sh", "-c", "exec \"$0\" --window main --batch < \"$1\"", tool, calls.string()}, env, &why);
    ASSERT_NE(child, nullptr) << why;
    auto status = child->wait(std::chrono::seconds(60));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 0) << child->stderr_text();
    const auto out = lines(child->stdout_text());
    // The first line of the batch gives no args, which is allowed. With no token stored the
    // session is not valid, yet the call succeeds with the value false.
    EXPECT_TRUE(has_line(out, json{{"index", 0}, {"ok", true}, {"value", false}})) << child->stdout_text();
    // The same command is allowed from login, so the refusal shows that the batch really calls as
    // main.
    EXPECT_TRUE(has_line(
        out, json{{"index", 1}, {"ok", false}, {"error", "Command login_user not allowed on window main"}}))
        << child->stdout_text();

    // Labels that no page of the agent has, and a --window without its label, are usage errors.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--window", "settings", "validate_session", "{}"},
          std::vector<std::string>{"--window", "Main", "validate_session", "{}"},
          std::vector<std::string>{"validate_session", "{}", "--window"},
          std::vector<std::string>{"--window", "main", "--window", "chat", "validate_session", "{}"}}) {
        auto refused = start(args);
        ASSERT_NE(refused, nullptr);
        auto ended = refused->wait(std::chrono::seconds(30));
        ASSERT_TRUE(ended.has_value());
        // Code 2 sets a wrong command line apart from a refused command, which ends with 0.
        EXPECT_EQ(ended->code, 2) << args[0] << " " << args[1];
        EXPECT_NE(refused->stderr_text().find("usage: agent-invoke"), std::string::npos);
    }
}

TEST_F(AgentInvokeTest, StayPrintsTheStreamEvents) {
    // The token must be stored before the child starts, so that its start-up finds it.
    auto stored =
        zelk::AppConfig::update([](zelk::AppConfig& c) { c.zelk_api.access_token = "stream-token"; });
    ASSERT_TRUE(stored.ok()) << stored.error();

    // The stay of 60 seconds is longer than the two waits of up to 20 seconds below, so the driver
    // does not leave in the middle of the test.
    auto child = start({"--stay", "60", "connect_all_ws", "{}"});
    ASSERT_NE(child, nullptr);
    // A frame pushed before the streams are connected would reach no one, so the test first waits
    // for three clients.
    ASSERT_TRUE(backend.wait_for("stream_clients", 3, {}, std::chrono::seconds(20)));
    const std::string frame = R"({"type":"activity_reminder","title":"Call Ada"})";
    // The result is the number of clients that got the frame; 1 means that this stream is
    // connected exactly once.
    ASSERT_EQ(backend.push_stream_frame("/ws/activity/notifications/", "text", frame), 1);
    ASSERT_EQ(backend.push_stream_frame("/ws/email/notifications/", "binary", "AAEC"), 1);

    // The payload is the frame's text as a string, not a parsed object, so the page receives it as
    // the backend sent it.
    const json expected{{"event", "ws-activity"}, {"payload", frame}};
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool seen = false;
    while (!seen && std::chrono::steady_clock::now() < until) {
        seen = has_line(lines(child->stdout_text()), expected);
        if (!seen) {
            // The driver writes its lines as they come; re-check until the deadline.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // Ends the child now instead of waiting out its stay; the output is then read once more for
    // the final checks.
    child->kill();
    const auto out = lines(child->stdout_text());
    EXPECT_TRUE(seen) << child->stdout_text();
    EXPECT_TRUE(has_line(out, json{{"ok", true}, {"value", nullptr}}));
    for (const auto& line : out) {
        EXPECT_NE(line.value("event", ""), "ws-email") << "a binary frame was relayed";
    }
    EXPECT_EQ(child->stdout_text().find("stream-token"), std::string::npos);
}

TEST_F(AgentInvokeTest, BatchStartsEveryCallAtOnceAndPrintsEachAnswerAsItArrives) {
    auto stored =
        zelk::AppConfig::update([](zelk::AppConfig& c) { c.zelk_api.access_token = "batch-token"; });
    ASSERT_TRUE(stored.ok()) << stored.error();
    // The first call waits on a slow reply; the others must not wait for it.
    backend.set_next_response({.path = "/api/activities/", .json = json{{"count", 0}}, .delay_ms = 5000});
    const auto calls = home / "calls.jsonl";
    write_file(calls, R"({"name": "fetch_todays_activities", "args": {}})"
                      "\n\n"
                      R"({"name": "validate_session"})"
                      "\n"
                      R"({"name": "Validate_session", "args": {}})"
                      "\n");
    // Standard input is the file; the shell only redirects it and then becomes the driver.
    Environment env = Environment::current();
    env.unset_prefix("XDG_");
    env.unset("DISPLAY");
    env.set("HOME", home.path().string());
    std::string why;
    auto child = ChildProcess::spawn({"/bin/sh", "-c", "exec \"$0\" --batch < \"$1\"",
                                      std::string(ZELK_BINARY_DIR) + "/bin/agent-invoke", calls.string()},
                                     env, &why);
    ASSERT_NE(child, nullptr) << why;
    auto status = child->wait(std::chrono::seconds(60));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 0) << child->stderr_text();

    std::vector<json> answers;
    for (const auto& line : lines(child->stdout_text())) {
        // Window, tray and event lines carry no index, so this keeps the answers of the batch
        // alone.
        if (line.contains("index")) {
            answers.push_back(line);
        }
    }
    // Numbered by their line (the blank line counts), in the order they arrived: the slow one last.
    const std::vector<json> expected{
        {{"index", 2}, {"ok", true}, {"value", true}},
        {{"index", 3}, {"ok", false}, {"error", "Command Validate_session not found"}},
        {{"index", 0}, {"ok", true}, {"value", R"({"count":0})"}},
    };
    // Four lines, one of them blank, give three answers: the blank one moves the numbering on
    // without being a call.
    ASSERT_EQ(answers.size(), 3U) << child->stdout_text();
    EXPECT_EQ(answers.back(), expected.back()) << child->stdout_text();
    // The two quick answers may come in either order, so they are looked for anywhere; just the
    // slow one has a fixed place.
    EXPECT_TRUE(has_line(answers, expected[0])) << child->stdout_text();
    EXPECT_TRUE(has_line(answers, expected[1])) << child->stdout_text();
    // The index leads each line.
    const std::string out = child->stdout_text();
    // Looks at the raw text because parsed objects compare equal whatever the order of their keys.
    // The value is JSON inside a string, hence its escaped quotes.
    EXPECT_NE(out.find(R"({"index":0,"ok":true,"value":"{\"count\":0}"})"), std::string::npos) << out;
}

} // namespace
