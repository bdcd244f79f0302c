/*
 * Turns one command's JSON arguments into typed C++ values or into an error text for the page. The
 * public reads first refuse a bytes payload, then look the key up through find, then check the
 * JSON type and copy the value out. Failures go through error, which puts the key and the command
 * in front of the reason, with describe_json_value naming what was found.
 */
#include "app/args.hpp"

#include "text/display_text.hpp"

#include <cmath>

namespace zelk {

std::string describe_json_value(const nlohmann::json& value) {
    using Type = nlohmann::json::value_t;
    switch (value.type()) {
    case Type::null:
    case Type::discarded:
        return "null";
    case Type::boolean:
        return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Type::number_integer:
        return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    // The parser stores non-negative integers as unsigned, so 5 comes here and -5 goes to the case
    // above. Reading 18446744073709551615 through the signed type would print -1.
    case Type::number_unsigned:
        return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Type::number_float: {
        const double number = value.get<double>();
        // NaN and infinity have no shortest decimal form, so they go through std::to_string.
        return "floating point `" +
               (std::isfinite(number) ? shortest_decimal(number) : std::to_string(number)) + "`";
    }
    case Type::string:
        return "string " + debug_quoted(value.get_ref<const std::string&>());
    case Type::array:
    case Type::binary:
        return "sequence";
    case Type::object:
        return "map";
    }
    return "null";
}

const nlohmann::json* ArgReader::find(std::string_view key) const {
    // Arguments that are null or an array hold no keys: text and flag then report a missing key,
    // while optional_text reports absent.
    if (!m_payload.value.is_object()) {
        return nullptr;
    }
    auto it = m_payload.value.find(key);
    return it == m_payload.value.end() ? nullptr : &*it;
}

shell::Error ArgReader::error(std::string_view key, std::string_view reason) const {
    std::string text = "invalid args `";
    text += key;
    text += "` for command `";
    text += m_command;
    text += "`: ";
    text += reason;
    return shell::Error{std::move(text)};
}

// For `path` of `read_file` the whole text is: invalid args `path` for command `read_file`:
// command read_file missing required key path.
shell::Error ArgReader::missing(std::string_view key) const {
    std::string reason = "command ";
    reason += m_command;
    reason += " missing required key ";
    reason += key;
    return error(key, reason);
}

shell::Error ArgReader::bytes_payload(std::string_view key) const {
    std::string reason = "command ";
    reason += m_command;
    reason += " expected a value for key ";
    reason += key;
    reason += " but the IPC call used a bytes payload";
    return error(key, reason);
}

shell::Result<std::string> ArgReader::text(std::string_view key) const {
    if (m_payload.is_bytes) {
        return bytes_payload(key);
    }
    const nlohmann::json* value = find(key);
    if (value == nullptr) {
        return missing(key);
    }
    if (!value->is_string()) {
        return error(key, "invalid type: " + describe_json_value(*value) + ", expected a string");
    }
    return value->get<std::string>();
}

shell::Result<std::optional<std::string>> ArgReader::optional_text(std::string_view key) const {
    // Bytes fail even an optional read; they are not treated as an absent key.
    if (m_payload.is_bytes) {
        return bytes_payload(key);
    }
    const nlohmann::json* value = find(key);
    if (value == nullptr || value->is_null()) {
        return std::optional<std::string>{};
    }
    if (!value->is_string()) {
        return error(key, "invalid type: " + describe_json_value(*value) + ", expected a string");
    }
    return std::optional<std::string>{value->get<std::string>()};
}

shell::Result<bool> ArgReader::flag(std::string_view key) const {
    if (m_payload.is_bytes) {
        return bytes_payload(key);
    }
    const nlohmann::json* value = find(key);
    if (value == nullptr) {
        return missing(key);
    }
    if (!value->is_boolean()) {
        return error(key, "invalid type: " + describe_json_value(*value) + ", expected a boolean");
    }
    return value->get<bool>();
}

} // namespace zelk
