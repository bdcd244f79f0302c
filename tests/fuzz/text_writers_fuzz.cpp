// The UTF-8 check and the three writers that carry outside text into JSON and into scripts. Each is held
// against a plain decoder written here from the definition of UTF-8:
//   - the check agrees with it at every position;
//   - the JSON string writer's output parses back to the text with each byte outside well-formed UTF-8
//     replaced by U+FFFD, and equals the JSON library's own output for well-formed text;
//   - the script string writer's output is one double-quoted literal with no raw line break, control
//     character, '<', '>', U+2028 or U+2029, and its escapes decode back to the same replaced text;
//   - the agent's JSON encoding never throws, always writes well-formed UTF-8 that parses again, and gives
//     back an equal value for any JSON text that parses.

#include "text/json_text.hpp"
#include "utf8_reference.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <shell/script.hpp>
#include <shell/utf8.hpp>
#include <string>
#include <string_view>

namespace {

[[noreturn]] void fail() {
    std::abort();
}

void expect(bool condition) {
    if (!condition) {
        fail();
    }
}

void append_utf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

std::optional<std::uint32_t> hex4(std::string_view text, std::size_t at) {
    if (text.size() < at + 4) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        const char c = text[i];
        value <<= 4;
        if (c >= '0' && c <= '9') {
            value |= static_cast<std::uint32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            value |= static_cast<std::uint32_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            value |= static_cast<std::uint32_t>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
    }
    return value;
}

// Reads a double-quoted script string literal as the script engine would, with the escapes a writer may
// use; any other escape, an unescaped quote inside or a byte the literal must not hold raw is a failure.
std::string decode_script_literal(std::string_view literal) {
    expect(literal.size() >= 2 && literal.front() == '"' && literal.back() == '"');
    expect(shell::is_valid_utf8(literal));
    const std::string_view body = literal.substr(1, literal.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < body.size();) {
        const auto c = static_cast<unsigned char>(body[i]);
        expect(c >= 0x20 && c != 0x7F && c != '"' && c != '<' && c != '>');
        expect(body.substr(i, 3) != "\xE2\x80\xA8" && body.substr(i, 3) != "\xE2\x80\xA9");
        if (c != '\\') {
            out += body[i];
            ++i;
            continue;
        }
        expect(i + 1 < body.size());
        const char kind = body[i + 1];
        i += 2;
        switch (kind) {
        case '"':
        case '\\':
            out += kind;
            break;
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case 'u': {
            auto unit = hex4(body, i);
            expect(unit.has_value());
            i += 4;
            // The writer never splits a character into a surrogate pair: everything it escapes lies in
            // the basic plane.
            expect(*unit < 0xD800 || *unit > 0xDFFF);
            append_utf8(out, *unit);
            break;
        }
        default:
            fail();
        }
    }
    return out;
}

void check_utf8(std::string_view text) {
    bool valid = true;
    for (std::size_t pos = 0; pos < text.size(); ++pos) {
        const std::size_t expected = fuzz::reference_length(text, pos);
        expect(shell::utf8_sequence_length(text, pos) == expected);
    }
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t length = fuzz::reference_length(text, pos);
        if (length == 0) {
            valid = false;
            break;
        }
        pos += length;
    }
    expect(shell::is_valid_utf8(text) == valid);
}

void check_json_string(std::string_view text) {
    std::string out = "[";
    shell::append_json_string(out, text);
    out += "]";
    const auto parsed = nlohmann::json::parse(out, nullptr, false);
    expect(!parsed.is_discarded() && parsed.size() == 1 && parsed[0].is_string());
    expect(parsed[0].get_ref<const std::string&>() == fuzz::replaced(text));
    if (shell::is_valid_utf8(text)) {
        expect(out.substr(1, out.size() - 2) == nlohmann::json(std::string(text)).dump());
    }
}

void check_json_text(std::string_view text) {
    const auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (!parsed.is_discarded()) {
        const std::string written = zelk::to_json_text(parsed);
        expect(nlohmann::json::parse(written, nullptr, false) == parsed);
    }
    // Raw bytes as a key and as a value, as a file name or a lossy reply may bring them.
    nlohmann::json holder = nlohmann::json::object();
    holder[std::string(text)] = std::string(text);
    holder["list"] = nlohmann::json::array({std::string(text), 1.5, nullptr});
    const std::string written = zelk::to_json_text(holder);
    expect(shell::is_valid_utf8(written));
    expect(!nlohmann::json::parse(written, nullptr, false).is_discarded());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_utf8(text);
    check_json_string(text);
    expect(decode_script_literal(shell::to_js_string(text)) == fuzz::replaced(text));
    check_json_text(text);
    return 0;
}
