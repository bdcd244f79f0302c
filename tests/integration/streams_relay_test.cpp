// The notification stream relay against a real WebSocket server over TLS on loopback (ws_server.mjs),
// with the agent's real configuration file and log file in a temporary folder. The relay's tasks and the
// server's report pipe share one io_context that each test runs on its own thread until the event it
// waits for has happened, or a deadline has passed.

#include "backend/notification_streams.hpp"
#include "config/app_config.hpp"
#include "log_capture.hpp"
#include "log_targets.hpp"
#include "temp_dir.hpp"
#include "tls_certs.hpp"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <shell/log.hpp>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

namespace net = boost::asio;
namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using zelk::test::EnvGuard;
using zelk::test::TempDir;

// Characters with a meaning in a query, and a marker that is easy to search the log for.
const std::string kToken = "tok-SECRET-4f2a&x=1+y%2Fz?w";
// The same token as it travels: percent-encoded, one query parameter.
const std::string kSentToken = "tok-SECRET-4f2a%26x%3D1%2By%252Fz%3Fw";
const std::string kKeepAlive = R"({"type":"ping"})";
const std::string kActivity = "ws-activity";
const std::string kActivityPath = "/ws/activity/notifications/";

zelk::StreamTimings fast_timings() {
    zelk::StreamTimings timings;
    timings.ping_interval = 250ms;
    timings.reconnect_pause = 300ms;
    timings.handshake_timeout = 5s;
    return timings;
}

double millis(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

void run_to_completion(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        throw std::runtime_error("cannot start " + args[0]);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error(args[0] + " failed");
    }
}

// A server certificate that the test authority signed for a name the relay never connects to.
std::pair<fs::path, fs::path> sign_certificate_for_other_host(const zelk::test::TlsCerts& certs,
                                                              const fs::path& dir) {
    fs::create_directories(dir);
    const fs::path key = dir / "other.key", csr = dir / "other.csr", pem = dir / "other.pem",
                   ext = dir / "other.ext";
    zelk::test::write_file(ext, "basicConstraints=critical,CA:FALSE\nextendedKeyUsage=serverAuth\n"
                                "subjectAltName=DNS:other.invalid\n");
    run_to_completion({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                       "-nodes", "-keyout", key.string(), "-out", csr.string(), "-subj",
                       "/CN=other.invalid"});
    run_to_completion({"openssl", "x509", "-req", "-in", csr.string(), "-CA", certs.ca_cert.string(),
                       "-CAkey", certs.ca_key.string(), "-CAcreateserial", "-out", pem.string(), "-days", "2",
                       "-extfile", ext.string()});
    return {pem, key};
}

// ws_server.mjs as a child process: commands go to its standard input, its report lines are read on the
// test's io_context.
class WsServer {
  public:
    WsServer(net::io_context& ioc, const fs::path& cert, const fs::path& key, int refuse_status)
        : m_out(ioc) {
        int in[2];
        int out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe2 failed");
        }
        const std::string script = std::string(ZELK_SOURCE_DIR) + "/tests/integration/ws_server.mjs";
        std::vector<std::string> args = {"node", script, "--cert", cert.string(), "--key", key.string()};
        if (refuse_status != 0) {
            args.insert(args.end(), {"--refuse", std::to_string(refuse_status)});
        }
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        const int rc = posix_spawnp(&m_pid, "node", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        if (rc != 0) {
            ::close(in[1]);
            ::close(out[0]);
            throw std::runtime_error("cannot start node");
        }
        m_in = in[1];
        m_out.assign(out[0]);
        read_next();
    }

    ~WsServer() {
        ::close(m_in); // the server exits when its input closes
        boost::system::error_code ignored;
        m_out.close(ignored);
        ::kill(m_pid, SIGTERM);
        int status = 0;
        while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
    }

    WsServer(const WsServer&) = delete;
    WsServer& operator=(const WsServer&) = delete;

    int port() const { return m_port; }

    // Sends a command and gives its sequence number, which the server's "done" report carries.
    int command(json command) {
        command["seq"] = ++m_seq;
        const std::string line = command.dump() + "\n";
        if (::write(m_in, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            throw std::runtime_error("cannot write to the server");
        }
        return m_seq;
    }

    std::vector<json> events(std::string_view kind) const {
        std::vector<json> found;
        for (const auto& e : m_events) {
            if (e.value("event", "") == kind) {
                found.push_back(e);
            }
        }
        return found;
    }

    // The reports of one kind whose request address begins with `path` (open and refused).
    std::vector<json> events_on(std::string_view kind, std::string_view path) const {
        std::vector<json> found;
        for (const auto& e : events(kind)) {
            if (e.value("url", "").starts_with(path)) {
                found.push_back(e);
            }
        }
        return found;
    }

    std::vector<json> messages(int id) const {
        std::vector<json> found;
        for (const auto& e : events("message")) {
            if (e["id"] == id) {
                found.push_back(e);
            }
        }
        return found;
    }

    std::optional<json> done(int seq) const {
        for (const auto& e : events("done")) {
            if (e["seq"] == seq) {
                return e;
            }
        }
        return std::nullopt;
    }

  private:
    void read_next() {
        net::async_read_until(m_out, m_buffer, '\n', [this](boost::system::error_code ec, std::size_t) {
            if (ec) {
                return;
            }
            std::istream input(&m_buffer);
            std::string line;
            std::getline(input, line);
            json report = json::parse(line);
            if (report.contains("port")) {
                m_port = report["port"].get<int>();
            } else {
                m_events.push_back(std::move(report));
            }
            read_next();
        });
    }

    pid_t m_pid = 0;
    int m_in = -1;
    net::posix::stream_descriptor m_out;
    net::streambuf m_buffer;
    int m_port = 0;
    int m_seq = 0;
    std::vector<json> m_events;
};

struct Record {
    std::string target;
    std::string level;
    std::string message;
};

struct Event {
    std::string name;
    json payload;
};

class StreamsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::signal(SIGPIPE, SIG_IGN);
        shell::log::Settings settings;
        settings.folder = m_dir / "logs";
        settings.file_name = "agent.log";
        ASSERT_TRUE(shell::log::init(settings).ok());
    }

    // Whatever a test did, no record may carry a stored token or a stream address.
    void TearDown() override {
        std::istringstream log(log_text());
        std::string line;
        while (std::getline(log, line)) {
            for (const auto& secret : m_secrets) {
                EXPECT_EQ(line.find(secret), std::string::npos) << line;
            }
            EXPECT_EQ(line.find("token="), std::string::npos) << line;
            EXPECT_EQ(line.find("wss://"), std::string::npos) << line;
        }
    }

    void store_token(std::optional<std::string> token, std::string secret_marker = {}) {
        auto config = zelk::AppConfig::make_default();
        config.zelk_api.access_token = token;
        ASSERT_TRUE(config.save().ok());
        if (token && !token->empty()) {
            m_secrets.push_back(secret_marker.empty() ? *token : secret_marker);
        }
    }

    void start_server(int refuse_status = 0, std::optional<std::pair<fs::path, fs::path>> cert_and_key = {}) {
        const auto [cert, key] = cert_and_key.value_or(std::pair{m_certs.server_cert, m_certs.server_key});
        m_server = std::make_unique<WsServer>(m_ioc, cert, key, refuse_status);
        ASSERT_TRUE(run_until([&] { return m_server->port() != 0; }, 30s)) << "the server did not start";
        m_backend_host.emplace("ZELK_BACKEND_HOST", "127.0.0.1:" + std::to_string(m_server->port()));
    }

    // Starts the streams on the test's io_context. Each run of events also wakes the test's loop, so that
    // run_until looks again. A run holding "throw me" fails its emission, with every event of it but that
    // one recorded.
    shell::Result<json> connect(const zelk::StreamTimings& timings = fast_timings()) {
        return zelk::connect_all_ws(
            m_ioc,
            [this](const std::string& name, shell::StringPayloads texts, std::function<void()> delivered) {
                bool fail = false;
                {
                    const std::lock_guard lock(m_events_mutex);
                    for (std::size_t i = 0; i < texts.size(); ++i) {
                        if (texts[i] == "throw me") {
                            fail = true;
                        } else {
                            m_events.push_back({name, std::string(texts[i])});
                        }
                    }
                    // Unless the test holds them, reports are dropped here, which counts as delivered.
                    if (m_hold_reports && !fail) {
                        m_reports.push_back({texts.size(), texts.bytes(), std::move(delivered)});
                    }
                }
                net::post(m_ioc, [] {});
                if (fail) {
                    throw std::runtime_error("listener failed");
                }
            },
            timings);
    }

    // Reports the delivery of the first `count` held runs not yet reported.
    void deliver(std::size_t count) {
        std::vector<HeldRun> reports;
        {
            const std::lock_guard lock(m_events_mutex);
            count = std::min(count, m_reports.size() - m_reported);
            reports.assign(m_reports.begin() + static_cast<std::ptrdiff_t>(m_reported),
                           m_reports.begin() + static_cast<std::ptrdiff_t>(m_reported + count));
            m_reported += count;
        }
        for (const auto& run : reports) {
            run.report();
        }
    }

    // The events and bytes of each held run not yet reported, oldest first.
    std::vector<std::pair<std::size_t, std::size_t>> unreported_runs() const {
        const std::lock_guard lock(m_events_mutex);
        std::vector<std::pair<std::size_t, std::size_t>> runs;
        for (std::size_t i = m_reported; i < m_reports.size(); ++i) {
            runs.emplace_back(m_reports[i].events, m_reports[i].bytes);
        }
        return runs;
    }

    std::size_t event_count() const {
        const std::lock_guard lock(m_events_mutex);
        return m_events.size();
    }

    // How many events came from the `from`th on, and the bytes of their texts.
    std::pair<std::size_t, std::size_t> events_since(std::size_t from) const {
        const std::lock_guard lock(m_events_mutex);
        std::pair<std::size_t, std::size_t> sizes{m_events.size() - from, 0};
        for (std::size_t i = from; i < m_events.size(); ++i) {
            sizes.second += m_events[i].payload.get_ref<const std::string&>().size();
        }
        return sizes;
    }

    std::vector<Event> events() const {
        const std::lock_guard lock(m_events_mutex);
        return m_events;
    }

    // Runs the io_context on this thread until `done` holds; false when the deadline passed first.
    template <class Pred> bool run_until(Pred done, std::chrono::steady_clock::duration limit = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            m_ioc.run_one_until(deadline);
            if (m_ioc.stopped()) {
                m_ioc.restart();
            }
        }
        return true;
    }

    bool server_command(const json& command) {
        const int seq = m_server->command(command);
        if (!run_until([&] { return m_server->done(seq).has_value(); })) {
            return false;
        }
        return !m_server->done(seq)->contains("error");
    }

    std::string log_text() const { return zelk::test::log_file_text(m_dir / "logs" / "agent.log"); }

    // The agent library's records mentioning `stream_id`, in order.
    std::vector<Record> stream_records(const std::string& stream_id) const {
        static const std::regex line_shape(R"(^\[[^\]]*\]\[[^\]]*\]\[([^\]]*)\]\[([A-Z]+)\] (.*)$)");
        std::vector<Record> records;
        std::istringstream log(log_text());
        std::string line;
        std::smatch match;
        while (std::getline(log, line)) {
            if (std::regex_match(line, match, line_shape) && match[1].str() == zelk::log_target::lib &&
                match[3].str().find(stream_id) != std::string::npos) {
                records.push_back({match[1], match[2], match[3]});
            }
        }
        return records;
    }

    std::vector<std::string> stream_messages(const std::string& stream_id) const {
        std::vector<std::string> messages;
        for (const auto& r : stream_records(stream_id)) {
            messages.push_back(r.level + " " + r.message);
        }
        return messages;
    }

    std::size_t count_records(const std::string& stream_id, const std::string& level_and_message) const {
        const auto messages = stream_messages(stream_id);
        return static_cast<std::size_t>(std::count(messages.begin(), messages.end(), level_and_message));
    }

    TempDir m_dir;
    zelk::test::TlsCerts m_certs = zelk::test::make_tls_certs(m_dir / "certs");
    EnvGuard m_config_home{"XDG_CONFIG_HOME", (m_dir / "config").string()};
    EnvGuard m_cert_file{"SSL_CERT_FILE", m_certs.ca_cert.string()};
    std::optional<EnvGuard> m_backend_host;
    std::vector<std::string> m_secrets;
    mutable std::mutex m_events_mutex;
    std::vector<Event> m_events;
    bool m_hold_reports = false;
    struct HeldRun {
        std::size_t events;
        std::size_t bytes;
        std::function<void()> report;
    };
    std::vector<HeldRun> m_reports;
    std::size_t m_reported = 0;
    net::io_context m_ioc;
    std::unique_ptr<WsServer> m_server;
};

TEST(StreamTimingsTest, ProductValues) {
    const zelk::StreamTimings product;
    EXPECT_EQ(product.ping_interval, 30s);
    EXPECT_EQ(product.reconnect_pause, 5s);
    EXPECT_EQ(product.handshake_timeout, 30s);
    EXPECT_EQ(zelk::ws_keep_alive_text, kKeepAlive);
    EXPECT_EQ(zelk::ws_outgoing_queue_capacity, 8u);
}

// Sends every kind of frame on each of the three connections and checks what was relayed and recorded.
TEST_F(StreamsTest, RelaysTextFramesOfEachStreamAndDropsEveryOtherKind) {
    store_token(kToken);
    start_server();
    auto answer = connect();
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_TRUE(answer->is_null());

    ASSERT_TRUE(run_until([&] { return m_server->events("open").size() == 3; }));
    for (const auto& stream : zelk::notification_streams) {
        SCOPED_TRACE(std::string(stream.id));
        const auto opens = m_server->events_on("open", stream.path);
        ASSERT_EQ(opens.size(), 1u);
        EXPECT_EQ(opens[0]["url"], std::string(stream.path) + "?token=" + kSentToken);
        EXPECT_TRUE(opens[0]["protocol"].is_null());
    }

    struct Frame {
        const char* kind;
        std::string data;
    };
    for (const auto& stream : zelk::notification_streams) {
        const std::string id(stream.id);
        const int connection = m_server->events_on("open", stream.path)[0]["id"];
        const std::vector<Frame> frames = {
            {"text", id + " first"}, {"binary", "binary " + id},
            {"ping", "ping " + id},  {"pong", "pong " + id},
            {"text", "throw me"},    {"text", R"({"type":"pong"})"},
            {"text", "not json {"},  {"fragments", id + " in three parts"},
            {"text", id + " last"},
        };
        for (const auto& frame : frames) {
            ASSERT_TRUE(server_command(
                {{"cmd", "send"}, {"id", connection}, {"kind", frame.kind}, {"data", frame.data}}));
        }
    }
    ASSERT_TRUE(run_until([&] {
        std::size_t lasts = 0;
        for (const auto& e : events()) {
            lasts += e.payload.is_string() && e.payload.get<std::string>().ends_with(" last") ? 1 : 0;
        }
        return lasts == 3;
    }));

    for (const auto& stream : zelk::notification_streams) {
        const std::string id(stream.id);
        SCOPED_TRACE(id);
        std::vector<json> payloads;
        for (const auto& e : events()) {
            if (e.name == id) {
                payloads.push_back(e.payload);
            }
        }
        // The failed emission of "throw me" ends nothing: the frames after it still come.
        EXPECT_EQ(payloads, (std::vector<json>{id + " first", R"({"type":"pong"})", "not json {",
                                               id + " in three parts", id + " last"}));
        EXPECT_EQ(stream_messages(id), (std::vector<std::string>{
                                           "INFO Connecting WS: " + id,
                                           "INFO WS connected: " + id,
                                           "INFO [" + id + "] " + id + " first",
                                           "INFO [" + id + "] throw me",
                                           "INFO [" + id + "] {\"type\":\"pong\"}",
                                           "INFO [" + id + "] not json {",
                                           "INFO [" + id + "] " + id + " in three parts",
                                           "INFO [" + id + "] " + id + " last",
                                       }));
    }
    // Every ping was answered with its own data.
    ASSERT_TRUE(run_until([&] { return m_server->events("pong").size() == 6; }));
    for (const auto& stream : zelk::notification_streams) {
        const std::string id(stream.id);
        const int connection = m_server->events_on("open", stream.path)[0]["id"];
        std::multiset<std::string> answered;
        for (const auto& pong : m_server->events("pong")) {
            if (pong["id"] == connection) {
                answered.insert(pong["data"].get<std::string>());
            }
        }
        EXPECT_EQ(answered, (std::multiset<std::string>{"ping " + id, "between"})) << id;
    }
    for (const auto& e : events()) {
        EXPECT_TRUE(e.name == "ws-activity" || e.name == "ws-whatsapp" || e.name == "ws-email") << e.name;
    }
    // The tasks begin in the order they were started.
    const std::string log = log_text();
    EXPECT_LT(log.find("Connecting WS: ws-activity"), log.find("Connecting WS: ws-whatsapp"));
    EXPECT_LT(log.find("Connecting WS: ws-whatsapp"), log.find("Connecting WS: ws-email"));
}

// A server may send its first frame right behind its answer to the handshake, in the same read.
TEST_F(StreamsTest, RelaysAFrameThatCameWithTheAnswerToTheHandshake) {
    store_token(kToken);
    start_server();
    ASSERT_TRUE(server_command({{"cmd", "greet"}, {"data", "welcome"}}));
    ASSERT_TRUE(connect().ok());
    ASSERT_TRUE(run_until([&] { return events().size() == 3; })) << events().size() << " events";
    std::multiset<std::string> names;
    for (const auto& e : events()) {
        EXPECT_EQ(e.payload, "welcome");
        names.insert(e.name);
    }
    EXPECT_EQ(names, (std::multiset<std::string>{"ws-activity", "ws-whatsapp", "ws-email"}));
}

// Frames read back to back are handed over together, but a whole frame never waits for the end of the
// next one when that end does not come. After a frame that never ends nothing more can be read, so each
// case has a stream of its own. The long frame fills more than one TLS record, so the start of the next
// frame is still in the TLS layer when the long one has been read.
TEST_F(StreamsTest, AWholeFrameDoesNotWaitForTheEndOfTheNextOne) {
    store_token(kToken);
    start_server();
    ASSERT_TRUE(connect(fast_timings()).ok());
    ASSERT_TRUE(run_until([&] { return m_server->events("open").size() == 3; }));
    const std::string long_frame = "long " + std::string(40000, 'x');
    const std::map<std::string, std::string> last_frames = {{"ws-activity", "short"},
                                                            {"ws-whatsapp", long_frame}};
    for (const auto& stream : zelk::notification_streams) {
        const auto last = last_frames.find(std::string(stream.id));
        if (last == last_frames.end()) {
            continue;
        }
        const int connection = m_server->events_on("open", stream.path)[0]["id"];
        ASSERT_TRUE(
            server_command({{"cmd", "send"}, {"id", connection}, {"kind", "text"}, {"data", "before"}}));
        ASSERT_TRUE(server_command(
            {{"cmd", "send"}, {"id", connection}, {"kind", "text-then-part"}, {"data", last->second}}));
    }
    ASSERT_TRUE(run_until([&] { return events().size() == 4; }, 5s)) << events().size() << " events";
    for (const auto& [id, last] : last_frames) {
        SCOPED_TRACE(id);
        std::vector<json> payloads;
        for (const auto& e : events()) {
            if (e.name == id) {
                payloads.push_back(e.payload);
            }
        }
        EXPECT_EQ(payloads, (std::vector<json>{"before", last}));
    }
}

// A connection stops reading while as many of its events, or as many bytes of them, as the window holds are
// not yet delivered, and goes on, losing nothing, once few enough of both are left. The backlog waits in the
// connection meanwhile. Short frames fill the count first, long ones the bytes; each on a stream of its own.
TEST_F(StreamsTest, StopsReadingWhileTheWindowOfUndeliveredEventsIsFull) {
    struct Case {
        const char* stream;
        const char* path;
        std::string data;
        std::size_t total; // frames sent: more than the window and the run that passes it take
    };
    const std::string long_data(64 * 1024 - 8, 'x');
    const std::size_t long_window = zelk::ws_bytes_in_flight / (long_data.size() + 8);
    const Case cases[] = {
        {"ws-activity", "/ws/activity/notifications/", "frame",
         zelk::ws_events_in_flight + zelk::ws_events_in_flight / 2},
        {"ws-whatsapp", "/ws/whatsapp/tenant/notifications/", long_data, 3 * long_window},
    };
    m_hold_reports = true;
    store_token(kToken);
    start_server();
    ASSERT_TRUE(connect().ok());
    ASSERT_TRUE(run_until([&] { return m_server->events("open").size() == 3; }));

    for (const Case& c : cases) {
        SCOPED_TRACE(c.stream);
        const std::size_t before = events().size();
        const auto received = [&] { return event_count() - before; };
        const int connection = m_server->events_on("open", c.path)[0]["id"];
        ASSERT_TRUE(server_command(
            {{"cmd", "send"}, {"id", connection}, {"kind", "texts"}, {"data", c.data}, {"count", c.total}}));

        // Until the case delivers, all that has come since it began is undelivered.
        ASSERT_TRUE(run_until([&] {
            const auto [count, bytes] = events_since(before);
            return count >= zelk::ws_events_in_flight || bytes >= zelk::ws_bytes_in_flight;
        })) << received()
            << " events";
        // Frames read back to back are handed over together, so the last run may pass the window a little;
        // after it nothing more comes.
        std::size_t stopped_at = received();
        while (run_until([&] { return received() != stopped_at; }, 300ms)) {
            stopped_at = received();
        }
        ASSERT_LT(stopped_at, c.total) << "nothing held the stream back";

        // How many deliveries of runs, oldest first, bring both down to where reading resumes; each event of
        // a run counts.
        auto [undelivered_events, undelivered_bytes] = events_since(before);
        const auto runs = unreported_runs();
        std::size_t run_events = 0;
        for (const auto& run : runs) {
            run_events += run.first;
        }
        ASSERT_EQ(run_events, undelivered_events);
        std::size_t needed = 0;
        while (undelivered_events > zelk::ws_events_to_resume ||
               undelivered_bytes > zelk::ws_bytes_to_resume) {
            undelivered_events -= runs[needed].first;
            undelivered_bytes -= runs[needed].second;
            ++needed;
        }

        // One delivery short: no room yet.
        deliver(needed - 1);
        EXPECT_FALSE(run_until([&] { return received() > stopped_at; }, 300ms));
        // Then reading resumes, and with every event delivered as it comes, the rest follows.
        deliver(1);
        ASSERT_TRUE(run_until([&] { return received() > stopped_at; })) << "reading did not resume";
        ASSERT_TRUE(run_until([&] {
            deliver(c.total);
            return received() == c.total;
        })) << received()
            << " events";

        std::vector<json> expected;
        for (std::size_t i = 0; i < c.total; ++i) {
            expected.push_back(c.data + " " + std::to_string(i));
        }
        std::vector<json> payloads;
        const auto all = events();
        for (std::size_t i = before; i < all.size(); ++i) {
            EXPECT_EQ(all[i].name, c.stream);
            payloads.push_back(all[i].payload);
        }
        EXPECT_EQ(payloads, expected);
    }
}

TEST_F(StreamsTest, SendsOnlyKeepAliveFramesOneIntervalApartFromTheOpening) {
    store_token(kToken);
    start_server();
    const auto timings = fast_timings();
    ASSERT_TRUE(connect(timings).ok());
    ASSERT_TRUE(run_until([&] { return m_server->events("open").size() == 3; }));

    constexpr std::size_t kWanted = 3;
    ASSERT_TRUE(run_until([&] {
        for (const auto& open : m_server->events("open")) {
            if (m_server->messages(open["id"]).size() < kWanted) {
                return false;
            }
        }
        return true;
    }));
    // The server times each frame from the arrival of the handshake request, before the client can have
    // seen its connection open, so a keep-alive that left too early always shows as too early here.
    for (const auto& open : m_server->events("open")) {
        SCOPED_TRACE(open["url"].get<std::string>().substr(0, open["url"].get<std::string>().find('?')));
        const auto messages = m_server->messages(open["id"]);
        for (std::size_t k = 0; k < messages.size(); ++k) {
            EXPECT_EQ(messages[k]["text"], kKeepAlive);
            EXPECT_FALSE(messages[k]["binary"].get<bool>());
            EXPECT_GE(messages[k]["since_request_ms"].get<double>(),
                      static_cast<double>(k + 1) * millis(timings.ping_interval))
                << "keep-alive " << k + 1;
        }
    }
}

TEST_F(StreamsTest, ReconnectsAfterThePauseWithTheAddressItStartedWith) {
    store_token(kToken);
    start_server();
    const auto timings = fast_timings();
    ASSERT_TRUE(connect(timings).ok());
    ASSERT_TRUE(run_until([&] { return m_server->events_on("open", kActivityPath).size() == 1; }));
    // Neither a new token nor a logout reaches a running stream.
    store_token("tok-SECRET-replacement");
    store_token(std::nullopt);

    const std::string address = kActivityPath + "?token=" + kSentToken;
    std::vector<std::string> expected = {"INFO Connecting WS: " + kActivity,
                                         "INFO WS connected: " + kActivity};
    // A close handshake, then a connection dropped without TLS close_notify (stream_truncated).
    for (const std::string how : {"close", "terminate"}) {
        SCOPED_TRACE(how);
        const auto opens = m_server->events_on("open", kActivityPath);
        ASSERT_TRUE(server_command({{"cmd", "close"}, {"id", opens.back()["id"]}, {"how", how}}));
        const double closing_at = m_server->events("closing").back()["t"];
        expected.insert(expected.end(),
                        {"WARN WS " + kActivity + " disconnected, reconnecting in 5s...",
                         "INFO Connecting WS: " + kActivity, "INFO WS connected: " + kActivity});
        // The record and the server's report of the new connection travel separately; wait for both.
        ASSERT_TRUE(run_until([&] {
            return stream_messages(kActivity).size() == expected.size() &&
                   m_server->events_on("open", kActivityPath).size() == opens.size() + 1;
        }));
        EXPECT_EQ(stream_messages(kActivity), expected);

        const auto reopened = m_server->events_on("open", kActivityPath);
        ASSERT_EQ(reopened.size(), opens.size() + 1);
        EXPECT_EQ(reopened.back()["url"], address);
        EXPECT_GE(reopened.back()["t"].get<double>() - closing_at, millis(timings.reconnect_pause));
        if (how == "close") {
            // The client answered the close frame, so the server saw the closing handshake end cleanly.
            const auto closed = m_server->events("closed");
            const auto ended = std::find_if(closed.begin(), closed.end(),
                                            [&](const json& e) { return e["id"] == opens.back()["id"]; });
            ASSERT_NE(ended, closed.end());
            EXPECT_EQ((*ended)["code"], 1000);
        }
    }
}

TEST_F(StreamsTest, KeepsRetryingWhenTheServerRefusesTheHandshake) {
    store_token(kToken);
    start_server(403);
    const auto timings = fast_timings();
    ASSERT_TRUE(connect(timings).ok());

    constexpr std::size_t kAttempts = 3;
    ASSERT_TRUE(run_until([&] {
        return m_server->events_on("refused", kActivityPath).size() >= kAttempts &&
               count_records(kActivity, "INFO Connecting WS: " + kActivity) > kAttempts;
    }));
    const auto refused = m_server->events_on("refused", kActivityPath);
    for (std::size_t i = 0; i < refused.size(); ++i) {
        EXPECT_EQ(refused[i]["url"], kActivityPath + "?token=" + kSentToken);
        if (i > 0) {
            EXPECT_GE(refused[i]["t"].get<double>() - refused[i - 1]["t"].get<double>(),
                      millis(timings.reconnect_pause));
        }
    }
    const std::regex error_record("ERROR WS ws-activity error: .*declined.*, retrying in 5s\\.\\.\\.");
    const auto messages = stream_messages(kActivity);
    for (std::size_t i = 0; i + 1 < messages.size(); i += 2) {
        EXPECT_EQ(messages[i], "INFO Connecting WS: " + kActivity);
        EXPECT_TRUE(std::regex_match(messages[i + 1], error_record)) << messages[i + 1];
    }

    ASSERT_TRUE(server_command({{"cmd", "refuse"}, {"status", 0}}));
    EXPECT_TRUE(run_until([&] { return count_records(kActivity, "INFO WS connected: " + kActivity) == 1; }));
}

struct TlsCase {
    const char* name;
    bool trust_other_authority;
    bool certificate_for_other_host;
};

void PrintTo(const TlsCase& c, std::ostream* os) {
    *os << c.name;
}

class StreamsTlsTest : public StreamsTest, public ::testing::WithParamInterface<TlsCase> {};

TEST_P(StreamsTlsTest, RefusesAServerItCannotVerify) {
    const TlsCase& c = GetParam();
    const auto other = zelk::test::make_tls_certs(m_dir / "other-authority");
    std::optional<EnvGuard> trust;
    if (c.trust_other_authority) {
        trust.emplace("SSL_CERT_FILE", other.ca_cert.string());
    }
    store_token(kToken);
    start_server(0, c.certificate_for_other_host
                        ? std::optional(sign_certificate_for_other_host(m_certs, m_dir / "other-host"))
                        : std::nullopt);
    ASSERT_TRUE(connect().ok());

    const std::regex error_record(
        "ERROR WS ws-activity error: .*certificate verify failed.*, retrying in 5s\\.\\.\\.");
    ASSERT_TRUE(run_until([&] {
        const auto messages = stream_messages(kActivity);
        return std::any_of(messages.begin(), messages.end(),
                           [&](const std::string& m) { return std::regex_match(m, error_record); });
    })) << ::testing::PrintToString(stream_messages(kActivity));
    EXPECT_EQ(count_records(kActivity, "INFO WS connected: " + kActivity), 0u);
    EXPECT_TRUE(m_server->events("open").empty());
}

INSTANTIATE_TEST_SUITE_P(Peers, StreamsTlsTest,
                         ::testing::Values(TlsCase{"UntrustedAuthority", true, false},
                                           TlsCase{"CertificateForAnotherHost", false, true}),
                         [](const ::testing::TestParamInfo<TlsCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(StreamsTest, GivesUpAHandshakeThatIsNeverAnswered) {
    // A peer that accepts TCP connections and then says nothing at all.
    net::ip::tcp::acceptor silent(m_ioc, {net::ip::make_address("127.0.0.1"), 0});
    std::vector<std::unique_ptr<net::ip::tcp::socket>> held;
    std::function<void()> accept_next = [&] {
        held.push_back(std::make_unique<net::ip::tcp::socket>(m_ioc));
        silent.async_accept(*held.back(), [&](boost::system::error_code ec) {
            if (!ec) {
                accept_next();
            }
        });
    };
    accept_next();
    const EnvGuard host("ZELK_BACKEND_HOST", "127.0.0.1:" + std::to_string(silent.local_endpoint().port()));
    store_token(kToken);
    auto timings = fast_timings();
    timings.handshake_timeout = 300ms;
    ASSERT_TRUE(connect(timings).ok());

    const std::string timed_out =
        "ERROR WS " + kActivity + " error: The socket was closed due to a timeout, retrying in 5s...";
    ASSERT_TRUE(run_until([&] { return count_records(kActivity, timed_out) == 2; }));
    const auto messages = stream_messages(kActivity);
    EXPECT_EQ(std::vector<std::string>(messages.begin(), messages.begin() + 4),
              (std::vector<std::string>{"INFO Connecting WS: " + kActivity, timed_out,
                                        "INFO Connecting WS: " + kActivity, timed_out}));
}

TEST_F(StreamsTest, ATokenWithALineBreakStaysOneQueryValue) {
    store_token("abc-SECRET-crlf\r\nX-Injected: yes#frag", "SECRET-crlf");
    start_server();
    ASSERT_TRUE(connect().ok());
    ASSERT_TRUE(run_until([&] { return m_server->events("open").size() == 3; }));
    for (const auto& stream : zelk::notification_streams) {
        SCOPED_TRACE(std::string(stream.id));
        const auto opens = m_server->events_on("open", stream.path);
        ASSERT_EQ(opens.size(), 1u);
        EXPECT_EQ(opens[0]["url"],
                  std::string(stream.path) + "?token=abc-SECRET-crlf%0D%0AX-Injected%3A%20yes%23frag");
    }
}

TEST(StreamAddress, PercentEncodesTheToken) {
    const std::pair<const char*, const char*> cases[] = {
        {"plain-Token_1.2~3", "plain-Token_1.2~3"},
        {"tok&admin=1#frag", "tok%26admin%3D1%23frag"},
        {"a b+c/d?e%f", "a%20b%2Bc%2Fd%3Fe%25f"},
        {"\xC3\xA9\x01\x7F", "%C3%A9%01%7F"},
        {"", ""},
    };
    for (const auto& [token, sent] : cases) {
        SCOPED_TRACE(token);
        EXPECT_EQ(zelk::stream_address("h:1", "/ws/p/", token), std::string("wss://h:1/ws/p/?token=") + sent);
    }
}

TEST_F(StreamsTest, StartsNothingWithoutAStoredAccessToken) {
    const EnvGuard host("ZELK_BACKEND_HOST", "127.0.0.1:1");
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::function<std::string()> expected_error; // empty: the streams start
    };
    const auto config_file = [] { return zelk::AppConfig::config_path().value(); };
    const std::vector<Case> cases = {
        {"no token stored", [&] { store_token(std::nullopt); },
         [] { return std::string("No access token"); }},
        {"configuration unreadable",
         [&] {
             fs::create_directories(config_file().parent_path());
             zelk::test::write_file(config_file(), "[zelk_api\naccess_token = \"tok-SECRET-unread\"\n");
             m_secrets.push_back("tok-SECRET-unread");
         },
         [] {
             auto load = zelk::AppConfig::load();
             return load.ok() ? std::string("(the broken file loaded)") : load.error();
         }},
        {"empty token counts as stored", [&] { store_token(""); }, [] { return std::string(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        const std::string expected = c.expected_error();
        const std::size_t before = count_records(kActivity, "INFO Connecting WS: " + kActivity);
        const auto answer = connect();
        // Lets any task that was started write its first record. A poll that found no work at all leaves
        // the io_context stopped, hence the restart.
        m_ioc.restart();
        m_ioc.poll();
        const std::size_t started = count_records(kActivity, "INFO Connecting WS: " + kActivity) - before;
        if (expected.empty()) {
            EXPECT_TRUE(answer.ok());
            EXPECT_EQ(started, 1u);
        } else {
            ASSERT_FALSE(answer.ok());
            EXPECT_EQ(answer.error(), expected);
            EXPECT_EQ(started, 0u);
        }
    }
}

} // namespace
