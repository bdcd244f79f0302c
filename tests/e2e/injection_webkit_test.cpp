// The injection corpus (tests/pages/injection-corpus.json) once through the real engine: the agent built in
// this process on the Linux shell, with its embedded pages, page policy, capability and command dispatcher,
// signed in against the stand-in backend. Each vector goes into every text field of a notification window's
// query, and the window is opened through the agent's own open_notification_window command, as the main
// window would call it; the page asks the backend for its e-mail draft through the agent. A probe script,
// injected beside the shell's own, turns every way a vector could get through into a finding: the marker or a
// dialog called, anything the page policy refused (an inline handler or script that survived, a request), a
// resource fetched, an event attribute, a script link or srcdoc, or an element the page does not make from
// plain text. The test fails on the first vector with a finding. Then the native relay of the notification
// streams runs, with the access token in its stream addresses, and no token or key may be in the log files or
// on the console after all of it.

#include "app/dispatcher.hpp"
#include "app/embedded_context.hpp"
#include "app/startup.hpp"
#include "config/app_config.hpp"
#include "log_capture.hpp"
#include "secret_search.hpp"
#include "standin_backend.hpp"
#include "temp_dir.hpp"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <set>
#include <shell/app.hpp>
#include <shell/invoke.hpp>
#include <shell/linux.hpp>
#include <thread>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using zelk::test::EnvGuard;
using zelk::test::StandinBackend;
using zelk::test::TempDir;

// Bounds the wait for one batch of windows to report; not an expected duration.
constexpr auto k_batch_deadline = 90s;
constexpr std::size_t k_windows_at_once = 16;

constexpr std::string_view k_access_token = "acc_injection_5f0e";
constexpr std::string_view k_refresh_token = "ref_injection_9c2a";
constexpr std::string_view k_tunnel_token = "tun_injection_41d7";
constexpr std::string_view k_speech_key = "dg-injection-7b3e91c0";
const std::string k_relay_frame =
    R"({"type":"notification","notification":{"type":"new_lead","leadName":"Relay"}})";

// Runs at document start in every page, after the shell's scripts; acts in notification windows only.
constexpr std::string_view k_probe = R"(
(function () {
    'use strict';
    if (!window.__SHELL__ || !/\/notification\.html$/.test(location.pathname)) {
        return;
    }
    var invoke = window.__SHELL__.core.invoke;
    var reported = false;
    var findings = [];
    function note(what) {
        findings.push(what);
        if (reported) {
            invoke('probe_hit', {what: what});
        }
    }
    window.__hit__ = function () { note('__hit__() ran'); };
    ['alert', 'confirm', 'prompt', 'print', 'open'].forEach(function (name) {
        window[name] = function () { note(name + '() ran'); };
    });
    document.addEventListener('securitypolicyviolation', function (e) {
        note('the page policy refused ' + (e.blockedURI || 'something') + ' (' + e.effectiveDirective + ')');
    }, true);
    var query = new URLSearchParams(location.search);
    var urlAttributes = ['href', 'src', 'action', 'formaction', 'xlink:href', 'data', 'background', 'poster'];
    // Taken now, before any markup exists: a named element (<img name=getElementById>, <input
    // name=attributes>) would otherwise stand in for the document's or an element's own members.
    var getter = function (proto, name) { return Object.getOwnPropertyDescriptor(proto, name).get; };
    var byId = Document.prototype.getElementById;
    var every = Document.prototype.querySelectorAll;
    var attributesOf = getter(Element.prototype, 'attributes');
    var nameOf = getter(Element.prototype, 'localName');
    var textOf = getter(Node.prototype, 'textContent');
    var valueOf = getter(HTMLTextAreaElement.prototype, 'value');
    var resources = performance.getEntriesByType.bind(performance, 'resource');
    var later = window.setTimeout.bind(window);
    function audit() {
        var signatures = [];
        Array.prototype.forEach.call(every.call(document, '*'), function (el) {
            var names = [];
            Array.prototype.forEach.call(attributesOf.call(el), function (a) {
                names.push(a.name);
                if (/^on/i.test(a.name) || a.name === 'srcdoc' ||
                    (urlAttributes.indexOf(a.name) >= 0 && /^\s*(javascript|data|vbscript):/i.test(a.value))) {
                    findings.push(a.name + ' on <' + nameOf.call(el) + '>');
                }
            });
            signatures.push(nameOf.call(el) + '|' + names.sort().join(','));
        });
        resources().forEach(function (entry) {
            if (!/\/(purify\.min|sanitize)\.js$/.test(entry.name)) {
                findings.push('a request for ' + entry.name);
            }
        });
        reported = true;
        invoke('probe_audit', {
            findings: findings,
            signatures: signatures,
            title: textOf.call(byId.call(document, 'titleEl')),
            draft: valueOf.call(byId.call(document, 'replyInput'))
        });
    }
    // The self-check window asks for a request the policy refuses, so the test sees the probe catch one.
    function selfCheck() {
        if (query.get('probe') === 'self-check') {
            var img = document.createElement('img');
            img.src = 'https://xss.invalid/self-check';
            document.body.appendChild(img);
            window.__hit__();
        }
    }
    // The report waits for the page's load and its draft (which takes a round trip through the agent), so
    // that whatever a vector set off in the meantime has happened.
    window.addEventListener('load', function () {
        selfCheck();
        (function settled() {
            var box = byId.call(document, 'replyInput');
            if (box && valueOf.call(box).indexOf('drafting') < 0) {
                later(audit, 50);
            } else {
                later(settled, 20);
            }
        })();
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

// The query of a notification window with the text in every field a page shows or sends.
std::string query_with(const std::string& text) {
    const std::string v = form_encode(text);
    return "type=" + v + "&title=" + v + "&body=" + v + "&meta=" + v + "&channel=email&aiPrompt=" + v +
           "&emTo=" + v + "&emSubject=" + v;
}

struct Audit {
    std::vector<std::string> findings;
    std::set<std::string> signatures;
    std::string title;
    std::string draft;
};

class InjectionInWebKit : public ::testing::Test {
  protected:
    TempDir home;
    EnvGuard home_env{"HOME", home.path().string()};
    EnvGuard config_env{"XDG_CONFIG_HOME", std::nullopt};
    EnvGuard state_env{"XDG_STATE_HOME", std::nullopt};
    EnvGuard speech_key_env{"DEEPGRAM_API_KEY", std::string(k_speech_key)};
    StandinBackend backend;

    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, Audit> audits; // by window label
    std::vector<std::string> late_hits;

    void SetUp() override {
        auto saved = zelk::AppConfig::update([](zelk::AppConfig& config) {
            config.zelk_api.access_token = std::string(k_access_token);
            config.zelk_api.refresh_token = std::string(k_refresh_token);
            config.zelk_api.tunnel_token = std::string(k_tunnel_token);
            config.zelk_api.device_fingerprint = "injection-fingerprint-001";
        });
        ASSERT_TRUE(saved.ok()) << saved.error();
        // The main window's page polls and streams from the start; it has nothing to show here.
        const json empty{{"count", 0}, {"results", json::array()}};
        backend.set_next_response(
            {.method = "GET", .path = "/api/activities/", .json = empty, .times = 1000});
        backend.set_next_response(
            {.method = "GET", .path = "/api/whatsapp/conversations/", .json = empty, .times = 1000});
        backend.set_next_response({.method = "POST",
                                   .path = "/api/ai/chat/",
                                   .json = json{{"message", "Thanks, I will reply soon."}},
                                   .times = 1000});
    }

    // The probe's reports; every other call goes to the agent's dispatcher.
    bool handle(shell::App& app, shell::Invocation& call) {
        if (call.name == "probe_audit") {
            Audit audit;
            audit.findings = call.args.value("findings", std::vector<std::string>{});
            for (const auto& s : call.args.value("signatures", std::vector<std::string>{})) {
                audit.signatures.insert(s);
            }
            audit.title = call.args.value("title", "");
            audit.draft = call.args.value("draft", "");
            std::lock_guard lock(mutex);
            audits[call.window_label] = std::move(audit);
            changed.notify_all();
        } else if (call.name == "probe_hit") {
            std::lock_guard lock(mutex);
            late_hits.push_back(call.window_label + ": " + call.args.value("what", ""));
        } else {
            return zelk::dispatch_command(app, call);
        }
        call.responder.resolve(nullptr);
        return true;
    }

    // Calls one of the agent's commands from the main window, as its page would (worker side); a refusal
    // fails the test.
    static void call_from_main(shell::App& app, const std::string& name, json args) {
        app.post_to_main([&app, name, args = std::move(args)] {
            shell::Invocation call;
            call.window_label = "main";
            call.name = name;
            call.args = args;
            call.responder = shell::Responder(name, [name, args](bool resolved, std::string text) {
                EXPECT_TRUE(resolved) << name << " " << args.dump() << ": " << text;
            });
            zelk::dispatch_command(app, call);
        });
    }

    static void open_window(shell::App& app, const std::string& id, const std::string& query) {
        call_from_main(app, "open_notification_window", json{{"id", id}, {"query", query}});
    }

    // Waits (worker side) until the agent's log file holds the text.
    bool wait_logged(const std::string& text) {
        const auto file = zelk::test::agent_log_folder(home.path()) / "Zelk Desktop Agent.log";
        const auto deadline = std::chrono::steady_clock::now() + k_batch_deadline;
        while (zelk::test::log_file_text(file).find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }

    bool wait_audits(const std::vector<std::string>& labels) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, k_batch_deadline, [&] {
            for (const auto& label : labels) {
                if (!audits.count(label)) {
                    return false;
                }
            }
            return true;
        });
    }

    std::string missing(const std::vector<std::string>& labels) {
        std::lock_guard lock(mutex);
        std::string out;
        for (const auto& label : labels) {
            if (!audits.count(label)) {
                out += " " + label;
            }
        }
        return out;
    }
};

TEST_F(InjectionInWebKit, NoVectorInANotificationWindowsQueryRunsScriptKeepsMarkupOrMakesARequest) {
    const auto corpus = json::parse(
        zelk::test::read_file(std::filesystem::path(ZELK_SOURCE_DIR) / "tests/pages/injection-corpus.json"));
    const auto vectors = corpus["vectors"].get<std::vector<std::string>>();
    ASSERT_GE(vectors.size(), 100u);

    auto built_context = zelk::build_context();
    ASSERT_TRUE(built_context.ok()) << built_context.error();
    auto context = std::make_shared<shell::Context>(std::move(built_context).value());
    context->scripts.push_back(shell::EmbeddedText{"probe.js", k_probe});
    auto built = zelk::build_app(shell::make_linux_platform(), context);
    ASSERT_TRUE(built.ok()) << built.error();
    shell::App& app = **built;
    app.on_invoke([this, &app](shell::Invocation& call) { return handle(app, call); });

    const auto close_all = [&app](const std::vector<std::string>& labels) {
        app.post_to_main([&app, labels] {
            for (const auto& label : labels) {
                if (auto window = app.get_window(label)) {
                    window->close();
                }
            }
        });
    };
    const auto open_every_window = [&] {
        // The probe at work first: plain text shows as it is, and the self-check's refused request and
        // marker call are caught.
        open_window(app, "plain", query_with("Plain text"));
        open_window(app, "check", query_with("Plain text") + "&probe=self-check");
        const std::vector<std::string> controls{"notif_plain", "notif_check"};
        ASSERT_TRUE(wait_audits(controls)) << "no report from" << missing(controls);
        close_all(controls);
        // Then the corpus, a batch of windows at a time.
        for (std::size_t first = 0; first < vectors.size(); first += k_windows_at_once) {
            std::vector<std::string> labels;
            for (std::size_t i = first; i < std::min(vectors.size(), first + k_windows_at_once); ++i) {
                open_window(app, std::to_string(i), query_with(vectors[i]));
                labels.push_back("notif_" + std::to_string(i));
            }
            // A window that never reports is a page the vector broke: it got through too.
            ASSERT_TRUE(wait_audits(labels))
                << "no report from" << missing(labels) << " of vectors "
                << json(std::vector<std::string>(vectors.begin() + first,
                                                 vectors.begin() + first + labels.size()));
            close_all(labels);
        }
        // The native relay: a frame pushed on a stream is relayed and logged.
        call_from_main(app, "connect_all_ws", json::object());
        ASSERT_TRUE(wait_logged("WS connected: ws-activity"));
        ASSERT_GE(backend.push_stream_frame("/ws/activity/notifications/", "text", k_relay_frame), 1);
        ASSERT_TRUE(wait_logged("[ws-activity] " + k_relay_frame));
    };
    std::thread driver([&] {
        open_every_window();
        app.exit(0);
    });
    zelk::test::start_stdout_capture();
    auto code = app.run();
    driver.join();
    auto outputs = zelk::test::agent_log_files(home.path());
    EXPECT_FALSE(outputs.empty()) << "no log file";
    outputs["standard output"] = zelk::test::captured_stdout();
    ASSERT_TRUE(code.ok()) << code.error();
    ASSERT_FALSE(HasFailure());
    zelk::test::expect_no_secret(outputs, {{"access token", std::string(k_access_token)},
                                           {"refresh token", std::string(k_refresh_token)},
                                           {"tunnel token", std::string(k_tunnel_token)},
                                           {"speech key", std::string(k_speech_key)}});

    std::lock_guard lock(mutex);
    const Audit& plain = audits["notif_plain"];
    EXPECT_EQ(plain.findings, std::vector<std::string>{});
    EXPECT_NE(plain.title.find("Plain text"), std::string::npos) << plain.title;
    EXPECT_EQ(plain.draft, "Thanks, I will reply soon.");
    std::vector<std::string> caught = audits["notif_check"].findings;
    std::sort(caught.begin(), caught.end());
    EXPECT_EQ(caught,
              (std::vector<std::string>{"__hit__() ran",
                                        "the page policy refused https://xss.invalid/self-check (img-src)"}));
    ASSERT_FALSE(HasFailure()) << "the probe does not see what it must";

    // The elements the page makes from plain text (the self-check's image aside), and the sanitiser's own.
    std::set<std::string> allowed = plain.signatures;
    for (const char* tag : {"b|", "br|", "p|", "i|"}) {
        allowed.insert(tag);
    }
    for (std::size_t i = 0; i < vectors.size(); ++i) {
        const auto found = audits.find("notif_" + std::to_string(i));
        ASSERT_NE(found, audits.end()) << "vector " << i << " was not reported";
        std::vector<std::string> findings = found->second.findings;
        for (const auto& signature : found->second.signatures) {
            if (!allowed.count(signature)) {
                findings.push_back("an element the page does not make: " + signature);
            }
        }
        ASSERT_EQ(findings, std::vector<std::string>{})
            << "vector " << i << " got through: " << json(vectors[i]);
    }
    EXPECT_EQ(late_hits, std::vector<std::string>{});
}

} // namespace
