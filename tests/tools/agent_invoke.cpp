// agent-invoke: performs the agent's real start-up on the headless shell, runs one command through the real
// dispatcher and prints one JSON line with its answer, plus a line for every window request and status-bar
// item the shell saw. With --stay SECONDS it keeps running after the answer and prints every shell event.
//
//   agent-invoke [--stay SECONDS] NAME 'JSON-ARGS'

#include "app/startup.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shell/app.hpp>
#include <shell/headless.hpp>
#include <string>
#include <thread>

namespace {

int usage() {
    std::fprintf(stderr, "usage: agent-invoke [--stay SECONDS] NAME 'JSON-ARGS'\n");
    return 2;
}

std::mutex g_out_mutex;

void print_line(const nlohmann::json& line) {
    std::lock_guard lock(g_out_mutex);
    std::cout << line.dump() << '\n' << std::flush;
}

} // namespace

int main(int argc, char** argv) {
    double stay_seconds = 0;
    int i = 1;
    if (i < argc && std::string(argv[i]) == "--stay") {
        if (i + 1 >= argc) {
            return usage();
        }
        try {
            stay_seconds = std::stod(argv[i + 1]);
        } catch (const std::exception&) {
            return usage();
        }
        i += 2;
    }
    if (argc - i != 2) {
        return usage();
    }
    const std::string name = argv[i];
    nlohmann::json args;
    try {
        args = nlohmann::json::parse(argv[i + 1]);
    } catch (const nlohmann::json::parse_error& e) {
        std::fprintf(stderr, "agent-invoke: JSON-ARGS is not JSON: %s\n", e.what());
        return 2;
    }

    auto platform_owner = std::make_unique<shell::HeadlessPlatform>();
    shell::HeadlessPlatform& platform = *platform_owner;
    bool answered = false;
    std::mutex mutex;
    std::condition_variable changed;

    platform.on_record([&](const shell::Record& record) {
        if (record.kind == shell::Record::Kind::event) {
            // Events matter only while the caller asked to watch them.
            if (stay_seconds > 0) {
                print_line(record.to_json());
            }
            return;
        }
        print_line(record.to_json());
    });

    auto context = zelk::build_context_on_thread();
    auto built = zelk::build_app(std::move(platform_owner), std::move(context));
    if (!built) {
        std::fprintf(stderr, "agent-invoke: %s\n", built.error().c_str());
        return 1;
    }
    shell::App& app = **built;

    // Once the setup step has run, call the command from the window start-up opened last: with a stored
    // token the login window is still closing at this point while main is already open.
    app.post_to_main([&] {
        auto labels = app.window_labels();
        const std::string from = labels.empty() ? std::string("main") : labels.back();
        platform.call(from, name, args, [&](bool resolved, std::string text) {
            nlohmann::json line;
            if (resolved) {
                line = {{"ok", true}, {"value", nlohmann::json::parse(text, nullptr, false)}};
            } else {
                line = {{"ok", false}, {"error", text}};
            }
            print_line(line);
            {
                std::lock_guard lock(mutex);
                answered = true;
            }
            changed.notify_all();
        });
    });

    std::thread waiter([&] {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return answered; });
        lock.unlock();
        if (stay_seconds > 0) {
            std::this_thread::sleep_for(std::chrono::duration<double>(stay_seconds));
        }
        app.exit(0);
    });

    auto code = app.run();
    {
        // A start-up that failed never answers; release the waiter so the process can end.
        std::lock_guard lock(mutex);
        answered = true;
    }
    changed.notify_all();
    waiter.join();
    if (!code) {
        print_line({{"ok", false}, {"error", code.error()}});
        return 1;
    }
    return code.value();
}
