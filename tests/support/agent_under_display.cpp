/*
 * Starts the agent as a child process and lets a test watch it from outside, through its windows,
 * pictures of them, its log file and its captured output. SetUp opens the X connection that the
 * window lookups and waits use; start_agent then fills the child handle that the output helpers
 * read. The picture waits share one polling routine, which grabs the window afresh on each check.
 * AgentWithBackend creates its backend before the same set-up.
 */
#include "agent_under_display.hpp"

#include "config/app_config.hpp"
#include "secret_search.hpp"

#include <sstream>

namespace zelk::test {

namespace {

const std::string k_agent_path = ZELK_BINARY_DIR "/bin/zelk-desktop-agent";
const std::filesystem::path k_artifacts = ZELK_BINARY_DIR "/artifacts/e2e";

} // namespace

void AgentUnderDisplay::SetUp() {
    x = XWindows::open();
    // A fatal failure during set-up makes gtest skip the test body, so the window helpers use x
    // without checking it.
    ASSERT_NE(x, nullptr) << "no X display";
}

std::filesystem::path AgentUnderDisplay::agent_program() {
    return k_agent_path;
}

void AgentUnderDisplay::store_session(const StoredSession& session) {
    auto saved = AppConfig::update([&](AppConfig& config) {
        config.zelk_api.access_token = session.access;
        config.zelk_api.refresh_token = session.refresh;
        config.zelk_api.tunnel_token = session.tunnel;
        config.zelk_api.device_fingerprint = session.fingerprint;
    });
    ASSERT_TRUE(saved.ok()) << saved.error();
}

void AgentUnderDisplay::start_agent(const std::map<std::string, std::string>& extra) {
    Environment env = Environment::current();
    // The prefix is cleared before the extra variables go in, so a test can still pass an XDG_
    // variable of its own. An extra HOME would likewise replace the one set here.
    env.unset_prefix("XDG_");
    env.set("HOME", home.path().string());
    for (const auto& [name, value] : extra) {
        env.set(name, value);
    }
    std::string why;
    agent = ChildProcess::spawn({program.string()}, env, &why);
    // When the start fails, agent is null and the test is marked as failed; agent_output then
    // gives an empty text.
    ASSERT_NE(agent, nullptr) << why;
}

std::string AgentUnderDisplay::agent_output() const {
    return agent ? "agent stdout:\n" + agent->stdout_text() + "\nagent stderr:\n" + agent->stderr_text() : "";
}

std::filesystem::path AgentUnderDisplay::log_file() const {
    return agent_log_folder(home.path()) / "Zelk Desktop Agent.log";
}

std::string AgentUnderDisplay::log_text() const {
    // A log that does not exist yet reads as empty, so page_errors also gives an empty list before
    // the first record. A test that relies on that list needs other proof that the agent has
    // logged something.
    return std::filesystem::exists(log_file()) ? read_file(log_file()) : "";
}

std::vector<std::string> AgentUnderDisplay::page_errors() const {
    std::vector<std::string> out;
    std::istringstream lines(log_text());
    for (std::string line; std::getline(lines, line);) {
        if (line.find("[shell::page]") != std::string::npos) {
            out.push_back(line);
        }
    }
    return out;
}

std::optional<XTopLevel> AgentUnderDisplay::viewable_window(const std::string& title) {
    for (const XTopLevel& w : x->with_title(title)) {
        if (w.viewable) {
            return w;
        }
    }
    return std::nullopt;
}

std::optional<Picture>
AgentUnderDisplay::wait_for_picture(const std::function<std::optional<XWindowId>()>& window,
                                    const std::function<bool(const Picture&)>& done,
                                    std::chrono::milliseconds deadline) {
    // Each check overwrites this, with nullopt when there is no window or the grab gives nothing.
    // When the wait succeeds, it therefore holds the very picture that done accepted, not a later
    // one.
    std::optional<Picture> last;
    const bool seen = x->wait_until(
        [&] {
            auto id = window();
            last = id ? grab_window(*id) : std::nullopt;
            return last && done(*last);
        },
        deadline);
    return seen ? last : std::nullopt;
}

std::optional<Picture> AgentUnderDisplay::wait_for_colour(XWindowId window, Rgb colour,
                                                          std::size_t min_pixels,
                                                          std::chrono::milliseconds deadline, int tolerance) {
    return wait_for_picture(
        [&] { return std::optional(window); },
        [&](const Picture& p) { return p.count(colour.r, colour.g, colour.b, tolerance) >= min_pixels; },
        deadline);
}

std::optional<Picture> AgentUnderDisplay::wait_for_colour(const std::string& title, Rgb colour,
                                                          std::size_t min_pixels,
                                                          std::chrono::milliseconds deadline, int tolerance) {
    return wait_for_picture(
        [&]() -> std::optional<XWindowId> {
            // The lookup belongs inside the wait: a window that opens late, or is replaced by
            // another with the same title, is picked up at the next check. With min_pixels 2 * 200
            // * 30, the picture must hold 12000 matching pixels.
            auto found = viewable_window(title);
            return found ? std::optional(found->id) : std::nullopt;
        },
        [&](const Picture& p) { return p.count(colour.r, colour.g, colour.b, tolerance) >= min_pixels; },
        deadline);
}

void AgentUnderDisplay::expect_no_secret_logged(const std::map<std::string, std::string>& secrets) {
    ASSERT_NE(agent, nullptr);
    auto outputs = agent_log_files(home.path());
    // The map is keyed by path text, so this lookup needs log_file() to spell the path as
    // agent_log_files does.
    EXPECT_TRUE(outputs.count(log_file().string())) << "no log file at " << log_file();
    // The two streams join the log files under descriptive keys, so one search covers them all.
    outputs["the agent's standard output"] = agent->stdout_text();
    outputs["the agent's standard error"] = agent->stderr_text();
    expect_no_secret(outputs, secrets);
}

void AgentUnderDisplay::keep(const std::optional<Picture>& picture, const std::string& name) {
    if (!picture) {
        // Failures here are not fatal: the test goes on to its later checks.
        ADD_FAILURE() << "no picture for " << name;
        return;
    }
    std::string why;
    EXPECT_TRUE(save_png(*picture, k_artifacts / name, &why)) << why;
}

void AgentWithBackend::SetUp() {
    // The backend has to exist before start_agent runs, because the child gets a copy of the
    // environment taken at that moment. Variables changed afterwards would not reach it.
    backend = std::make_unique<StandinBackend>();
    AgentUnderDisplay::SetUp();
}

} // namespace zelk::test
