#pragma once

// The voice commands: speech synthesis and recognition through the backend, the list of voices the
// synthesis offers (with a built-in list to fall back on), and the two listening acknowledgements.
//
// The three backend commands require all three session values (access token, tunnel token, device
// fingerprint) and end with the first one missing before anything is sent. They load the configuration
// afresh and build their own client; only text_to_speech bounds its request in time.
//
// Thread safety: every command may run on any thread, several at once; they share nothing but the
// time-out setting below.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <shell/result.hpp>
#include <string>

namespace zelk {

// The voice text_to_speech asks for when the page names none.
inline constexpr const char* default_voice_id = "en_US-lessac-medium";

// How long a text-to-speech request may take, from its start until the whole audio has arrived.
inline constexpr std::chrono::seconds tts_request_timeout{15};

// Turns `text` into speech and answers the audio, whatever its format, as Base64 text.
boost::asio::awaitable<shell::Result<nlohmann::json>> text_to_speech(std::string text,
                                                                     std::optional<std::string> voice);

// Sends the Base64 audio to the backend's recognition and answers the recognised text (possibly empty).
boost::asio::awaitable<shell::Result<nlohmann::json>> speech_to_text(std::string audio_data);

// The voices the backend offers as a JSON array; the short built-in list when the backend refuses, the
// whole built-in list when its reply holds no list at all.
boost::asio::awaitable<shell::Result<nlohmann::json>> get_available_voices();

// Acknowledgements only: a log record and a fixed text. Nothing is started or stopped.
shell::Result<nlohmann::json> start_voice_listening();
shell::Result<nlohmann::json> stop_voice_listening();

// The time-out text_to_speech uses now: tts_request_timeout unless a test has shortened it.
//
// Thread safety: may be called from any thread.
std::chrono::milliseconds tts_timeout();

// For tests only: lets a stalled backend be tried without waiting the product's 15 seconds. nullopt
// restores tts_request_timeout. Nothing in the agent calls this.
//
// Thread safety: may be called from any thread; requests already sent keep the time-out they had.
void set_tts_timeout_for_tests(std::optional<std::chrono::milliseconds> timeout);

} // namespace zelk
