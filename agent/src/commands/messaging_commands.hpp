#pragma once

// The messaging and activity commands: sending WhatsApp and e-mail replies through the backend, fetching
// the unread WhatsApp conversations and today's pending activities, and marking a notification read.
//
// Each loads the configuration afresh, ends with "No access token" before anything is sent when no access
// token is stored, builds its own client and sends one request. The four that fetch or send answer the
// backend's reply body as text, unparsed; the pages read it themselves.
//
// Thread safety: every command may run on any thread, several at once; they only read the configuration.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <shell/result.hpp>
#include <string>

namespace zelk {

// Each optional argument adds its key to the request only when it is given (also when it is empty).
boost::asio::awaitable<shell::Result<nlohmann::json>>
send_whatsapp_reply(std::string to_phone, std::string message, std::optional<std::string> to_name,
                    std::optional<std::string> account_id, std::optional<std::string> entity_type,
                    std::optional<std::string> entity_id);

// `in_reply_to` and `mail_account_id` are accepted for the pages' sake and not used.
boost::asio::awaitable<shell::Result<nlohmann::json>>
send_email_reply(std::string to_email, std::string subject, std::string body,
                 std::optional<std::string> in_reply_to, std::optional<std::string> mail_account_id);

boost::asio::awaitable<shell::Result<nlohmann::json>> fetch_whatsapp_unread();

// The pending activities of the current local date.
boost::asio::awaitable<shell::Result<nlohmann::json>> fetch_todays_activities();

// Answers "ok". The id forms exactly one path segment whatever characters it holds.
boost::asio::awaitable<shell::Result<nlohmann::json>> mark_notification_read(std::string notification_id);

} // namespace zelk
