/*
 * Runs the app on a headless platform inside the test process, with its main loop on a separate
 * thread, so a test can send calls, run tasks on the loop and wait for conditions. The loop
 * thread, the record callback and the test meet in one LoopState, whose mutex guards its fields.
 * The constructor waits for the loop's first task; the destructor asks the loop to exit and joins
 * it. on_main blocks until the loop has run its task, so it belongs on threads other than the
 * loop's.
 */
#include "headless_agent.hpp"

#include "app/startup.hpp"

#include <condition_variable>
#include <future>
#include <gtest/gtest.h>
#include <mutex>

namespace zelk::test {

// The callbacks hold this by shared_ptr, so one that runs late still finds it alive. If run()
// gives an error, exit_code stays -1 and error holds the text.
struct LoopState {
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false;
    bool ended = false;
    int exit_code = -1;
    std::string error;
    std::uint64_t generation = 0; // bumped on every record, so waiters re-check their condition
};

HeadlessAgent::HeadlessAgent() : m_state(std::make_shared<LoopState>()) {
    auto platform = std::make_unique<shell::HeadlessPlatform>();
    // Ownership moves into build_app below, so this plain pointer is taken first. The record
    // callback is also set before the build, so that records made during it are counted.
    m_platform = platform.get();
    auto state = m_state;
    m_platform->on_record([state](const shell::Record&) {
        {
            std::lock_guard lock(state->mutex);
            // The count changes under the mutex, so a waiter cannot miss it between testing its
            // condition and going to sleep.
            ++state->generation;
        }
        state->changed.notify_all();
    });
    auto built = build_app(std::move(platform), build_context_on_thread());
    // On this path m_app stays empty and no thread is started; the destructor checks for both.
    if (!built) {
        ADD_FAILURE() << "build_app: " << built.error();
        return;
    }
    m_app = std::move(built).value();
    // The first task on the loop runs after the setup step.
    m_app->post_to_main([state] {
        {
            std::lock_guard lock(state->mutex);
            state->started = true;
        }
        state->changed.notify_all();
    });
    // The thread uses this object's m_app, so the object must not go before the thread is joined.
    m_loop = std::thread([this, state] {
        auto code = m_app->run();
        std::lock_guard lock(state->mutex);
        state->ended = true;
        if (code) {
            state->exit_code = code.value();
        } else {
            state->error = code.error();
        }
        state->changed.notify_all();
    });
    std::unique_lock lock(m_state->mutex);
    // Waiting for ended as well reports a loop that stops during start-up at once, not after the
    // full 20 seconds.
    if (!m_state->changed.wait_for(lock, std::chrono::seconds(20),
                                   [this] { return m_state->started || m_state->ended; })) {
        ADD_FAILURE() << "the agent did not start";
    }
    if (m_state->ended) {
        ADD_FAILURE() << "the agent stopped during start-up: " << m_state->error;
    }
}

HeadlessAgent::~HeadlessAgent() {
    if (m_app) {
        m_app->exit(0);
    }
    // The join is required: destroying a std::thread that is still joinable ends the whole
    // process.
    if (m_loop.joinable()) {
        m_loop.join();
    }
}

// Gives the code that run() returned. A result of -1 can mean a timeout, which also fails the
// test, or an error from run().
int HeadlessAgent::wait_exit() {
    std::unique_lock lock(m_state->mutex);
    if (!m_state->changed.wait_for(lock, std::chrono::seconds(10), [this] { return m_state->ended; })) {
        ADD_FAILURE() << "the agent did not exit";
        return -1;
    }
    return m_state->exit_code;
}

void HeadlessAgent::call_async(const std::string& label, const std::string& name, nlohmann::json args,
                               shell::HeadlessPlatform::Reply done) {
    m_platform->call(label, name, std::move(args), std::move(done), shell::PayloadKind::json);
}

Answer HeadlessAgent::call(const std::string& label, const std::string& name, nlohmann::json args,
                           shell::PayloadKind kind) {
    // Shared with the callback, so an answer that arrives after the 20-second wait still has a
    // live promise to fill. The promise takes one value; a second answer would throw.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    m_platform->call(
        label, name, std::move(args),
        [promise](bool resolved, std::string text) {
            promise->set_value(Answer{resolved, std::move(text)});
        },
        kind);
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "no answer to " << name;
        return Answer{false, "<no answer>"};
    }
    return future.get();
}

void HeadlessAgent::on_main(const std::function<void()>& fn) {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    m_app->post_to_main([fn, done] {
        fn();
        done->set_value();
    });
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "the main thread did not run the task";
    }
}

bool HeadlessAgent::wait_for(const std::function<bool()>& pred, std::chrono::milliseconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    std::unique_lock lock(m_state->mutex);
    while (true) {
        // pred runs without the lock because the record callback needs the same mutex. A pred that
        // calls windows() waits for the loop thread, which could be blocked in that callback.
        lock.unlock();
        if (pred()) {
            return true;
        }
        lock.lock();
        // Read after pred has run, so a record that arrived in between does not cut the sleep
        // short; the 10 ms limit brings the next check anyway. With 3 ms left until the deadline,
        // the sleep is at most 3 ms.
        const auto seen = m_state->generation;
        // Most conditions follow a shell record, which wakes us at once; the others (an answer, a log
        // record written on another thread) are re-checked at a short interval until the deadline.
        const auto next = std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(10));
        m_state->changed.wait_until(lock, next, [&] { return m_state->generation != seen; });
        if (std::chrono::steady_clock::now() >= until) {
            // One last check, so a condition that came true during the final sleep still counts.
            lock.unlock();
            return pred();
        }
    }
}

std::vector<std::string> HeadlessAgent::windows() {
    std::vector<std::string> labels;
    // The list is filled in a task on the loop thread; the future in on_main makes the write
    // visible here.
    on_main([&] { labels = m_app->window_labels(); });
    return labels;
}

bool HeadlessAgent::open_login_beside_main() {
    // Expects "main" to be the sole window. If another is open and stays open, this gives false
    // after the default deadline and creates nothing.
    if (!wait_for([&] { return windows() == std::vector<std::string>{"main"}; })) {
        return false;
    }
    shell::WindowSpec login_window;
    login_window.label = "login";
    login_window.page = "login.html";
    if (!m_app->create_window(login_window).ok()) {
        return false;
    }
    // Waits for the loop to list both windows, so a caller that gets true can address either
    // label.
    return wait_for([&] { return windows().size() == 2; });
}

} // namespace zelk::test
