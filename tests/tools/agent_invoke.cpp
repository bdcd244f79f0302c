// agent-invoke: performs the agent's real start-up on the headless shell, runs one command through the real
// dispatcher and prints one JSON line with its answer, plus a line for every window request and status-bar
// item the shell saw. With --stay SECONDS it keeps running after the answer and prints every shell event.
//
//   agent-invoke [--stay SECONDS] [--window LABEL] NAME 'JSON-ARGS'
//   agent-invoke [--stay SECONDS] [--window LABEL] --batch < CALLS
//
// Calls come from the window start-up opened last (login, or main when a session is stored), with that
// window's grants. With --window they come from the window LABEL instead (login, main, chat or notif_<id>):
// when start-up did not open it, it is opened first as the agent would build it, so the command runs
// with exactly what that window's page could call.
//
// With --batch, standard input holds one call per line, {"name": NAME, "args": {...}} (blank lines are
// skipped). All of them are started at once in one agent, and each answer is printed as it arrives with
// the 0-based number of its line: {"index": N, "ok": true, "value": ...} or {"index": N, "ok": false,
// "error": "..."}. The program ends when every call has answered (and the stay is over).

#include "app/startup.hpp"
#include "commands/window_commands.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shell/app.hpp>
#include <shell/headless.hpp>
#include <string>
#include <thread>
#include <vector>

namespace {

int usage() {
    std::fprintf(stderr, "usage: agent-invoke [--stay SECONDS] [--window LABEL] NAME 'JSON-ARGS'\n"
                         "       agent-invoke [--stay SECONDS] [--window LABEL] --batch < CALLS\n"
                         "LABEL: login, main, chat or notif_<id>\n");
    return 2;
}

// The window of that label as the agent builds it, for a label the agent's pages can have.
std::optional<shell::WindowSpec> spec_for(const std::string& label) {
    if (label == "login") {
        return zelk::login_window_spec();
    }
    if (label == "main") {
        return zelk::main_window_spec();
    }
    if (label == "chat") {
        return zelk::chat_window_spec();
    }
    if (label.starts_with("notif_")) {
        return zelk::notification_window_spec(label.substr(6), "");
    }
    return std::nullopt;
}

std::mutex g_out_mutex;

// One write of the whole line: the agent's log writes its records to the same standard output from its own
// thread, and one of its records could otherwise come between an answer and the end of its line.
template <class Json> void print_line(const Json& line) {
    std::string text = line.dump();
    text += '\n';
    std::lock_guard lock(g_out_mutex);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    double stay_seconds = 0;
    bool stay_given = false;
    std::optional<std::string> window;
    int i = 1;
    // The options, in either order, each at most once.
    while (i + 1 < argc) {
        const std::string option = argv[i];
        if (option == "--stay" && !stay_given) {
            try {
                stay_seconds = std::stod(argv[i + 1]);
            } catch (const std::exception&) {
                return usage();
            }
            stay_given = true;
        } else if (option == "--window" && !window) {
            window = argv[i + 1];
            if (!spec_for(*window)) {
                return usage();
            }
        } else {
            break;
        }
        i += 2;
    }
    if (i < argc && (std::string(argv[i]) == "--stay" || std::string(argv[i]) == "--window")) {
        return usage();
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

    // The calls start once what the setup step asked for is done: a task queued now runs before the
    // requests the setup step queues, so it queues the next step behind them. By then the login window
    // that a stored session closes is gone and main is open.
    auto make_calls = [&](const std::string& from) {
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
    };
    app.post_to_main([&] {
        app.post_to_main([&] {
            if (!window) {
                auto labels = app.window_labels();
                make_calls(labels.empty() ? std::string("main") : labels.back());
                return;
            }
            if (!app.get_window(*window)) {
                if (auto opened = app.create_window(*spec_for(*window)); !opened) {
                    std::fprintf(stderr, "agent-invoke: cannot open the window %s: %s\n", window->c_str(),
                                 opened.error().c_str());
                    app.exit(1);
                    return;
                }
            }
            // Behind the window's opening.
            app.post_to_main([&] { make_calls(*window); });
        });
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
