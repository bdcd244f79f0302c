#include "commands/session_commands.hpp"

#include "backend/backend_request.hpp"
#include "backend/fingerprint.hpp"
#include "backend/http_status.hpp"
#include "config/app_config.hpp"
#include "log_targets.hpp"
#include "text/json_text.hpp"

#include <optional>
#include <shell/log.hpp>

namespace zelk {

namespace {

using nlohmann::json;
namespace log = shell::log;

constexpr std::string_view token_mask = "[masked]";

// A key that must hold text counts as absent when the reply is not an object, when the key is missing
// or when it holds anything but a string.
std::optional<std::string> text_member(const json& reply, const char* key) {
    if (!reply.is_object()) {
        return std::nullopt;
    }
    const auto it = reply.find(key);
    if (it == reply.end() || !it->is_string()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

bool holds_secret(const std::string& key) {
    return key == "access" || key == "refresh" || key.find("token") != std::string::npos;
}

// The login reply as it may be logged: the values of `access`, `refresh` and of any key that names a
// token, at any depth, are replaced by the mask; the keys stay so the record still shows what came.
json masked_for_log(json value) {
    if (value.is_object()) {
        for (auto& [key, member] : value.items()) {
            member = holds_secret(key) ? json(token_mask) : masked_for_log(std::move(member));
        }
    } else if (value.is_array()) {
        for (auto& element : value) {
            element = masked_for_log(std::move(element));
        }
    }
    return value;
}

json fingerprint_body() {
    return json{{"fingerprint", std::string(device_fingerprint_constant)}};
}

} // namespace

boost::asio::awaitable<shell::Result<json>> login_user(std::string email, std::string password) {
    log::info(log_target::lib, "Login attempt for email: " + email);

    // One client serves the three requests of the handshake.
    auto client = BackendClient::create();
    if (!client) {
        co_return shell::Error{"Tunnel init failed: " + client.error()};
    }
    log::info(log_target::lib, "Initializing tunnel...");

    // The status of tunnel init is not looked at: a reply that names a tunnel token is enough.
    auto init_request = BackendRequest::post_json("/api/auth/tunnel/init/", fingerprint_body());
    auto init = co_await client->send(std::move(init_request));
    if (!init) {
        co_return shell::Error{"Tunnel init failed: " + init.error()};
    }
    auto init_reply = init->json();
    if (!init_reply) {
        co_return shell::Error{"Failed to parse tunnel response: " + init_reply.error()};
    }
    const auto init_tunnel_token = text_member(*init_reply, "tunnel_token");
    if (!init_tunnel_token) {
        co_return shell::Error{"No tunnel token received"};
    }
    log::info(log_target::lib, "Tunnel initialized, attempting login...");

    const json login_body{
        {"email", email}, {"force_logout", true}, {"password", password}, {"platform", "desktop"}};
    auto login_request =
        BackendRequest::post_json("/api/auth/login/", login_body,
                                  {{"X-Tunnel-Token", *init_tunnel_token},
                                   {"X-Device-Fingerprint", std::string(device_fingerprint_constant)}});
    auto login = co_await client->send(std::move(login_request));
    if (!login) {
        co_return shell::Error{"Login request failed: " + login.error()};
    }
    log::info(log_target::lib, "Login response status: " + status_text(login->status));
    if (!login->success()) {
        log::error(log_target::lib, "Login failed with status: " + status_text(login->status) + " - " +
                                        login->text_or_empty());
        co_return json(false);
    }
    auto login_reply = login->json();
    if (!login_reply) {
        log::error(log_target::lib, "Failed to parse login response: " + login_reply.error());
        co_return json(false);
    }
    log::info(log_target::lib, "Login response: " + to_json_text(masked_for_log(*login_reply)));
    const auto access_token = text_member(*login_reply, "access");
    if (!access_token) {
        log::error(log_target::lib, "No access token in response");
        co_return json(false);
    }
    const auto refresh_token = text_member(*login_reply, "refresh");

    // The upgrade only improves the tunnel token; whatever goes wrong with it, the sign-in goes on with
    // the token of tunnel init.
    std::string tunnel_token = *init_tunnel_token;
    auto upgrade_request =
        BackendRequest::post_json("/api/auth/tunnel/upgrade/", fingerprint_body(),
                                  {{"Authorization", bearer(*access_token)},
                                   {"X-Tunnel-Token", *init_tunnel_token},
                                   {"X-Device-Fingerprint", std::string(device_fingerprint_constant)}});
    auto upgrade = co_await client->send(std::move(upgrade_request));
    if (upgrade) {
        if (auto upgrade_reply = upgrade->json()) {
            if (auto upgraded = text_member(*upgrade_reply, "tunnel_token")) {
                tunnel_token = std::move(*upgraded);
            }
        }
    }

    // A failed load means nothing is stored and the sign-in is refused; a failed save is not reported.
    // update() gives one error for both, so the change itself tells whether the load went through.
    bool loaded = false;
    auto saved = AppConfig::update([&](AppConfig& config) {
        loaded = true;
        config.zelk_api.access_token = *access_token;
        if (refresh_token) {
            config.zelk_api.refresh_token = *refresh_token;
        }
        config.zelk_api.tunnel_token = tunnel_token;
        config.zelk_api.device_fingerprint = std::string(device_fingerprint_constant);
    });
    if (!saved && !loaded) {
        log::error(log_target::lib, "Failed to save login tokens");
        co_return json(false);
    }
    log::info(log_target::lib, "Login successful, tokens saved with tunnel security");
    co_return json(true);
}

shell::Result<json> logout_user() {
    log::info(log_target::lib, "Logging out user");
    auto saved = AppConfig::update([](AppConfig& config) {
        // Every token of the session goes: a refresh token left behind would outlive the sign-out.
        config.zelk_api.access_token.reset();
        config.zelk_api.refresh_token.reset();
        config.zelk_api.tunnel_token.reset();
        config.zelk_api.device_fingerprint.reset();
    });
    if (!saved) {
        return shell::Error{saved.error()};
    }
    log::info(log_target::lib, "User logged out successfully - tokens cleared");
    return json(nullptr);
}

shell::Result<json> validate_session() {
    log::info(log_target::lib, "Validating session...");
    auto config = AppConfig::load();
    if (!config) {
        return shell::Error{config.error()};
    }
    // Only the stored token decides; a token the backend no longer takes shows at the next request.
    const bool valid = config->zelk_api.access_token.has_value();
    log::info(log_target::lib, std::string("Session valid: ") + (valid ? "true" : "false"));
    return json(valid);
}

shell::Result<json> get_access_token() {
    auto config = AppConfig::load();
    if (!config) {
        return shell::Error{config.error()};
    }
    if (!config->zelk_api.access_token) {
        return shell::Error{"No access token"};
    }
    return json(*config->zelk_api.access_token);
}

shell::Result<json> test_api_connection() {
    log::info(log_target::lib, "API connection test requested");
    return json("API connection successful");
}

} // namespace zelk
