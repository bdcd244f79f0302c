#pragma once

// The messaging and activity commands: sending WhatsApp and e-mail replies through the backend, fetching
// the unread WhatsApp conversations and today's pending activities, and marking a notification read.
//
// Each loads the configuration afresh, ends with "No access token" before anything is sent when no access
// token is stored, builds its own client and sends one request. The four that fetch or send answer the
// backend's reply body as text, unparsed; the pages read it themselves.
//
// Thread safety: every command may run on any thread, several at once; they only read the configuration.

#include <nlohmann/json.hpp>
#include <optional>
#include <shell/result.hpp>
#include <string>

namespace zelk {

// Each optional argument adds its key to the request only when it is given (also when it is empty).
shell::Result<nlohmann::json> send_whatsapp_reply(const std::string& to_phone, const std::string& message,
                                                  const std::optional<std::string>& to_name,
                                                  const std::optional<std::string>& account_id,
                                                  const std::optional<std::string>& entity_type,
                                                  const std::optional<std::string>& entity_id);

// `in_reply_to` and `mail_account_id` are accepted for the pages' sake and not used.
shell::Result<nlohmann::json> send_email_reply(const std::string& to_email, const std::string& subject,
                                               const std::string& body,
                                               const std::optional<std::string>& in_reply_to,
                                               const std::optional<std::string>& mail_account_id);

shell::Result<nlohmann::json> fetch_whatsapp_unread();

// The pending activities of the current local date.
shell::Result<nlohmann::json> fetch_todays_activities();

// Answers "ok". The id forms exactly one path segment whatever characters it holds.
shell::Result<nlohmann::json> mark_notification_read(const std::string& notification_id);

} // namespace zelk
