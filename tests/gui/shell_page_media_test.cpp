// What the main page needs of the real engine, under a private Xvfb: its settings object, the microphone for
// its own embedded page alone, and its own secure WebSockets trusting what the native side trusts through
// SSL_CERT_FILE, and nothing more.
#include "commands/window_commands.hpp"
#include "log_capture.hpp"
#include "standin_backend.hpp"
#include "temp_dir.hpp"
#include "tls_certs.hpp"

#include <brotli/encode.h>
#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <shell/app.hpp>
#include <shell/context.hpp>
#include <shell/linux.hpp>
#include <shell/log.hpp>
#include <thread>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using zelk::test::EnvGuard;
using zelk::test::TempDir;

// Compresses html once with Brotli and serves the same bytes as both /index.html and /login.html,
// so the main and login windows run the same script and differ just in what the engine grants
// them.
std::shared_ptr<shell::Context> context_with_page(const std::string& html) {
    auto compressed = std::make_shared<std::string>(BrotliEncoderMaxCompressedSize(html.size()), '\0');
    // The encoder reads this as the capacity of the buffer and overwrites it with the number of
    // bytes it wrote.
    size_t size = compressed->size();
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, html.size(),
                          reinterpret_cast<const uint8_t*>(html.data()), &size,
                          reinterpret_cast<uint8_t*>(compressed->data()));
    // Cuts off the unused tail of the worst-case buffer. This has to come before the asset table
    // is built, or the entries would carry padding after the compressed stream.
    compressed->resize(size);
    // The deleter's copy of the pointer keeps the compressed bytes alive at least as long as the
    // context, so the entries stay valid whether or not the table copies them.
    auto context =
        std::shared_ptr<shell::Context>(new shell::Context(), [compressed](shell::Context* c) { delete c; });
    context->package.product_name = "Test";
    context->assets = shell::AssetTable({{"/index.html", *compressed}, {"/login.html", *compressed}});
    return context;
}

// Each window reports its settings and what the engine answers to requests for the microphone and the
// camera, then waits for the test to answer with the addresses to open, and reports how each went.
constexpr const char* probe_page = R"(<!doctype html><title>media</title><script>
const s = window.__SHELL__;
const capture = constraints => (async () => navigator.mediaDevices.getUserMedia(constraints))()
  .then(stream => { stream.getTracks().forEach(t => t.stop()); return 'granted'; }, e => e.name);
const open = url => new Promise(resolve => {
  const ws = new WebSocket(url);
  ws.onopen = () => { ws.close(); resolve('open'); };
  ws.onclose = () => resolve('failed');
});
(async () => {
  const addresses = await s.core.invoke('report', {
    settings: s.settings === undefined ? null : s.settings,
    microphone: await capture({audio: true}),
    camera: await capture({video: true})});
  const sockets = {};
  for (const url of addresses) sockets[url] = await open(url);
  await s.core.invoke('report', {sockets});
})();
</script>)";

// Runs the probe page in real windows. A test names its windows with open_windows, then run_with
// drives the app on the calling thread while the checks wait on a worker. The page's calls are
// held in m_reports, shared by both threads under m_mutex.
class PageMedia : public ::testing::Test {
  protected:
    void SetUp() override {
        shell::log::Settings settings;
        settings.folder = m_dir / "logs";
        settings.file_name = "shell.log";
        settings.to_stdout = false;
        ASSERT_TRUE(shell::log::init(settings).ok());
        m_app = shell::App::create(shell::make_linux_platform(), context_with_page(probe_page));
        // Claims the page's report command alone; false leaves another command unhandled here.
        m_app->on_invoke([this](shell::Invocation& call) {
            if (call.name != "report") {
                return false;
            }
            std::lock_guard lock(m_mutex);
            // The responder is stored unanswered, so the page's awaited invoke stays pending until
            // answer resolves it. That pause lets a test finish its own preparations before the
            // page opens a socket.
            m_reports.push_back({call.window_label, call.args, std::move(call.responder)});
            m_changed.notify_all();
            return true;
        });
    }

    struct Report {
        std::string label;
        json args;
        shell::Responder responder;
    };

    // The n-th report of a window (from 0), once it has come.
    std::optional<json> report(const std::string& label, std::size_t n) {
        std::unique_lock lock(m_mutex);
        std::optional<json> found;
        // The condition is tested before the first sleep, so a report that came earlier is found
        // at once. After 30 seconds without a match the result stays empty.
        m_changed.wait_for(lock, 30s, [&] {
            std::size_t seen = 0;
            for (const auto& r : m_reports) {
                // Only reports of this label advance the count. With reports from main, login and
                // main, report("main", 1) skips the first with seen at 0, passes over login and
                // returns the third.
                if (r.label == label && seen++ == n) {
                    found = r.args;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    // Answers a window's last report.
    void answer(const std::string& label, json value) {
        // Called from the worker, so the responder is resolved in a task on the main loop. The
        // task runs later and therefore owns its copies of label and value.
        m_app->post_to_main([this, label, value = std::move(value)] {
            std::lock_guard lock(m_mutex);
            // Searches from the newest report back, which passes over earlier ones already
            // answered. With no report from the window nothing happens, so wait for report first.
            for (auto it = m_reports.rbegin(); it != m_reports.rend(); ++it) {
                if (it->label == label) {
                    it->responder.resolve(value);
                    return;
                }
            }
        });
    }

    // Waits until the log holds `text`: the shell writes a record when a check of a host's certificate
    // has passed or failed.
    bool wait_for_record(const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (zelk::test::log_file_text(m_dir / "logs" / "shell.log").find(text) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    // Stores the specs for the setup callback, so it must be called before run_with. The first
    // window that cannot be created ends the setup with its error.
    void open_windows(std::vector<shell::WindowSpec> specs) {
        m_app->on_setup([specs = std::move(specs)](shell::App& app) -> shell::Result<void> {
            for (const auto& spec : specs) {
                auto created = app.create_window(spec);
                if (!created) {
                    return shell::Error{created.error()};
                }
            }
            return {};
        });
    }

    // The app's loop occupies this thread, so the checks need another. A failed ASSERT returns
    // from checks alone, so exit is still called and the loop can end.
    void run_with(const std::function<void()>& checks) {
        std::thread worker([&] {
            checks();
            m_app->exit(0);
        });
        auto result = m_app->run();
        // The worker uses checks by reference, so it must end before this method returns.
        worker.join();
        ASSERT_TRUE(result.ok()) << result.error();
    }

    TempDir m_dir;
    EnvGuard m_mock{"ZELK_MOCK_CAPTURE_DEVICES", "1"};
    EnvGuard m_stt{"ZELK_STT_HOST", "stt.example.test"};
    // The log check searches for the first sixteen characters of this value, and the settings
    // check compares the whole; change them together.
    EnvGuard m_key{"DEEPGRAM_API_KEY", "0123456789abcdef0123456789abcdef01234567"};
    zelk::test::StandinBackend m_backend; // sets ZELK_BACKEND_HOST and SSL_CERT_FILE
    // Declared after the backend and the environment guards, so it is destroyed before them.
    std::unique_ptr<shell::App> m_app;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Report> m_reports;
};

TEST_F(PageMedia, MainGetsItsSettingsAndTheMicrophoneOtherWindowsNeither) {
    open_windows({zelk::main_window_spec(), zelk::login_window_spec()});
    run_with([&] {
        auto main = report("main", 0);
        auto login = report("login", 0);
        ASSERT_TRUE(main && login);
        // Comparing the whole object makes an additional setting fail the test as well as a
        // missing one.
        EXPECT_EQ((*main)["settings"],
                  (json{{"backendHost", m_backend.host()},
                        {"sttHost", "stt.example.test"},
                        {"DEEPGRAM_API_KEY", "0123456789abcdef0123456789abcdef01234567"}}));
        EXPECT_EQ((*main)["microphone"], "granted") << *main;
        EXPECT_EQ((*main)["camera"], "NotAllowedError");
        // An empty object, not null: the page sends null when the settings object is undefined.
        EXPECT_EQ((*login)["settings"], json::object()) << *login;
        EXPECT_NE((*login)["microphone"], "granted");
        EXPECT_NE((*login)["camera"], "granted");
        // With no addresses to open, each page goes straight to its second report, which shows
        // that the answer came back.
        answer("main", json::array());
        answer("login", json::array());
        EXPECT_TRUE(report("main", 1) && report("login", 1));
    });
    // The key reached the page, never the log.
    EXPECT_EQ(zelk::test::log_file_text(m_dir / "logs" / "shell.log").find("0123456789abcdef"),
              std::string::npos);
}

TEST_F(PageMedia, SecureSocketsReachTheBackendThatSslCertFileTrustsAndNoOtherHost) {
    const std::string stream = "/ws/activity/notifications/?token=t";
    const std::string by_address = "wss://" + m_backend.host() + stream;
    // The same server under a name the window does not list: the engine's own checks still apply there.
    const std::string by_name = "wss://localhost:" + std::to_string(m_backend.port()) + stream;
    open_windows({zelk::main_window_spec()});
    run_with([&] {
        ASSERT_TRUE(report("main", 0));
        // The page gets its addresses after the certificate check has been logged, so no socket
        // can run ahead of it.
        ASSERT_TRUE(wait_for_record("Pages trust the certificate of " + m_backend.host()));
        answer("main", json{by_address, by_name});
        auto sockets = report("main", 1);
        ASSERT_TRUE(sockets);
        EXPECT_EQ((*sockets)["sockets"], (json{{by_address, "open"}, {by_name, "failed"}}));
    });
    // One handshake reached the backend: the refused name never got past TLS.
    int handshakes = 0;
    // The recorded path is compared without the query that the address carries.
    for (const auto& request : m_backend.recorded_requests()) {
        handshakes += request.websocket && request.path == "/ws/activity/notifications/" ? 1 : 0;
    }
    EXPECT_EQ(handshakes, 1);
}

TEST_F(PageMedia, ABackendCertificateFromAnotherAuthorityStaysRefused) {
    const zelk::test::TlsCerts other = zelk::test::make_tls_certs(m_dir / "other");
    // Replaces the authority set by the backend fixture before the app runs, so the backend's
    // certificate no longer leads to a trusted one.
    EnvGuard trust("SSL_CERT_FILE", other.ca_cert.string());
    const std::string address = "wss://" + m_backend.host() + "/ws/activity/notifications/?token=t";
    open_windows({zelk::main_window_spec()});
    run_with([&] {
        ASSERT_TRUE(report("main", 0));
        ASSERT_TRUE(wait_for_record("Pages do not trust " + m_backend.host()));
        // Braces around one string build an array of one element, which the page's loop needs; a
        // bare string would be walked character by character.
        answer("main", json{address});
        auto sockets = report("main", 1);
        ASSERT_TRUE(sockets);
        EXPECT_EQ((*sockets)["sockets"], (json{{address, "failed"}}));
    });
}

} // namespace
