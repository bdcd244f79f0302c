// The messaging, activity and mark-read commands against the stand-in backend over real TLS: the requests
// as the backend receives them, the header rules, every kind of reply, and the e-mail records.

#include "backend_command_fixture.hpp"
#include "commands/messaging_commands.hpp"
#include "run_awaitable.hpp"

#include <ctime>
#include <functional>
#include <gtest/gtest.h>
#include <variant>

namespace zelk {
namespace {

using nlohmann::json;
using test::NextResponse;

// Each path serves twice: it tells the backend which request a prepared reply belongs to, and it
// is compared with the path received. The comparison is exact, so the trailing slash is part of
// what is tested.
const std::string whatsapp_path = "/api/webwhatsapp/send/";
const std::string email_path = "/api/gmail/inbox/";
const std::string unread_path = "/api/whatsapp/conversations/";
const std::string activities_path = "/api/activities/";
// The id n-1_A has no character that needs percent-encoding, so it appears here unchanged. The
// last row of RequestsAsReceived covers an id that does need it.
const std::string mark_path = "/api/notifications/n-1_A/mark_as_read/";

// Mark-read carries the bearer token alone, whatever else is stored.
const test::HeaderList bearer_only_headers{{"Authorization", "Bearer acc-SECRET-1"}};

// Adds nothing to the base fixture; it gives the tests below their suite name.
class MessagingCommands : public test::BackendCommandTest {};

// The calendar date `offset_hours` east of UTC, the way the query carries it.
std::string date_at_offset(long offset_hours) {
    // The offset is added to the epoch seconds and the result is broken down as UTC, so the TZ
    // variable has no influence. At 23:00 UTC on 1 May, an offset of 14 gives 2 May and an offset
    // of -12 gives 1 May.
    const std::time_t shifted = std::time(nullptr) + offset_hours * 3600;
    std::tm utc{};
    gmtime_r(&shifted, &utc);
    char text[16];
    // strftime returns the length without the terminator, ten for a four-digit year, which becomes
    // the length of the string. Both arguments are evaluated before the constructor reads the
    // buffer, so it is filled by then.
    return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%d", &utc));
}

// Unlike date_at_offset, this follows the time zone of the process, which is the zone the
// activities query is expected to use.
std::string local_date_now() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[16];
    return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%d", &local));
}

// One command with fixed arguments and the traits in which its expected results differ from the
// others. The tests that hold for all commands loop over these rows.
struct Command {
    const char* name;
    // Each call starts the command afresh and waits for its result, so one row can be run against
    // many replies.
    std::function<shell::Result<json>()> run;
    std::string method;
    std::string path;
    // Begins the error text when the backend answers with a failure status. It ends in a colon and
    // a space because the status follows directly. Transport failures and a missing token are
    // reported without it.
    std::string failure_prefix;
    bool answers_ok = false;      // mark-read answers "ok" and never reads the body
    bool body_in_failure = false; // the e-mail error carries the reply text after the status
};

// The flags are positional: the e-mail row passes false, true to set body_in_failure alone, and
// the mark-read row passes true to set answers_ok. A new command added here is picked up by the
// three tests that loop over this list.
std::vector<Command> commands() {
    return {
        {"send_whatsapp_reply",
         [] {
             return test::run_awaitable(send_whatsapp_reply("+34600111222", "Hi", std::nullopt, std::nullopt,
                                                            std::nullopt, std::nullopt));
         },
         "POST", whatsapp_path, "WhatsApp reply error: "},
        {"send_email_reply",
         [] {
             return test::run_awaitable(
                 send_email_reply("anna@example.com", "Re: Offer", "Thanks", std::nullopt, std::nullopt));
         },
         "POST", email_path, "Email send error: ", false, true},
        {"fetch_whatsapp_unread", [] { return test::run_awaitable(fetch_whatsapp_unread()); }, "GET",
         unread_path, "API error: "},
        {"fetch_todays_activities", [] { return test::run_awaitable(fetch_todays_activities()); }, "GET",
         activities_path, "API error: "},
        {"mark_notification_read", [] { return test::run_awaitable(mark_notification_read("n-1_A")); },
         "POST", mark_path, "Mark read error: ", true},
    };
}

// What the e-mail row of commands() sends, and also the text of its log record, so the two must
// change together. The keys are in alphabetical order because nlohmann::json keeps object keys
// sorted.
const char* const email_payload =
    R"({"bcc_emails":[],"body":"Thanks","cc_emails":[],"html_body":"<p>Thanks</p>","subject":"Re: Offer","to_emails":["anna@example.com"]})";

// Runs each row against a successful reply and compares method, path, query, body and headers with
// literal expectations, then the answer and the log records.
TEST_F(MessagingCommands, RequestsAsReceived) {
    store(test::full_session);
    struct Case {
        const char* name;
        std::function<shell::Result<json>()> run;
        std::string method;
        std::string path;
        std::string query;
        std::string body;
        // nullopt expects the request to carry no Content-Type, which is the case for the rows
        // without a body.
        std::optional<std::string> content_type;
        bool bearer_only = false;
    };
    const std::string today = local_date_now();
    // The expected bodies are compared as text, so key order and escaping count. In the last row
    // the id has even its dots encoded: "/../" becomes "%2F%2E%2E%2F", which leaves no ".."
    // segment that could be resolved into another path.
    const std::vector<Case> cases{
        {"WhatsApp reply, optional arguments absent",
         [] {
             // An optional argument passed as nullopt leaves its key out of the body. The next row
             // shows the difference: an empty string is still a value, so to_name is sent as "".
             return test::run_awaitable(send_whatsapp_reply("+34 600", "Hi \"Maria\"", std::nullopt,
                                                            std::nullopt, std::nullopt, std::nullopt));
         },
         "POST", whatsapp_path, "", R"({"message":"Hi \"Maria\"","to_phone":"+34 600"})", "application/json"},
        {"WhatsApp reply, every argument given, empty ones included",
         [] { return test::run_awaitable(send_whatsapp_reply("", "Hola", "", "wa-acc-1", "lead", "101")); },
         "POST", whatsapp_path, "",
         R"({"account_id":"wa-acc-1","entity_id":"101","entity_type":"lead","message":"Hola","to_name":"","to_phone":""})",
         "application/json"},
        {"WhatsApp reply, one optional argument",
         [] {
             return test::run_awaitable(
                 send_whatsapp_reply("+1", "x", "Tom", std::nullopt, std::nullopt, std::nullopt));
         },
         "POST", whatsapp_path, "", R"({"message":"x","to_name":"Tom","to_phone":"+1"})", "application/json"},
        {"e-mail reply: paragraphs, markup unescaped, unused arguments nowhere",
         [] {
             return test::run_awaitable(send_email_reply("anna@example.com", "Re: Offer",
                                                         "Line 1\nLine 2\r\n\n<b>bold</b> & co\n",
                                                         "<IN-REPLY-TO-VALUE>", "MAIL-ACCOUNT-VALUE"));
         },
         "POST", email_path, "",
         R"({"bcc_emails":[],"body":"Line 1\nLine 2\r\n\n<b>bold</b> & co\n","cc_emails":[],)"
         R"("html_body":"<p>Line 1</p><p>Line 2\r</p><p></p><p><b>bold</b> & co</p><p></p>",)"
         R"("subject":"Re: Offer","to_emails":["anna@example.com"]})",
         "application/json"},
        {"e-mail reply with an empty body",
         [] { return test::run_awaitable(send_email_reply("", "", "", std::nullopt, std::nullopt)); }, "POST",
         email_path, "",
         R"({"bcc_emails":[],"body":"","cc_emails":[],"html_body":"<p></p>","subject":"","to_emails":[""]})",
         "application/json"},
        {"unread conversations", [] { return test::run_awaitable(fetch_whatsapp_unread()); }, "GET",
         unread_path, "has_unread=true&limit=10", "", std::nullopt},
        {"today's activities", [] { return test::run_awaitable(fetch_todays_activities()); }, "GET",
         activities_path, "date_from=" + today + "&date_to=" + today + "&status=pending", "", std::nullopt},
        {"mark read", [] { return test::run_awaitable(mark_notification_read("n-1_A")); }, "POST", mark_path,
         "", "", std::nullopt, true},
        {"mark read, an id that would be address syntax stays one segment",
         [] { return test::run_awaitable(mark_notification_read("a/../b?c#d%e f")); }, "POST",
         "/api/notifications/a%2F%2E%2E%2Fb%3Fc%23d%25e%20f/mark_as_read/", "", "", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the requests of the previous row; without it the check for exactly one request
        // would fail from the second row on.
        m_backend.reset();
        // Valid JSON on purpose: json(reply) below is a JSON string holding this text, so an
        // answer parsed into an object would not compare equal.
        const std::string reply = R"({"status":"sent","id":7})";
        m_backend.set_next_response({.path = c.path, .body = reply, .content_type = "application/json"});
        const auto mark = log_mark();

        auto answer = c.run();

        // ASSERT rather than EXPECT, because the next check dereferences the answer.
        ASSERT_TRUE(answer.ok()) << answer.error();
        // The reply goes to the page as it came, unparsed; mark-read answers its own text.
        EXPECT_EQ(*answer, json(c.bearer_only ? "ok" : reply));
        const auto requests = m_backend.recorded_requests();
        // Guards the index below and also shows that the command sent its request once, with no
        // repeat or extra call.
        ASSERT_EQ(requests.size(), 1U);
        EXPECT_EQ(requests[0].method, c.method);
        EXPECT_EQ(requests[0].path, c.path);
        EXPECT_EQ(requests[0].query, c.query);
        EXPECT_EQ(requests[0].body, c.body);
        EXPECT_EQ(requests[0].header("Content-Type"), c.content_type);
        EXPECT_EQ(test::received_session_headers(requests[0]),
                  (c.bearer_only ? bearer_only_headers : test::full_session_headers()));
        // Of these commands the e-mail reply alone writes a record, and that record holds the same
        // text as the body sent. For the others the empty list demands that nothing was logged.
        if (c.path == email_path) {
            expect_records_since(mark, {"INFO Email send payload: " + c.body});
        } else {
            expect_records_since(mark, {});
        }
    }
    // Searches the log of all rows together. The angle brackets are left out of the first marker,
    // so it would be found however they were written.
    const std::string log = log_text();
    EXPECT_EQ(log.find("IN-REPLY-TO-VALUE"), std::string::npos);
    EXPECT_EQ(log.find("MAIL-ACCOUNT-VALUE"), std::string::npos);
}

// The tunnel token and the fingerprint are optional: each is sent if stored and left out
// otherwise, without failing the command. Mark-read ignores both. Three sessions and five commands
// make fifteen runs.
TEST_F(MessagingCommands, BearerRuleSendsWhatIsStored) {
    struct Case {
        const char* name;
        test::Session session;
        test::HeaderList headers; // for the four bearer-required commands
    };
    // The session values are given as access token, tunnel token, fingerprint. A session without
    // an access token is missing here because it stops the command; the next test covers it.
    const std::vector<Case> cases{
        {"access token only",
         {"acc-SECRET-1", std::nullopt, std::nullopt},
         {{"Authorization", "Bearer acc-SECRET-1"}}},
        {"no tunnel token",
         {"acc-SECRET-1", std::nullopt, "fp-SECRET-3"},
         {{"Authorization", "Bearer acc-SECRET-1"}, {"X-Device-Fingerprint", "fp-SECRET-3"}}},
        {"no fingerprint",
         {"acc-SECRET-1", "tun-SECRET-2", std::nullopt},
         {{"Authorization", "Bearer acc-SECRET-1"}, {"X-Tunnel-Token", "tun-SECRET-2"}}},
    };
    for (const auto& c : cases) {
        // Stored once for all five commands; the reset in the inner loop clears the backend and
        // leaves the configuration alone.
        store(c.session);
        for (const auto& command : commands()) {
            SCOPED_TRACE(std::string(c.name) + ", " + command.name);
            m_backend.reset();
            m_backend.set_next_response({.path = command.path, .body = "{}"});
            auto answer = command.run();
            ASSERT_TRUE(answer.ok()) << answer.error();
            const auto requests = m_backend.recorded_requests();
            ASSERT_EQ(requests.size(), 1U);
            EXPECT_EQ(test::received_session_headers(requests[0]),
                      (command.answers_ok ? bearer_only_headers : c.headers));
        }
    }
}

TEST_F(MessagingCommands, NothingIsSentWithoutAnAccessTokenOrAConfiguration) {
    // The two other values are present, so the missing access token is the sole reason for the
    // refusal.
    store({std::nullopt, "tun-SECRET-2", "fp-SECRET-3"});
    for (const auto& command : commands()) {
        SCOPED_TRACE(command.name);
        const auto mark = log_mark();
        auto answer = command.run();
        ASSERT_FALSE(answer.ok()) << answer->dump();
        EXPECT_EQ(answer.error(), "No access token");
        expect_records_since(mark, {});
    }

    // Must come after the first loop, which needs a readable configuration. The returned text is
    // the load error, and the commands have to pass it on unchanged, without a prefix of their
    // own.
    const std::string load_error = break_config_file();
    for (const auto& command : commands()) {
        SCOPED_TRACE(std::string("configuration unreadable, ") + command.name);
        auto answer = command.run();
        ASSERT_FALSE(answer.ok()) << answer->dump();
        EXPECT_EQ(answer.error(), load_error);
    }
    // Nothing was reset since the start of the test, so this covers both loops.
    EXPECT_TRUE(m_backend.recorded_requests().empty());
}

// Crosses five commands with twelve replies. Each row is written once, and the expected answer is
// derived from the row's kind and the command's two flags.
TEST_F(MessagingCommands, EveryCommandAnswersEveryKindOfReply) {
    store(test::full_session);
    struct Row {
        const char* name;
        NextResponse reply;
        // A success answers this text (mark-read: "ok"); a failure status gives the command's prefix,
        // this status text and, for the e-mail, " - " and the reply text; a transport failure or an
        // unreadable success body gives the client's text.
        enum { answered, refused, unreadable, no_reply } kind;
        // For refused rows this is the status, " - " and the body, which the loop splits again for
        // commands that report the status alone.
        std::string text;
    };
    // The whole range from 200 to 299 counts as success, while 300 is refused like 404. When the
    // body of a failure is cut off, the status is still reported and the text after the dash is
    // empty.
    const std::vector<Row> rows{
        {"200 empty", {.status = 200, .body = ""}, Row::answered, ""},
        {"201", {.status = 201, .body = R"({"status":"created"})"}, Row::answered, R"({"status":"created"})"},
        {"204", {.status = 204}, Row::answered, ""},
        {"299", {.status = 299, .body = "fine"}, Row::answered, "fine"},
        {"declared charset",
         {.status = 200, .body_base64 = "Y2Fm6Q==", .content_type = "text/plain; charset=iso-8859-1"},
         Row::answered,
         "café"},
        {"success cut off",
         {.status = 200, .body = "a success text long enough to cut", .close_early = "mid_body"},
         Row::unreadable,
         "the connection closed before the whole reply arrived"},
        {"401", {.status = 401, .body = "denied"}, Row::refused, "401 Unauthorized - denied"},
        {"300", {.status = 300, .body = "choose"}, Row::refused, "300 Multiple Choices - choose"},
        {"404", {.status = 404, .body = "gone"}, Row::refused, "404 Not Found - gone"},
        {"599", {.status = 599, .body = "odd"}, Row::refused, "599 <unknown status code> - odd"},
        {"failure cut off",
         {.status = 500, .body = "a failure text long enough to cut", .close_early = "mid_body"},
         Row::refused,
         "500 Internal Server Error - "},
        {"no reply",
         {.close_early = "before_head"},
         Row::no_reply,
         "the connection closed before a reply arrived"},
    };
    for (const auto& command : commands()) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(command.name) + ", " + row.name);
            // The rows are shared by all commands and name no path, so each run works on a copy
            // that gets the command's own path.
            NextResponse next = row.reply;
            next.path = command.path;
            m_backend.set_next_response(next);
            const auto mark = log_mark();

            auto answer = command.run();

            // The payload is recorded even when no reply arrives, so the e-mail command has this
            // record in every row. A refusal adds an error record after it.
            std::vector<std::string> records;
            if (command.body_in_failure) {
                records.push_back(std::string("INFO Email send payload: ") + email_payload);
            }
            // A success cut off in the body fails the commands that read it. Mark-read is done
            // once it has the status, so the same reply is a success there.
            const bool succeeds =
                row.kind == Row::answered || (row.kind == Row::unreadable && command.answers_ok);
            if (succeeds) {
                ASSERT_TRUE(answer.ok()) << answer.error();
                EXPECT_EQ(*answer, json(command.answers_ok ? "ok" : row.text));
            } else if (row.kind == Row::refused) {
                ASSERT_FALSE(answer.ok()) << answer->dump();
                // "404 Not Found - gone" is cut to "404 Not Found". The unread command then
                // answers "API error: 404 Not Found", and the e-mail command "Email send error:
                // 404 Not Found - gone".
                const std::string status = row.text.substr(0, row.text.find(" - "));
                const std::string detail = command.body_in_failure ? row.text : status;
                EXPECT_EQ(answer.error(), command.failure_prefix + detail);
                if (command.body_in_failure) {
                    records.push_back("ERROR Email send failed: " + row.text);
                }
            } else {
                ASSERT_FALSE(answer.ok()) << answer->dump();
                // Only the beginning is fixed, and it is the client's text without the command's
                // prefix.
                EXPECT_TRUE(answer.error().starts_with(row.text)) << answer.error();
            }
            expect_records_since(mark, records);
        }
    }

    // Comes last because the rows above need a running backend. The session is still stored, so
    // the commands get past the token check and fail on connecting.
    m_backend.stop();
    for (const auto& command : commands()) {
        SCOPED_TRACE(std::string(command.name) + ", backend gone");
        auto answer = command.run();
        ASSERT_FALSE(answer.ok()) << answer->dump();
        EXPECT_TRUE(answer.error().starts_with("could not connect to the backend")) << answer.error();
    }
}

TEST_F(MessagingCommands, ActivitiesAskForTheLocalDate) {
    store(test::full_session);
    // Twenty-six hours apart, so the two zones never share a date.
    const std::vector<std::pair<std::string, long>> zones{{"UTC-14", 14}, {"UTC+12", -12}};
    std::vector<std::string> queried;
    for (const auto& [zone, offset_hours] : zones) {
        SCOPED_TRACE(zone);
        // Lives for one pass of the loop, so the second zone is set only after the first has been
        // undone.
        test::EnvGuard tz("TZ", zone);
        m_backend.reset();
        m_backend.set_next_response({.path = activities_path, .body = "[]"});
        // The expected date is taken before and after the call, because midnight may pass in
        // between. Either is accepted, but both ends of the range must show the same date.
        const std::string before = date_at_offset(offset_hours);
        auto answer = test::run_awaitable(fetch_todays_activities());
        const std::string after = date_at_offset(offset_hours);
        ASSERT_TRUE(answer.ok()) << answer.error();
        const auto requests = m_backend.recorded_requests();
        ASSERT_EQ(requests.size(), 1U);
        const std::string query = requests[0].query;
        const bool matches = query == "date_from=" + before + "&date_to=" + before + "&status=pending" ||
                             query == "date_from=" + after + "&date_to=" + after + "&status=pending";
        EXPECT_TRUE(matches) << query << " (expected " << before << ")";
        queried.push_back(query);
    }
    // The guard has restored TZ by now; this makes the C library read it again, so later tests do
    // not keep the last zone.
    tzset();
    ASSERT_EQ(queried.size(), 2U);
    // A date taken in UTC would normally give the same query in both passes, so the difference
    // shows that the zone is respected.
    EXPECT_NE(queried[0], queried[1]);
}

} // namespace
} // namespace zelk
