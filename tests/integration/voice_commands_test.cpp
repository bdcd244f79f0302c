// The voice commands against the stand-in backend over real TLS: the strict session checks, the requests
// as the backend receives them, every kind of reply, the text-to-speech time-out, and the records.

#include "backend_command_fixture.hpp"
#include "commands/voice_commands.hpp"
#include "run_awaitable.hpp"
#include "text/base64.hpp"

#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <variant>

namespace zelk {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::NextResponse;

constexpr const char* synthesize_path = "/api/tts/synthesize/";
constexpr const char* recognize_path = "/api/ai/stt/";
constexpr const char* voices_path = "/api/tts/voices/";

// Puts the product's text-to-speech time-out back whatever the test did.
struct TtsTimeoutGuard {
    // Passing nullopt clears the override, after which tts_timeout() gives the 15 s default again,
    // as the end of the time-out test checks.
    ~TtsTimeoutGuard() { set_tts_timeout_for_tests(std::nullopt); }
};

// GoogleTest builds a new fixture object for each test and destroys it afterwards, also when a
// fatal assertion has left the test body early. Holding the guard as a member thus keeps a
// shortened time-out from leaking into the next test.
class VoiceCommands : public test::BackendCommandTest {
  protected:
    // As a member of the derived class it is destroyed before the base fixture's destructor runs,
    // but after TearDown.
    TtsTimeoutGuard m_timeout_guard;
};

using Answer = std::variant<json, shell::Error>;

// An expected error ending in "*" matches any error text that begins with the rest.
void expect_answer(const shell::Result<json>& answer, const Answer& expected) {
    // The alternative held by the variant decides what is demanded: a json value means the command
    // must succeed with an equal value, an Error means it must fail with a matching text.
    if (const auto* value = std::get_if<json>(&expected)) {
        // A failed ASSERT returns from this helper only, so the calling test carries on with its
        // next line. Here it keeps the dereference below from touching an answer that holds an
        // error.
        ASSERT_TRUE(answer.ok()) << answer.error();
        EXPECT_EQ(*answer, *value);
    } else {
        // The streamed dump is evaluated only when the assertion fails, which is exactly when the
        // answer holds a value.
        ASSERT_FALSE(answer.ok()) << answer->dump();
        // Without a closing "*" the whole text has to match. That is how "TTS failed: " in the
        // reply cases demands that nothing follows the prefix.
        EXPECT_TRUE(test::record_matches(answer.error(), std::get<shell::Error>(expected).text))
            << answer.error() << "\nexpected: " << std::get<shell::Error>(expected).text;
    }
}

// The order of the keys here has no effect: json compares objects by key and value and sorts the
// keys when it writes them out.
json voice(const char* id, const char* name, const char* language) {
    return json{{"id", id}, {"language", language}, {"name", name}};
}

// The built-in list as the page must receive it, in this order.
json builtin_voices() {
    // This is the answer expected when a successful reply is valid JSON but neither an object nor
    // an array, such as null, 42 or false.
    return json::array({
        voice("en_US-lessac-medium", "Lessac (US English)", "en-US"),
        voice("en_US-amy-medium", "Amy (US English)", "en-US"),
        voice("en_GB-alan-medium", "Alan (British English)", "en-GB"),
        voice("es_ES-mls_10246-low", "Spanish Female", "es-ES"),
        voice("fr_FR-siwis-medium", "French Female", "fr-FR"),
        voice("de_DE-thorsten-medium", "Thorsten (German)", "de-DE"),
        voice("it_IT-riccardo-x_low", "Riccardo (Italian)", "it-IT"),
        voice("pt_BR-faber-medium", "Faber (Portuguese)", "pt-BR"),
        voice("ru_RU-denis-medium", "Denis (Russian)", "ru-RU"),
        voice("zh_CN-huayan-medium", "Huayan (Chinese)", "zh-CN"),
        voice("ja_JP-haruka-medium", "Haruka (Japanese)", "ja-JP"),
        voice("hi_IN-male-medium", "Hindi Male", "hi-IN"),
    });
}

// The answer expected when the backend refuses the list with an error status: the first six
// built-in voices, from Lessac to Thorsten. It is cut from the full list, so an edit to one of
// those six entries changes both expectations.
json short_voice_list() {
    // The list needs a name because both iterators must point into the same object; two calls of
    // builtin_voices() would give iterators into two different arrays.
    const json all = builtin_voices();
    return json(std::vector<json>(all.begin(), all.begin() + 6));
}

// Holds a command as a call still to be made, so one table can be run again under different stored
// sessions. Each run starts a new awaitable and returns its finished result.
struct Command {
    const char* name;
    std::function<shell::Result<json>()> run;
};

// The three backend commands; speech_to_text with audio that is not Base64 at all, which must not matter
// before the session checks.
std::vector<Command> backend_commands() {
    // Building the table runs nothing; the lambdas do their work when the test calls run. If the
    // audio were decoded before the session checks, the second entry would report a decoding error
    // instead of the expected session error.
    return {
        {"text_to_speech", [] { return test::run_awaitable(text_to_speech("hello", std::nullopt)); }},
        {"speech_to_text", [] { return test::run_awaitable(speech_to_text("not base64!")); }},
        {"get_available_voices", [] { return test::run_awaitable(get_available_voices()); }},
    };
}

// The order is shown by sessions that lack several items at once. With only an access token, both
// the tunnel token and the fingerprint are missing, and the error must name the tunnel token; with
// nothing stored it must name the access token.
TEST_F(VoiceCommands, StrictSessionChecksComeFirstInTheirOrder) {
    struct Case {
        const char* name;
        test::Session session;
        std::string error;
    };
    const std::vector<Case> cases{
        {"nothing stored", test::no_session, "No JWT token available"},
        {"no access token", {std::nullopt, "tun-SECRET-2", "fp-SECRET-3"}, "No JWT token available"},
        {"access token only", {"acc-SECRET-1", std::nullopt, std::nullopt}, "No tunnel token available"},
        {"no tunnel token", {"acc-SECRET-1", std::nullopt, "fp-SECRET-3"}, "No tunnel token available"},
        {"no fingerprint", {"acc-SECRET-1", "tun-SECRET-2", std::nullopt}, "No device fingerprint available"},
    };
    for (const auto& c : cases) {
        store(c.session);
        for (const auto& command : backend_commands()) {
            SCOPED_TRACE(std::string(c.name) + ", " + command.name);
            expect_answer(command.run(), shell::Error{c.error});
        }
    }

    // The helper returns the text of the load error, so the expected message is put together at
    // run time. The last session stored above lacks a fingerprint, yet the load failure is what
    // must be reported.
    const std::string load_error = break_config_file();
    for (const auto& command : backend_commands()) {
        SCOPED_TRACE(std::string("configuration unreadable, ") + command.name);
        expect_answer(command.run(), shell::Error{"Failed to load config: " + load_error});
    }
    // Nothing is reset in between, so this covers both loops: five sessions and the unreadable
    // configuration, with three commands each, make 18 calls that must not reach the backend.
    EXPECT_TRUE(m_backend.recorded_requests().empty());
}

// The body is compared as text, not as parsed JSON, so the alphabetical key order and the spelling
// 1.0 are part of what is checked.
TEST_F(VoiceCommands, SpeechRequestAsReceived) {
    store(test::full_session);
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> voice;
        std::string body;
        std::vector<std::string> records;
    };
    const std::string calling = "INFO Calling TTS API: https://" + m_backend.host() + synthesize_path;
    const std::vector<Case> cases{
        {"no voice",
         "Hello",
         std::nullopt,
         R"({"speed":1.0,"text":"Hello","voice":"en_US-lessac-medium"})",
         {"INFO TTS request for text: Hello with voice: absent", calling, "INFO Voice: en_US-lessac-medium",
          "INFO Text length: 5"}},
        {"a voice; the length counts bytes",
         "héllo",
         "en_US-amy-medium",
         R"({"speed":1.0,"text":"héllo","voice":"en_US-amy-medium"})",
         {R"(INFO TTS request for text: héllo with voice: given "en_US-amy-medium")", calling,
          "INFO Voice: en_US-amy-medium", "INFO Text length: 6"}},
        {"an empty voice is sent as given",
         "",
         "",
         R"({"speed":1.0,"text":"","voice":""})",
         {R"(INFO TTS request for text:  with voice: given "")", calling,
          "INFO Voice: ", "INFO Text length: 0"}},
        {"a voice that could break the record is escaped in the first one",
         "x",
         "a\"b\\c\nd\x01\x7F",
         R"({"speed":1.0,"text":"x","voice":"a\"b\\c\nd\u0001)"
         "\x7F"
         R"("})",
         {R"(INFO TTS request for text: x with voice: given "a\"b\\c\nd\u{1}\u{7f}")", calling}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The count of exactly one request below relies on the requests of earlier cases being
        // gone.
        m_backend.reset();
        // AAEC/w== encodes the bytes 00 01 02 FF. A zero byte and a byte that is never valid in
        // UTF-8 would expose audio being handled as text on its way back to Base64.
        m_backend.set_next_response(
            {.path = synthesize_path, .body_base64 = "AAEC/w==", .content_type = "audio/wav"});
        // Taken right before the call, so that records written by earlier cases are left out of
        // the comparison.
        const auto mark = log_mark();

        expect_answer(test::run_awaitable(text_to_speech(c.text, c.voice)), json("AAEC/w=="));

        const auto requests = m_backend.recorded_requests();
        // Fatal, because the lines below index the first request.
        ASSERT_EQ(requests.size(), 1U);
        EXPECT_EQ(requests[0].method, "POST");
        EXPECT_EQ(requests[0].path, synthesize_path);
        EXPECT_EQ(requests[0].query, "");
        EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
        EXPECT_EQ(requests[0].body, c.body);
        EXPECT_EQ(test::received_session_headers(requests[0]), test::full_session_headers());
        // The length of the expected list selects the check. Three cases name four records and
        // have them compared as a list; the case with control characters names two, and only those
        // two are looked at.
        if (c.records.size() > 2) {
            expect_records_since(mark, c.records);
        } else {
            // The voice's own line break and control characters stay inside the first record.
            const auto records = records_since(mark);
            ASSERT_GE(records.size(), 2U);
            EXPECT_EQ(records[0], c.records[0]);
            EXPECT_EQ(records[1], c.records[1]);
        }
    }

    // The stand-in's own audio comes back whole, as real audio.
    auto answer = test::run_awaitable(text_to_speech("Hello", std::nullopt));
    // Must stop the test on failure, since the next line reads the value.
    ASSERT_TRUE(answer.ok()) << answer.error();
    auto audio = base64_decode(answer->get<std::string>());
    ASSERT_TRUE(audio.ok()) << audio.error();
    EXPECT_TRUE(audio->starts_with("RIFF")) << audio->substr(0, 4);
    // A plain WAV header takes 44 bytes and 8000 bytes of sound follow, 8044 in total, so a
    // shortened reply would be noticed.
    EXPECT_EQ(audio->size(), 44U + 8000U);
}

// The prefix tells how far the exchange got: "TTS request failed" before a reply head arrived,
// "Failed to get audio data" when a successful reply breaks off in its body, and "TTS failed" for
// an error status.
TEST_F(VoiceCommands, SpeechAnswersEveryKindOfReply) {
    store(test::full_session);
    // An empty 200 reply counts as success with empty audio. The 201 case returns "/+7dzA==",
    // which contains both characters that differ in the URL variant of Base64, so the standard
    // alphabet is required. When the body of an error reply is cut off, its partial text is
    // dropped and only the prefix remains.
    const std::vector<std::pair<NextResponse, Answer>> cases{
        {{.status = 200, .body = ""}, json("")},
        {{.status = 201, .body_base64 = "/+7dzA=="}, json("/+7dzA==")},
        {{.status = 500, .body = "oops"}, shell::Error{"TTS failed: oops"}},
        {{.status = 401, .body = "Unauthorized"}, shell::Error{"TTS failed: Unauthorized"}},
        {{.status = 503, .body = "a failure text long enough to cut", .close_early = "mid_body"},
         shell::Error{"TTS failed: "}},
        {{.close_early = "before_head"},
         shell::Error{"TTS request failed: the connection closed before a reply arrived*"}},
        {{.body_base64 = "AAECAwQFBgcICQ==", .close_early = "mid_body"},
         shell::Error{"Failed to get audio data: the connection closed before the whole reply arrived*"}},
    };
    for (const auto& [reply, expected] : cases) {
        SCOPED_TRACE(std::to_string(reply.status) + " " + reply.close_early.value_or("complete"));
        // The table is const and its replies name no path, so a copy is completed here.
        NextResponse next = reply;
        next.path = synthesize_path;
        m_backend.set_next_response(next);
        const auto mark = log_mark();
        expect_answer(test::run_awaitable(text_to_speech("hi", "v")), expected);
        // Failures are told in the answer only: the four records of every call and nothing after them.
        EXPECT_EQ(records_since(mark).size(), 4U);
    }

    // Comes last because no later call in this test could get a reply. A refused connection shares
    // the prefix of the reply that never began.
    m_backend.stop();
    expect_answer(test::run_awaitable(text_to_speech("hi", std::nullopt)),
                  shell::Error{"TTS request failed: could not connect to the backend*"});
}

// The limit has to cover the wait for the reply head as well as the reading of the body, so each
// is held back in turn.
TEST_F(VoiceCommands, SpeechRequestsEndAfterTheirTimeOut) {
    // The constant and the value in force are checked separately; the second check would also fail
    // if an override were still set from an earlier test.
    EXPECT_EQ(tts_request_timeout, 15s);
    EXPECT_EQ(tts_timeout(), std::chrono::milliseconds(15s));

    // Shortened for the test only; the stand-in holds its reply far longer than that.
    set_tts_timeout_for_tests(400ms);
    store(test::full_session);
    m_backend.set_next_response({.path = synthesize_path, .body_base64 = "AAEC", .delay_ms = 60'000});
    expect_answer(test::run_awaitable(text_to_speech("hi", std::nullopt)),
                  shell::Error{"TTS request failed: the request timed out*"});

    // Here only the body is held back. The head arrives in time, so the same limit ends the call
    // with the message for reading audio.
    m_backend.set_next_response(
        {.path = synthesize_path, .body_base64 = "AAECAwQFBgcICQ==", .body_delay_ms = 60'000});
    expect_answer(test::run_awaitable(text_to_speech("hi", std::nullopt)),
                  shell::Error{"Failed to get audio data: the request timed out*"});

    // The other two commands use clients without a time-out: a reply later than the shortened one still
    // counts.
    m_backend.set_next_response({.path = recognize_path, .json = json{{"text", "late"}}, .delay_ms = 1200});
    // The reply comes after 1200 ms, three times the shortened limit that is still set, so this
    // call would fail if the limit applied to it.
    expect_answer(test::run_awaitable(speech_to_text("AAEC")), json("late"));
    m_backend.set_next_response({.path = voices_path, .json = json::array(), .delay_ms = 1200});
    expect_answer(test::run_awaitable(get_available_voices()), json::array());

    // Cleared by hand, although the guard would do it later, so that the return to 15 s can be
    // checked within the test.
    set_tts_timeout_for_tests(std::nullopt);
    EXPECT_EQ(tts_timeout(), std::chrono::milliseconds(15s));
}

// The audio arrives as decoded bytes in the body, not as Base64 or JSON. Empty input is valid and
// still sends a request, with an empty body.
TEST_F(VoiceCommands, RecognitionRequestAsReceived) {
    store(test::full_session);
    // The explicit length 4 is needed: built from the literal alone, the string would end at its
    // first byte, which is zero.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"", ""},
        {"AAEC/w==", std::string("\x00\x01\x02\xFF", 4)},
        {"UklGRg==", "RIFF"},
    };
    for (const auto& [audio_data, bytes] : cases) {
        SCOPED_TRACE(audio_data);
        m_backend.reset();
        m_backend.set_next_response({.path = recognize_path, .json = json{{"text", "recognised"}}});
        const auto mark = log_mark();

        expect_answer(test::run_awaitable(speech_to_text(audio_data)), json("recognised"));

        const auto requests = m_backend.recorded_requests();
        ASSERT_EQ(requests.size(), 1U);
        EXPECT_EQ(requests[0].method, "POST");
        EXPECT_EQ(requests[0].path, recognize_path);
        EXPECT_EQ(requests[0].query, "");
        // nullopt means the header is absent altogether, which differs from one sent with an empty
        // value.
        EXPECT_EQ(requests[0].header("Content-Type"), std::nullopt);
        EXPECT_EQ(requests[0].body, bytes);
        EXPECT_EQ(test::received_session_headers(requests[0]), test::full_session_headers());
        expect_records_since(mark, {"INFO STT request received"});
    }
}

// Decoding comes before sending, so a refused text must leave the backend without a request.
TEST_F(VoiceCommands, RecognitionRefusesAudioThatIsNotCanonicalBase64) {
    store(test::full_session);
    // Byte numbers are character codes and offsets count from zero: the line break is 10 at offset
    // 4, after AAEC. AAECA leaves one character over, and its 6 bits cannot fill a byte. In
    // AAEC/x== the x stands for 49, binary 110001; before two padding signs the low four bits must
    // be zero, as they are in w, which is 48.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"AAEC/w", "Invalid padding"},
        {"AAEC\n/w==", "Invalid byte 10, offset 4."},
        {"AAEC/w==\n", "Invalid byte 61, offset 6."}, // padding followed by more
        {"AAECA", "Encoded text cannot have a 6-bit remainder."},
        {"AAEC/x==", "Invalid last symbol 120, offset 5."},
    };
    for (const auto& [audio_data, error] : cases) {
        SCOPED_TRACE(audio_data);
        expect_answer(test::run_awaitable(speech_to_text(audio_data)),
                      shell::Error{"Failed to decode audio data: " + error});
    }
    EXPECT_TRUE(m_backend.recorded_requests().empty());
}

// A successful reply that is valid JSON never fails here: without a string under "text" the answer
// is the empty string. Only a body that cannot be read or parsed gives an error, and both carry
// the parse prefix.
TEST_F(VoiceCommands, RecognitionAnswersEveryKindOfReply) {
    store(test::full_session);
    // Status 299 shows that the whole 2xx range counts as success, not just 200. The array holding
    // "text" has the word as an element and not as a key, so it yields an empty answer.
    const std::vector<std::pair<NextResponse, Answer>> cases{
        {{.json = json{{"text", "hello"}, {"confidence", 0.9}}}, json("hello")},
        {{.status = 299, .json = json{{"text", ""}}}, json("")},
        {{.json = json{{"text", 5}}}, json("")},
        {{.json = json{{"text", nullptr}}}, json("")},
        {{.json = json{{"transcript", "hello"}}}, json("")},
        {{.json = json::array({"text"})}, json("")},
        {{.json = json("hello")}, json("")},
        {{.body = "hello"}, shell::Error{"Failed to parse STT response: parse error*"}},
        {{.json = json{{"text", "cut off in the middle"}}, .close_early = "mid_body"},
         shell::Error{"Failed to parse STT response: the connection closed before the whole reply arrived*"}},
        {{.status = 500, .body = "bad audio"}, shell::Error{"STT failed: bad audio"}},
        {{.status = 500, .body = "a failure text long enough to cut", .close_early = "mid_body"},
         shell::Error{"STT failed: "}},
        {{.close_early = "before_head"},
         shell::Error{"STT request failed: the connection closed before a reply arrived*"}},
    };
    for (const auto& [reply, expected] : cases) {
        // The label shows the plain body, else the JSON, else "null" for a reply that has neither.
        SCOPED_TRACE(std::to_string(reply.status) + " " +
                     reply.body.value_or(reply.json.value_or(json()).dump()));
        NextResponse next = reply;
        next.path = recognize_path;
        m_backend.set_next_response(next);
        const auto mark = log_mark();
        expect_answer(test::run_awaitable(speech_to_text("AAEC")), expected);
        // Success and failure leave the same single record; the reason for a failure is found in
        // the answer only.
        expect_records_since(mark, {"INFO STT request received"});
    }

    m_backend.stop();
    expect_answer(test::run_awaitable(speech_to_text("AAEC")),
                  shell::Error{"STT request failed: could not connect to the backend*"});
}

// An object with a voices array gives that array, any other object is wrapped as a single element,
// and an array passes through. Other JSON falls back to the full built-in list and an error status
// to the short one. Only a body that is not JSON or a failed connection makes the command fail.
TEST_F(VoiceCommands, VoiceListFollowsTheShapeOfTheReply) {
    store(test::full_session);
    struct Case {
        const char* name;
        NextResponse reply;
        Answer answer;
        std::vector<std::string> records; // after the first one
    };
    // The second entry lacks a name and a language and has an extra field, which shows that
    // entries are passed on without being checked or trimmed.
    const json two = json::array({voice("a", "A", "xx"), json{{"id", "b"}, {"extra", true}}});
    // The record holds the reply parsed and written out again, not its raw text: the first body
    // begins with "voices" and puts name before id, while its record begins with "default" and
    // puts id first.
    const std::vector<Case> cases{
        {"object with a voices array",
         {.body = R"({"voices":[{"name":"B","id":"b"},{"id":"c"}],"default":"b"})",
          .content_type = "application/json"},
         json::array({json{{"id", "b"}, {"name", "B"}}, json{{"id", "c"}}}),
         {R"(INFO Voices API response: {"default":"b","voices":[{"id":"b","name":"B"},{"id":"c"}]})"}},
        {"voices null: the whole object as one element",
         {.json = json{{"voices", nullptr}, {"note", "none"}}},
         json::array({json{{"voices", nullptr}, {"note", "none"}}}),
         {R"(INFO Voices API response: {"note":"none","voices":null})"}},
        {"voices not an array",
         {.json = json{{"voices", {{"id", "a"}}}}},
         json::array({json{{"voices", {{"id", "a"}}}}}),
         {R"(INFO Voices API response: {"voices":{"id":"a"}})"}},
        {"empty object",
         {.json = json::object()},
         json::array({json::object()}),
         {"INFO Voices API response: {}"}},
        {"array as it is", {.json = two}, two, {"INFO Voices API response: " + two.dump()}},
        {"empty array", {.json = json::array()}, json::array(), {"INFO Voices API response: []"}},
        {"null", {.json = json(nullptr)}, builtin_voices(), {"INFO Voices API response: null"}},
        {"a number", {.json = json(42)}, builtin_voices(), {"INFO Voices API response: 42"}},
        {"a string", {.json = json("voices")}, builtin_voices(), {R"(INFO Voices API response: "voices")"}},
        {"false", {.json = json(false)}, builtin_voices(), {"INFO Voices API response: false"}},
        {"refused: the short list",
         {.status = 404, .body = "no voices here"},
         short_voice_list(),
         {"ERROR Failed to fetch voices: 404 Not Found - no voices here"}},
        {"refused with a cut-off body",
         {.status = 503, .body = "a failure text long enough to cut", .close_early = "mid_body"},
         short_voice_list(),
         {"ERROR Failed to fetch voices: 503 Service Unavailable - "}},
        {"2xx body not JSON",
         {.body = "voices"},
         shell::Error{"Failed to parse voices response: parse error*"},
         {}},
        {"connection dropped",
         {.close_early = "before_head"},
         shell::Error{"Failed to fetch voices: the connection closed before a reply arrived*"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_backend.reset();
        NextResponse next = c.reply;
        next.path = voices_path;
        m_backend.set_next_response(next);
        const auto mark = log_mark();

        expect_answer(test::run_awaitable(get_available_voices()), c.answer);

        const auto requests = m_backend.recorded_requests();
        ASSERT_EQ(requests.size(), 1U);
        EXPECT_EQ(requests[0].method, "GET");
        EXPECT_EQ(requests[0].path, voices_path);
        EXPECT_EQ(requests[0].query, "");
        EXPECT_EQ(requests[0].body, "");
        EXPECT_EQ(test::received_session_headers(requests[0]), test::full_session_headers());
        // The opening record is common to the cases, so the table lists only what follows it. A
        // refusal adds an ERROR record because the answer itself succeeds with the short list; the
        // two failing cases add none, as their error is in the answer.
        std::vector<std::string> records{"INFO Fetching available Piper voices from TTS API..."};
        records.insert(records.end(), c.records.begin(), c.records.end());
        expect_records_since(mark, records);
    }

    m_backend.stop();
    expect_answer(test::run_awaitable(get_available_voices()),
                  shell::Error{"Failed to fetch voices: could not connect to the backend*"});
}

// The table's pointer type shows that these two are plain functions returning a finished result,
// so they are called without run_awaitable.
TEST_F(VoiceCommands, ListeningAcknowledgementsTouchNothing) {
    // Not even a configuration that cannot be read stops them.
    break_config_file();
    const auto mark = log_mark();
    // Start is called twice in a row on purpose: the repeat must give the same answer and the same
    // record as the first call.
    const std::vector<std::tuple<shell::Result<json> (*)(), const char*, const char*>> calls{
        {&stop_voice_listening, "Voice listening stopped", "INFO Voice listening stopped"},
        {&start_voice_listening, "Voice listening active", "INFO Voice listening started"},
        {&start_voice_listening, "Voice listening active", "INFO Voice listening started"},
        {&stop_voice_listening, "Voice listening stopped", "INFO Voice listening stopped"},
    };
    // Gathered over the four calls and compared once at the end, so the order of the records
    // across calls is checked too.
    std::vector<std::string> records;
    for (const auto& [command, answer, record] : calls) {
        expect_answer(command(), json(answer));
        records.emplace_back(record);
    }
    expect_records_since(mark, records);
    EXPECT_TRUE(m_backend.recorded_requests().empty());
}

} // namespace
} // namespace zelk
