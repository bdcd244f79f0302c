#pragma once

// The agent, started for real (context, plug-ins, setup step, dispatcher) on the headless shell, with its
// event loop on a thread of its own. Calls are played as if a page had made them, and waited for with a
// deadline. Set HOME and the XDG folders (EnvGuard) before constructing it.

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <shell/app.hpp>
#include <shell/headless.hpp>
#include <string>
#include <thread>
#include <vector>

namespace zelk::test {

struct Answer {
    bool resolved = false;
    std::string text; // JSON text when resolved, the error text when rejected
    nlohmann::json value() const { return nlohmann::json::parse(text); }
};

class HeadlessAgent {
  public:
    HeadlessAgent();
    ~HeadlessAgent();
    HeadlessAgent(const HeadlessAgent&) = delete;
    HeadlessAgent& operator=(const HeadlessAgent&) = delete;

    // Plays a call from the window `label` and waits for its answer (fails the test after the deadline).
    Answer call(const std::string& label, const std::string& name, nlohmann::json args,
                shell::PayloadKind kind = shell::PayloadKind::json);
    // Starts a call and returns at once; `done` runs on the main thread.
    void call_async(const std::string& label, const std::string& name, nlohmann::json args,
                    shell::HeadlessPlatform::Reply done);

    // Runs fn on the main thread and waits for it.
    void on_main(const std::function<void()>& fn);

    // Waits until pred() holds, checking after every shell record and at a short interval; false after the
    // deadline.
    bool wait_for(const std::function<bool()>& pred,
                  std::chrono::milliseconds deadline = std::chrono::seconds(10));

    std::vector<shell::Record> records() const { return m_platform->records(); }
    std::vector<std::string> windows();
    // Opens a login window of the test's own beside main, as start-up with a stored session leaves only main:
    // calls from "login" then have the login page's grants. False when it did not open.
    bool open_login_beside_main();
    shell::App& app() { return *m_app; }
    shell::HeadlessPlatform& platform() { return *m_platform; }
    // The exit code once the loop has ended (waits for it).
    int wait_exit();

  private:
    shell::HeadlessPlatform* m_platform = nullptr;
    std::unique_ptr<shell::App> m_app;
    std::thread m_loop;
    std::shared_ptr<struct LoopState> m_state;
};

} // namespace zelk::test
