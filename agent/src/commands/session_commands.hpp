#pragma once

// The commands that own the user's session. The session lives only in the zelk_api table of the
// configuration file: these commands keep nothing in memory, and every backend command reads the tokens
// from the file again.
//
// Each takes its already-read arguments and answers the value or the error text for the page.
//
// Thread safety: every command may run on any thread, several at once; changes to the file go through
// AppConfig::update, so a sign-in and a logout running together each leave a whole record.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <shell/result.hpp>
#include <string>

namespace zelk {

// Signs in through the tunnel handshake (tunnel init, login, tunnel upgrade) and stores the tokens.
// Answers true when the sign-in went through, false when the backend refused or answered something
// unusable, or an error text when the tunnel could not be opened or the login request not sent.
boost::asio::awaitable<shell::Result<nlohmann::json>> login_user(std::string email, std::string password);

// Clears the stored access token, tunnel token and device fingerprint. Answers null. The backend is not
// told.
shell::Result<nlohmann::json> logout_user();

// True when an access token is stored (also an empty one); the backend is not asked.
shell::Result<nlohmann::json> validate_session();

// The stored access token, for the main page's own notification streams; "No access token" when none.
shell::Result<nlohmann::json> get_access_token();

// Answers a fixed sentence without touching the configuration or the network.
shell::Result<nlohmann::json> test_api_connection();

} // namespace zelk
