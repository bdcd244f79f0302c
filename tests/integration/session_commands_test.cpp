// Sign-in, logout and the session checks against the stand-in backend over real TLS, with the
// configuration file and the log file in a temporary home.

#include "backend/fingerprint.hpp"
#include "commands/session_commands.hpp"
#include "config/app_config.hpp"
#include "log_capture.hpp"
#include "run_awaitable.hpp"
#include "standin_backend.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include <shell/log.hpp>
#include <strings.h>
#include <variant>

namespace zelk {
namespace {

using nlohmann::json;
using test::NextResponse;
using test::StandinBackend;

// The same text is expected in the request bodies, in the header and in the stored configuration.
const std::string fingerprint(device_fingerprint_constant);

// Gives each test a new temporary directory as its home, with its own configuration and log, so no
// test sees the session or the records of another.
class SessionCommands : public ::testing::Test {
  protected:
    // The environment guards are in the initializer list, so the temporary home is in force before
    // the log is opened. ADD_FAILURE is used because the ASSERT macros return from the function,
    // which a constructor does not allow.
    SessionCommands()
        : m_home("HOME", m_dir.path().string()),
          m_config_home("XDG_CONFIG_HOME", (m_dir / "config").string()) {
        auto started = shell::log::init({m_dir / "logs", "agent.log", 40000, false});
        if (!started) {
            ADD_FAILURE() << started.error();
        }
    }

    // Reads the whole file each time. Tests that need the records of one step note the size
    // beforehand and look only at what follows.
    std::string log_text() const { return test::log_file_text(m_dir / "logs" / "agent.log"); }

    // Replaces the stored session values, everything else at its defaults.
    static void store(const ZelkApiConfig& api) {
        auto saved = AppConfig::update([&](AppConfig& config) {
            // Taken out before the assignment and put back after it, because the value passed in
            // replaces the whole section and brings its own base_url.
            const auto base_url = config.zelk_api.base_url;
            config.zelk_api = api;
            config.zelk_api.base_url = base_url;
        });
        // A failure here leaves this helper but not the calling test, which goes on with whatever
        // was stored before.
        ASSERT_TRUE(saved.ok()) << saved.error();
    }

    // The stored session values; base_url, which no session command touches, is left out.
    static ZelkApiConfig stored() {
        // This function returns a value, so ASSERT cannot be used. A failed load is recorded as a
        // test failure and default values are returned.
        auto config = AppConfig::load();
        EXPECT_TRUE(config.ok()) << config.error();
        ZelkApiConfig api = config.ok() ? config->zelk_api : ZelkApiConfig{};
        // Cleared so that the result can be compared as a whole with values built in the tests,
        // which do not set it.
        api.base_url.clear();
        return api;
    }

    static void break_config_file() {
        auto path = AppConfig::config_path();
        ASSERT_TRUE(path.ok());
        // Does nothing if the directory exists, so the helper works both before and after a first
        // save.
        std::filesystem::create_directories(path->parent_path());
        test::write_file(*path, "this is [not toml\n");
    }

    // The order of these members matters. The guards take their values from m_dir, so it must be
    // built first. Destruction runs in reverse: the backend goes first, then the environment is
    // restored, and the directory goes last.
    test::TempDir m_dir;
    test::EnvGuard m_home;
    test::EnvGuard m_config_home;
    StandinBackend m_backend;
};

// The state before a sign-in or logout. Each value is recognisable, so a comparison shows which
// field was replaced and which was kept. ai_access_key is no part of the session and has to
// survive both operations.
ZelkApiConfig old_session() {
    ZelkApiConfig api;
    api.access_token = "old-access";
    api.refresh_token = "old-refresh";
    api.tunnel_token = "old-tunnel";
    api.device_fingerprint = "old-fingerprint";
    api.ai_access_key = "ai-key";
    return api;
}

// The state after a successful sign-in. It starts from old_session(), so ai_access_key is carried
// over, while the fingerprint is replaced by the constant. A row in which the refresh token is
// kept passes "old-refresh".
ZelkApiConfig signed_in(std::string access, std::string refresh, std::string tunnel) {
    ZelkApiConfig api = old_session();
    api.access_token = std::move(access);
    api.refresh_token = std::move(refresh);
    api.tunnel_token = std::move(tunnel);
    api.device_fingerprint = fingerprint;
    return api;
}

// Good replies for the three steps of a sign-in; a test swaps one of them to make that step fail.
// The tunnel tokens of init and upgrade differ, so the stored value shows which reply it came
// from.
const NextResponse init_ok{.path = "/api/auth/tunnel/init/", .json = json{{"tunnel_token", "tun-init"}}};
const NextResponse login_ok{.path = "/api/auth/login/",
                            .json = json{{"access", "acc-new"}, {"refresh", "ref-new"}}};
const NextResponse upgrade_ok{.path = "/api/auth/tunnel/upgrade/", .json = json{{"tunnel_token", "tun-up"}}};

TEST_F(SessionCommands, SignInRequestsAsReceived) {
    m_backend.set_next_response(init_ok);
    m_backend.set_next_response(login_ok);
    m_backend.set_next_response(upgrade_ok);

    // The password has a space at both ends to show that it is sent untrimmed.
    auto answer = test::run_awaitable(login_user("someone@example.com", " pass word "));
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(*answer, json(true));

    const auto requests = m_backend.recorded_requests();
    // Stops here if a step is missing, since the loop below indexes the requests by position.
    ASSERT_EQ(requests.size(), 3U);
    struct Expected {
        const char* path;
        std::string body;
        std::vector<std::pair<std::string, std::string>> session_headers;
    };
    // Put together without JSON escaping, so it is right as long as the fingerprint has no quote
    // or backslash. Init and upgrade send the same body.
    const std::string fingerprint_body = R"({"fingerprint":")" + fingerprint + R"("})";
    // The session headers build up as values arrive: none for init, then the tunnel token with the
    // fingerprint, then the bearer token as well. The upgrade still sends "tun-init", because its
    // replacement comes with the reply to this very request.
    const std::vector<Expected> expected{
        {"/api/auth/tunnel/init/", fingerprint_body, {}},
        {"/api/auth/login/",
         R"({"email":"someone@example.com","force_logout":true,"password":" pass word ","platform":"desktop"})",
         {{"X-Tunnel-Token", "tun-init"}, {"X-Device-Fingerprint", fingerprint}}},
        {"/api/auth/tunnel/upgrade/",
         fingerprint_body,
         {{"Authorization", "Bearer acc-new"},
          {"X-Tunnel-Token", "tun-init"},
          {"X-Device-Fingerprint", fingerprint}}},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].path);
        EXPECT_EQ(requests[i].method, "POST");
        EXPECT_EQ(requests[i].path, expected[i].path);
        EXPECT_EQ(requests[i].body, expected[i].body);
        EXPECT_EQ(requests[i].header("Content-Type"), "application/json");
        std::vector<std::pair<std::string, std::string>> session;
        // In the order they went out; HTTP/2 carries every header name in lower case.
        for (const auto& [name, value] : requests[i].raw_headers) {
            for (const char* wanted : {"Authorization", "X-Tunnel-Token", "X-Device-Fingerprint"}) {
                // The name is matched without regard to case and stored in the spelling of the
                // expectation. Since the outer loop follows the received headers, their order is
                // kept and a header sent twice would appear twice.
                if (strcasecmp(name.c_str(), wanted) == 0) {
                    session.emplace_back(wanted, value);
                }
            }
        }
        EXPECT_EQ(session, expected[i].session_headers);
    }

    // The upgraded tunnel token must have replaced the one from init.
    auto api = stored();
    EXPECT_EQ(api.access_token, "acc-new");
    EXPECT_EQ(api.refresh_token, "ref-new");
    EXPECT_EQ(api.tunnel_token, "tun-up");
    EXPECT_EQ(api.device_fingerprint, fingerprint);
}

// No replies are prepared, so the backend answers on its own and checks the credentials itself.
TEST_F(SessionCommands, DemoCredentialsSignInWithTheDefaultAnswers) {
    auto answer = test::run_awaitable(login_user(m_backend.demo_email(), m_backend.demo_password()));
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(*answer, json(true));
    auto api = stored();
    ASSERT_TRUE(api.access_token.has_value());
    EXPECT_FALSE(api.access_token->empty());
    EXPECT_EQ(api.device_fingerprint, fingerprint);

    auto refused = test::run_awaitable(login_user(m_backend.demo_email(), "wrong"));
    // A refused login is a normal answer with the value false. The error side of the result is for
    // failures of the kind listed in the next test.
    ASSERT_TRUE(refused.ok()) << refused.error();
    EXPECT_EQ(*refused, json(false));
    // Fixes the status and the beginning of the reply text; the wording of the detail is left
    // open.
    EXPECT_NE(log_text().find("Login failed with status: 401 Unauthorized - {\"detail\":"),
              std::string::npos);
}

// One sign-in: what the backend replies at each step, and what must then be seen in the answer,
// the requests, the log and the stored session.
struct Outcome {
    const char* name;
    std::vector<NextResponse> answers;
    bool broken_config = false;
    // A bool means the command answered, with true for signed in and false for refused. A string
    // means it failed with an error that begins with this text.
    std::variant<bool, std::string> answer;  // the value, or the beginning of the error text
    std::vector<std::string> paths;          // requests the backend received, in order
    // Compared as a beginning too. The row with the unreadable failure body ends in a newline,
    // which shows that nothing was written after the dash.
    std::optional<std::string> error_record; // the one error record, or none at all
    std::optional<ZelkApiConfig> after;      // what is stored afterwards; nullopt: the old session
};

TEST_F(SessionCommands, EveryOutcomeOfTheSignIn) {
    const std::string init = "/api/auth/tunnel/init/";
    const std::string login = "/api/auth/login/";
    const std::string upgrade = "/api/auth/tunnel/upgrade/";
    // Three patterns run through the rows. A failed init, or a login that gets no reply, is an
    // error. A login that is refused or brings no usable access token answers false and leaves an
    // error record. A failed upgrade does no harm: the sign-in succeeds and keeps the token from
    // init. For init and upgrade the token decides and not the status, so a 500 that carries one
    // is accepted.
    const std::vector<Outcome> cases{
        {"tunnel init failed in transport",
         {{.path = init, .close_early = "before_head"}},
         false,
         std::string("Tunnel init failed: the connection"),
         {init},
         std::nullopt,
         std::nullopt},
        {"tunnel init reply not JSON",
         {{.path = init, .body = "<html>"}},
         false,
         std::string("Failed to parse tunnel response: parse error"),
         {init},
         std::nullopt,
         std::nullopt},
        {"tunnel init reply unreadable",
         {{.path = init, .json = json{{"tunnel_token", "tun-init"}}, .close_early = "mid_body"}},
         false,
         std::string("Failed to parse tunnel response: the connection"),
         {init},
         std::nullopt,
         std::nullopt},
        {"tunnel token not text",
         {{.path = init, .json = json{{"tunnel_token", 5}}}},
         false,
         std::string("No tunnel token received"),
         {init},
         std::nullopt,
         std::nullopt},
        {"tunnel init reply not an object",
         {{.path = init, .json = json::array({"tunnel_token"})}},
         false,
         std::string("No tunnel token received"),
         {init},
         std::nullopt,
         std::nullopt},
        {"tunnel init status 500 with a token goes on",
         {{.path = init, .status = 500, .json = json{{"tunnel_token", "tun-init"}}}, login_ok, upgrade_ok},
         false,
         true,
         {init, login, upgrade},
         std::nullopt,
         signed_in("acc-new", "ref-new", "tun-up")},
        {"login failed in transport",
         {init_ok, {.path = login, .close_early = "before_head"}},
         false,
         std::string("Login request failed: the connection"),
         {init, login},
         std::nullopt,
         std::nullopt},
        {"login status 401",
         {init_ok, {.path = login, .status = 401, .body = "bad credentials"}},
         false,
         false,
         {init, login},
         "Login failed with status: 401 Unauthorized - bad credentials",
         std::nullopt},
        {"login failure body unreadable",
         {init_ok, {.path = login, .status = 503, .body = "a long failure text", .close_early = "mid_body"}},
         false,
         false,
         {init, login},
         "Login failed with status: 503 Service Unavailable - \n",
         std::nullopt},
        {"login reply not JSON",
         {init_ok, {.path = login, .body = "OK"}},
         false,
         false,
         {init, login},
         "Failed to parse login response: parse error",
         std::nullopt},
        {"login reply without a text access",
         {init_ok, {.path = login, .json = json{{"refresh", "ref-new"}, {"access", 12}}}},
         false,
         false,
         {init, login},
         "No access token in response",
         std::nullopt},
        {"tunnel upgrade dropped",
         {init_ok, login_ok, {.path = upgrade, .close_early = "before_head"}},
         false,
         true,
         {init, login, upgrade},
         std::nullopt,
         signed_in("acc-new", "ref-new", "tun-init")},
        {"tunnel upgrade status 500 with a token",
         {init_ok, login_ok, {.path = upgrade, .status = 500, .json = json{{"tunnel_token", "tun-500"}}}},
         false,
         true,
         {init, login, upgrade},
         std::nullopt,
         signed_in("acc-new", "ref-new", "tun-500")},
        {"tunnel upgrade reply not JSON",
         {init_ok, login_ok, {.path = upgrade, .body = "nope"}},
         false,
         true,
         {init, login, upgrade},
         std::nullopt,
         signed_in("acc-new", "ref-new", "tun-init")},
        {"login reply without refresh keeps the stored one",
         {init_ok, {.path = login, .json = json{{"access", "acc-new"}, {"refresh", nullptr}}}, upgrade_ok},
         false,
         true,
         {init, login, upgrade},
         std::nullopt,
         signed_in("acc-new", "old-refresh", "tun-up")},
        {"an empty access token is a token",
         {init_ok, {.path = login, .json = json{{"access", ""}}}, upgrade_ok},
         false,
         true,
         {init, login, upgrade},
         std::nullopt,
         signed_in("", "old-refresh", "tun-up")},
        {"configuration unreadable after the login",
         {init_ok, login_ok, upgrade_ok},
         true,
         false,
         {init, login, upgrade},
         "Failed to save login tokens",
         std::nullopt},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_backend.reset();
        // Written anew for each row, so a sign-in that must not save can be recognised by the old
        // values still being there.
        store(old_session());
        std::string config_before;
        // The file is broken before login_user starts, yet the row expects all three requests. The
        // sign-in must therefore come upon the problem only when it saves, and answer false
        // instead of an error.
        if (c.broken_config) {
            break_config_file();
            config_before = test::read_file(*AppConfig::config_path());
        }
        // A row prepares replies only for the steps it should reach; the list of paths below shows
        // that it went no further.
        for (const auto& a : c.answers) {
            m_backend.set_next_response(a);
        }
        // Taken after the setup, so the checks below see the records of this sign-in alone.
        const std::size_t log_start = log_text().size();

        auto answer = test::run_awaitable(login_user("user@example.com", "secret"));

        if (const auto* value = std::get_if<bool>(&c.answer)) {
            ASSERT_TRUE(answer.ok()) << answer.error();
            EXPECT_EQ(*answer, json(*value));
        } else {
            ASSERT_FALSE(answer.ok()) << answer->dump();
            const auto& prefix = std::get<std::string>(c.answer);
            EXPECT_TRUE(answer.error().starts_with(prefix)) << answer.error();
            // The prefix must be followed by the failing part's own text.
            EXPECT_TRUE(prefix.ends_with("received") || answer.error().size() > prefix.size());
        }

        std::vector<std::string> paths;
        for (const auto& r : m_backend.recorded_requests()) {
            paths.push_back(r.path);
        }
        EXPECT_EQ(paths, c.paths);

        const std::string records = log_text().substr(log_start);
        const auto error_at = records.find("[ERROR] ");
        if (c.error_record) {
            ASSERT_NE(error_at, std::string::npos) << records;
            // Eight is the length of "[ERROR] ", so the comparison starts at the message. The next
            // check searches from one character further on and must find no second error record.
            EXPECT_EQ(records.substr(error_at + 8, c.error_record->size()), *c.error_record) << records;
            EXPECT_EQ(records.find("[ERROR] ", error_at + 1), std::string::npos) << records;
        } else {
            EXPECT_EQ(error_at, std::string::npos) << records;
        }
        // The alternative is checked first because std::get throws when the variant holds the
        // other one.
        const bool succeeded = std::holds_alternative<bool>(c.answer) && std::get<bool>(c.answer);
        // Compares two truth values, so the success record must also be absent whenever the
        // sign-in did not succeed.
        EXPECT_EQ(records.find("Login successful, tokens saved with tunnel security") != std::string::npos,
                  succeeded);

        if (c.broken_config) {
            // A failed save must leave the file byte for byte as it was. It is removed afterwards
            // so that a row added below this one could store its session again.
            EXPECT_EQ(test::read_file(*AppConfig::config_path()), config_before);
            std::filesystem::remove(*AppConfig::config_path());
        } else {
            EXPECT_EQ(stored(), c.after.value_or(old_session()));
        }
    }
}

TEST_F(SessionCommands, LogoutClearsEveryTokenAndKeepsTheRest) {
    store(old_session());
    // Returns its result directly, with no run_awaitable: logging out is a local change, and the
    // last check of this test confirms that no request was sent.
    auto answer = logout_user();
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(*answer, json(nullptr));
    // The four session values are cleared one by one from the old state, so the comparison also
    // demands that ai_access_key is still there.
    ZelkApiConfig expected = old_session();
    expected.access_token.reset();
    expected.refresh_token.reset();
    expected.tunnel_token.reset();
    expected.device_fingerprint.reset();
    EXPECT_EQ(stored(), expected);
    // Searches the raw text as well, which would reveal a token left under some other key that
    // loading ignores.
    const std::string file = test::read_file(*AppConfig::config_path());
    EXPECT_EQ(file.find("old-access"), std::string::npos);
    EXPECT_EQ(file.find("old-tunnel"), std::string::npos);
    EXPECT_EQ(file.find("old-refresh"), std::string::npos);

    // Signed out already: saved again, same answer.
    auto again = logout_user();
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(*again, json(nullptr));
    EXPECT_EQ(stored(), expected);
    EXPECT_NE(log_text().find("User logged out successfully - tokens cleared"), std::string::npos);
    EXPECT_TRUE(m_backend.recorded_requests().empty());
}

// What counts is whether a token is stored, not what it contains: an empty one makes the session
// valid and is returned as an empty string.
TEST_F(SessionCommands, StoredAccessTokenDecidesTheSessionChecks) {
    struct Case {
        const char* name;
        std::optional<std::string> access;
        bool valid;
        // The error has its own type, so that its text cannot be confused with a token, which is a
        // string too.
        std::variant<std::string, shell::Error> token;
    };
    const std::vector<Case> cases{
        {"signed out", std::nullopt, false, shell::Error{"No access token"}},
        {"empty token", "", true, std::string()},
        {"token", "tok-1", true, std::string("tok-1")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZelkApiConfig api;
        api.access_token = c.access;
        store(api);
        const std::size_t log_start = log_text().size();
        auto valid = validate_session();
        ASSERT_TRUE(valid.ok()) << valid.error();
        EXPECT_EQ(*valid, json(c.valid));
        // The search starts at log_start; otherwise the record of an earlier row with the same
        // result would satisfy it.
        EXPECT_NE(log_text().find(std::string("Session valid: ") + (c.valid ? "true" : "false"), log_start),
                  std::string::npos);

        auto token = get_access_token();
        if (const auto* text = std::get_if<std::string>(&c.token)) {
            ASSERT_TRUE(token.ok()) << token.error();
            EXPECT_EQ(*token, json(*text));
        } else {
            ASSERT_FALSE(token.ok());
            EXPECT_EQ(token.error(), std::get<shell::Error>(c.token).text);
        }
    }
    // The checks rely on the stored value alone and do not ask the backend whether the token is
    // still accepted.
    EXPECT_TRUE(m_backend.recorded_requests().empty());
}

TEST_F(SessionCommands, UnreadableConfigurationIsReportedWithTheLoadError) {
    break_config_file();
    // Loading directly gives the reference text, so the test does not depend on the wording of the
    // parser.
    const auto load_error = AppConfig::load();
    ASSERT_FALSE(load_error.ok());
    const std::string before = test::read_file(*AppConfig::config_path());

    // The three functions share one signature, which lets a single list of pointers hold them.
    for (auto* command : {&validate_session, &logout_user, &get_access_token}) {
        auto answer = command();
        ASSERT_FALSE(answer.ok());
        EXPECT_EQ(answer.error(), load_error.error());
    }
    // Matters most for logout, which normally writes: it must not replace a file it could not
    // read.
    EXPECT_EQ(test::read_file(*AppConfig::config_path()), before);

    // The connection test reads nothing at all.
    auto test_answer = test_api_connection();
    // Succeeds although the configuration is still broken.
    ASSERT_TRUE(test_answer.ok());
    EXPECT_EQ(*test_answer, json("API connection successful"));
    EXPECT_NE(log_text().find("API connection test requested"), std::string::npos);
}

// Each secret has its own number, so a failure tells which one reached the log. The run covers a
// sign-in, both session checks and a logout, whose records all end up in the text searched.
TEST_F(SessionCommands, NothingSecretReachesTheLog) {
    m_backend.set_next_response(
        {.path = "/api/auth/tunnel/init/", .json = json{{"tunnel_token", "TUN-SECRET-1"}}});
    // The e-mail address in the reply is no secret and must stay readable in the log, so masking
    // the whole reply would fail the test.
    m_backend.set_next_response(
        {.path = "/api/auth/login/",
         .json =
             json{{"access", "ACC-SECRET-2"}, {"refresh", "REF-SECRET-3"}, {"user", {{"email", "a@b.c"}}}}});
    m_backend.set_next_response(
        {.path = "/api/auth/tunnel/upgrade/", .json = json{{"tunnel_token", "TUN-SECRET-4"}}});

    auto answer = test::run_awaitable(login_user("agent@example.com", "PASSWORD-SECRET-5"));
    ASSERT_TRUE(answer.ok()) << answer.error();
    ASSERT_EQ(*answer, json(true));
    auto token = get_access_token();
    ASSERT_TRUE(token.ok());
    // Shows that the secret really passed through the commands, which gives its absence from the
    // log a meaning.
    EXPECT_EQ(*token, json("ACC-SECRET-2"));
    ASSERT_TRUE(validate_session().ok());
    ASSERT_TRUE(logout_user().ok());

    const std::string log = log_text();
    for (const char* secret :
         {"TUN-SECRET-1", "ACC-SECRET-2", "REF-SECRET-3", "TUN-SECRET-4", "PASSWORD-SECRET-5"}) {
        SCOPED_TRACE(secret);
        EXPECT_EQ(log.find(secret), std::string::npos) << log;
    }
    // The records of a sign-in, in order; the reply keeps its keys with masked values.
    std::size_t at = 0;
    for (const char* record :
         {"[INFO] Login attempt for email: agent@example.com\n", "[INFO] Initializing tunnel...\n",
          "[INFO] Tunnel initialized, attempting login...\n", "[INFO] Login response status: 200 OK\n",
          "[INFO] Login response: "
          "{\"access\":\"[masked]\",\"refresh\":\"[masked]\",\"user\":{\"email\":\"a@b.c\"}}\n",
          "[INFO] Login successful, tokens saved with tunnel security\n"}) {
        SCOPED_TRACE(record);
        const auto found = log.find(record, at);
        ASSERT_NE(found, std::string::npos) << log;
        at = found;
    }
}

} // namespace
} // namespace zelk
