// Backend commands over a long link: the stand-in backend behind a TCP proxy on loopback that holds every
// piece of data back 25 ms each way (a round trip of 50 ms), and one session of commands run one after
// another, as a user makes them:
//
//   product      the agent's commands as the pages call them: login_user (tunnel init, login, tunnel
//                upgrade), then 20 commands in turn: send_chat_message, fetch_todays_activities,
//                fetch_whatsapp_unread, get_available_voices, five times
//   reference    the same requests (method, path, query, headers, bodies; the sign-in's tokens taken from
//                the replies) by a bare libcurl handle over one connection it keeps for the whole session
//
// Each session runs in a child process of its own with a fresh home folder, so each starts without a
// connection; sessions alternate between the sides (7 a side, --rounds=N). Every command is timed from its
// call to its answer. Also printed, for what the per-request connections of before cost: the same session
// by a bare handle that makes a new connection and TLS handshake for every request.
//
// Figures: the median command after the sign-in, the slowest of those 20 (each the median over the
// sessions), the sign-in (the connection's set-up and three requests) and the whole session.
#include "commands/ai_commands.hpp"
#include "commands/messaging_commands.hpp"
#include "commands/session_commands.hpp"
#include "commands/voice_commands.hpp"
#include "run_awaitable.hpp"
#include "standin_backend.hpp"
#include "support/bench_support.hpp"
#include "temp_dir.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <curl/curl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <shell/log.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using zelk::bench::env_or_empty;
using zelk::bench::Figure;
using zelk::bench::today;

// Passed to the proxy as --delay-ms and doubled for the round trip in the printed header, so both
// follow a change made here.
constexpr int k_delay_ms = 25;
// Also enters the count of requests the parent expects from the backend. As a multiple of the four
// kinds it gives each kind the same weight in a session: 20 commands are five of each.
constexpr int k_commands = 20;
constexpr int k_default_rounds = 7;
// Both session loops pick a kind with i % 4, so the 4 there has to follow the length of this
// array. The last branch in each loop takes whatever the first three did not match, so a new kind
// without a branch of its own would be timed as voices.
const char* const k_kinds[] = {"chat", "activities", "whatsapp", "voices"};

// Reads the steady clock, which a change of the system time does not move, and keeps fractions of
// a millisecond.
double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// ---- The product's session ------------------------------------------------------------------------------

bool answered(const shell::Result<json>& answer) {
    return answer.ok();
}

// Prints {"sign_in":ms,"commands":[ms,...]} or fails with 1.
int product_session() {
    // HOME is the fresh folder the parent made for this session, so the log lands there. This
    // comes before the clock starts and is not part of the sign-in figure.
    if (!shell::log::init(
            {std::filesystem::path(env_or_empty("HOME")) / "logs", "bench.log", 40000, false})) {
        return 1;
    }
    json times{{"commands", json::array()}};
    auto start = Clock::now();
    // run_awaitable gives back the finished answer, so the next command cannot start before this
    // one has ended.
    const auto signed_in = zelk::test::run_awaitable(
        zelk::login_user(env_or_empty("ZELK_BENCH_EMAIL"), env_or_empty("ZELK_BENCH_PASSWORD")));
    // Taken before the answer is checked, so the checks and the error output stay out of the
    // figure.
    times["sign_in"] = ms_since(start);
    // Only a successful result holding exactly true counts as signed in. That leaves two ways to
    // fail, and the message prints the unexpected value for one and the error for the other.
    if (!signed_in || *signed_in != json(true)) {
        std::fprintf(stderr, "bench: the product's sign-in failed: %s\n",
                     signed_in ? signed_in->dump().c_str() : signed_in.error().c_str());
        return 1;
    }
    for (int i = 0; i < k_commands; ++i) {
        const std::string kind = k_kinds[i % 4];
        start = Clock::now();
        // A placeholder that gives the variable a value before the branches; whichever branch runs
        // replaces it.
        shell::Result<json> answer = shell::Error{"unknown"};
        if (kind == "chat") {
            answer = zelk::test::run_awaitable(zelk::send_chat_message("show my leads"));
        } else if (kind == "activities") {
            answer = zelk::test::run_awaitable(zelk::fetch_todays_activities());
        } else if (kind == "whatsapp") {
            answer = zelk::test::run_awaitable(zelk::fetch_whatsapp_unread());
        } else {
            answer = zelk::test::run_awaitable(zelk::get_available_voices());
        }
        // The time is recorded even for a failed command, but a failure then returns before the
        // RESULT line, so a session cut short contributes no figures.
        times["commands"].push_back(ms_since(start));
        if (!answered(answer)) {
            std::fprintf(stderr, "bench: the product's %s failed: %s\n", kind.c_str(),
                         answer.error().c_str());
            return 1;
        }
    }
    // The prefix is how run_session finds this line among whatever else the child prints.
    std::printf("RESULT %s\n", times.dump().c_str());
    return 0;
}

// ---- The reference: a bare libcurl handle ----------------------------------------------------------------

std::size_t collect(char* data, std::size_t size, std::size_t count, void* into) {
    // libcurl may deliver one reply in several pieces, none of them null-terminated, so each is
    // appended by its length. Returning a count other than the one received would make libcurl
    // abort the transfer.
    static_cast<std::string*>(into)->append(data, size * count);
    return size * count;
}

// Holds one easy handle for its whole life. The handle's own connection cache is what lets the
// requests of a session share a connection, unless fresh_each turns that off. The destructor frees
// the handle, so copying is forbidden.
class BareClient {
  public:
    explicit BareClient(bool fresh_each) : m_handle(curl_easy_init()), m_fresh_each(fresh_each) {}
    ~BareClient() { curl_easy_cleanup(m_handle); }
    BareClient(const BareClient&) = delete;
    BareClient& operator=(const BareClient&) = delete;

    // The reply body, or nullopt when the request failed or was refused.
    std::optional<std::string> request(const std::string& path, const std::vector<std::string>& headers,
                                       const std::optional<std::string>& json_body) {
        std::string body;
        // A header name with nothing after the colon removes that header. Without this libcurl may
        // announce a larger body with "Expect: 100-continue" and wait for the go-ahead, which
        // would add a round trip to the figure.
        curl_slist* list = curl_slist_append(nullptr, "Expect:");
        if (json_body) {
            list = curl_slist_append(list, "Content-Type: application/json");
        }
        for (const auto& header : headers) {
            list = curl_slist_append(list, header.c_str());
        }
        const std::string url = "https://" + env_or_empty("ZELK_BACKEND_HOST") + path;
        // Clears the options of the previous request, so a GET after a POST does not inherit its
        // body, but leaves open connections in the handle's cache. Creating a new handle here
        // instead would lose the kept connection.
        curl_easy_reset(m_handle);
        curl_easy_setopt(m_handle, CURLOPT_URL, url.c_str());
        curl_easy_setopt(m_handle, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(m_handle, CURLOPT_CAINFO, env_or_empty("SSL_CERT_FILE").c_str());
        // Switches off the default certificate directory, leaving the file named above as the
        // source of trusted certificates.
        curl_easy_setopt(m_handle, CURLOPT_CAPATH, nullptr);
        curl_easy_setopt(m_handle, CURLOPT_HTTPHEADER, list);
        curl_easy_setopt(m_handle, CURLOPT_WRITEFUNCTION, &collect);
        curl_easy_setopt(m_handle, CURLOPT_WRITEDATA, &body);
        if (json_body) {
            // libcurl does not copy this body, so the caller's string has to live until the
            // transfer is over. Setting it also turns the request into a POST; without a body it
            // stays a GET.
            curl_easy_setopt(m_handle, CURLOPT_POSTFIELDS, json_body->c_str());
            curl_easy_setopt(m_handle, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(json_body->size()));
        }
        // The two options cover both ends: the first refuses a cached connection for this request,
        // the second closes the new one afterwards instead of caching it.
        if (m_fresh_each) {
            curl_easy_setopt(m_handle, CURLOPT_FRESH_CONNECT, 1L);
            curl_easy_setopt(m_handle, CURLOPT_FORBID_REUSE, 1L);
        }
        const CURLcode code = curl_easy_perform(m_handle);
        long status = 0;
        curl_easy_getinfo(m_handle, CURLINFO_RESPONSE_CODE, &status);
        // The transfer reads the header list while it runs, so the list can be freed only after
        // curl_easy_perform has returned.
        curl_slist_free_all(list);
        // The status stays 0 when no response arrived, which falls outside the accepted range of
        // 200 to 299 as well.
        if (code != CURLE_OK || status < 200 || status > 299) {
            return std::nullopt;
        }
        return body;
    }

  private:
    CURL* m_handle;
    bool m_fresh_each;
};

// Passes a missing body through as nullopt, so a failed request and a reply without the expected
// string look the same to the caller.
std::optional<std::string> text_member(const std::optional<std::string>& body, const char* key) {
    if (!body) {
        return std::nullopt;
    }
    // With exceptions off, malformed text gives a discarded value, which the is_object test below
    // turns away.
    const json parsed = json::parse(*body, nullptr, false);
    // The order matters: parsed is const, and operator[] on a const object must not be given a key
    // that is absent.
    if (!parsed.is_object() || !parsed.contains(key) || !parsed[key].is_string()) {
        return std::nullopt;
    }
    return parsed[key].get<std::string>();
}

// Serves both bare sides: false keeps one connection for the session, true opens a new one per
// request. The requests and their order are the same in both.
int reference_session(bool fresh_each) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    BareClient client(fresh_each);
    const std::string fingerprint = "bench-device-fingerprint1";
    const std::string fingerprint_body = json{{"fingerprint", fingerprint}}.dump();
    json times{{"commands", json::array()}};

    // The client exists already but has not connected yet, so the sign-in time includes setting up
    // the first connection.
    auto start = Clock::now();
    const auto tunnel =
        text_member(client.request("/api/auth/tunnel/init/", {}, fingerprint_body), "tunnel_token");
    const json login_body{{"email", env_or_empty("ZELK_BENCH_EMAIL")},
                          {"force_logout", true},
                          {"password", env_or_empty("ZELK_BENCH_PASSWORD")},
                          {"platform", "desktop"}};
    // Each sign-in step runs only if the one before gave its token. A failure anywhere leaves
    // upgraded empty, so the single check after the timing covers all three requests.
    std::optional<std::string> access;
    if (tunnel) {
        access =
            text_member(client.request("/api/auth/login/",
                                       {"X-Tunnel-Token: " + *tunnel, "X-Device-Fingerprint: " + fingerprint},
                                       login_body.dump()),
                        "access");
    }
    std::optional<std::string> upgraded;
    if (access) {
        upgraded =
            text_member(client.request("/api/auth/tunnel/upgrade/",
                                       {"Authorization: Bearer " + *access, "X-Tunnel-Token: " + *tunnel,
                                        "X-Device-Fingerprint: " + fingerprint},
                                       fingerprint_body),
                        "tunnel_token");
    }
    times["sign_in"] = ms_since(start);
    if (!upgraded) {
        std::fprintf(stderr, "bench: the reference's sign-in failed\n");
        return 1;
    }
    // Reading access is sound here because upgraded can be set only when access was. The commands
    // carry the upgraded tunnel token, not the first one, which served for the login and the
    // upgrade.
    const std::vector<std::string> session{"Authorization: Bearer " + *access, "X-Tunnel-Token: " + *upgraded,
                                           "X-Device-Fingerprint: " + fingerprint};
    // The date and the chat body are made once before the loop, outside the timed part.
    const std::string date = today();
    const std::string chat_body =
        json{{"message", "show my leads"}, {"session_id", "desktop_agent_session"}}.dump();
    for (int i = 0; i < k_commands; ++i) {
        const std::string kind = k_kinds[i % 4];
        start = Clock::now();
        std::optional<std::string> reply;
        if (kind == "chat") {
            reply = client.request("/api/ai/chat/", session, chat_body);
        } else if (kind == "activities") {
            reply =
                client.request("/api/activities/?date_from=" + date + "&date_to=" + date + "&status=pending",
                               session, std::nullopt);
        } else if (kind == "whatsapp") {
            reply = client.request("/api/whatsapp/conversations/?has_unread=true&limit=10", session,
                                   std::nullopt);
        } else {
            reply = client.request("/api/tts/voices/", session, std::nullopt);
        }
        times["commands"].push_back(ms_since(start));
        if (!reply) {
            std::fprintf(stderr, "bench: the reference's %s failed\n", kind.c_str());
            return 1;
        }
    }
    std::printf("RESULT %s\n", times.dump().c_str());
    return 0;
}

// ---- The parent ----------------------------------------------------------------------------------------

// The delaying proxy, a child of ours until the benchmark ends.
class DelayProxy {
  public:
    explicit DelayProxy(int target_port) {
        // exec replaces the shell that popen starts with node itself, so pclose later waits for
        // the proxy and not for a shell in between.
        const std::string command = "exec node " + std::string(ZELK_SOURCE_DIR) +
                                    "/bench/support/delay_proxy.mjs --target-port " +
                                    std::to_string(target_port) + " --delay-ms " + std::to_string(k_delay_ms);
        m_pipe = popen(command.c_str(), "r");
        char line[256] = {};
        // Blocks until the proxy has printed its first line. On any failure the constructor
        // returns quietly with the port still 0, which main checks for.
        if (m_pipe == nullptr || std::fgets(line, sizeof line, m_pipe) == nullptr) {
            return;
        }
        const json started = json::parse(line, nullptr, false);
        if (started.is_object()) {
            m_port = started.value("port", 0);
            m_pid = started.value("pid", 0);
        }
    }
    ~DelayProxy() {
        // The signal has to come before pclose, which waits for the child to exit and would
        // otherwise hang on a running proxy. A pid of 0 is skipped because kill would then signal
        // our whole process group.
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
        }
        if (m_pipe != nullptr) {
            pclose(m_pipe);
        }
    }
    DelayProxy(const DelayProxy&) = delete;
    DelayProxy& operator=(const DelayProxy&) = delete;
    int port() const { return m_port; }

  private:
    std::FILE* m_pipe = nullptr;
    int m_port = 0;
    int m_pid = 0;
};

struct Session {
    double sign_in = 0;
    std::vector<double> commands;
    // Adds up the timed parts only; what the child does between commands is left out. A sign-in of
    // 200 ms and 20 commands of 50 ms, for example, give 1200 ms.
    double total() const {
        double sum = sign_in;
        for (double c : commands) {
            sum += c;
        }
        return sum;
    }
};

// Runs one session in a child with a fresh home folder; its figures, or nullopt with `failure` set.
std::optional<Session> run_session(const std::string& side, const std::filesystem::path& work, int index,
                                   std::string& failure) {
    // The round number keeps the folders of one side apart, such as product-0 and product-1, so no
    // session finds files left by an earlier one.
    const std::filesystem::path home = work / (side + "-" + std::to_string(index));
    std::filesystem::create_directories(home);
    zelk::test::EnvGuard home_env("HOME", home.string());
    const std::filesystem::path output = home / "output.txt";
    // Starts this same program again with the side's name as its flag, so the names used in main's
    // order have to match the flags main accepts.
    const int rc = zelk::bench::run_and_wait({zelk::bench::self_path().string(), "--" + side}, output);
    std::ifstream in(output);
    std::string line;
    std::string all;
    std::optional<Session> session;
    while (std::getline(in, line)) {
        all += line + "\n";
        if (line.starts_with("RESULT ")) {
            // 7 is the length of "RESULT ". A malformed line throws here and ends in main's catch,
            // not in the failure text.
            const json parsed = json::parse(line.substr(7));
            session =
                Session{parsed.at("sign_in").get<double>(), parsed.at("commands").get<std::vector<double>>()};
        }
    }
    // Both are required: a child that printed its figures but exited with an error is rejected,
    // and so is one that exited with 0 without printing any.
    if (rc != 0 || !session) {
        failure = side + " session failed: " + all;
        return std::nullopt;
    }
    return session;
}

// The first four lists get one value per session, while all_commands pools the single times: 7
// sessions give 7 values in each of those and 140 in the pool.
struct SideFigures {
    std::vector<double> command_medians; // per session: the median of its 20 commands
    std::vector<double> command_slowest; // per session: its slowest command
    std::vector<double> sign_in;
    std::vector<double> total;
    std::vector<double> all_commands;
};

void add(SideFigures& figures, const Session& session) {
    figures.command_medians.push_back(zelk::bench::median(session.commands));
    // The iterator is read without a check for an empty list; a session that succeeded has pushed
    // k_commands times, so there is a largest one.
    figures.command_slowest.push_back(*std::max_element(session.commands.begin(), session.commands.end()));
    figures.sign_in.push_back(session.sign_in);
    figures.total.push_back(session.total());
    figures.all_commands.insert(figures.all_commands.end(), session.commands.begin(), session.commands.end());
}

void print_spread(const char* what, const std::vector<double>& values) {
    const auto s = zelk::bench::spread(values);
    std::printf("  %-34s median %7.1f ms  (min %7.1f, max %7.1f)\n", what, s.median, s.min, s.max);
}

} // namespace

int main(int argc, char** argv) {
    // The child flags are handled before anything else, so a child runs its one session and never
    // starts a backend or a proxy itself.
    if (argc > 1 && std::string(argv[1]) == "--product") {
        return product_session();
    }
    if (argc > 1 && std::string(argv[1]) == "--reference") {
        return reference_session(false);
    }
    if (argc > 1 && std::string(argv[1]) == "--fresh") {
        return reference_session(true);
    }
    int rounds = k_default_rounds;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.starts_with("--rounds=")) {
            // 9 is the length of "--rounds=". Text that is no number reads as 0 and is raised to
            // 1, as are negative values, so at least one round runs and the medians have data.
            rounds = std::max(1, std::atoi(arg.c_str() + 9));
        }
    }
    try {
        // Locals are destroyed in reverse order: the proxy goes before the backend it forwards to,
        // and the work folder goes last.
        zelk::test::TempDir work;
        zelk::test::EnvGuard config_home("XDG_CONFIG_HOME", std::nullopt);
        zelk::test::EnvGuard state_home("XDG_STATE_HOME", std::nullopt);
        zelk::test::StandinBackend backend;
        DelayProxy proxy(backend.port());
        if (proxy.port() == 0) {
            std::fprintf(stderr, "bench: the delaying proxy did not start\n");
            return 1;
        }
        // Points the sessions at the proxy's port and not the backend's, which is what puts the
        // delay on every side alike.
        zelk::test::EnvGuard host("ZELK_BACKEND_HOST", "127.0.0.1:" + std::to_string(proxy.port()));
        zelk::test::EnvGuard email("ZELK_BENCH_EMAIL", backend.demo_email());
        zelk::test::EnvGuard password("ZELK_BENCH_PASSWORD", backend.demo_password());

        SideFigures product;
        SideFigures reference;
        SideFigures fresh;
        std::string failure;
        for (int round = 0; round < rounds; ++round) {
            // Which side goes first turns every round.
            const std::vector<std::string> order =
                round % 2 == 0 ? std::vector<std::string>{"product", "reference", "fresh"}
                               : std::vector<std::string>{"reference", "product", "fresh"};
            for (const auto& side : order) {
                const auto session = run_session(side, work.path(), round, failure);
                // One failed session ends the whole benchmark, so the sides are compared over
                // equal numbers of sessions.
                if (!session) {
                    std::fprintf(stderr, "bench: %s\n", failure.c_str());
                    return 1;
                }
                add(side == "product" ? product : side == "reference" ? reference : fresh, *session);
            }
        }
        // Every request of every session reached the backend once: 3 for the sign-in and 20 commands.
        const std::size_t expected = static_cast<std::size_t>(rounds) * 3 * (3 + k_commands);
        // With the default 7 rounds, 7 x 3 sides x 23 requests make 483. A retry or an extra
        // request by the product would show up here as a higher count.
        const std::size_t received = backend.recorded_requests().size();
        std::printf("backend_link_bench: %d sessions a side, round trip %d ms (%d ms each way)\n", rounds,
                    2 * k_delay_ms, k_delay_ms);
        std::printf("requests the backend received: %zu (expected %zu)\n", received, expected);
        // The pairs hold pointers because a braced list copies its elements, which would otherwise
        // copy all the vectors.
        for (const auto& [name, figures] : {std::pair<const char*, const SideFigures*>{"product", &product},
                                            {"reference (one kept connection)", &reference},
                                            {"a new connection per request", &fresh}}) {
            std::printf("%s:\n", name);
            print_spread("sign-in", figures->sign_in);
            print_spread("median command after the sign-in", figures->command_medians);
            print_spread("slowest command after the sign-in", figures->command_slowest);
            print_spread("every command after the sign-in", figures->all_commands);
            print_spread("whole session", figures->total);
        }
        // Checked after the tables are printed, so they can still be read when the counts differ,
        // but the closing figures are withheld and the run fails.
        if (received != expected) {
            std::fprintf(stderr, "bench: the backend received %zu requests, not %zu\n", received, expected);
            return 1;
        }
        const auto m = [](const std::vector<double>& v) { return zelk::bench::median(v); };
        // Compares the product with the kept connection only; the side with a new connection per
        // request appears just in the tables above.
        zelk::bench::print_figures({
            {"link_command_median", m(product.command_medians), m(reference.command_medians), "ms"},
            {"link_command_slowest", m(product.command_slowest), m(reference.command_slowest), "ms"},
            {"link_sign_in", m(product.sign_in), m(reference.sign_in), "ms"},
            {"link_session", m(product.total), m(reference.total), "ms"},
        });
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
