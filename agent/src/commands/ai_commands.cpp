#include "commands/ai_commands.hpp"

#include "backend/backend_request.hpp"
#include "backend/http_status.hpp"
#include "commands/file_commands.hpp"
#include "log_targets.hpp"
#include "text/json_text.hpp"
#include "text/utf8.hpp"

#include <cerrno>
#include <cstddef>
#include <shell/log.hpp>
#include <shell/os.hpp>
#include <string_view>
#include <system_error>

namespace zelk {

namespace {

using nlohmann::json;
namespace log = shell::log;

constexpr std::string_view chat_path = "/api/ai/chat/";
// Every window's chat requests belong to one conversation on the backend.
constexpr std::string_view chat_session_id = "desktop_agent_session";
constexpr std::size_t forwarded_file_bytes = 8000;
constexpr std::string_view truncation_marker = "... [truncated]";

// The message in lower case, as far as the offline tests can tell: ASCII letters are folded, and so is
// U+0130 (capital I with dot above), the one other character whose lower case ("i" and a combining dot)
// holds a letter of the words tested. Everything else stays as it is.
std::string lower_case_for_offline_tests(std::string_view message) {
    std::string out;
    out.reserve(message.size());
    for (std::size_t i = 0; i < message.size(); ++i) {
        const char c = message[i];
        if (c >= 'A' && c <= 'Z') {
            out += static_cast<char>(c - 'A' + 'a');
        } else if (c == '\xC4' && i + 1 < message.size() && message[i + 1] == '\xB0') {
            out += "i\xCC\x87";
            ++i;
        } else {
            out += c;
        }
    }
    return out;
}

// The tests look for the letters anywhere, also inside other words, and the first that holds decides.
std::string offline_answer(std::string_view message) {
    const std::string lower = lower_case_for_offline_tests(message);
    const auto contains = [&](std::string_view word) { return lower.find(word) != std::string::npos; };
    if (contains("lead")) {
        return "I can help you manage leads. What specific information do you need?";
    }
    if (contains("hello") || contains("hi")) {
        return "Hello! I'm your Zelk AI assistant. How can I help you today?";
    }
    if (contains("help")) {
        return "I can assist you with leads, CRM tasks, and business operations. What do you need help with?";
    }
    return "I understand. Let me help you with that. What specific assistance do you need?";
}

// Judges a text handed over in pieces exactly as is_valid_utf8 judges it whole. A character may be split
// between two pieces, so up to three bytes at the end of a piece wait for the next one.
class Utf8Judge {
  public:
    void take(std::string_view piece) {
        if (!m_valid) {
            return;
        }
        std::string joined;
        std::string_view bytes = piece;
        if (!m_pending.empty()) {
            joined = m_pending + std::string(piece);
            bytes = joined;
        }
        m_pending.clear();
        std::size_t at = 0;
        while (at < bytes.size()) {
            const std::size_t length = utf8_sequence_length(bytes, at);
            if (length == 0) {
                // Possibly the start of a character whose rest is in the next piece.
                if (bytes.size() - at < 4) {
                    m_pending = std::string(bytes.substr(at));
                } else {
                    m_valid = false;
                }
                return;
            }
            at += length;
        }
    }

    // True when everything taken was well-formed UTF-8, ending on a whole character.
    bool valid() const { return m_valid && m_pending.empty(); }

  private:
    bool m_valid = true;
    std::string m_pending;
};

// The file's text as far as the forwarded content needs it (its first forwarded_file_bytes bytes and the
// one after them, which decides the cut), while the whole file is read and judged as UTF-8. Only those
// bytes are held, whatever the file's length.
boost::asio::awaitable<shell::Result<std::string>> read_text_beginning(std::string path) {
    constexpr std::size_t kept_bytes = forwarded_file_bytes + 1;
    std::string kept;
    Utf8Judge judge;
    auto read = co_await read_in_pieces(std::move(path), &shell::os_error_description, {},
                                        [&](std::string_view piece) {
                                            if (kept.size() < kept_bytes) {
                                                kept.append(piece.substr(0, kept_bytes - kept.size()));
                                            }
                                            judge.take(piece);
                                            return shell::Result<void>{};
                                        });
    if (!read) {
        co_return shell::Error{read.error()};
    }
    if (!judge.valid()) {
        co_return shell::Error{"the file is not valid UTF-8 text"};
    }
    co_return kept;
}

// At most forwarded_file_bytes of the text, cut where a character begins so that no character is split.
std::string forwarded_content(std::string_view text) {
    if (text.size() <= forwarded_file_bytes) {
        return std::string(text);
    }
    std::size_t cut = forwarded_file_bytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return std::string(text.substr(0, cut)) + std::string(truncation_marker);
}

} // namespace

boost::asio::awaitable<shell::Result<json>> send_chat_message(std::string message) {
    log::info(log_target::lib, "Chat message received: " + message);

    // The optional rule never fails: without an access token the request goes out without the headers.
    auto headers = stored_session_headers(HeaderRule::optional_session);
    if (!headers) {
        co_return shell::Error{headers.error()};
    }
    auto request = BackendRequest::post_json(std::string(chat_path),
                                             json{{"message", message}, {"session_id", chat_session_id}},
                                             std::move(*headers));
    log::info(log_target::lib, "Sending chat request to: " + rest_url(chat_path));

    // A client that cannot be had leaves the backend as unreachable as a refused connection does.
    const auto response = co_await BackendClient::send_once(std::move(request));
    if (!response) {
        log::error(log_target::lib, "Failed to send API request: " + response.error());
        co_return json(offline_answer(message));
    }

    const std::string status = status_text(response->status);
    log::info(log_target::lib, "Chat API response status: " + status);
    if (!response->success()) {
        const std::string reply_text = response->text_or_empty();
        log::error(log_target::lib, "API request failed with status: " + status + " - " + reply_text);
        if (response->status == 401 || response->status == 403) {
            co_return shell::Error{"Session expired: " + reply_text};
        }
        co_return shell::Error{"API Error " + status + ": " + reply_text};
    }

    auto reply = response->json();
    if (!reply) {
        log::error(log_target::lib, "Failed to parse API response: " + reply.error());
        co_return json("I understand. How can I help you further?");
    }
    const std::string reply_text = to_json_text(*reply);
    log::info(log_target::lib, "Chat API response: " + reply_text);
    co_return json(reply_text);
}

boost::asio::awaitable<shell::Result<json>> analyze_file(std::string path) {
    log::info(log_target::lib, "Analyzing file: " + path);

    auto content = co_await read_text_beginning(path);
    if (!content) {
        co_return shell::Error{"Failed to read file: " + content.error()};
    }
    const std::string prompt =
        "Analyze this file and give a clear summary:\n\nFile: " + path + "\n\n" + forwarded_content(*content);

    auto headers = stored_session_headers(HeaderRule::optional_session);
    if (!headers) {
        co_return shell::Error{headers.error()};
    }
    auto request =
        BackendRequest::post_json(std::string(chat_path), json{{"message", prompt}}, std::move(*headers));
    auto sent = co_await BackendClient::send_once(std::move(request));
    const auto response = accepted_response(std::move(sent), "", "AI API error: ");
    if (!response) {
        co_return shell::Error{response.error()};
    }
    auto reply = response->json();
    if (!reply) {
        co_return shell::Error{reply.error()};
    }
    if (reply->is_object()) {
        const auto summary = reply->find("message");
        if (summary != reply->end() && summary->is_string()) {
            co_return json(summary->get<std::string>());
        }
    }
    co_return json("No summary returned");
}

} // namespace zelk
