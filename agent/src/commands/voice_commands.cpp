/*
 * Turns text into speech, speech into text and lists voices by calling the backend, and answers
 * each command with a JSON value or an error text. The three backend commands are coroutines that
 * take the session headers first, so without them nothing is sent, and each failing step ends the
 * command with its own message. Audio crosses the command boundary as Base64 text but is raw bytes
 * in the speech request and the synthesis reply. The one piece of shared mutable state is the
 * atomic timeout override, which only speech synthesis reads.
 */
#include "commands/voice_commands.hpp"

#include "backend/backend_request.hpp"
#include "backend/http_status.hpp"
#include "log_targets.hpp"
#include "text/base64.hpp"
#include "text/display_text.hpp"
#include "text/json_text.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <shell/log.hpp>
#include <string_view>

namespace zelk {

namespace {

using nlohmann::json;
namespace log = shell::log;

constexpr std::string_view synthesize_path = "/api/tts/synthesize/";
constexpr std::string_view recognize_path = "/api/ai/stt/";
constexpr std::string_view voices_path = "/api/tts/voices/";

// Plain pointers to string literals let the table be a compile-time constant; builtin_voice_list
// copies the text into JSON strings.
struct BuiltinVoice {
    const char* id;
    const char* name;
    const char* language;
};

// The voices offered when the backend gives no list; the first six are the short list for a refusal.
constexpr std::array<BuiltinVoice, 12> builtin_voices{{
    {"en_US-lessac-medium", "Lessac (US English)", "en-US"},
    {"en_US-amy-medium", "Amy (US English)", "en-US"},
    {"en_GB-alan-medium", "Alan (British English)", "en-GB"},
    {"es_ES-mls_10246-low", "Spanish Female", "es-ES"},
    {"fr_FR-siwis-medium", "French Female", "fr-FR"},
    {"de_DE-thorsten-medium", "Thorsten (German)", "de-DE"},
    {"it_IT-riccardo-x_low", "Riccardo (Italian)", "it-IT"},
    {"pt_BR-faber-medium", "Faber (Portuguese)", "pt-BR"},
    {"ru_RU-denis-medium", "Denis (Russian)", "ru-RU"},
    {"zh_CN-huayan-medium", "Huayan (Chinese)", "zh-CN"},
    {"ja_JP-haruka-medium", "Haruka (Japanese)", "ja-JP"},
    {"hi_IN-male-medium", "Hindi Male", "hi-IN"},
}};
// Must not exceed the size of builtin_voices, and reordering the table changes which voices a
// refusal shows.
constexpr std::size_t short_list_length = 6;

// Answers the first `count` table entries in table order. `count` may be at most
// builtin_voices.size(), because the index below is not range-checked.
json builtin_voice_list(std::size_t count) {
    json list = json::array();
    for (std::size_t i = 0; i < count; ++i) {
        const auto& voice = builtin_voices[i];
        list.push_back(json{{"id", voice.id}, {"language", voice.language}, {"name", voice.name}});
    }
    return list;
}

// Zero stands for "not overridden"; the product value then applies.
std::atomic<long long> tts_timeout_override_ms{0};

// The voice argument as the first record shows it: `absent`, or `given "..."` with every quote,
// backslash and control character escaped, so a voice can never break the record's line or fake its end.
std::string tagged_voice(const std::optional<std::string>& voice) {
    return voice ? "given " + debug_quoted(*voice) : std::string("absent");
}

// The strict rule's texts; the configuration's failure is prefixed here, unlike in the other commands.
shell::Result<Headers> strict_headers() {
    return stored_session_headers(HeaderRule::strict_session, "Failed to load config: ");
}

} // namespace

// Read once per synthesis, when the client is created, so a changed override applies to later
// calls and not to one already under way.
std::chrono::milliseconds tts_timeout() {
    const long long overridden = tts_timeout_override_ms.load();
    if (overridden > 0) {
        return std::chrono::milliseconds(overridden);
    }
    return tts_request_timeout;
}

// An absent, zero or negative timeout stores 0 and so removes the override: 1500 ms makes
// tts_timeout() answer 1500 ms, while -5 ms brings tts_request_timeout back.
void set_tts_timeout_for_tests(std::optional<std::chrono::milliseconds> timeout) {
    tts_timeout_override_ms.store(timeout && timeout->count() > 0 ? timeout->count() : 0);
}

// The arguments are taken by value because the coroutine can suspend at co_await; its frame then
// owns them, where references could outlive the caller's strings.
boost::asio::awaitable<shell::Result<json>> text_to_speech(std::string text,
                                                           std::optional<std::string> voice) {
    log::info(log_target::lib, "TTS request for text: " + text + " with voice: " + tagged_voice(voice));

    auto headers = strict_headers();
    if (!headers) {
        co_return shell::Error{headers.error()};
    }
    auto client = BackendClient::create(tts_timeout());
    if (!client) {
        co_return shell::Error{"Failed to create HTTP client: " + client.error()};
    }

    // An empty voice is a choice of its own and goes out as given.
    const std::string sent_voice = voice.value_or(default_voice_id);
    log::info(log_target::lib, "Calling TTS API: " + rest_url(synthesize_path));
    log::info(log_target::lib, "Voice: " + sent_voice);
    // size() counts bytes, not characters: a text holding only "é" in UTF-8 is logged as 2.
    log::info(log_target::lib, "Text length: " + std::to_string(text.size()));

    // The speed is fixed, as callers have no argument for it.
    const json body{{"speed", 1.0}, {"text", text}, {"voice", sent_voice}};
    auto request = BackendRequest::post_json(std::string(synthesize_path), body, std::move(*headers));
    auto sent = co_await client->send(std::move(request));
    // `sent` is moved from here, so both the error and the audio must be read through `response`.
    const auto response = accepted_response(std::move(sent), "TTS request failed: ", "TTS failed: ");
    if (!response) {
        co_return shell::Error{response.error()};
    }
    auto audio = response->bytes();
    if (!audio) {
        co_return shell::Error{"Failed to get audio data: " + audio.error()};
    }
    // JSON strings cannot carry arbitrary bytes, so the audio is answered as Base64 text.
    co_return json(base64_encode(*audio));
}

// Posts the decoded audio as the raw request body and answers the recognised text. Unlike
// synthesis, it creates its client without an explicit timeout, so the test override has no effect
// here.
boost::asio::awaitable<shell::Result<json>> speech_to_text(std::string audio_data) {
    log::info(log_target::lib, "STT request received");

    auto headers = strict_headers();
    if (!headers) {
        co_return shell::Error{headers.error()};
    }
    auto client = BackendClient::create();
    if (!client) {
        co_return shell::Error{"Failed to create HTTP client: " + client.error()};
    }
    // Decoded only now, so a caller without a session learns that first, whatever it sent.
    auto audio = base64_decode(audio_data);
    if (!audio) {
        co_return shell::Error{"Failed to decode audio data: " + audio.error()};
    }

    auto request =
        BackendRequest::post_bytes(std::string(recognize_path), std::move(*audio), std::move(*headers));
    auto sent = co_await client->send(std::move(request));
    const auto response = accepted_response(std::move(sent), "STT request failed: ", "STT failed: ");
    if (!response) {
        co_return shell::Error{response.error()};
    }
    auto reply = response->json();
    if (!reply) {
        co_return shell::Error{"Failed to parse STT response: " + reply.error()};
    }
    // The type is checked before get<std::string>(), which would throw on a number or null.
    // {"text": "hi"} gives "hi", while {"text": 5}, {} and [] all reach the empty string below,
    // which is a success and not an error.
    if (reply->is_object()) {
        const auto recognised = reply->find("text");
        if (recognised != reply->end() && recognised->is_string()) {
            co_return json(recognised->get<std::string>());
        }
    }
    co_return json("");
}

// A request that cannot be sent and a reply that is not JSON are errors, whereas an unsuccessful
// status is answered with the short built-in list. Once parsed, the shape of the reply decides:
// every shape ends in some list.
boost::asio::awaitable<shell::Result<json>> get_available_voices() {
    log::info(log_target::lib, "Fetching available Piper voices from TTS API...");

    auto headers = strict_headers();
    if (!headers) {
        co_return shell::Error{headers.error()};
    }
    auto request = BackendRequest::get(std::string(voices_path), {}, std::move(*headers));
    auto response = co_await BackendClient::send_once(std::move(request));
    if (!response) {
        co_return shell::Error{"Failed to fetch voices: " + response.error()};
    }
    if (!response->success()) {
        // A refusal still leaves the page a voice selector to show.
        log::error(log_target::lib, "Failed to fetch voices: " + status_text(response->status) + " - " +
                                        response->text_or_empty());
        co_return builtin_voice_list(short_list_length);
    }
    auto reply = response->json();
    if (!reply) {
        co_return shell::Error{"Failed to parse voices response: " + reply.error()};
    }
    log::info(log_target::lib, "Voices API response: " + to_json_text(*reply));

    if (reply->is_object()) {
        const auto voices = reply->find("voices");
        // {"voices": [a, b]} answers [a, b], and an empty array stays empty instead of bringing in
        // the built-in voices.
        if (voices != reply->end() && voices->is_array()) {
            co_return *voices;
        }
        // An object without a `voices` array is taken as a single entry: {"id": "x"} becomes
        // [{"id": "x"}]. The list is built with array() and push_back because json{value} with one
        // element may copy the value instead of wrapping it, depending on the compiler.
        json list = json::array();
        list.push_back(std::move(*reply));
        co_return list;
    }
    if (reply->is_array()) {
        co_return *reply;
    }
    // Reached when the reply is valid JSON but a bare value, such as null or a string; all twelve
    // built-in voices are then offered.
    co_return builtin_voice_list(builtin_voices.size());
}

shell::Result<json> start_voice_listening() {
    log::info(log_target::lib, "Voice listening started");
    return json("Voice listening active");
}

shell::Result<json> stop_voice_listening() {
    log::info(log_target::lib, "Voice listening stopped");
    return json("Voice listening stopped");
}

} // namespace zelk
