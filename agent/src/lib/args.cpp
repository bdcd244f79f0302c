/*
 * Reads typed arguments out of a command's JSON payload and words the errors when they do not fit.
 * The readers share one order: refuse a bytes payload, look the key up, then check the JSON type
 * without converting. A mismatch is described by kind and value, and the messages that name a key
 * get their common prefix from one method.
 */
#include "lib/args.hpp"

#include <array>
#include <charconv>
#include <cstdio>

namespace zelk {

namespace {

// Floats read as the shortest text that reads back to the same value, in plain positional notation and
// always with a decimal point, so 1000.0 stays "1000.0" and 1e-7 reads "0.0000001".
std::string describe_float(double value) {
    // The shortest scientific form of a double takes at most 24 characters, so the buffer has
    // ample room.
    std::array<char, 64> buffer{};
    auto [end, ec] =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::scientific);
    if (ec != std::errc{}) {
        return "0.0";
    }
    std::string sci(buffer.data(), end);
    std::string sign;
    // The sign comes off first, so that "-inf" matches the test below and the digits hold no
    // minus.
    if (!sci.empty() && sci[0] == '-') {
        sign = "-";
        sci.erase(0, 1);
    }
    if (sci == "inf" || sci == "nan") {
        return sign + sci;
    }
    const auto e_pos = sci.find('e');
    std::string mantissa = sci.substr(0, e_pos);
    const int exponent = std::stoi(sci.substr(e_pos + 1));
    std::string digits;
    for (char c : mantissa) {
        if (c != '.') {
            digits += c;
        }
    }
    // digits holds d.ddd; the decimal point sits after (1 + exponent) digits.
    const int point = 1 + exponent;
    std::string out;
    // 1e-7 has digits "1" and point -6, so six zeros go between "0." and the 1.
    if (point <= 0) {
        out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        // 1000.0 arrives as "1e+03": digits "1" and point 4, so three zeros are added before ".0".
        out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
    } else {
        // The point falls inside the digits: 12.5 gives "125" and point 2, hence "12" and "5".
        out = digits.substr(0, static_cast<std::size_t>(point)) + "." +
              digits.substr(static_cast<std::size_t>(point));
    }
    return sign + out;
}

// A string as a quoted, escaped literal, so a control character in the value cannot break the message.
std::string describe_string(const std::string& s) {
    std::string out = "\"";
    // Unsigned, because with a signed char the bytes of a multi-byte UTF-8 character would be
    // negative, pass the test for < 0x20 and be escaped. As it is they are copied unchanged.
    for (unsigned char c : s) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char hex[12];
                std::snprintf(hex, sizeof hex, "\\u{%x}", c);
                out += hex;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
    return out;
}

} // namespace

// Scalars show their value, as in "integer `5`", while arrays and objects show only their kind,
// which keeps the message short however large the argument is.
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
    // Kept apart from the signed case because values above the int64 maximum fit only in uint64.
    case Type::number_unsigned:
        return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Type::number_float:
        return "floating point `" + describe_float(value.get<double>()) + "`";
    case Type::string:
        return "string " + describe_string(value.get_ref<const std::string&>());
    case Type::array:
    case Type::binary:
        return "sequence";
    case Type::object:
        return "map";
    }
    return "null";
}

// A payload that is not an object gives the same null as an absent key. A key holding JSON null
// does give a pointer, so callers must tell the two apart. The pointer refers into the payload and
// is not a copy.
const nlohmann::json* ArgReader::find(std::string_view key) const {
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

// The reason repeats the command and key that the prefix already names: key "id" of command "open"
// gives "invalid args `id` for command `open`: command open missing required key id".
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

// JSON null is not taken as absent here: it fails with "invalid type: null, expected a string".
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

// An absent key and JSON null both succeed with an empty optional, but a value of another type is
// still an error, as is a bytes payload.
shell::Result<std::optional<std::string>> ArgReader::optional_text(std::string_view key) const {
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

// Only JSON true and false pass; 0, 1 and "true" are type errors.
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
