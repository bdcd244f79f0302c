// Cost of one backend command against three ways of making the same request, all against the same stand-in
// backend on loopback over TLS, in one run:
//
//   product      fetch_todays_activities, the command as the page calls it: reads the configuration,
//                builds the request, a new client, on the connection the earlier requests left open
//   floor        a fresh libcurl handle per request with a CA file holding one certificate: one full
//                handshake per request and nothing else, the least a new connection can cost
//   reused       one libcurl handle kept across requests, so its connection is reused (no handshake)
//   curl         the curl command line, one process per request
//
// The product runs twice: with the test authority alone in its trust file, and with a trust file the size
// of the system store (the system bundle plus the test authority), which is what it reads when deployed.
//
// Figures: client instructions per request, counted by callgrind in a second run of this program and
// differenced over two request counts so one-time costs (library start, the first read of the trust file)
// cancel; curl's instructions are its whole process per request (start-up included, as a user pays it).
// Median wall time per request from interleaved rounds in this process.
//
// Commands beside a stalled backend: the agent started for real on the headless platform, and four
// commands that do not wait on the backend (validate_session, logout_user, open_chat_window as the window
// command, read_file as the file command) timed from the call to the answer, each alone and with 500
// fetch_todays_activities waiting on a backend that never answers, rounds of the four in turn. These are
// absolute figures against their aim (every answer within 100 ms), with no ratio: the agent alone is not a
// reference, since it runs the product's code too, and the bare platform has no counterpart of these
// commands (a configuration check, a sign-out that saves a file, a window operation, a file read through
// the agent's scope) that would not be a second implementation of them. Per command: the median and the
// slowest answer beside the stall, and the median alone, which shows what the stall adds.
#include "commands/messaging_commands.hpp"
#include "config/app_config.hpp"
#include "headless_agent.hpp"
#include "run_awaitable.hpp"
#include "standin_backend.hpp"
#include "support/bench_support.hpp"
#include "temp_dir.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <curl/curl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <shell/log.hpp>
#include <sstream>
#include <string>
#include <valgrind/callgrind.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using zelk::bench::env_or_empty;
using zelk::bench::Figure;
using zelk::bench::today;

constexpr const char* access_token = "bench-access-token";
constexpr int wall_rounds = 25;
// Request counts of the two counted batches; their difference is what a request costs.
constexpr int short_batch = 2;
constexpr int long_batch = 6;
constexpr int curl_instruction_runs = 3;

// What the references ask for: the request the command makes, byte for byte where it matters.
struct Target {
    std::string url;
    std::string ca_file; // the test authority alone
};

Target current_target() {
    const std::string date = today();
    return Target{"https://" + env_or_empty("ZELK_BACKEND_HOST") + "/api/activities/?date_from=" + date +
                      "&date_to=" + date + "&status=pending",
                  env_or_empty("ZELK_BENCH_CA_FILE")};
}

std::size_t discard(char*, std::size_t size, std::size_t count, void* into) {
    *static_cast<std::size_t*>(into) += size * count;
    return size * count;
}

struct SlistOwner {
    curl_slist* list = nullptr;
    SlistOwner() {
        list = curl_slist_append(list, (std::string("Authorization: Bearer ") + access_token).c_str());
        list = curl_slist_append(list, "Expect:");
    }
    ~SlistOwner() { curl_slist_free_all(list); }
};

// Sets up a handle for the request; `fresh` asks for a connection of its own, as the command makes.
bool perform(CURL* handle, const Target& target, const SlistOwner& headers, bool fresh) {
    std::size_t received = 0;
    curl_easy_setopt(handle, CURLOPT_URL, target.url.c_str());
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &discard);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &received);
    curl_easy_setopt(handle, CURLOPT_CAINFO, target.ca_file.c_str());
    curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
    if (fresh) {
        curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 1L);
    }
    long status = 0;
    const CURLcode code = curl_easy_perform(handle);
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    return code == CURLE_OK && status == 200 && received > 0;
}

bool floor_request(const Target& target) {
    SlistOwner headers;
    CURL* handle = curl_easy_init();
    const bool ok = handle != nullptr && perform(handle, target, headers, true);
    curl_easy_cleanup(handle);
    return ok;
}

class ReusedHandle {
  public:
    ReusedHandle() : m_handle(curl_easy_init()) {}
    ~ReusedHandle() { curl_easy_cleanup(m_handle); }
    ReusedHandle(const ReusedHandle&) = delete;
    ReusedHandle& operator=(const ReusedHandle&) = delete;
    bool request(const Target& target) {
        return m_handle != nullptr && perform(m_handle, target, m_headers, false);
    }

  private:
    CURL* m_handle;
    SlistOwner m_headers;
};

bool product_request() {
    auto answer = zelk::test::run_awaitable(zelk::fetch_todays_activities());
    return answer && answer->is_string() && !answer->get<std::string>().empty();
}

std::vector<std::string> curl_command(const Target& target, const std::string& curl) {
    return {curl, "-q", "--silent", "--show-error", "--fail", "--output", "/dev/null", "--cacert",
            target.ca_file,
            // An empty folder: the authority file alone decides, as for the other sides.
            "--capath", env_or_empty("ZELK_BENCH_EMPTY_DIR"), "-H",
            std::string("Authorization: Bearer ") + access_token, target.url};
}

// ---- The counted run (under callgrind) -----------------------------------------------------------------

// Runs each side's two batches, each after a warm-up request, and names every dump after side and count.
int instruction_child() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // The same log destination as the timed run: a file, not standard output.
    if (!shell::log::init(
            {std::filesystem::path(env_or_empty("HOME")) / "logs", "bench.log", 40000, false})) {
        return 1;
    }
    const Target target = current_target();
    ReusedHandle reused;
    const std::string one_cert = env_or_empty("ZELK_BENCH_CA_FILE");
    const std::string full_store = env_or_empty("ZELK_BENCH_FULL_STORE");
    struct Side {
        std::string name;
        std::function<bool()> request;
        std::string trust_file;
    };
    const std::vector<Side> sides{
        {"floor", [&] { return floor_request(target); }, one_cert},
        {"reused", [&] { return reused.request(target); }, one_cert},
        {"product-one-cert", product_request, one_cert},
        {"product-full-store", product_request, full_store},
    };
    for (const Side& side : sides) {
        setenv("SSL_CERT_FILE", side.trust_file.c_str(), 1);
        if (!side.request()) {
            std::fprintf(stderr, "bench: the warm-up request of %s failed\n", side.name.c_str());
            return 1;
        }
        for (int count : {short_batch, long_batch}) {
            CALLGRIND_ZERO_STATS;
            for (int i = 0; i < count; ++i) {
                if (!side.request()) {
                    std::fprintf(stderr, "bench: a request of %s failed\n", side.name.c_str());
                    return 1;
                }
            }
            const std::string dump = side.name + "-" + std::to_string(count);
            CALLGRIND_DUMP_STATS_AT(dump.c_str());
        }
    }
    return 0;
}

struct Instructions {
    std::map<std::string, double> per_request;
    std::string failure;
};

Instructions count_instructions(const std::filesystem::path& work, const Target& target) {
    Instructions result;
    const auto valgrind = zelk::bench::find_program("valgrind");
    const auto curl = zelk::bench::find_program("curl");
    if (!valgrind || !curl) {
        result.failure = "valgrind or curl is not installed";
        return result;
    }
    const std::filesystem::path folder = work / "callgrind";
    std::filesystem::create_directories(folder);
    const std::filesystem::path log = work / "valgrind.log";
    const int rc = zelk::bench::run_and_wait({*valgrind, "--tool=callgrind",
                                              "--callgrind-out-file=" + (folder / "callgrind.out").string(),
                                              zelk::bench::self_path().string(), "--instructions-child"},
                                             log);
    if (rc != 0) {
        std::ifstream in(log);
        std::stringstream text;
        text << in.rdbuf();
        const std::string all = text.str();
        result.failure = "the counted run failed: " + all.substr(all.size() > 1500 ? all.size() - 1500 : 0);
        return result;
    }
    const auto totals = zelk::bench::read_callgrind_dumps(folder);
    for (const std::string side : {"floor", "reused", "product-one-cert", "product-full-store"}) {
        const auto shorter = totals.find(side + "-" + std::to_string(short_batch));
        const auto longer = totals.find(side + "-" + std::to_string(long_batch));
        if (shorter == totals.end() || longer == totals.end()) {
            result.failure = "a callgrind dump of " + side + " is missing";
            return result;
        }
        result.per_request[side] = (longer->second - shorter->second) / (long_batch - short_batch);
    }

    // curl: the whole process of one request, as often as asked; the median of the runs.
    std::vector<double> curl_runs;
    for (int run = 0; run < curl_instruction_runs; ++run) {
        const std::filesystem::path out = work / ("curl-" + std::to_string(run));
        std::filesystem::create_directories(out);
        std::vector<std::string> argv{*valgrind, "--tool=callgrind",
                                      "--callgrind-out-file=" + (out / "callgrind.out").string()};
        for (std::string& arg : curl_command(target, *curl)) {
            argv.push_back(std::move(arg));
        }
        if (zelk::bench::run_and_wait(argv, log) != 0) {
            result.failure = "curl under callgrind failed";
            return result;
        }
        const auto curl_totals = zelk::bench::read_callgrind_dumps(out);
        if (curl_totals.empty()) {
            result.failure = "the callgrind dump of curl is missing";
            return result;
        }
        curl_runs.push_back(curl_totals.begin()->second);
    }
    result.per_request["curl"] = zelk::bench::median(curl_runs);
    return result;
}

// ---- Wall time (this process) -----------------------------------------------------------------------------

std::map<std::string, double> measure_wall(const Target& target, const std::filesystem::path& work,
                                           std::string& failure) {
    const auto curl = zelk::bench::find_program("curl");
    if (!curl) {
        failure = "curl is not installed";
        return {};
    }
    const std::vector<std::string> command = curl_command(target, *curl);
    const std::filesystem::path curl_log = work / "curl.log";
    ReusedHandle reused;
    std::map<std::string, std::vector<double>> samples;
    using Step = std::pair<std::string, std::function<bool()>>;
    std::vector<Step> steps{
        {"product", product_request},
        {"floor", [&] { return floor_request(target); }},
        {"reused", [&] { return reused.request(target); }},
        {"curl", [&] { return zelk::bench::run_and_wait(command, curl_log) == 0; }},
    };
    // A round of warm-up, then rounds with the order turned by one each time, so no side always follows
    // the same one.
    for (int round = -1; round < wall_rounds; ++round) {
        for (std::size_t i = 0; i < steps.size(); ++i) {
            const Step& step = steps[(i + static_cast<std::size_t>(round + 1)) % steps.size()];
            const auto start = Clock::now();
            const bool ok = step.second();
            const double micros = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
            if (!ok) {
                failure = "a request of " + step.first + " failed";
                return {};
            }
            if (round >= 0) {
                samples[step.first].push_back(micros);
            }
        }
    }
    std::map<std::string, double> medians;
    for (auto& [name, values] : samples) {
        medians[name] = zelk::bench::median(values);
    }
    return medians;
}

// The system bundle followed by the test authority: a trust file of the deployed size that still lets
// the test server's certificate through.
bool write_full_store(const std::filesystem::path& into, const std::filesystem::path& test_ca) {
    std::string system_bundle;
    CURL* probe = curl_easy_init();
    char* builtin = nullptr;
    if (probe != nullptr && curl_easy_getinfo(probe, CURLINFO_CAINFO, &builtin) == CURLE_OK &&
        builtin != nullptr) {
        system_bundle = builtin;
    }
    curl_easy_cleanup(probe);
    if (system_bundle.empty() || !std::filesystem::exists(system_bundle)) {
        return false;
    }
    zelk::test::write_file(into,
                           zelk::test::read_file(system_bundle) + "\n" + zelk::test::read_file(test_ca));
    return true;
}

// ---- Commands beside a stalled backend ------------------------------------------------------------------

constexpr int stalled_requests = 500;
constexpr int stalled_rounds = 11;
constexpr double stalled_answer_aim_ms = 100;

struct StalledFigures {
    std::map<std::string, double> alone;           // median ms per command
    std::map<std::string, double> stalled;         // median ms per command
    std::map<std::string, double> slowest_stalled; // ms per command
    std::string failure;
};

// Calls each command in turn, `rounds` times, and gives every command's answer times in ms.
std::map<std::string, std::vector<double>>
time_commands(zelk::test::HeadlessAgent& agent, const std::filesystem::path& file, std::string& failure) {
    using nlohmann::json;
    const std::vector<std::pair<std::string, json>> commands{
        {"validate_session", json::object()},
        {"logout_user", json::object()},
        {"open_chat_window", json::object()},
        {"read_file", json{{"path", file.string()}}},
    };
    std::map<std::string, std::vector<double>> samples;
    for (int round = 0; round < stalled_rounds; ++round) {
        for (const auto& [name, args] : commands) {
            const auto start = Clock::now();
            const zelk::test::Answer answer = agent.call("main", name, args);
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            if (!answer.resolved) {
                failure = name + " failed: " + answer.text;
                return {};
            }
            samples[name].push_back(ms);
        }
    }
    return samples;
}

StalledFigures measure_stalled(zelk::test::StandinBackend& backend, const std::filesystem::path& work) {
    StalledFigures figures;
    const std::filesystem::path file = work / "note.txt";
    zelk::test::write_file(file, "a short note");
    zelk::test::HeadlessAgent agent;
    if (!agent.wait_for([&] { return agent.windows() == std::vector<std::string>{"main"}; })) {
        figures.failure = "the agent did not start with its main window";
        return figures;
    }

    const auto alone = time_commands(agent, file, figures.failure);
    if (!figures.failure.empty()) {
        return figures;
    }
    backend.set_next_response({.path = "/api/activities/", .never_answer = true, .times = stalled_requests});
    // Stored again: the timed logouts above cleared it, and the stalled requests need a token to be sent.
    if (auto stored = zelk::AppConfig::update(
            [](zelk::AppConfig& config) { config.zelk_api.access_token = access_token; });
        !stored) {
        figures.failure = "cannot store the token again: " + stored.error();
        return figures;
    }
    std::atomic<int> answered{0};
    for (int i = 0; i < stalled_requests; ++i) {
        agent.call_async("main", "fetch_todays_activities", nlohmann::json::object(),
                         [&answered](bool, std::string) { ++answered; });
    }
    if (!backend.wait_for("requests", stalled_requests, "/api/activities/", std::chrono::seconds(60))) {
        figures.failure = "the stalled requests did not all reach the backend";
        return figures;
    }
    const auto stalled = time_commands(agent, file, figures.failure);
    if (!figures.failure.empty()) {
        return figures;
    }
    if (answered.load() != 0) {
        figures.failure = "a request to the stalled backend was answered";
        return figures;
    }
    for (const auto& [name, values] : alone) {
        figures.alone[name] = zelk::bench::median(values);
    }
    for (const auto& [name, values] : stalled) {
        figures.stalled[name] = zelk::bench::median(values);
        figures.slowest_stalled[name] = *std::max_element(values.begin(), values.end());
    }
    // The backend goes away, so every stalled command answers before the agent ends.
    backend.stop();
    agent.wait_for([&] { return answered.load() == stalled_requests; }, std::chrono::seconds(60));
    return figures;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--instructions-child") {
        return instruction_child();
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    try {
        zelk::test::TempDir work;
        zelk::test::EnvGuard home("HOME", work.path().string());
        zelk::test::EnvGuard config_home("XDG_CONFIG_HOME", std::nullopt);
        zelk::test::EnvGuard state_home("XDG_STATE_HOME", std::nullopt);
        zelk::test::StandinBackend backend;
        if (auto logging = shell::log::init({work / "logs", "bench.log", 40000, false}); !logging) {
            std::fprintf(stderr, "bench: %s\n", logging.error().c_str());
            return 1;
        }

        const std::filesystem::path one_cert = backend.certs().ca_cert;
        const std::filesystem::path full_store = work / "full-store.pem";
        if (!write_full_store(full_store, one_cert)) {
            std::fprintf(stderr, "bench: the system trust bundle cannot be found\n");
            return 1;
        }
        zelk::test::EnvGuard ca_file("ZELK_BENCH_CA_FILE", one_cert.string());
        zelk::test::EnvGuard store_file("ZELK_BENCH_FULL_STORE", full_store.string());
        std::filesystem::create_directories(work / "empty");
        zelk::test::EnvGuard empty_dir("ZELK_BENCH_EMPTY_DIR", (work / "empty").string());
        auto saved = zelk::AppConfig::update(
            [](zelk::AppConfig& config) { config.zelk_api.access_token = access_token; });
        if (!saved) {
            std::fprintf(stderr, "bench: cannot store the token: %s\n", saved.error().c_str());
            return 1;
        }
        const Target target = current_target();

        // The product as deployed reads a trust file of the system store's size.
        zelk::test::EnvGuard trust("SSL_CERT_FILE", full_store.string());
        std::string failure;
        const auto wall = measure_wall(target, work.path(), failure);
        if (!failure.empty()) {
            std::fprintf(stderr, "bench: %s\n", failure.c_str());
            return 1;
        }
        const Instructions counted = count_instructions(work.path(), target);
        if (!counted.failure.empty()) {
            std::fprintf(stderr, "bench: %s\n", counted.failure.c_str());
            return 1;
        }
        const auto& ins = counted.per_request;
        std::printf(
            "wall time per request (median of %d, us): product %.0f, floor %.0f, reused %.0f, curl %.0f\n",
            wall_rounds, wall.at("product"), wall.at("floor"), wall.at("reused"), wall.at("curl"));
        std::printf(
            "instructions per request: product (system-size store) %.0f, product (one-cert store) %.0f, "
            "floor %.0f, reused %.0f, curl process %.0f\n",
            ins.at("product-full-store"), ins.at("product-one-cert"), ins.at("floor"), ins.at("reused"),
            ins.at("curl"));
        // Last, as it stops the backend.
        const StalledFigures stalled = measure_stalled(backend, work.path());
        if (!stalled.failure.empty()) {
            std::fprintf(stderr, "bench: %s\n", stalled.failure.c_str());
            return 1;
        }
        // Absolute figures, before the comparison lines: nothing here is a reference (see the top).
        std::printf("answer time beside %d stalled requests, %d calls each (aim: every answer <= %.0f ms):\n",
                    stalled_requests, stalled_rounds, stalled_answer_aim_ms);
        double slowest = 0;
        for (const auto& [name, ms] : stalled.stalled) {
            const double worst = stalled.slowest_stalled.at(name);
            slowest = std::max(slowest, worst);
            std::printf(
                "stalled_backend_%s_answer: median %.2f ms, slowest %.2f ms (alone: median %.2f ms)\n",
                name.c_str(), ms, worst, stalled.alone.at(name));
        }
        std::printf("stalled_backend_slowest_answer: %.2f ms, %s the aim of %.0f ms\n", slowest,
                    slowest <= stalled_answer_aim_ms ? "within" : "beyond", stalled_answer_aim_ms);

        std::vector<Figure> figures{
            {"backend_command_instructions_vs_handshake_floor", ins.at("product-full-store"), ins.at("floor"),
             "instructions/request"},
            {"backend_command_one_cert_store_instructions_vs_handshake_floor", ins.at("product-one-cert"),
             ins.at("floor"), "instructions/request"},
            {"backend_command_instructions_vs_reused_handle", ins.at("product-full-store"), ins.at("reused"),
             "instructions/request"},
            {"backend_command_instructions_vs_curl_process", ins.at("product-full-store"), ins.at("curl"),
             "instructions/request"},
            {"backend_command_wall_vs_handshake_floor", wall.at("product"), wall.at("floor"), "us/request"},
            {"backend_command_wall_vs_reused_handle", wall.at("product"), wall.at("reused"), "us/request"},
            {"backend_command_wall_vs_curl", wall.at("product"), wall.at("curl"), "us/request"},
        };
        zelk::bench::print_figures(figures);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench: %s\n", e.what());
        return 1;
    }
}
