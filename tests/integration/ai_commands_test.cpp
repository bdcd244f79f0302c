// The AI chat and the file summary against the stand-in backend over real TLS: the requests as the
// backend receives them, every kind of reply, the offline answers with the backend gone, and the records.

#include "backend_command_fixture.hpp"
#include "commands/ai_commands.hpp"
#include "commands/file_commands.hpp"
#include "config/app_config.hpp"
#include "run_awaitable.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <variant>

namespace zelk {
namespace {

using nlohmann::json;
using test::NextResponse;

constexpr const char* chat_path = "/api/ai/chat/";

// googletest builds a new fixture for each test, so stored session, log file and backend start
// afresh there. Within one test the rounds of a loop share them, which is why the loops reset the
// backend or take a log mark before calling a command.
class AiCommands : public test::BackendCommandTest {
  protected:
    // Goes into expected log records that have no trailing "*", so it has to equal the logged
    // address to the last character.
    std::string chat_url() const { return "https://" + m_backend.host() + chat_path; }

    // Writes `content` to a file in the test's folder and gives its path.
    std::string file_with(const std::string& name, const std::string& content) const {
        // The file lies in the fixture's temporary folder. The full path is given back because the
        // prompt and the "Analyzing file" record both repeat it, and the tests compare them with
        // this same string.
        const auto path = m_dir / name;
        test::write_file(path, content);
        return path.string();
    }
};

// Builds the expected prompt independently of the command. `forwarded` is the content after any
// cut, with the truncation marker already on it, so this helper does no shortening itself.
std::string summary_prompt(const std::string& path, const std::string& forwarded) {
    return "Analyze this file and give a clear summary:\n\nFile: " + path + "\n\n" + forwarded;
}

// `headers` is compared as an ordered list with what received_session_headers collects, so a
// header that is missing, extra or in another place fails the case.
struct SessionCase {
    const char* name;
    test::Session session;
    test::HeaderList headers;
};

// Under the optional rule the headers follow the access token: all that is stored with it, none without.
std::vector<SessionCase> optional_rule_cases() {
    // The third case is the telling one: a tunnel token and a fingerprint are stored, yet no
    // header may go out because the access token is absent. store() overwrites all three values,
    // so no case inherits anything from the one before.
    return {
        {"full session", test::full_session, test::full_session_headers()},
        {"access token and fingerprint",
         {"acc-SECRET-1", std::nullopt, "fp-SECRET-3"},
         {{"Authorization", "Bearer acc-SECRET-1"}, {"X-Device-Fingerprint", "fp-SECRET-3"}}},
        {"no access token", {std::nullopt, "tun-SECRET-2", "fp-SECRET-3"}, {}},
        {"nothing stored", test::no_session, {}},
    };
}

TEST_F(AiCommands, ChatRequestAsReceivedUnderEachSession) {
    const std::string message = "Zeig mir \"Leads\" – bitte\nheute";
    for (const auto& c : optional_rule_cases()) {
        SCOPED_TRACE(c.name);
        // Forgets the requests of the previous round; without it the count of exactly one request
        // below would fail from the second session on.
        m_backend.reset();
        store(c.session);
        m_backend.set_next_response({.path = chat_path, .json = json{{"message", "ok"}}});

        auto answer = test::run_awaitable(send_chat_message(message));
        ASSERT_TRUE(answer.ok()) << answer.error();
        // The chat hands back a JSON string that holds the reply's text, not the parsed object.
        // Comparing with an object {"message": "ok"} would fail.
        EXPECT_EQ(*answer, json(R"({"message":"ok"})"));

        const auto requests = m_backend.recorded_requests();
        ASSERT_EQ(requests.size(), 1U);
        EXPECT_EQ(requests[0].method, "POST");
        EXPECT_EQ(requests[0].path, chat_path);
        EXPECT_EQ(requests[0].query, "");
        EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
        // Compared byte for byte, so key order, spacing and escaping are all fixed here. In the
        // raw literal, \" and \n are the two-character escapes as they travel, not a quote and a
        // line break.
        EXPECT_EQ(requests[0].body,
                  R"({"message":"Zeig mir \"Leads\" – bitte\nheute","session_id":"desktop_agent_session"})");
        EXPECT_EQ(test::received_session_headers(requests[0]), c.headers);
    }
}

// One reply and all that must follow from it. A string in `answer` means the command succeeds with
// that text; a shell::Error means it fails with that text.
struct ReplyCase {
    const char* name;
    NextResponse reply;
    std::variant<std::string, shell::Error> answer;
    std::vector<std::string> records; // after "Chat message received" and "Sending chat request to"
};

TEST_F(AiCommands, ChatAnswersEveryKindOfReply) {
    store(test::full_session);
    // 299 and 300 mark the upper edge of success. Only 401 and 403 turn into "Session expired";
    // 402 stays a plain API error. The last case has no status record, since no status ever
    // arrived, and its sentence is the one about leads because the message sent is "my leads".
    const std::vector<ReplyCase> cases{
        {"object re-encoded with sorted keys at every depth",
         {.status = 200,
          .body = R"({ "b": 2, "a": {"d": [ {"z": 1, "y": null} ], "c": "x"} })",
          .content_type = "application/json"},
         std::string(R"({"a":{"c":"x","d":[{"y":null,"z":1}]},"b":2})"),
         {"INFO Chat API response status: 200 OK",
          R"(INFO Chat API response: {"a":{"c":"x","d":[{"y":null,"z":1}]},"b":2})"}},
        {"a JSON string keeps its quotes; 299 is success",
         {.status = 299, .body = R"("just text")", .content_type = "application/json"},
         std::string(R"("just text")"),
         {"INFO Chat API response status: 299 <unknown status code>",
          R"(INFO Chat API response: "just text")"}},
        {"2xx reply not JSON",
         {.status = 200, .body = "OK"},
         std::string("I understand. How can I help you further?"),
         {"INFO Chat API response status: 200 OK", "ERROR Failed to parse API response: parse error*"}},
        {"2xx reply cut off",
         {.status = 200, .json = json{{"message", "a long enough answer"}}, .close_early = "mid_body"},
         std::string("I understand. How can I help you further?"),
         {"INFO Chat API response status: 200 OK",
          "ERROR Failed to parse API response: the connection closed before the whole reply arrived*"}},
        {"401",
         {.status = 401, .body = "Unauthorized"},
         shell::Error{"Session expired: Unauthorized"},
         {"INFO Chat API response status: 401 Unauthorized",
          "ERROR API request failed with status: 401 Unauthorized - Unauthorized"}},
        {"403",
         {.status = 403, .body = R"({"detail":"expired"})"},
         shell::Error{R"(Session expired: {"detail":"expired"})"},
         {"INFO Chat API response status: 403 Forbidden",
          R"(ERROR API request failed with status: 403 Forbidden - {"detail":"expired"})"}},
        {"402",
         {.status = 402, .body = "pay first"},
         shell::Error{"API Error 402 Payment Required: pay first"},
         {"INFO Chat API response status: 402 Payment Required",
          "ERROR API request failed with status: 402 Payment Required - pay first"}},
        {"300 is failure",
         {.status = 300, .body = "choose"},
         shell::Error{"API Error 300 Multiple Choices: choose"},
         {"INFO Chat API response status: 300 Multiple Choices",
          "ERROR API request failed with status: 300 Multiple Choices - choose"}},
        {"status without a phrase",
         {.status = 599, .body = "odd"},
         shell::Error{"API Error 599 <unknown status code>: odd"},
         {"INFO Chat API response status: 599 <unknown status code>",
          "ERROR API request failed with status: 599 <unknown status code> - odd"}},
        {"failure reply cut off gives the empty text",
         {.status = 500, .body = "a failure text long enough to cut", .close_early = "mid_body"},
         shell::Error{"API Error 500 Internal Server Error: "},
         {"INFO Chat API response status: 500 Internal Server Error",
          "ERROR API request failed with status: 500 Internal Server Error - "}},
        {"failure reply in another charset",
         {.status = 502, .body_base64 = "Y2Fm6Q==", .content_type = "text/plain; charset=iso-8859-1"},
         shell::Error{"API Error 502 Bad Gateway: café"},
         {"INFO Chat API response status: 502 Bad Gateway",
          "ERROR API request failed with status: 502 Bad Gateway - café"}},
        {"connection dropped before the reply: offline answer",
         {.close_early = "before_head"},
         std::string("I can help you manage leads. What specific information do you need?"),
         {"ERROR Failed to send API request: the connection closed before a reply arrived*"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases are const, so the path they share is filled in on a copy.
        NextResponse reply = c.reply;
        reply.path = chat_path;
        m_backend.set_next_response(reply);
        // The log keeps growing through the loop. Taking its size just before the call leaves the
        // records of earlier rounds out of the comparison.
        const auto mark = log_mark();

        auto answer = test::run_awaitable(send_chat_message("my leads"));

        if (const auto* text = std::get_if<std::string>(&c.answer)) {
            ASSERT_TRUE(answer.ok()) << answer.error();
            // Wraps the text as a JSON string without parsing it. For the reply "just text" the
            // quotes are therefore part of the expected value.
            EXPECT_EQ(*answer, json(*text));
        } else {
            ASSERT_FALSE(answer.ok()) << answer->dump();
            EXPECT_EQ(answer.error(), std::get<shell::Error>(c.answer).text);
        }
        // These two records come before the outcome is known, so they lead in each case. The
        // dropped connection, for example, adds one more and must give exactly three records.
        std::vector<std::string> records{"INFO Chat message received: my leads",
                                         "INFO Sending chat request to: " + chat_url()};
        records.insert(records.end(), c.records.begin(), c.records.end());
        expect_records_since(mark, records);
    }
}

// Fixes how the offline sentence is chosen: the message is lower-cased, then searched for "lead",
// next for a greeting, then for "help", with a general sentence if nothing is found. The matches
// are plain substrings, not whole words, and the first hit wins.
TEST_F(AiCommands, OfflineSentencesWhenTheBackendIsGone) {
    store(test::full_session);
    // Stopped only after the session is stored. From here on a connection can't be made at all,
    // unlike the dropped connection in the reply cases, and the log record differs accordingly.
    // chat_url() is still used afterwards.
    m_backend.stop();
    const std::string leads = "I can help you manage leads. What specific information do you need?";
    const std::string greeting = "Hello! I'm your Zelk AI assistant. How can I help you today?";
    const std::string help =
        "I can assist you with leads, CRM tasks, and business operations. What do you need help with?";
    const std::string other =
        "I understand. Let me help you with that. What specific assistance do you need?";
    // "which" is a greeting because it contains "hi", whereas "h i" is not, as the space breaks
    // the match. Changing the order of the searches would change the answers for "Hello and LEAD"
    // and "help with this".
    const std::vector<std::pair<std::string, std::string>> cases{
        {"Show my LEADS", leads},
        {"this is misleading", leads}, // "lead" comes first, though "this" holds "hi"
        {"Hello and LEAD", leads},
        {"Hi there", greeting},
        {"this one", greeting},
        {"HELLO", greeting},
        {"which", greeting},
        {"H\xC4\xB0T", greeting}, // capital dotted I lowers to "i" and a combining dot
        {"please help me", help},
        {"HELP", help},
        {"help with this", greeting}, // "this" holds "hi", tested before "help"
        {"", other},
        {"What now?", other},
        {"h i", other},
    };
    for (const auto& [message, sentence] : cases) {
        SCOPED_TRACE(message);
        const auto mark = log_mark();
        auto answer = test::run_awaitable(send_chat_message(message));
        ASSERT_TRUE(answer.ok()) << answer.error();
        EXPECT_EQ(*answer, json(sentence));
        // The message is logged as it came, and the empty one leaves just the prefix with its
        // trailing space. A new case should hold no line break, since records_since takes one line
        // as one record, and should not be last in the expected text with a "*", which would match
        // by prefix.
        expect_records_since(mark, {"INFO Chat message received: " + message,
                                    "INFO Sending chat request to: " + chat_url(),
                                    "ERROR Failed to send API request: could not connect to the backend*"});
    }

    // The summary has no offline answer: the client's text is the error.
    auto summary = test::run_awaitable(analyze_file(file_with("notes.txt", "text")));
    ASSERT_FALSE(summary.ok());
    EXPECT_TRUE(summary.error().starts_with("could not connect to the backend")) << summary.error();
}

// A configuration that can't be loaded is an error of its own, passed on word for word by both
// commands, and must not be mistaken for an unreachable backend.
TEST_F(AiCommands, UnloadableConfigurationEndsBothCommands) {
    const std::string load_error = test::BackendCommandTest::break_config_file();
    // break_config_file gives an empty text if the damaged file loads after all; the comparisons
    // below would then prove nothing.
    ASSERT_FALSE(load_error.empty());

    // "hello" would earn the offline greeting if this failure were handled like a lost connection,
    // so the expected error shows that it isn't.
    auto chat = test::run_awaitable(send_chat_message("hello"));
    ASSERT_FALSE(chat.ok());
    EXPECT_EQ(chat.error(), load_error);

    auto summary = test::run_awaitable(analyze_file(file_with("notes.txt", "text")));
    ASSERT_FALSE(summary.ok());
    EXPECT_EQ(summary.error(), load_error);

    // The file is read before the configuration, so its own failure comes first.
    auto missing = test::run_awaitable(analyze_file((m_dir / "missing.txt").string()));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "Failed to read file: No such file or directory");

    // Covers all three calls above: neither command may send anything without a loaded
    // configuration.
    EXPECT_TRUE(m_backend.recorded_requests().empty());
}

// The limit counts bytes, but a character is kept whole or dropped whole, so the part sent can be
// up to three bytes shorter than 8000. The marker comes on top of the limit: 8001 ASCII bytes go
// out as 8000 plus the 15 of the marker.
TEST_F(AiCommands, SummaryForwardsAtMost8000BytesCutOnACharacterBoundary) {
    store(test::no_session);
    const std::string marker = "... [truncated]";
    const auto run = [](std::size_t n) { return std::string(n, 'a'); };
    struct Case {
        const char* name;
        std::string content;
        std::string forwarded;
    };
    // With 7998 letters and "€x" the file has 8002 bytes and the euro sign fills bytes 7999 to
    // 8001, so the cut moves back to 7998. With 7996 letters, the emoji and "z", the emoji ends
    // exactly at 8000 and stays. In the last case 65535 letters leave one byte in the first piece,
    // so the euro sign is split one to two.
    const std::vector<Case> cases{
        {"empty file", "", ""},
        {"exactly 8000 bytes", run(8000), run(8000)},
        {"8001 ASCII bytes", run(8000) + "b", run(8000) + marker},
        {"two-byte character ending at byte 8000", run(7998) + "é", run(7998) + "é"},
        {"two-byte character across the cut", run(7999) + "é", run(7999) + marker},
        {"three-byte character across the cut", run(7998) + "€x", run(7998) + marker},
        {"four-byte character across the cut", run(7997) + "😀", run(7997) + marker},
        {"four-byte character ending at byte 8000", run(7996) + "😀" + "z", run(7996) + "😀" + marker},
        // Read in pieces of 64 KiB: a character split between two of them is still one character.
        {"character across a piece boundary far past the cut", run(65535) + "€" + "z", run(8000) + marker},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_backend.reset();
        const std::string path = file_with("input.txt", c.content);
        m_backend.set_next_response({.path = chat_path, .json = json{{"message", "the summary"}}});

        auto answer = test::run_awaitable(analyze_file(path));
        ASSERT_TRUE(answer.ok()) << answer.error();
        EXPECT_EQ(*answer, json("the summary"));

        const auto requests = m_backend.recorded_requests();
        ASSERT_EQ(requests.size(), 1U);
        // The whole object is compared, so a second key would fail too. The outer parentheses are
        // needed because the preprocessor would otherwise split the macro's arguments at the comma
        // inside the braces.
        EXPECT_EQ(requests[0].json_body(), (json{{"message", summary_prompt(path, c.forwarded)}}));
    }
}

// Runs the summary through the same sessions as the chat, so both commands are held to one rule
// for the headers.
TEST_F(AiCommands, SummaryRequestAsReceived) {
    const std::string path = file_with("notes.txt", "Quarterly numbers:\n- up 4% \"net\"\n");
    for (const auto& c : optional_rule_cases()) {
        SCOPED_TRACE(c.name);
        m_backend.reset();
        store(c.session);
        m_backend.set_next_response({.path = chat_path, .json = json{{"message", "s"}}});
        // Taken anew in each round, so the single "Analyzing file" record expected below is this
        // round's own.
        const auto mark = log_mark();

        auto answer = test::run_awaitable(analyze_file(path));
        ASSERT_TRUE(answer.ok()) << answer.error();
        EXPECT_EQ(*answer, json("s"));

        const auto requests = m_backend.recorded_requests();
        ASSERT_EQ(requests.size(), 1U);
        EXPECT_EQ(requests[0].method, "POST");
        EXPECT_EQ(requests[0].path, chat_path);
        EXPECT_EQ(requests[0].query, "");
        EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
        // One key only: the summary is no part of the chat's conversation.
        EXPECT_EQ(requests[0].body, R"({"message":"Analyze this file and give a clear summary:\n\nFile: )" +
                                        path + R"(\n\nQuarterly numbers:\n- up 4% \"net\"\n"})");
        EXPECT_EQ(test::received_session_headers(requests[0]), c.headers);
        expect_records_since(mark, {"INFO Analyzing file: " + path});
    }

    // A relative path is read from the working directory and named in the prompt as given.
    m_backend.reset();
    m_backend.set_next_response({.path = chat_path, .json = json{{"message", "s"}}});
    // The working directory belongs to the whole process. It is put back before the first ASSERT,
    // because a failing ASSERT leaves the function at once and later tests would run in this
    // test's temporary folder.
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(m_dir.path());
    auto relative = test::run_awaitable(analyze_file("notes.txt"));
    std::filesystem::current_path(previous);
    ASSERT_TRUE(relative.ok()) << relative.error();
    const auto requests = m_backend.recorded_requests();
    ASSERT_EQ(requests.size(), 1U);
    // Only the prompt is compared here: it must name "notes.txt" and not the resolved path, while
    // the content shows that the right file was read.
    EXPECT_EQ(requests[0].json_body().at("message"),
              summary_prompt("notes.txt", "Quarterly numbers:\n- up 4% \"net\"\n"));
}

// Differs from the chat in that there are no substitute sentences for a lost connection or an
// unreadable reply; those come back as errors. 401 also gets no wording of its own and reads like
// any other failed status.
TEST_F(AiCommands, SummaryAnswersEveryKindOfReply) {
    store(test::full_session);
    const std::string path = file_with("notes.txt", "text");
    // A "message" that is a string is the summary, even when empty. Valid JSON without one, be it
    // a number, another key, an array or a bare string, still succeeds, with "No summary
    // returned". A failed status gives its body after "AI API error: ", and nothing after it if
    // the body was cut off.
    const std::vector<std::pair<NextResponse, std::variant<std::string, shell::Error>>> cases{
        {{.json = json{{"message", "A short summary."}, {"type", "text"}}}, std::string("A short summary.")},
        {{.json = json{{"message", ""}}}, std::string("")},
        {{.status = 201, .json = json{{"message", 5}}}, std::string("No summary returned")},
        {{.json = json{{"summary", "elsewhere"}}}, std::string("No summary returned")},
        {{.json = json::array({"message"})}, std::string("No summary returned")},
        {{.json = json("message")}, std::string("No summary returned")},
        {{.body = "not json"}, shell::Error{"parse error*"}},
        {{.json = json{{"message", "cut off in the middle"}}, .close_early = "mid_body"},
         shell::Error{"the connection closed before the whole reply arrived*"}},
        {{.status = 401, .body = "Unauthorized"}, shell::Error{"AI API error: Unauthorized"}},
        {{.status = 402, .body = "pay first"}, shell::Error{"AI API error: pay first"}},
        {{.status = 500, .body = "a failure text long enough to cut", .close_early = "mid_body"},
         shell::Error{"AI API error: "}},
        {{.close_early = "before_head"}, shell::Error{"the connection closed before a reply arrived*"}},
    };
    for (const auto& [reply, expected] : cases) {
        // These cases have no name, so the trace is made from status and body. A reply with
        // neither text nor JSON shows up as "null", which is how an empty json value prints.
        SCOPED_TRACE(::testing::PrintToString(reply.status) + " " +
                     reply.body.value_or(reply.json.value_or(json()).dump()));
        NextResponse next = reply;
        next.path = chat_path;
        m_backend.set_next_response(next);
        const auto mark = log_mark();

        auto answer = test::run_awaitable(analyze_file(path));

        if (const auto* text = std::get_if<std::string>(&expected)) {
            ASSERT_TRUE(answer.ok()) << answer.error();
            EXPECT_EQ(*answer, json(*text));
        } else {
            ASSERT_FALSE(answer.ok()) << answer->dump();
            // Some expected texts end in "*" because just the start of the client's or parser's
            // message is fixed; record_matches treats those as prefixes and compares the others in
            // full.
            EXPECT_TRUE(test::record_matches(answer.error(), std::get<shell::Error>(expected).text))
                << answer.error();
        }
        // Failures go back in the answer only; the first record is the only one.
        expect_records_since(mark, {"INFO Analyzing file: " + path});
    }
}

// Reading and checking the file comes before any request, so each failure here must end the
// command with its reason and leave the backend untouched.
TEST_F(AiCommands, SummaryOfAFileThatCannotBeReadSendsNothing) {
    store(test::full_session);
    std::filesystem::create_directory(m_dir / "folder");
    // The files are written while this table is built. The byte sequences cover different breaches
    // of UTF-8: a lone Latin-1 byte, an overlong form, a surrogate and a character cut off by the
    // end of the file. With pieces of 64 KiB, the bad byte after 200000 letters falls in the
    // fourth piece and the cut one after 100000 in the second, so checking just the first piece
    // would miss both.
    const std::vector<std::pair<std::string, std::string>> cases{
        {(m_dir / "missing.txt").string(), "Failed to read file: No such file or directory"},
        {(m_dir / "folder").string(), "Failed to read file: Is a directory"},
        {file_with("latin1.txt", "caf\xE9"), "Failed to read file: the file is not valid UTF-8 text"},
        {file_with("overlong.txt", "\xC0\xAF"), "Failed to read file: the file is not valid UTF-8 text"},
        {file_with("surrogate.txt", "\xED\xA0\x80"), "Failed to read file: the file is not valid UTF-8 text"},
        {file_with("cut.txt", "ok \xE2\x82"), "Failed to read file: the file is not valid UTF-8 text"},
        // The whole file is judged, also far beyond the bytes that are sent.
        {file_with("late.txt", std::string(200000, 'a') + "\xFF"),
         "Failed to read file: the file is not valid UTF-8 text"},
        {file_with("late-cut.txt", std::string(100000, 'a') + "\xE2\x82"),
         "Failed to read file: the file is not valid UTF-8 text"},
        // A source that never ends stops at the read limit (lowered here) instead of filling memory.
        {"/dev/zero", "Failed to read file: file too large to read into memory"},
    };
    // The limits become 1048576 and 4194304 bytes. Both lie well above the largest file here,
    // 200001 bytes, so the other cases still fail for their own reasons and only the endless
    // source runs into a limit.
    set_file_read_limits_for_tests(FileReadLimits{1 << 20, 4 << 20});
    for (const auto& [path, error] : cases) {
        SCOPED_TRACE(path);
        auto answer = test::run_awaitable(analyze_file(path));
        ASSERT_FALSE(answer.ok()) << answer->dump();
        EXPECT_EQ(answer.error(), error);
    }
    set_file_read_limits_for_tests(std::nullopt);
    // The backend isn't reset within the loop, so this one check covers all the cases together.
    EXPECT_TRUE(m_backend.recorded_requests().empty());
}

} // namespace
} // namespace zelk
