// The shell's decoder of page calls, fed by the real script engine. Every input is one call text, which
// reaches the decoder as the bridge world's script sends it: one script string, the window's key and then
// the text. Properties:
//   - an accepted call never carries more values than the cap, and a refused one is refused with one of
//     the decoder's three texts;
//   - the script string decodes as its text does, so nothing changes on the way through the engine;
//   - a text without the key in front is refused whatever it holds, and so is a call of one value more
//     than the cap, which the parse leaves at the first value past it;
//   - the decoder's own reader makes of every text what the JSON library's parser makes of it: the same
//     values of the same types, the same texts refused, the cap passed at the same value.

#include "../support/json_same_types.hpp"
#include "page_call_decoder.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <jsc/jsc.h>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

constexpr std::string_view bridge_key = "k3y";

void expect(bool condition) {
    if (!condition) {
        std::abort();
    }
}

JSCContext* script_context() {
    static JSCContext* const context = jsc_context_new();
    return context;
}

// Holds one reference of a script value.
struct Value {
    explicit Value(JSCValue* v) : value(v) {}
    Value(const Value&) = delete;
    Value& operator=(const Value&) = delete;
    ~Value() {
        if (value != nullptr) {
            g_object_unref(value);
        }
    }
    JSCValue* value;
};

// Members of arrays and objects through every level, counted without recursion.
std::size_t count_values(const nlohmann::json& root) {
    std::size_t count = 0;
    std::vector<const nlohmann::json*> pending{&root};
    while (!pending.empty()) {
        const nlohmann::json* node = pending.back();
        pending.pop_back();
        if (node->is_structured()) {
            for (const auto& item : *node) {
                ++count;
                pending.push_back(&item);
            }
        }
    }
    return count;
}

struct Outcome {
    bool ok = false;
    std::string error;
    std::string name;
    shell::PayloadKind payload = shell::PayloadKind::json;
    nlohmann::json args;
    std::string bytes;
};

Outcome decode(JSCValue* message) {
    auto decoded = shell::decode_page_call(message, bridge_key);
    Outcome outcome;
    if (!decoded.ok()) {
        const std::string& error = decoded.error();
        expect(error == "Invalid call: the message holds more than 100000 values" ||
               error == "Invalid call: the message must carry a command name" ||
               error == "Call refused: it does not come from the top frame of an embedded page");
        outcome.error = error;
        return outcome;
    }
    expect(count_values(decoded->args) <= shell::max_call_values);
    expect(decoded->payload == shell::PayloadKind::json || decoded->args.is_null());
    outcome.ok = true;
    outcome.name = decoded->name;
    outcome.payload = decoded->payload;
    outcome.args = decoded->args;
    outcome.bytes = decoded->bytes;
    return outcome;
}

bool same(const Outcome& a, const Outcome& b) {
    return a.ok == b.ok && a.error == b.error && a.name == b.name && a.payload == b.payload &&
           a.args == b.args && zelk::test::same_types(a.args, b.args) && a.bytes == b.bytes;
}

struct TooMany {};

// The call as the JSON library's own parser reads it, values counted as they are read.
Outcome library_decode(std::string_view text) {
    Outcome outcome;
    std::size_t values = 0;
    nlohmann::json call;
    try {
        call = nlohmann::json::parse(
            text.begin(), text.end(),
            [&values](int, nlohmann::json::parse_event_t event, nlohmann::json&) {
                if (event == nlohmann::json::parse_event_t::value ||
                    event == nlohmann::json::parse_event_t::object_start ||
                    event == nlohmann::json::parse_event_t::array_start) {
                    if (++values > shell::max_call_values + 3) {
                        throw TooMany{};
                    }
                }
                return true;
            },
            false);
    } catch (const TooMany&) {
        outcome.error = "Invalid call: the message holds more than 100000 values";
        return outcome;
    }
    if (!call.is_object() || !call.contains("name") || !call["name"].is_string()) {
        outcome.error = "Invalid call: the message must carry a command name";
        return outcome;
    }
    outcome.ok = true;
    outcome.name = call["name"].get<std::string>();
    if (call.contains("bytes")) {
        const std::string encoded = call["bytes"].is_string() ? call["bytes"].get<std::string>() : "";
        gsize length = 0;
        guchar* raw = g_base64_decode(encoded.c_str(), &length);
        outcome.payload = shell::PayloadKind::raw_bytes;
        outcome.bytes.assign(reinterpret_cast<const char*>(raw), length);
        g_free(raw);
    } else if (call.contains("args")) {
        outcome.args = call["args"];
    }
    return outcome;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    JSCContext* context = script_context();
    // The text as the page would hold it: the engine replaces what is not UTF-8 on the way in.
    GBytes* bytes = g_bytes_new(data, size);
    Value as_string(jsc_value_new_string_from_bytes(context, bytes));
    g_bytes_unref(bytes);
    gchar* text_chars = jsc_value_to_string(as_string.value);
    const std::string text(text_chars);
    g_free(text_chars);

    // Without the key in front, nothing is read.
    const Outcome keyless = decode(as_string.value);
    expect(!keyless.ok || text.starts_with(bridge_key));

    const std::string message = std::string(bridge_key) + text;
    Value sent(jsc_value_new_string(context, message.c_str()));
    const Outcome from_script = decode(sent.value);
    auto direct = shell::decode_page_call_text(message, bridge_key);
    Outcome from_text;
    from_text.ok = direct.ok();
    if (direct.ok()) {
        from_text.name = direct->name;
        from_text.payload = direct->payload;
        from_text.args = direct->args;
        from_text.bytes = direct->bytes;
    } else {
        from_text.error = direct.error();
    }
    expect(same(from_script, from_text));
    expect(same(from_text, library_decode(std::string_view(message).substr(bridge_key.size()))));

    // One value past the cap, in an array the input's first byte nests a little.
    if (size > 0 && data[0] == 0x5b) {
        std::string wide = std::string(bridge_key) + R"({"name":"wide","args":)";
        const int depth = size > 1 ? data[1] % 4 : 0;
        wide += std::string(static_cast<std::size_t>(depth), '[');
        wide += '[';
        for (std::size_t i = 0; i <= shell::max_call_values; ++i) {
            wide += i == 0 ? "0" : ",0";
        }
        wide += ']';
        wide += std::string(static_cast<std::size_t>(depth), ']');
        wide += '}';
        Value long_call(jsc_value_new_string(context, wide.c_str()));
        const Outcome outcome = decode(long_call.value);
        expect(!outcome.ok && outcome.error == "Invalid call: the message holds more than 100000 values");
    }
    return 0;
}
