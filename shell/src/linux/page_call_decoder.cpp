#include "page_call_decoder.hpp"

#include "glib_ptr.hpp"

#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <shell/utf8.hpp>

namespace shell {

namespace {

// Thrown by the parser's callback once a message holds more values than a call may carry, which ends the
// parse there.
struct TooManyValues {};

template <class T> using GRef = glib::GObjectPtr<T>;

std::string too_many_values_text() {
    return "Invalid call: the message holds more than " + std::to_string(max_call_values) + " values";
}

// Reads a call's JSON text into the library's values, as the library's own parser reads it (the same
// values, the same texts refused, the values counted in the same order), in one pass that copies the long
// runs of a string whole: the library reads a string a character at a time, which made a call of a few
// megabytes cost tens of milliseconds. A text nested deeper than `max_depth` is left to the library.
class CallReader {
  public:
    enum class Outcome { ok, invalid, too_many_values, too_deep, other_shape };

    explicit CallReader(std::string_view text) : m_text(text) {}

    Outcome read(nlohmann::json& out) {
        // The library skips a byte order mark in front.
        if (m_text.starts_with("\xEF\xBB\xBF")) {
            m_pos = 3;
        }
        skip_space();
        if (!value(out, 0)) {
            return m_outcome;
        }
        skip_space();
        // The library takes a NUL byte for the end of the text.
        return m_pos == m_text.size() || m_text[m_pos] == '\0' ? Outcome::ok : Outcome::invalid;
    }

    // A text as the page's bridge writes a call, {"name":"...","args":...} and nothing else, read straight
    // into the name and the arguments, with its values counted as read() counts them; any other text is
    // other_shape, and is then read whole.
    Outcome read_call(std::string& name, nlohmann::json& args) {
        static constexpr std::string_view head = R"({"name":")";
        static constexpr std::string_view middle = R"(,"args":)";
        if (!m_text.starts_with(head)) {
            return Outcome::other_shape;
        }
        m_pos = head.size() - 1;
        if (!count() || !string(name) || !count()) {
            return m_outcome;
        }
        if (m_text.substr(m_pos, middle.size()) != middle) {
            return Outcome::other_shape;
        }
        m_pos += middle.size();
        skip_space();
        if (!value(args, 1)) {
            return m_outcome;
        }
        skip_space();
        return take('}') && m_pos == m_text.size() ? Outcome::ok : Outcome::other_shape;
    }

  private:
    static constexpr int max_depth = 128;

    bool fail(Outcome outcome) {
        m_outcome = outcome;
        return false;
    }

    bool count() { return ++m_values <= max_call_values + 3 || fail(Outcome::too_many_values); }

    void skip_space() {
        while (m_pos < m_text.size()) {
            const char c = m_text[m_pos];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
                return;
            }
            ++m_pos;
        }
    }

    bool take(char c) {
        if (m_pos < m_text.size() && m_text[m_pos] == c) {
            ++m_pos;
            return true;
        }
        return false;
    }

    bool value(nlohmann::json& out, int depth) {
        if (m_pos == m_text.size()) {
            return fail(Outcome::invalid);
        }
        switch (m_text[m_pos]) {
        case '{':
            return object(out, depth);
        case '[':
            return array(out, depth);
        case '"': {
            std::string text;
            if (!string(text)) {
                return false;
            }
            out = std::move(text);
            return count();
        }
        case 't':
            return literal("true", out, true);
        case 'f':
            return literal("false", out, false);
        case 'n':
            return literal("null", out, nullptr);
        default:
            return number(out) && count();
        }
    }

    bool literal(std::string_view word, nlohmann::json& out, nlohmann::json value) {
        if (m_text.substr(m_pos, word.size()) != word) {
            return fail(Outcome::invalid);
        }
        m_pos += word.size();
        out = std::move(value);
        return count();
    }

    bool object(nlohmann::json& out, int depth) {
        if (depth >= max_depth) {
            return fail(Outcome::too_deep);
        }
        ++m_pos;
        if (!count()) {
            return false;
        }
        out = nlohmann::json::object();
        skip_space();
        if (take('}')) {
            return true;
        }
        for (;;) {
            std::string key;
            if (m_pos == m_text.size() || m_text[m_pos] != '"' || !string(key)) {
                return fail(m_outcome == Outcome::ok ? Outcome::invalid : m_outcome);
            }
            skip_space();
            if (!take(':')) {
                return fail(Outcome::invalid);
            }
            skip_space();
            // A key given twice keeps its last value, as the library does.
            if (!value(out[std::move(key)], depth + 1)) {
                return false;
            }
            skip_space();
            if (take('}')) {
                return true;
            }
            if (!take(',')) {
                return fail(Outcome::invalid);
            }
            skip_space();
        }
    }

    bool array(nlohmann::json& out, int depth) {
        if (depth >= max_depth) {
            return fail(Outcome::too_deep);
        }
        ++m_pos;
        if (!count()) {
            return false;
        }
        out = nlohmann::json::array();
        auto& items = out.get_ref<nlohmann::json::array_t&>();
        skip_space();
        if (take(']')) {
            return true;
        }
        for (;;) {
            if (!value(items.emplace_back(), depth + 1)) {
                return false;
            }
            skip_space();
            if (take(']')) {
                return true;
            }
            if (!take(',')) {
                return fail(Outcome::invalid);
            }
            skip_space();
        }
    }

    // Four hexadecimal digits after "\u".
    bool hex4(unsigned& code) {
        if (m_text.size() - m_pos < 4) {
            return false;
        }
        code = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = m_text[m_pos++];
            code <<= 4;
            if (c >= '0' && c <= '9') {
                code |= static_cast<unsigned>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                code |= static_cast<unsigned>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                code |= static_cast<unsigned>(c - 'A' + 10);
            } else {
                return false;
            }
        }
        return true;
    }

    static void append_utf8(std::string& out, unsigned code) {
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

    // A string from its opening quote. Text between escapes is copied a run at a time; bytes that are not
    // well-formed UTF-8, control characters and lone surrogates make the text invalid, as for the library.
    bool string(std::string& out) {
        ++m_pos;
        for (;;) {
            const std::size_t run = m_pos;
            m_pos = skip_plain_json_text(m_text, m_pos);
            out.append(m_text.data() + run, m_pos - run);
            if (m_pos == m_text.size()) {
                return fail(Outcome::invalid);
            }
            const auto c = static_cast<unsigned char>(m_text[m_pos]);
            if (c == '"') {
                ++m_pos;
                return true;
            }
            if (c >= 0x80) {
                const std::size_t length = utf8_sequence_length(m_text, m_pos);
                if (length == 0) {
                    return fail(Outcome::invalid);
                }
                out.append(m_text.data() + m_pos, length);
                m_pos += length;
                continue;
            }
            if (c != '\\' || m_pos + 1 == m_text.size()) {
                return fail(Outcome::invalid);
            }
            const char escaped = m_text[m_pos + 1];
            m_pos += 2;
            switch (escaped) {
            case '"':
            case '\\':
            case '/':
                out += escaped;
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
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
                unsigned code = 0;
                if (!hex4(code)) {
                    return fail(Outcome::invalid);
                }
                if (code >= 0xDC00 && code <= 0xDFFF) {
                    return fail(Outcome::invalid);
                }
                if (code >= 0xD800 && code <= 0xDBFF) {
                    unsigned low = 0;
                    if (!take('\\') || !take('u') || !hex4(low) || low < 0xDC00 || low > 0xDFFF) {
                        return fail(Outcome::invalid);
                    }
                    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                }
                append_utf8(out, code);
                break;
            }
            default:
                return fail(Outcome::invalid);
            }
        }
    }

    bool digits() {
        const std::size_t start = m_pos;
        while (m_pos < m_text.size() && m_text[m_pos] >= '0' && m_text[m_pos] <= '9') {
            ++m_pos;
        }
        return m_pos > start;
    }

    // A number as the library reads it: a whole number without fraction or exponent is unsigned when it
    // has no sign and signed when it has, and a double when it does not fit; a double that overflows is
    // refused.
    bool number(nlohmann::json& out) {
        const std::size_t start = m_pos;
        const bool negative = take('-');
        if (take('0')) {
            // no leading zeros
        } else if (m_pos < m_text.size() && m_text[m_pos] >= '1' && m_text[m_pos] <= '9') {
            digits();
        } else {
            return fail(Outcome::invalid);
        }
        bool whole = true;
        if (take('.')) {
            whole = false;
            if (!digits()) {
                return fail(Outcome::invalid);
            }
        }
        if (take('e') || take('E')) {
            whole = false;
            if (!take('+')) {
                take('-');
            }
            if (!digits()) {
                return fail(Outcome::invalid);
            }
        }
        const char* first = m_text.data() + start;
        const char* last = m_text.data() + m_pos;
        if (whole) {
            if (negative) {
                std::int64_t value = 0;
                if (std::from_chars(first, last, value).ec == std::errc{}) {
                    out = value;
                    return true;
                }
            } else {
                std::uint64_t value = 0;
                if (std::from_chars(first, last, value).ec == std::errc{}) {
                    out = value;
                    return true;
                }
            }
        }
        // The C library's conversion in the "C" locale, as the library converts: the same double, and an
        // underflow is the (denormal or zero) value it gives back.
        static const locale_t c_locale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
        const std::string token(first, last);
        const double value = strtod_l(token.c_str(), nullptr, c_locale);
        if (!std::isfinite(value)) {
            return fail(Outcome::invalid);
        }
        out = value;
        return true;
    }

    std::string_view m_text;
    std::size_t m_pos = 0;
    std::size_t m_values = 0;
    Outcome m_outcome = Outcome::ok;
};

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
    nlohmann::json call;
    DecodedCall decoded;
    auto outcome = CallReader(message).read_call(decoded.name, decoded.args);
    if (outcome == CallReader::Outcome::ok) {
        return decoded;
    }
    if (outcome == CallReader::Outcome::other_shape) {
        outcome = CallReader(message).read(call);
    }
    switch (outcome) {
    case CallReader::Outcome::ok:
    case CallReader::Outcome::other_shape:
        break;
    case CallReader::Outcome::invalid:
        call = nlohmann::json::value_t::discarded;
        break;
    case CallReader::Outcome::too_many_values:
        return Error{too_many_values_text()};
    case CallReader::Outcome::too_deep: {
        // Rare enough to leave to the library, whose parser keeps its own stack.
        std::size_t values = 0;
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
        break;
    }
    }
    return from_message(call);
}

Result<DecodedCall> decode_page_call(JSCValue* value, std::string_view bridge_key) {
    if (!jsc_value_is_string(value)) {
        return Error{refused_text};
    }
    // As bytes, so a "\u0000" inside the text survives.
    const glib::BytesPtr bytes(jsc_value_to_string_as_bytes(value));
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
    return decode_page_call_text(std::string_view(data != nullptr ? data : "", size), bridge_key);
}

} // namespace shell
