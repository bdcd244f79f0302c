#include "page_call_decoder.hpp"

#include "glib_ptr.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace shell {

namespace {

template <class T> using GRef = glib::GObjectPtr<T>;

// "Invalid call: the message holds more than 100000 values".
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

} // namespace

Result<DecodedCall> decode_page_call(JSCValue* value, std::string_view bridge_key) {
    JSCContext* context = jsc_value_get_context(value);
    DecodedCall call;
    // A large call's JSON text is read by the script engine's own parser, several times faster than ours
    // on long strings, and the parsed value copied over once; a small one costs less read directly.
    constexpr std::size_t large_call_bytes = 64 * 1024;
    nlohmann::json message;
    std::size_t budget = max_call_values;
    bool within_budget = true;
    if (jsc_value_is_object(value)) {
        // A call with long strings comes as a script value and is copied over as it is.
        within_budget = json_from_script_value(value, 0, budget, message);
    } else if (jsc_value_is_string(value)) {
        const glib::CharPtr owned_text(jsc_value_to_string(value));
        const gchar* text = owned_text.get();
        const std::size_t size = std::strlen(text);
        if (size < large_call_bytes) {
            message = nlohmann::json::parse(text, text + size, nullptr, false);
        } else {
            GRef<JSCValue> parsed(jsc_value_new_from_json(context, text));
            if (parsed.get() != nullptr && jsc_context_get_exception(context) == nullptr) {
                within_budget = json_from_script_value(parsed.get(), 0, budget, message);
            }
            jsc_context_clear_exception(context);
        }
    }
    if (!within_budget) {
        return Error{too_many_values_text()};
    }
    if (!message.is_object() || !message.contains("name") || !message["name"].is_string()) {
        return Error{"Invalid call: the message must carry a command name"};
    }
    // Only the page's own bridge script holds the key; a frame inside the page can reach the channel
    // but never the key, and a page on another host of the scheme is no embedded page at all.
    const auto key = message.find("key");
    if (key == message.end() || !key->is_string() || key->get_ref<const std::string&>() != bridge_key) {
        return Error{"Call refused: it does not come from the top frame of an embedded page"};
    }
    call.name = message["name"].get<std::string>();
    if (message.contains("bytes")) {
        std::string encoded = message["bytes"].is_string() ? message["bytes"].get<std::string>() : "";
        gsize length = 0;
        const glib::Owned<guchar> decoded(g_base64_decode(encoded.c_str(), &length));
        call.payload = PayloadKind::raw_bytes;
        call.bytes.assign(reinterpret_cast<const char*>(decoded.get()), length);
    } else {
        auto args = message.find("args");
        if (args != message.end()) {
            call.args = std::move(*args);
        }
    }
    return call;
}

} // namespace shell
