#include "page_call_decoder.hpp"

#include "glib_ptr.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace shell {

namespace {

// Thrown by the parser's callback once a message holds more values than a call may carry, which ends the
// parse there.
struct TooManyValues {};

template <class T> using GRef = glib::GObjectPtr<T>;

std::string too_many_values_text() {
    return "Invalid call: the message holds more than " + std::to_string(max_call_values) + " values";
}

// Copies a value that the script engine parsed from JSON text. Numbers come back as doubles: a whole number
// becomes an integer again (the page's JSON text could not tell 1 from 1.0 either). Nesting deeper than a
// JSON text of reasonable size holds is cut off as null rather than recursing without bound. `budget` is
// how many more values may be copied; an array or object that would pass it is refused before any of its
// members is read (false).
bool json_from_script_value(JSCValue* value, int depth, std::size_t& budget, nlohmann::json& out) {
    constexpr int max_depth = 512;
    if (depth > max_depth || jsc_value_is_null(value) || jsc_value_is_undefined(value)) {
        out = nullptr;
        return true;
    }
    if (jsc_value_is_boolean(value)) {
        out = jsc_value_to_boolean(value) != FALSE;
        return true;
    }
    if (jsc_value_is_number(value)) {
        const double number = jsc_value_to_double(value);
        if (!std::isfinite(number)) {
            out = nullptr;
        } else if (std::trunc(number) == number && std::fabs(number) < 9.2e18) {
            out = static_cast<std::int64_t>(number);
        } else if (std::trunc(number) == number && number > 0 && number < 1.8e19) {
            out = static_cast<std::uint64_t>(number);
        } else {
            out = number;
        }
        return true;
    }
    if (jsc_value_is_string(value)) {
        // As bytes, so a "\u0000" inside the text survives.
        const glib::BytesPtr bytes(jsc_value_to_string_as_bytes(value));
        gsize size = 0;
        const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
        out = std::string(data != nullptr ? data : "", size);
        return true;
    }
    if (jsc_value_is_array(value)) {
        out = nlohmann::json::array();
        GRef<JSCValue> length(jsc_value_object_get_property(value, "length"));
        const double count = jsc_value_to_double(length.get());
        if (!(count >= 0)) {
            return true;
        }
        if (count > static_cast<double>(budget)) {
            return false;
        }
        budget -= static_cast<std::size_t>(count);
        for (guint i = 0; i < static_cast<guint>(count); ++i) {
            GRef<JSCValue> item(jsc_value_object_get_property_at_index(value, i));
            nlohmann::json member;
            if (!json_from_script_value(item.get(), depth + 1, budget, member)) {
                return false;
            }
            out.push_back(std::move(member));
        }
        return true;
    }
    if (jsc_value_is_object(value)) {
        out = nlohmann::json::object();
        const glib::StrvPtr names(jsc_value_object_enumerate_properties(value));
        const std::size_t count = names.get() != nullptr ? g_strv_length(names.get()) : 0;
        if (count > budget) {
            return false;
        }
        budget -= count;
        for (gchar** name = names.get(); name != nullptr && *name != nullptr; ++name) {
            GRef<JSCValue> member(jsc_value_object_get_property(value, *name));
            if (!json_from_script_value(member.get(), depth + 1, budget, out[*name])) {
                return false;
            }
        }
        return true;
    }
    out = nullptr;
    return true;
}

// An upper bound on the values of a JSON text, from one pass over it: every value but the first follows a
// comma or opens an array or object.
std::size_t most_values(std::string_view text) {
    std::size_t count = 1;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == ',' || c == '[' || c == '{') {
            ++count;
        }
    }
    return count;
}

Result<DecodedCall> from_message(nlohmann::json& call) {
    const auto name = call.is_object() ? call.find("name") : call.end();
    if (!call.is_object() || name == call.end() || !name->is_string()) {
        return Error{"Invalid call: the message must carry a command name"};
    }
    DecodedCall decoded;
    decoded.name = std::move(name->get_ref<std::string&>());
    if (auto bytes = call.find("bytes"); bytes != call.end()) {
        const std::string encoded = bytes->is_string() ? bytes->get<std::string>() : "";
        gsize length = 0;
        const glib::Owned<guchar> raw(g_base64_decode(encoded.c_str(), &length));
        decoded.payload = PayloadKind::raw_bytes;
        decoded.bytes.assign(reinterpret_cast<const char*>(raw.get()), length);
    } else if (auto args = call.find("args"); args != call.end()) {
        decoded.args = std::move(*args);
    }
    return decoded;
}

const char* const refused_text = "Call refused: it does not come from the top frame of an embedded page";

} // namespace

Result<DecodedCall> decode_page_call_text(std::string_view message, std::string_view bridge_key) {
    // Only the bridge world's script holds the key, and page script cannot reach its channel; the key is
    // still checked, so that nothing but that script's own texts is ever read.
    if (bridge_key.empty() || !message.starts_with(bridge_key)) {
        return Error{refused_text};
    }
    message.remove_prefix(bridge_key.size());
    std::size_t values = 0;
    nlohmann::json call;
    try {
        call = nlohmann::json::parse(
            message.begin(), message.end(),
            [&values](int, nlohmann::json::parse_event_t event, nlohmann::json&) {
                if (event == nlohmann::json::parse_event_t::value ||
                    event == nlohmann::json::parse_event_t::object_start ||
                    event == nlohmann::json::parse_event_t::array_start) {
                    if (++values > max_call_values + 3) {
                        throw TooManyValues{};
                    }
                }
                return true;
            },
            false);
    } catch (const TooManyValues&) {
        return Error{too_many_values_text()};
    }
    return from_message(call);
}

Result<DecodedCall> decode_page_call(JSCValue* value, std::string_view bridge_key) {
    if (!jsc_value_is_string(value)) {
        return Error{refused_text};
    }
    // A large call's text is read by the script engine's own parser, several times faster than ours on
    // long strings, once one pass has bounded how many values it can hold; a small one costs less read
    // directly.
    constexpr std::size_t large_call_bytes = 64 * 1024;
    // As bytes, so a "\u0000" inside the text survives.
    const glib::BytesPtr bytes(jsc_value_to_string_as_bytes(value));
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
    const std::string_view message(data != nullptr ? data : "", size);
    if (size < large_call_bytes + bridge_key.size() || bridge_key.empty() ||
        !message.starts_with(bridge_key) || message.find('\0') != std::string_view::npos) {
        return decode_page_call_text(message, bridge_key);
    }
    const std::string text(message.substr(bridge_key.size()));
    if (most_values(text) > max_call_values + 3) {
        return Error{too_many_values_text()};
    }
    JSCContext* context = jsc_value_get_context(value);
    nlohmann::json call;
    std::size_t budget = max_call_values + 3;
    bool within_budget = true;
    GRef<JSCValue> parsed(jsc_value_new_from_json(context, text.c_str()));
    if (parsed.get() != nullptr && jsc_context_get_exception(context) == nullptr) {
        within_budget = json_from_script_value(parsed.get(), 0, budget, call);
    }
    jsc_context_clear_exception(context);
    if (!within_budget) {
        return Error{too_many_values_text()};
    }
    return from_message(call);
}

} // namespace shell
