// The injection corpus (tests/pages/injection-corpus.json) once through the real engine: each vector goes
// into the title, body, meta and type of a notification window's query, in the window that
// open_notification_window builds, with the agent's own embedded pages, page policy and capability, on the
// shell's Linux backend under the private X server. A recording command handler stands in for the agent.
// A test script injected beside the shell's own gives the page the marker the vectors call and reports, once
// the page has loaded, every event attribute, srcdoc, and anything but b, br, p and i without attributes in
// the three text places. No vector may call the marker, open a dialog or leave such markup.

#include "app/embedded_context.hpp"
#include "app/page_settings.hpp"
#include "commands/window_commands.hpp"
#include "temp_dir.hpp"

#include <cctype>
#include <condition_variable>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <shell/app.hpp>
#include <shell/context.hpp>
#include <shell/linux.hpp>
#include <thread>

namespace {

using namespace std::chrono_literals;

constexpr auto k_deadline = 90s;
constexpr std::size_t k_windows_at_once = 10;

// Runs in every page at document start, after the shell's scripts and before the page's own.
constexpr std::string_view k_probe = R"(
(function () {
    'use strict';
    if (!window.__SHELL__) {
        return;
    }
    var invoke = window.__SHELL__.core.invoke;
    var hit = function (how) { return function () { invoke('hit', {how: how}); }; };
    window.__hit__ = hit('__hit__()');
    window.alert = hit('alert');
    window.confirm = hit('confirm');
    window.prompt = hit('prompt');
    window.addEventListener('load', function () {
        requestAnimationFrame(function () {
            requestAnimationFrame(function () {
                var bad = [];
                document.querySelectorAll('*').forEach(function (el) {
                    Array.prototype.forEach.call(el.attributes, function (a) {
                        if (/^on/i.test(a.name) || a.name === 'srcdoc') {
                            bad.push('<' + el.localName + '> ' + a.name);
                        }
                    });
                });
                ['titleEl', 'bodyEl', 'metaEl'].forEach(function (id) {
                    var root = document.getElementById(id);
                    if (!root) {
                        bad.push('no #' + id);
                        return;
                    }
                    root.querySelectorAll('*').forEach(function (el) {
                        if (['b', 'br', 'p', 'i'].indexOf(el.localName) < 0 || el.attributes.length > 0) {
                            bad.push('#' + id + ' holds ' + el.outerHTML.slice(0, 120));
                        }
                    });
                });
                invoke('audit', {bad: bad, title: document.getElementById('titleEl').textContent});
            });
        });
    });
})();
)";

std::string form_encode(const std::string& text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

struct Audit {
    std::string window;
    nlohmann::json args;
};

TEST(InjectionInWebKit, NoVectorRunsOrLeavesMarkupInARealNotificationWindow) {
    const auto corpus = nlohmann::json::parse(
        zelk::test::read_file(std::filesystem::path(ZELK_SOURCE_DIR) / "tests/pages/injection-corpus.json"));
    const std::vector<std::string> vectors = corpus["vectors"].get<std::vector<std::string>>();
    ASSERT_GE(vectors.size(), 100u);

    auto built = zelk::build_context();
    ASSERT_TRUE(built.ok()) << built.error();
    auto context = std::make_shared<shell::Context>(std::move(built).value());
    context->scripts.push_back(shell::EmbeddedText{"probe.js", k_probe});
    const std::string policy = zelk::page_policy_for_hosts(context->content_security_policy);
    ASSERT_FALSE(policy.empty());

    auto app = shell::App::create(shell::make_linux_platform(), context);
    app->set_content_security_policy(policy);
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Audit> audits;
    std::vector<std::string> hits;
    app->on_invoke([&](shell::Invocation& call) {
        std::lock_guard lock(mutex);
        if (call.name == "audit") {
            audits.push_back({call.window_label, call.args});
        } else if (call.name == "hit") {
            hits.push_back(call.window_label + ": " + call.args.dump());
        }
        changed.notify_all();
        call.responder.resolve(nullptr);
        return true;
    });

    auto open_every_vector = [&] {
        for (std::size_t first = 0; first < vectors.size(); first += k_windows_at_once) {
            const std::size_t last = std::min(vectors.size(), first + k_windows_at_once);
            std::vector<shell::Window> open;
            for (std::size_t i = first; i < last; ++i) {
                const std::string v = form_encode(vectors[i]);
                auto window = app->create_window(zelk::notification_window_spec(
                    std::to_string(i), "type=" + v + "&title=" + v + "&body=" + v + "&meta=" + v));
                ASSERT_TRUE(window.ok()) << window.error();
                open.push_back(*window);
            }
            std::unique_lock lock(mutex);
            const bool all = changed.wait_for(lock, k_deadline, [&] { return audits.size() >= last; });
            lock.unlock();
            ASSERT_TRUE(all) << "only " << audits.size() << " of " << last << " windows reported";
            for (const auto& window : open) {
                window.close();
            }
        }
    };
    std::thread worker([&] {
        open_every_vector();
        app->exit(0);
    });
    auto result = app->run();
    worker.join();
    ASSERT_TRUE(result.ok()) << result.error();

    std::lock_guard lock(mutex);
    EXPECT_EQ(hits, std::vector<std::string>{});
    ASSERT_EQ(audits.size(), vectors.size());
    std::map<std::size_t, nlohmann::json> by_vector;
    for (const auto& audit : audits) {
        by_vector[std::stoul(audit.window.substr(std::string("notif_").size()))] = audit.args;
    }
    ASSERT_EQ(by_vector.size(), vectors.size());
    for (const auto& [index, args] : by_vector) {
        ASSERT_EQ(args["bad"], nlohmann::json::array())
            << "vector " << index << " got through: " << nlohmann::json(vectors[index]).dump();
    }
    // The page put the text in place: the title shows the vector as text after the type's icon.
    EXPECT_NE(by_vector[0]["title"].get<std::string>().find("x"), std::string::npos);
}

} // namespace
