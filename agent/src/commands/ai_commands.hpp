#pragma once

// The two commands that use the backend's AI chat endpoint. Both send the session headers only when an
// access token is stored, and both load the configuration afresh and build their own client.
//
// Thread safety: every command may run on any thread, several at once; they share nothing.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <shell/result.hpp>
#include <string>

namespace zelk {

// Forwards the message to the AI chat and answers the whole reply, re-encoded compact with sorted keys,
// as a JSON string. When the backend cannot be reached the answer is one of four fixed sentences chosen
// by the message's words, not an error; 401 and 403 give "Session expired: " and the reply text.
boost::asio::awaitable<shell::Result<nlohmann::json>> send_chat_message(std::string message);

// Reads the text file at `path` and asks the AI chat for a summary of at most its first 8000 bytes.
// Answers the reply's `message` text, or "No summary returned" when the reply holds none.
boost::asio::awaitable<shell::Result<nlohmann::json>> analyze_file(std::string path);

} // namespace zelk
