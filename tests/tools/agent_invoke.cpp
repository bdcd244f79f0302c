// agent-invoke: performs the agent's real start-up on the headless shell, runs one command through the real
// dispatcher and prints one JSON line with its answer, plus a line for every window request and status-bar
// item the shell saw. With --stay SECONDS it keeps running after the answer and prints every shell event.
//
//   agent-invoke [--stay SECONDS] NAME 'JSON-ARGS'
//   agent-invoke [--stay SECONDS] --batch < CALLS
//
// With --batch, standard input holds one call per line, {"name": NAME, "args": {...}} (blank lines are
// skipped). All of them are started at once in one agent, and each answer is printed as it arrives with
// the 0-based number of its line: {"index": N, "ok": true, "value": ...} or {"index": N, "ok": false,
// "error": "..."}. The program ends when every call has answered (and the stay is over).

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
#include <vector>

namespace {

int usage() {
    std::fprintf(stderr, "usage: agent-invoke [--stay SECONDS] NAME 'JSON-ARGS'\n"
                         "       agent-invoke [--stay SECONDS] --batch < CALLS\n");
    return 2;
}

std::mutex g_out_mutex;

template <class Json> void print_line(const Json& line) {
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
    struct Call {
        std::size_t index;
        std::string name;
        nlohmann::json args;
    };
    std::vector<Call> calls;
    if (argc - i == 1 && std::string(argv[i]) == "--batch") {
        std::string text;
        for (std::size_t index = 0; std::getline(std::cin, text); ++index) {
            if (text.find_first_not_of(" \t\r") == std::string::npos) {
                continue;
            }
            const auto line = nlohmann::json::parse(text, nullptr, false);
            if (!line.is_object() || !line.contains("name") || !line["name"].is_string()) {
                std::fprintf(stderr, "agent-invoke: line %zu is not {\"name\": NAME, \"args\": {...}}\n",
                             index + 1);
                return 2;
            }
            calls.push_back(
                {index, line["name"].get<std::string>(), line.value("args", nlohmann::json::object())});
        }
    } else if (argc - i == 2) {
        nlohmann::json args;
        try {
            args = nlohmann::json::parse(argv[i + 1]);
        } catch (const nlohmann::json::parse_error& e) {
            std::fprintf(stderr, "agent-invoke: JSON-ARGS is not JSON: %s\n", e.what());
            return 2;
        }
        calls.push_back({0, argv[i], std::move(args)});
    } else {
        return usage();
    }
    const bool batch = argc - i == 1;

    auto platform_owner = std::make_unique<shell::HeadlessPlatform>();
    shell::HeadlessPlatform& platform = *platform_owner;
    std::size_t unanswered = calls.size();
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
        for (const Call& call : calls) {
            platform.call(from, call.name, call.args,
                          [&, index = call.index](bool resolved, std::string text) {
                              // Keys in the order a reader expects them: the index first.
                              nlohmann::ordered_json line;
                              if (batch) {
                                  line["index"] = index;
                              }
                              line["ok"] = resolved;
                              if (resolved) {
                                  line["value"] = nlohmann::ordered_json::parse(text, nullptr, false);
                              } else {
                                  line["error"] = text;
                              }
                              print_line(line);
                              {
                                  std::lock_guard lock(mutex);
                                  --unanswered;
                              }
                              changed.notify_all();
                          });
        }
    });

    std::thread waiter([&] {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return unanswered == 0; });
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
        unanswered = 0;
    }
    changed.notify_all();
    waiter.join();
    if (!code) {
        print_line(nlohmann::json{{"ok", false}, {"error", code.error()}});
        return 1;
    }
    return code.value();
}
