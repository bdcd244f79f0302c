// The log's record line for any message: the message part equals an escaping worked out here character by
// character, from decoded code points rather than the writer's byte patterns and blocks; and, checked
// apart from that, the line holds no byte below 0x20, no DEL, no C1 control, no line or paragraph
// separator and no bidirectional control, so that no message can break its record or make it read
// differently.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <shell/log.hpp>
#include <string>
#include <string_view>

namespace {

bool escaped_code_point(std::uint32_t code) {
    return (code >= 0x80 && code <= 0x9F) || (code >= 0x2028 && code <= 0x202E) ||
           (code >= 0x2066 && code <= 0x2069);
}

bool continuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// The code point of a well-formed two- or three-byte sequence at `at`, with its length.
std::optional<std::pair<std::uint32_t, std::size_t>> decode_at(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[at + k]); };
    if (byte(0) >= 0xC2 && byte(0) <= 0xDF && at + 1 < text.size() && continuation(byte(1))) {
        return std::pair{static_cast<std::uint32_t>(((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F)),
                         std::size_t{2}};
    }
    if (byte(0) >= 0xE1 && byte(0) <= 0xEC && at + 2 < text.size() && continuation(byte(1)) &&
        continuation(byte(2))) {
        return std::pair{
            static_cast<std::uint32_t>(((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F)),
            std::size_t{3}};
    }
    return std::nullopt;
}

std::string escaped(std::string_view message) {
    std::string out;
    char code[8];
    for (std::size_t i = 0; i < message.size();) {
        const auto byte = static_cast<unsigned char>(message[i]);
        if (byte == '\n' || byte == '\r' || byte == '\t') {
            out += byte == '\n' ? "\\n" : byte == '\r' ? "\\r" : "\\t";
            ++i;
        } else if (byte < 0x20 || byte == 0x7F) {
            std::snprintf(code, sizeof code, "\\x%02x", byte);
            out += code;
            ++i;
        } else if (const auto decoded = decode_at(message, i);
                   decoded && escaped_code_point(decoded->first)) {
            std::snprintf(code, sizeof code, "\\u%04x", static_cast<unsigned>(decoded->first));
            out += code;
            i += decoded->second;
        } else {
            out += message[i];
            ++i;
        }
    }
    return out;
}

bool holds_forbidden(std::string_view line) {
    for (std::size_t i = 0; i < line.size(); ++i) {
        const auto byte = static_cast<unsigned char>(line[i]);
        if (byte < 0x20 || byte == 0x7F) {
            return true;
        }
        if (const auto decoded = decode_at(line, i); decoded && escaped_code_point(decoded->first)) {
            return true;
        }
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view message(reinterpret_cast<const char*>(data), size);
    const std::string line = shell::log::format_line(0, shell::log::Level::info, "t", message);
    const std::string_view prefix = "[1970-01-01][00:00:00][t][INFO] ";
    if (!line.starts_with(prefix) || std::string_view(line).substr(prefix.size()) != escaped(message)) {
        std::abort();
    }
    if (holds_forbidden(line)) {
        std::abort();
    }
    return 0;
}
