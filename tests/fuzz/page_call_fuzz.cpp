// The shell's decoder of page calls, fed by the real script engine. Every input is one message text, which
// reaches the decoder in the three forms a page can send: as short JSON text (read by the JSON library), as
// long JSON text (read by the script engine, then copied), and as a script object. Properties:
//   - whatever the form, an accepted call never carries more values than the cap, and a refused one is
//     refused with one of the decoder's three texts;
//   - the three forms of one text decode alike (numbers compared as the page's doubles), so a call does
//     not change meaning with its length;
//   - a sparse array whose length alone passes the cap is refused without being walked, and one within it
//     arrives with its full length.

#include "page_call_decoder.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <jsc/jsc.h>
#include <nlohmann/json.hpp>
#include <optional>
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

std::size_t depth_of(const nlohmann::json& root) {
    std::size_t deepest = 0;
    std::vector<std::pair<const nlohmann::json*, std::size_t>> pending{{&root, 0}};
    while (!pending.empty()) {
        auto [node, depth] = pending.back();
        pending.pop_back();
        deepest = std::max(deepest, depth);
        if (node->is_structured()) {
            for (const auto& item : *node) {
                pending.emplace_back(&item, depth + 1);
            }
        }
    }
    return deepest;
}

bool has_key_with_nul(const nlohmann::json& root) {
    std::vector<const nlohmann::json*> pending{&root};
    while (!pending.empty()) {
        const nlohmann::json* node = pending.back();
        pending.pop_back();
        if (node->is_object()) {
            for (const auto& [key, item] : node->items()) {
                if (key.find('\0') != std::string::npos) {
                    return true;
                }
                pending.push_back(&item);
            }
        } else if (node->is_array()) {
            for (const auto& item : *node) {
                pending.push_back(&item);
            }
        }
    }
    return false;
}

// The value as the page's script sees it: every number a double, and one that is not finite null.
nlohmann::json as_page_sees(const nlohmann::json& value) {
    if (value.is_number()) {
        const double number = value.get<double>();
        return std::isfinite(number) ? nlohmann::json(number) : nlohmann::json(nullptr);
    }
    if (value.is_array()) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& item : value) {
            out.push_back(as_page_sees(item));
        }
        return out;
    }
    if (value.is_object()) {
        nlohmann::json out = nlohmann::json::object();
        for (const auto& [key, item] : value.items()) {
            out[key] = as_page_sees(item);
        }
        return out;
    }
    return value;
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
    outcome.args = as_page_sees(decoded->args);
    outcome.bytes = decoded->bytes;
    return outcome;
}

bool same(const Outcome& a, const Outcome& b) {
    return a.ok == b.ok && a.error == b.error && a.name == b.name && a.payload == b.payload &&
           a.args == b.args && a.bytes == b.bytes;
}

void check_sparse_array(std::uint32_t length) {
    JSCContext* context = script_context();
    Value message(jsc_value_new_object(context, nullptr, nullptr));
    Value name(jsc_value_new_string(context, "sparse"));
    Value key(jsc_value_new_string(context, std::string(bridge_key).c_str()));
    Value args(jsc_value_new_object(context, nullptr, nullptr));
    Value array(jsc_value_new_array(context, G_TYPE_NONE));
    Value array_length(jsc_value_new_number(context, length));
    jsc_value_object_set_property(array.value, "length", array_length.value);
    jsc_value_object_set_property(args.value, "a", array.value);
    jsc_value_object_set_property(message.value, "name", name.value);
    jsc_value_object_set_property(message.value, "key", key.value);
    jsc_value_object_set_property(message.value, "args", args.value);
    const Outcome outcome = decode(message.value);
    if (length > shell::max_call_values) {
        expect(!outcome.ok && outcome.error == "Invalid call: the message holds more than 100000 values");
    } else if (length + 10 <= shell::max_call_values) {
        expect(outcome.ok && outcome.args["a"].size() == length);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    JSCContext* context = script_context();
    if (size >= 3 && (data[0] & 7) == 0) {
        // One input in eight builds a sparse array: a short one, one far past the cap, or (rarely, as
        // walking it costs a moment) one within a few values of the cap.
        const std::uint32_t raw = data[1] | (data[2] << 8);
        const std::size_t cap = shell::max_call_values;
        if ((data[0] & 0x78) == 0) {
            check_sparse_array(static_cast<std::uint32_t>(cap - 16 + raw % 33));
        } else if ((data[0] & 8) != 0) {
            check_sparse_array(static_cast<std::uint32_t>(cap + 1 + raw * 1000));
        } else {
            check_sparse_array(raw % 1000);
        }
    }

    // The text as the page would hold it: the engine replaces what is not UTF-8 on the way in.
    GBytes* bytes = g_bytes_new(data, size);
    Value as_string(jsc_value_new_string_from_bytes(context, bytes));
    g_bytes_unref(bytes);
    gchar* text_chars = jsc_value_to_string(as_string.value);
    const std::string text(text_chars);
    g_free(text_chars);

    const Outcome short_form = decode(as_string.value);

    // The same text made long with trailing blanks, which the engine's parser reads.
    const std::string padded = text + std::string(64 * 1024, ' ');
    Value long_string(jsc_value_new_string(context, padded.c_str()));
    const Outcome long_form = decode(long_string.value);

    Value parsed(jsc_value_new_from_json(context, text.c_str()));
    jsc_context_clear_exception(context);
    std::optional<Outcome> object_form;
    if (parsed.value != nullptr && jsc_value_is_object(parsed.value)) {
        object_form = decode(parsed.value);
    }

    // Where the JSON library and the engine read the text alike, the forms must agree. They knowingly
    // differ on what the library refuses (lone surrogates, a leading byte-order mark), on nesting deeper
    // than the copy keeps, and on keys holding NUL.
    const auto reference = nlohmann::json::parse(text, nullptr, false);
    if (reference.is_discarded() || text.starts_with("\xEF\xBB\xBF") || depth_of(reference) > 500 ||
        has_key_with_nul(reference)) {
        return 0;
    }
    expect(same(short_form, long_form));
    if (object_form) {
        expect(same(short_form, *object_form));
    }
    return 0;
}
