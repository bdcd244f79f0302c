// Signing in from end to end: the real agent under the private X server, against the stand-in backend, with
// a fresh home folder. The demo credentials are typed into the login window as a user would (xdotool, through
// the X server's test extension); the agent signs in, the login window gives way to the main window, and the
// tokens are in the configuration file. Every page the agent opened must have run without a script error,
// which the shell writes to the log. A picture of each stage is kept under build/.../artifacts/e2e/.

#include "agent_under_display.hpp"
#include "config/app_config.hpp"

#include <filesystem>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using zelk::test::Picture;
using zelk::test::xdotool;

const std::string k_speech_key = "dg-SECRET-5e1f0c7a9b2d4e6f";

class SignInEndToEnd : public zelk::test::AgentWithBackend {
  protected:
    void start_agent() {
        // A speech key the main page receives in its settings; it must never reach a log or a console.
        AgentWithBackend::start_agent({{"DEEPGRAM_API_KEY", k_speech_key}});
    }
};

TEST_F(SignInEndToEnd, TypedDemoCredentialsSignInOpenMainAndStoreTheTokensWithoutPageErrors) {
    start_agent();

    // The login page drawn: its two input fields (#2a2a2a) are on screen.
    auto login = wait_for_colour("Zelk Login", {0x2a, 0x2a, 0x2a}, 2 * 200 * 30, k_start_deadline);
    ASSERT_TRUE(login) << "the login page was not drawn\n" << agent_output();
    keep(login, "01-login.png");
    auto login_window = viewable_window("Zelk Login");
    ASSERT_TRUE(login_window);
    EXPECT_EQ(x->size(login_window->id), (zelk::test::XSize{400, 500}));

    // The e-mail field has the focus once the page has loaded; the window gets the keyboard first.
    const std::string window_id = std::to_string(login_window->id);
    const std::size_t white_before = login->count(0xff, 0xff, 0xff, 40);
    xdotool({"windowfocus", "--sync", window_id});
    xdotool({"type", "--delay", "20", backend->demo_email()});
    xdotool({"key", "Tab"});
    xdotool({"type", "--delay", "20", backend->demo_password()});
    // The typed characters drawn (white on the fields), for the picture; the sign-in below is what counts.
    auto filled = wait_for_colour("Zelk Login", {0xff, 0xff, 0xff}, white_before + 100, 5s);
    keep(filled ? filled : zelk::test::grab_window(login_window->id), "02-login-filled.png");
    xdotool({"key", "Return"});

    // The three sign-in requests, the credentials as typed.
    ASSERT_TRUE(backend->wait_for("requests", 3, "", k_step_deadline)) << agent_output();
    std::vector<std::string> paths;
    for (const auto& request : backend->recorded_requests()) {
        paths.push_back(request.path);
        if (request.path == "/api/auth/login/") {
            auto body = request.json_body();
            EXPECT_EQ(body["email"], backend->demo_email());
            EXPECT_EQ(body["password"], backend->demo_password());
        }
    }
    ASSERT_GE(paths.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(paths.begin(), paths.begin() + 3),
              (std::vector<std::string>{"/api/auth/tunnel/init/", "/api/auth/login/",
                                        "/api/auth/tunnel/upgrade/"}));

    // The success line (#4ecdc4) shows for 1.5 s before the window goes; kept when caught in time.
    if (auto success = wait_for_colour("Zelk Login", {0x4e, 0xcd, 0xc4}, 50, 1500ms)) {
        keep(success, "03-login-success.png");
    }

    // The login window closes and the main window opens.
    ASSERT_TRUE(x->wait_until([&] { return viewable_window("Zelk Agent").has_value(); }, k_step_deadline))
        << agent_output();
    ASSERT_TRUE(x->wait_until([&] { return x->with_title("Zelk Login").empty(); }, k_step_deadline))
        << agent_output();
    // The main page drawn: more than one colour in its window.
    auto main_window = viewable_window("Zelk Agent");
    ASSERT_TRUE(main_window);
    std::optional<Picture> main_picture;
    const bool main_drawn = x->wait_until(
        [&] {
            main_picture = zelk::test::grab_window(main_window->id);
            return main_picture && main_picture->rgb.size() >= 6 &&
                   main_picture->count(main_picture->rgb[0], main_picture->rgb[1], main_picture->rgb[2]) <
                       main_picture->rgb.size() / 3;
        },
        k_step_deadline);
    EXPECT_TRUE(main_drawn) << "the main page was not drawn";
    keep(main_picture, "04-main.png");

    // The session is in the configuration file.
    auto config = zelk::AppConfig::load();
    ASSERT_TRUE(config.ok()) << config.error();
    EXPECT_TRUE(config->zelk_api.access_token && !config->zelk_api.access_token->empty());
    EXPECT_TRUE(config->zelk_api.refresh_token && !config->zelk_api.refresh_token->empty());
    EXPECT_TRUE(config->zelk_api.tunnel_token && !config->zelk_api.tunnel_token->empty());
    EXPECT_TRUE(config->zelk_api.device_fingerprint && config->zelk_api.device_fingerprint->size() == 25);

    // Neither page reported an error.
    EXPECT_TRUE(agent->running()) << agent_output();
    EXPECT_EQ(page_errors(), std::vector<std::string>{});

    // The main page opens its notification streams with the access token; then the backend goes away
    // (the fault run): the streams drop and every later call fails, with whatever the page and the agent
    // write about it.
    backend->wait_for("stream_clients", 3, "", k_step_deadline);
    backend->stop();
    // The page's periodic requests now fail; its failures reach the log as page error records. Their
    // timing is the page's, so the wait is bounded and the search below runs either way.
    x->wait_until([&] { return !page_errors().empty(); }, 20s);
    agent->kill();

    // No secret reached the log folder, the agent's standard output or its standard error.
    EXPECT_NE(log_text().find("Login successful"), std::string::npos);
    expect_no_secret_logged({
        {"access token", *config->zelk_api.access_token},
        {"refresh token", *config->zelk_api.refresh_token},
        {"tunnel token", *config->zelk_api.tunnel_token},
        {"password", backend->demo_password()},
        {"speech key", k_speech_key},
    });
}

} // namespace
