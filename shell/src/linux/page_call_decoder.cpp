#include "page_call_decoder.hpp"

#include "glib_ptr.hpp"

#include <cstring>

namespace shell {

namespace {

// Thrown by the parser's callback once a message holds more values than a call may carry, which ends the
// parse there.
struct TooManyValues {};

} // namespace

Result<DecodedCall> decode_page_call_text(std::string_view message, std::string_view bridge_key) {
    // Only the bridge world's script holds the key, and page script cannot reach its channel; the key is
    // still checked, so that nothing but that script's own texts is ever read.
    if (bridge_key.empty() || !message.starts_with(bridge_key)) {
        return Error{"Call refused: it does not come from the top frame of an embedded page"};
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
        return Error{"Invalid call: the message holds more than " + std::to_string(max_call_values) +
                     " values"};
    }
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

Result<DecodedCall> decode_page_call(JSCValue* value, std::string_view bridge_key) {
    if (!jsc_value_is_string(value)) {
        return Error{"Call refused: it does not come from the top frame of an embedded page"};
    }
    // As bytes, so a "\u0000" inside the text survives.
    const glib::BytesPtr bytes(jsc_value_to_string_as_bytes(value));
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
    return decode_page_call_text(std::string_view(data != nullptr ? data : "", size), bridge_key);
}

} // namespace shell
