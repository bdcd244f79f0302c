#include "commands/messaging_commands.hpp"

#include "backend/backend_request.hpp"
#include "backend/http_status.hpp"
#include "log_targets.hpp"
#include "text/json_text.hpp"

#include <ctime>
#include <shell/log.hpp>
#include <string_view>

namespace zelk {

namespace {

using nlohmann::json;
namespace log = shell::log;

// The reply of a fetch or send: its body as text on success; an unreadable body is then the client's
// error, not an empty answer. Any other status ends with `prefix` and the status.
shell::Result<json> body_or_status_error(const shell::Result<BackendResponse>& response,
                                         std::string_view prefix) {
    if (!response) {
        return shell::Error{response.error()};
    }
    if (!response->success()) {
        return shell::Error{std::string(prefix) + status_text(response->status)};
    }
    auto text = response->text();
    if (!text) {
        return shell::Error{text.error()};
    }
    return json(std::move(*text));
}

// The e-mail body as HTML paragraphs: each line feed closes one and opens the next. The text goes in
// as typed, markup included; a carriage return stays where it was.
std::string paragraph_form(std::string_view body) {
    std::string out = "<p>";
    for (const char c : body) {
        if (c == '\n') {
            out += "</p><p>";
        } else {
            out += c;
        }
    }
    out += "</p>";
    return out;
}

// The current calendar date in the machine's time zone, read once per call. The zone is looked up
// afresh each time, so a change of TZ while the agent runs is followed.
std::string local_date() {
    tzset();
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[16];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d", &local);
    return std::string(text, length);
}

} // namespace

// GCC 12, once it has inlined Asio's frame allocation into this coroutine, reports the frame as freed by a
// mismatched operator delete: the frame comes from Asio's per-thread recycling cache (aligned_alloc) and
// goes back through the frame type's own operator delete, which returns it to that cache. The report is
// false; it is silenced for this coroutine alone, the one the optimiser brings it up for.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<shell::Result<json>> send_whatsapp_reply(std::string to_phone, std::string message,
                                                                std::optional<std::string> to_name,
                                                                std::optional<std::string> account_id,
                                                                std::optional<std::string> entity_type,
                                                                std::optional<std::string> entity_id) {
    auto headers = stored_session_headers(HeaderRule::bearer_required);
    if (!headers) {
        co_return shell::Error{headers.error()};
    }
    json body{{"message", message}, {"to_phone", to_phone}};
    for (const auto& [key, value] :
         {std::pair{"account_id", &account_id}, std::pair{"entity_id", &entity_id},
          std::pair{"entity_type", &entity_type}, std::pair{"to_name", &to_name}}) {
        if (*value) {
            body[key] = **value;
        }
    }
    auto request = BackendRequest::post_json("/api/webwhatsapp/send/", body, std::move(*headers));
    const auto response = co_await BackendClient::send_once(std::move(request));
    co_return body_or_status_error(response, "WhatsApp reply error: ");
}
#pragma GCC diagnostic pop

boost::asio::awaitable<shell::Result<json>> send_email_reply(std::string to_email, std::string subject,
                                                             std::string body,
                                                             std::optional<std::string> in_reply_to,
                                                             std::optional<std::string> mail_account_id) {
    // The backend threads replies itself; these two only have to be well-formed arguments.
    static_cast<void>(in_reply_to);
    static_cast<void>(mail_account_id);

    auto headers = stored_session_headers(HeaderRule::bearer_required);
    if (!headers) {
        co_return shell::Error{headers.error()};
    }
    const json payload{
        {"bcc_emails", json::array()},       {"body", body},       {"cc_emails", json::array()},
        {"html_body", paragraph_form(body)}, {"subject", subject}, {"to_emails", json::array({to_email})},
    };
    log::info(log_target::lib, "Email send payload: " + to_json_text(payload));

    auto request = BackendRequest::post_json("/api/gmail/inbox/", payload, std::move(*headers));
    const auto response = co_await BackendClient::send_once(std::move(request));
    if (!response) {
        co_return shell::Error{response.error()};
    }
    if (!response->success()) {
        const std::string detail = status_text(response->status) + " - " + response->text_or_empty();
        log::error(log_target::lib, "Email send failed: " + detail);
        co_return shell::Error{"Email send error: " + detail};
    }
    auto text = response->text();
    if (!text) {
        co_return shell::Error{text.error()};
    }
    co_return json(std::move(*text));
}

boost::asio::awaitable<shell::Result<json>> fetch_whatsapp_unread() {
    auto headers = stored_session_headers(HeaderRule::bearer_required);
    if (!headers) {
        co_return shell::Error{headers.error()};
    }
    auto request = BackendRequest::get("/api/whatsapp/conversations/",
                                       {{"has_unread", "true"}, {"limit", "10"}}, std::move(*headers));
    const auto response = co_await BackendClient::send_once(std::move(request));
    co_return body_or_status_error(response, "API error: ");
}

boost::asio::awaitable<shell::Result<json>> fetch_todays_activities() {
    auto headers = stored_session_headers(HeaderRule::bearer_required);
    if (!headers) {
        co_return shell::Error{headers.error()};
    }
    // One reading of the clock for both keys, so a call at midnight cannot ask for a span of two days.
    const std::string today = local_date();
    auto request = BackendRequest::get("/api/activities/",
                                       {{"date_from", today}, {"date_to", today}, {"status", "pending"}},
                                       std::move(*headers));
    const auto response = co_await BackendClient::send_once(std::move(request));
    co_return body_or_status_error(response, "API error: ");
}

boost::asio::awaitable<shell::Result<json>> mark_notification_read(std::string notification_id) {
    auto headers = stored_session_headers(HeaderRule::bearer_only);
    if (!headers) {
        co_return shell::Error{headers.error()};
    }
    const std::string path = "/api/notifications/" + encode_path_segment(notification_id) + "/mark_as_read/";
    auto request = BackendRequest::post_empty(path, std::move(*headers));
    const auto response = co_await BackendClient::send_once(std::move(request));
    if (!response) {
        co_return shell::Error{response.error()};
    }
    if (!response->success()) {
        co_return shell::Error{"Mark read error: " + status_text(response->status)};
    }
    co_return json("ok");
}

} // namespace zelk
