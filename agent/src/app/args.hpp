#pragma once

// Reads a command's arguments from what the page sent. Each read is independent, so a command reads its
// arguments one by one in its own order and stops at the first that fails; the error texts name the key as
// the page sends it and the command.

#include <nlohmann/json.hpp>
#include <optional>
#include <shell/result.hpp>
#include <string>
#include <string_view>

namespace zelk {

// What the page sent with a call: a JSON value, or raw bytes that no key can be looked up in.
struct CallPayload {
    nlohmann::json value;
    bool is_bytes = false;
};

class ArgReader {
  public:
    ArgReader(std::string_view command, const CallPayload& payload)
        : m_command(command), m_payload(payload) {}

    // A JSON string; the empty string is accepted.
    shell::Result<std::string> text(std::string_view key) const;
    // A JSON string, or absent for null and for a missing key.
    shell::Result<std::optional<std::string>> optional_text(std::string_view key) const;
    // JSON true or false; strings and numbers are refused.
    shell::Result<bool> flag(std::string_view key) const;

  private:
    const nlohmann::json* find(std::string_view key) const;
    shell::Error error(std::string_view key, std::string_view reason) const;
    shell::Error missing(std::string_view key) const;
    shell::Error bytes_payload(std::string_view key) const;

    std::string_view m_command;
    const CallPayload& m_payload;
};

// How a JSON value is named in a type error: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe_json_value(const nlohmann::json& value);

} // namespace zelk
