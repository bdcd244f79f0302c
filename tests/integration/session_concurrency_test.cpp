// Sign-ins, logouts and backend commands all at once, round after round, against the stand-in backend. The
// configuration file must be whole and consistent in every version that lands on disk, and no change a
// command has promised may be lost:
//   - a completed sign-in stores its own access, refresh and tunnel tokens together, and one whose reply
//     holds no refresh token keeps the refresh token stored at the time of its save;
//   - a completed logout leaves no token;
//   - settings that none of the commands change stay as the user wrote them.
// So after each round the file holds what some one-after-the-other order of that round's commands would
// have left, and never a token of an earlier round: a save made from a copy loaded before another
// command's save would bring one back.
//
// The stand-in numbers its sign-ins and puts the number into each of their tokens (acc_N_..., ref_N_...,
// tunup_N_...); some sign-ins of each round get a reply of the test's own without a refresh token.

#include "backend/fingerprint.hpp"
#include "backend_and_fresh_home.hpp"
#include "config/app_config.hpp"
#include "config/config_toml.hpp"
#include "headless_agent.hpp"
#include "temp_dir.hpp"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <regex>
#include <set>
#include <string>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>
#include <vector>

using nlohmann::json;
using namespace zelk::test;
using namespace std::chrono_literals;

namespace {

constexpr int k_max_rounds = 150;
constexpr auto k_run_for = 30s;
constexpr int k_default_sign_ins = 4; // per round, answered by the stand-in's own sign-in
constexpr int k_quiet_sign_ins = 2;   // per round, answered without a refresh token
constexpr int k_logouts = 2;          // in every other round
constexpr float k_user_speed = 1.5F;  // a setting the user edited; no command touches it
const std::string k_user_key = "user-ai-key";

// The sign-in number in a token of the stand-in ("acc_12_x" gives 12), or nullopt.
std::optional<int> sign_in_of(const std::optional<std::string>& token, const std::string& prefix) {
    static const std::regex shape("([a-z]+)_([0-9]+)_.*");
    std::smatch m;
    if (!token || !std::regex_match(*token, m, shape) || m[1] != prefix) {
        return std::nullopt;
    }
    return std::stoi(m[2]);
}

// What every version of the file must hold, whatever the order of the commands: a session is stored whole
// or not at all, with the tokens of one sign-in.
std::string session_fault(const zelk::AppConfig& config) {
    const auto& api = config.zelk_api;
    if (config.voice.speed != k_user_speed || api.ai_access_key != k_user_key) {
        return "a setting no command changes was lost";
    }
    if (!api.access_token) {
        return api.tunnel_token || api.device_fingerprint || api.refresh_token
                   ? "tokens left without a session"
                   : "";
    }
    const auto n = sign_in_of(api.access_token, "acc");
    if (!n || sign_in_of(api.tunnel_token, "tunup") != n) {
        return "the access and tunnel tokens come from different sign-ins";
    }
    if (api.device_fingerprint != std::string(zelk::device_fingerprint_constant)) {
        return "the stored fingerprint is not the agent's";
    }
    return "";
}

// Reads every version of config.toml that a rename puts in place and checks it.
class FileWatcher {
  public:
    explicit FileWatcher(const std::filesystem::path& file) : m_file(file) {
        m_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (m_fd >= 0) {
            inotify_add_watch(m_fd, file.parent_path().c_str(), IN_MOVED_TO);
        }
        m_thread = std::thread([this] { run(); });
    }
    ~FileWatcher() {
        m_stop = true;
        m_thread.join();
        if (m_fd >= 0) {
            close(m_fd);
        }
    }
    bool watching() const { return m_fd >= 0; }
    int versions() const { return m_versions.load(); }
    std::vector<std::string> faults() {
        std::lock_guard lock(m_mutex);
        return m_faults;
    }

  private:
    void run() {
        alignas(inotify_event) char buffer[4096];
        while (!m_stop && m_fd >= 0) {
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) {
                continue;
            }
            bool replaced = false;
            for (ssize_t n = read(m_fd, buffer, sizeof buffer); n > 0;
                 n = read(m_fd, buffer, sizeof buffer)) {
                for (char* at = buffer; at < buffer + n;) {
                    const auto* event = reinterpret_cast<const inotify_event*>(at);
                    replaced = replaced || (event->len > 0 && m_file.filename() == event->name);
                    at += sizeof(inotify_event) + event->len;
                }
            }
            if (replaced) {
                check();
            }
        }
    }
    void check() {
        const auto parsed = zelk::config_toml::parse(read_file(m_file));
        std::string fault = parsed ? session_fault(*parsed) : "the file does not load: " + parsed.error();
        ++m_versions;
        if (!fault.empty()) {
            std::lock_guard lock(m_mutex);
            m_faults.push_back(fault);
        }
    }

    std::filesystem::path m_file;
    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_versions{0};
    std::mutex m_mutex;
    std::vector<std::string> m_faults;
    std::thread m_thread;
};

class SessionConcurrency : public BackendAndFreshHome {
  protected:
    bool stored = zelk::AppConfig::update([](zelk::AppConfig& c) {
                      c.voice.speed = k_user_speed;
                      c.zelk_api.ai_access_key = k_user_key;
                  }).ok();
    std::unique_ptr<HeadlessAgent> agent = std::make_unique<HeadlessAgent>();
};

struct Call {
    std::string from;
    std::string name;
    json args;
    std::atomic<int> answers{0};
    bool resolved = false;
    std::string text;
};

TEST_F(SessionConcurrency, ConfigurationStaysWholeAndLosesNoUpdate) {
    ASSERT_TRUE(stored);
    // Signed out, the agent starts with the login window; the main page's calls come from a main window.
    shell::WindowSpec main_window;
    main_window.label = "main";
    main_window.page = "index.html";
    ASSERT_TRUE(agent->app().create_window(main_window).ok());
    ASSERT_TRUE(agent->wait_for([&] { return agent->windows().size() == 2; }));
    const auto path = zelk::AppConfig::config_path();
    ASSERT_TRUE(path.ok());
    FileWatcher watcher(*path);
    ASSERT_TRUE(watcher.watching());

    const json sign_in{{"email", backend.demo_email()}, {"password", backend.demo_password()}};
    int rounds = 0;
    const auto until = std::chrono::steady_clock::now() + k_run_for;
    for (; rounds < k_max_rounds && std::chrono::steady_clock::now() < until; ++rounds) {
        SCOPED_TRACE("round " + std::to_string(rounds));
        // Logouts run at once and so mostly land before any sign-in; the rounds without them show what the
        // sign-ins do to each other.
        const bool with_logouts = rounds % 2 == 0;
        const int quiet_sign_in = 1000 + rounds; // the number of the sign-ins without a refresh token
        backend.set_next_response({.path = "/api/auth/login/",
                                   .json = json{{"access", "acc_" + std::to_string(quiet_sign_in) + "_q"}},
                                   .times = k_quiet_sign_ins});

        std::vector<std::unique_ptr<Call>> calls;
        const auto add = [&](std::string from, std::string name, json args) {
            auto call = std::make_unique<Call>();
            call->from = std::move(from);
            call->name = std::move(name);
            call->args = std::move(args);
            calls.push_back(std::move(call));
        };
        for (int i = 0; i < k_default_sign_ins + k_quiet_sign_ins; ++i) {
            add("login", "login_user", sign_in);
        }
        for (int i = 0; with_logouts && i < k_logouts; ++i) {
            add("main", "logout_user", json::object());
        }
        for (const char* reader : {"validate_session", "get_access_token", "fetch_todays_activities"}) {
            add("main", reader, json::object());
        }
        for (auto& call : calls) {
            Call* c = call.get();
            // Answers come on the main thread; the first is kept before it is counted, so the test reads
            // it only once it is whole.
            agent->call_async(c->from, c->name, c->args, [c](bool resolved, std::string text) {
                if (c->answers.load() == 0) {
                    c->resolved = resolved;
                    c->text = std::move(text);
                }
                ++c->answers;
            });
        }
        ASSERT_TRUE(agent->wait_for(
            [&] {
                for (auto& c : calls) {
                    if (c->answers.load() == 0) {
                        return false;
                    }
                }
                return true;
            },
            60s));

        // Every command did what it promises; none saw a file it could not load.
        for (auto& c : calls) {
            SCOPED_TRACE(c->name);
            EXPECT_EQ(c->answers.load(), 1);
            if (c->name == "login_user") {
                EXPECT_TRUE(c->resolved && c->text == "true") << c->text;
            } else if (c->name == "logout_user") {
                EXPECT_TRUE(c->resolved && c->text == "null") << c->text;
            } else if (c->name == "validate_session") {
                EXPECT_TRUE(c->resolved && (c->text == "true" || c->text == "false")) << c->text;
            } else if (c->resolved) {
                EXPECT_TRUE(c->name != "get_access_token" ||
                            sign_in_of(json::parse(c->text).get<std::string>(), "acc"))
                    << c->text;
            } else {
                EXPECT_EQ(c->text, "No access token");
            }
        }

        // What the round left is what some order of its commands would leave.
        std::set<int> round_sign_ins{quiet_sign_in};
        for (int i = 1; i <= k_default_sign_ins; ++i) {
            round_sign_ins.insert(rounds * k_default_sign_ins + i);
        }
        const auto parsed = zelk::config_toml::parse(read_file(*path));
        ASSERT_TRUE(parsed.ok()) << parsed.error();
        const auto& api = parsed->zelk_api;
        EXPECT_EQ(session_fault(*parsed), "");
        EXPECT_TRUE(with_logouts || api.access_token) << "signed out by a round without a logout";
        if (api.access_token) {
            const auto n = sign_in_of(api.access_token, "acc");
            ASSERT_TRUE(n && round_sign_ins.count(*n)) << "a session of an earlier round came back";
            if (*n != quiet_sign_in) {
                EXPECT_EQ(sign_in_of(api.refresh_token, "ref"), n) << "the refresh token of another sign-in";
            } else if (api.refresh_token || !with_logouts) {
                // Kept from the stored file: the round's sign-ins with a refresh token came before it, so the
                // file then held one of theirs (or none, after a logout), never the one the round began with.
                const auto m = sign_in_of(api.refresh_token, "ref");
                EXPECT_TRUE(m && round_sign_ins.count(*m)) << "the sign-in without a refresh token left "
                                                           << api.refresh_token.value_or("no refresh token");
            }
        }
    }
    EXPECT_GE(rounds, 10) << "too few rounds to show anything";

    // Every request a reader sent carried the headers of one stored session.
    int checked = 0;
    for (const auto& request : backend.recorded_requests()) {
        if (request.path != "/api/activities/") {
            continue;
        }
        ++checked;
        const auto bearer = request.header("Authorization").value_or("");
        ASSERT_TRUE(bearer.starts_with("Bearer ")) << bearer;
        EXPECT_EQ(sign_in_of(bearer.substr(7), "acc"), sign_in_of(request.header("X-Tunnel-Token"), "tunup"));
    }
    EXPECT_GT(checked, 0);

    EXPECT_GT(watcher.versions(), rounds) << "the watcher saw too few versions of the file";
    const auto faults = watcher.faults();
    EXPECT_EQ(faults, std::vector<std::string>{}) << faults.size() << " faulty versions";
    std::cout << rounds << " rounds, " << watcher.versions() << " versions of the file checked\n";
}

} // namespace
