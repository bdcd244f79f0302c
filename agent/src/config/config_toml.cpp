/*
 * Converts between the text of config.toml and an AppConfig. For reading, toml++ builds a tree,
 * and the read functions walk it with lists of Field entries whose callbacks fill the record; the
 * first Violation ends the walk. frame turns that violation, or a syntax error of the parser, into
 * a message that shows the line with carets under the part. For writing, Writer appends the tables
 * in a fixed order and throws WriteFailure for a value that could not be read back, which write
 * turns into an error result.
 */
#include "config/config_toml.hpp"

#include "text/display_text.hpp"
#include "text/utf8.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <system_error>
#include <toml++/toml.h>
#include <utility>
#include <vector>

namespace zelk::config_toml {

namespace {

// ---------------------------------------------------------------------------------------------------
// UTF-8

// ---------------------------------------------------------------------------------------------------
// Numbers

std::string float_for_reason(double value) {
    if (std::isnan(value)) {
        // Messages say NaN with capitals, whereas float_for_toml must use the lower-case word that
        // TOML accepts.
        return "NaN";
    }
    if (std::isinf(value)) {
        return value < 0 ? "-inf" : "inf";
    }
    return shortest_decimal(value);
}

std::string float_for_toml(double value) {
    // The reader gives every NaN as a positive one, so the sign is not kept either.
    if (std::isnan(value)) {
        return "nan";
    }
    if (std::isinf(value)) {
        return value < 0 ? "-inf" : "inf";
    }
    return shortest_decimal(value);
}

// ---------------------------------------------------------------------------------------------------
// The error frame

// Lines and columns as the parser counts them: lines split at '\n', columns in code points from 1.
struct Position {
    // These defaults stand when a region has no start. A column of 0 would make column - 1 in
    // frame wrap round to a huge number.
    std::size_t line = 1;
    std::size_t column = 1;
};

// One broken reading rule: the region of the offending value, for the carets, and the reason that
// closes the message. An empty Outcome means that the value was read.
struct Violation {
    toml::source_region where;
    std::string reason;
};

using Outcome = std::optional<Violation>;

std::string_view nth_line(std::string_view text, std::size_t line) {
    std::size_t start = 0;
    for (std::size_t n = 1; n < line; ++n) {
        const std::size_t newline = text.find('\n', start);
        if (newline == std::string_view::npos) {
            return {};
        }
        start = newline + 1;
    }
    std::string_view content = text.substr(start);
    // On a last line without a newline, find gives npos and substr keeps the whole rest.
    content = content.substr(0, content.find('\n'));
    if (!content.empty() && content.back() == '\r') {
        content.remove_suffix(1);
    }
    // The parser does not count a byte order mark as a column, so it is not shown either.
    if (line == 1 && content.starts_with("\xEF\xBB\xBF")) {
        content.remove_prefix(3);
    }
    return content;
}

// Splits a line so that index i holds the character of column i + 1. frame needs this because the
// parser counts code points, while the string counts bytes.
std::vector<std::string_view> code_points(std::string_view line) {
    std::vector<std::string_view> points;
    for (std::size_t pos = 0; pos < line.size();) {
        // At least one byte is taken per round, since a length of 0 would keep the loop at the
        // same position for ever.
        const std::size_t length = std::max<std::size_t>(1, utf8_sequence_length(line, pos));
        points.push_back(line.substr(pos, length));
        pos += length;
    }
    return points;
}

std::string frame(std::string_view text, const toml::source_region& where, std::string_view reason) {
    Position begin;
    if (where.begin) {
        begin = {where.begin.line, where.begin.column};
    }
    const std::string_view line = nth_line(text, begin.line);
    const std::vector<std::string_view> points = code_points(line);

    // Carets span the offending part on its first line, at least one of them.
    const std::size_t first = begin.column - 1;
    std::size_t width = 1;
    if (where.end && where.end.line == begin.line && where.end.column > begin.column) {
        // The end column is taken as one past the part.
        width = where.end.column - begin.column;
    } else if (where.end && where.end.line > begin.line && points.size() > first) {
        // A part that runs on to later lines is marked as far as its first line reaches.
        width = points.size() - first;
    }
    // The carets stop at the end of the line. A start at or past that end, as when a value is
    // missing, keeps its width, and the indent loop pads with blanks where there is no character
    // to look at.
    if (points.size() > first) {
        width = std::min(width, points.size() - first);
    }
    width = std::max<std::size_t>(width, 1);

    // Tabs are copied into the indent so the carets stay under the part however tabs are shown.
    std::string indent;
    for (std::size_t i = 0; i < first; ++i) {
        indent += i < points.size() && points[i] == "\t" ? '\t' : ' ';
    }

    const std::string number = std::to_string(begin.line);
    // As wide as the line number, so that the three bars stand under each other.
    const std::string gutter(number.size(), ' ');
    std::string message =
        "TOML parse error at line " + number + ", column " + std::to_string(begin.column) + "\n";
    message += gutter + " |\n";
    message += number + " | ";
    message += line;
    message += "\n";
    message += gutter + " | " + indent + std::string(width, '^') + "\n";
    message += reason;
    message += "\n";
    return message;
}

// ---------------------------------------------------------------------------------------------------
// The reading rules

// What the file holds, as the reasons name it. Dates and times read as tables, so they are maps here.
std::string describe(const toml::node& node) {
    switch (node.type()) {
    case toml::node_type::boolean:
        return std::string("boolean `") + (*node.as_boolean() ? "true" : "false") + "`";
    case toml::node_type::integer:
        return "integer `" + std::to_string(node.as_integer()->get()) + "`";
    case toml::node_type::floating_point:
        return "floating point `" + float_for_reason(node.as_floating_point()->get()) + "`";
    case toml::node_type::string:
        return "string " + debug_quoted(node.as_string()->get());
    case toml::node_type::array:
        return "sequence";
    default:
        return "map";
    }
}

bool is_date_or_time(const toml::node& node) {
    return node.is_date() || node.is_time() || node.is_date_time();
}

// Fixes the wording for a value of the wrong kind: `speed = true` gives "invalid type: boolean
// `true`, expected f32".
Violation wrong_type(const toml::node& node, std::string_view expected) {
    return {node.source(), "invalid type: " + describe(node) + ", expected " + std::string(expected)};
}

// From here to read_text_list the readers keep one rule: on success `out` is set and nothing is
// returned; on a violation `out` stays as it was.
Outcome read_flag(const toml::node& node, bool& out) {
    if (const auto* value = node.as_boolean()) {
        out = value->get();
        return std::nullopt;
    }
    return wrong_type(node, "a boolean");
}

Outcome read_text(const toml::node& node, std::string& out) {
    if (const auto* value = node.as_string()) {
        out = value->get();
        return std::nullopt;
    }
    return wrong_type(node, "a string");
}

// Runs only for a key that is present, so an absent key leaves its member empty. An empty string
// still counts as a value.
Outcome read_optional_text(const toml::node& node, std::optional<std::string>& out) {
    std::string text;
    if (auto violation = read_text(node, text)) {
        return violation;
    }
    out = std::move(text);
    return std::nullopt;
}

Outcome read_u64(const toml::node& node, std::uint64_t& out) {
    if (const auto* value = node.as_integer()) {
        // Checked before the cast, which would turn -1 into 18446744073709551615. A number written
        // with a point, such as 5000.0, is no integer node and fails as a wrong type instead.
        if (value->get() < 0) {
            return Violation{node.source(),
                             "invalid value: integer `" + std::to_string(value->get()) + "`, expected u64"};
        }
        out = static_cast<std::uint64_t>(value->get());
        return std::nullopt;
    }
    return wrong_type(node, "u64");
}

// A double beyond the float range becomes an infinity (or the largest float, where rounding to nearest
// gives that), as the hardware conversion would; a plain cast of such a value is undefined behaviour.
float narrow_to_float(double value) {
    // The largest float is 0x1.fffffep127 and the next step would be 2^128; this is the middle
    // between them. Below it, rounding to nearest gives the largest float, and from it upwards
    // infinity, so 1e39 becomes infinity.
    constexpr double midpoint_above_max = 0x1.ffffffp127;
    if (std::isfinite(value) && std::fabs(value) > std::numeric_limits<float>::max()) {
        const float magnitude = std::fabs(value) < midpoint_above_max
                                    ? std::numeric_limits<float>::max()
                                    : std::numeric_limits<float>::infinity();
        return value < 0 ? -magnitude : magnitude;
    }
    // NaN, the infinities and values within the float range arrive here; for these the cast is
    // defined.
    return static_cast<float>(value);
}

Outcome read_f32(const toml::node& node, float& out) {
    if (const auto* value = node.as_floating_point()) {
        out = narrow_to_float(value->get());
        return std::nullopt;
    }
    // A whole number is accepted as well, so `speed = 1` reads as 1.0.
    if (const auto* value = node.as_integer()) {
        out = static_cast<float>(value->get());
        return std::nullopt;
    }
    return wrong_type(node, "f32");
}

Outcome read_text_list(const toml::node& node, std::vector<std::string>& out) {
    const auto* array = node.as_array();
    if (array == nullptr) {
        return wrong_type(node, "a sequence");
    }
    // The texts are gathered apart and moved at the end, so a bad element does not leave half a
    // list in `out`. The violation carries the place of that element, not of the array.
    std::vector<std::string> texts(array->size());
    for (std::size_t i = 0; i < array->size(); ++i) {
        if (auto violation = read_text(*array->get(i), texts[i])) {
            return violation;
        }
    }
    out = std::move(texts);
    return std::nullopt;
}

// One rule of a record: its key, whether it must be present, and the callback that stores the
// value. The callbacks hold references to the record being filled, so a list of fields must not
// outlive the read function that builds it. The order counts: it decides which missing key is
// reported first and which array position belongs to which member.
struct Field {
    std::string_view key;
    bool required;
    std::function<Outcome(const toml::node&)> read;
};

// An absent key has no place of its own, so the message points at the table that lacks it.
Violation missing_field(const toml::node& table, std::string_view key) {
    return {table.source(), "missing field `" + std::string(key) + "`"};
}

// The entries of a table in the order in which they stand in the file (the parser keeps them sorted by
// key, and the rules report the first violation in file order).
std::vector<std::pair<std::string_view, const toml::node*>> in_file_order(const toml::table& table) {
    std::vector<std::pair<std::string_view, const toml::node*>> entries;
    for (auto&& [key, node] : table) {
        // Both the key view and the pointer refer into the table, which must outlive this list.
        entries.emplace_back(key.str(), &node);
    }
    // Compares line first, then column. With [voice] above [screen] the parser yields screen
    // first, yet a bad value in voice is the one to report.
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        const auto& pa = a.second->source().begin;
        const auto& pb = b.second->source().begin;
        return std::pair(pa.line, pa.column) < std::pair(pb.line, pb.column);
    });
    return entries;
}

// Fills one record through its fields. A table is matched by key, and keys that no field names are
// skipped, so a file with extra entries still loads. An array is matched by position. On a
// violation the fields read before it are already stored, so the caller must drop the record, as
// parse does.
Outcome read_record(const toml::node& node, std::string_view type_name, std::span<const Field> fields) {
    if (const auto* table = node.as_table()) {
        std::vector<bool> seen(fields.size(), false);
        for (const auto& [key, value] : in_file_order(*table)) {
            for (std::size_t i = 0; i < fields.size(); ++i) {
                if (fields[i].key == key) {
                    if (auto violation = fields[i].read(*value)) {
                        return violation;
                    }
                    seen[i] = true;
                    break;
                }
            }
        }
        // Comes after the values, so a value of the wrong type is reported ahead of a missing key,
        // wherever the two stand in the table.
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].required && !seen[i]) {
                return missing_field(node, fields[i].key);
            }
        }
        return std::nullopt;
    }
    // By position even the optional fields must be there: `zelk_api = ["a"]` reads base_url and
    // then fails with "invalid length 1, expected struct ZelkApiConfig with 6 elements". Elements
    // after the last field are ignored.
    if (const auto* array = node.as_array()) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i >= array->size()) {
                return Violation{node.source(), "invalid length " + std::to_string(array->size()) +
                                                    ", expected struct " + std::string(type_name) + " with " +
                                                    std::to_string(fields.size()) + " elements"};
            }
            if (auto violation = fields[i].read(*array->get(i))) {
                return violation;
            }
        }
        return std::nullopt;
    }
    if (is_date_or_time(node)) {
        // Read as a table without keys: the first required key is the one reported.
        for (const Field& field : fields) {
            if (field.required) {
                return missing_field(node, field.key);
            }
        }
        return std::nullopt;
    }
    return wrong_type(node, "struct " + std::string(type_name));
}

// Only base_url is required, so a file written without a session loads again.
Outcome read_zelk_api(const toml::node& node, ZelkApiConfig& out) {
    // In this and the following lists the keys must equal those that write uses, or a saved file
    // would fail to load.
    const Field fields[] = {
        {"base_url", true, [&](const toml::node& v) { return read_text(v, out.base_url); }},
        {"access_token", false, [&](const toml::node& v) { return read_optional_text(v, out.access_token); }},
        {"ai_access_key", false,
         [&](const toml::node& v) { return read_optional_text(v, out.ai_access_key); }},
        {"refresh_token", false,
         [&](const toml::node& v) { return read_optional_text(v, out.refresh_token); }},
        {"tunnel_token", false, [&](const toml::node& v) { return read_optional_text(v, out.tunnel_token); }},
        {"device_fingerprint", false,
         [&](const toml::node& v) { return read_optional_text(v, out.device_fingerprint); }},
    };
    return read_record(node, "ZelkApiConfig", fields);
}

// Once the table is read, each of its five keys must be present; the defaults in VoiceConfig do
// not fill gaps. The speed is not checked for a range here, so 0, negative numbers and nan pass.
Outcome read_voice(const toml::node& node, VoiceConfig& out) {
    const Field fields[] = {
        {"enabled", true, [&](const toml::node& v) { return read_flag(v, out.enabled); }},
        {"language", true, [&](const toml::node& v) { return read_text(v, out.language); }},
        {"voice_id", true, [&](const toml::node& v) { return read_text(v, out.voice_id); }},
        {"speed", true, [&](const toml::node& v) { return read_f32(v, out.speed); }},
        {"wake_word", true, [&](const toml::node& v) { return read_text(v, out.wake_word); }},
    };
    return read_record(node, "VoiceConfig", fields);
}

// The interval may be 0; a negative number or one that is not an integer is refused.
Outcome read_screen(const toml::node& node, ScreenConfig& out) {
    const Field fields[] = {
        {"capture_enabled", true, [&](const toml::node& v) { return read_flag(v, out.capture_enabled); }},
        {"capture_interval_ms", true,
         [&](const toml::node& v) { return read_u64(v, out.capture_interval_ms); }},
        {"analysis_enabled", true, [&](const toml::node& v) { return read_flag(v, out.analysis_enabled); }},
    };
    return read_record(node, "ScreenConfig", fields);
}

// An empty monitored_apps list is valid, but leaving the key out is not.
Outcome read_notifications(const toml::node& node, NotificationConfig& out) {
    const Field fields[] = {
        {"auto_reply_enabled", true,
         [&](const toml::node& v) { return read_flag(v, out.auto_reply_enabled); }},
        {"monitored_apps", true, [&](const toml::node& v) { return read_text_list(v, out.monitored_apps); }},
        {"reply_delay_ms", true, [&](const toml::node& v) { return read_u64(v, out.reply_delay_ms); }},
    };
    return read_record(node, "NotificationConfig", fields);
}

// Any string passes as log_level; it is not compared with a list of levels here.
Outcome read_system(const toml::node& node, SystemConfig& out) {
    const Field fields[] = {
        {"auto_start", true, [&](const toml::node& v) { return read_flag(v, out.auto_start); }},
        {"run_in_background", true, [&](const toml::node& v) { return read_flag(v, out.run_in_background); }},
        {"log_level", true, [&](const toml::node& v) { return read_text(v, out.log_level); }},
    };
    return read_record(node, "SystemConfig", fields);
}

// Treats the whole file as a record whose fields are the five tables. A file without [screen]
// fails with "missing field `screen`", but a bad value in one of the other tables is reported
// first.
Outcome read_document(const toml::table& root, AppConfig& out) {
    const Field tables[] = {
        {"zelk_api", true, [&](const toml::node& v) { return read_zelk_api(v, out.zelk_api); }},
        {"voice", true, [&](const toml::node& v) { return read_voice(v, out.voice); }},
        {"screen", true, [&](const toml::node& v) { return read_screen(v, out.screen); }},
        {"notifications", true,
         [&](const toml::node& v) { return read_notifications(v, out.notifications); }},
        {"system", true, [&](const toml::node& v) { return read_system(v, out.system); }},
    };
    return read_record(root, "AppConfig", tables);
}

// ---------------------------------------------------------------------------------------------------
// The writer

struct WriteFailure {
    // Names the key and leaves the value out, because the value may be a session token.
    std::string text;
};

// Makes a quoted TOML string that stays on one line, whatever the text holds. Invalid UTF-8 is
// refused, since parse would reject the entire file because of it.
std::string toml_string(std::string_view key, std::string_view text) {
    if (!is_valid_utf8(text)) {
        throw WriteFailure{"the value of `" + std::string(key) + "` is not valid UTF-8"};
    }
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out = "\"";
    for (const char ch : text) {
        // Where char is signed, bytes from 0x80 up are negative and would pass the test for
        // control characters below. As unsigned values they are copied, which keeps multi-byte
        // characters whole.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            if (c < 0x20 || c == 0x7F) {
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
            } else {
                out += ch;
            }
        }
    }
    out += '"';
    return out;
}

// Builds the text by appending, so the order of calls is the order in the file. A header must
// precede the lines of its table, since TOML assigns a key to the last header above it. Keys and
// table names are written bare and must therefore consist of letters, digits, underscores and
// dashes. take moves the text out and comes last.
class Writer {
  public:
    void header(std::string_view table) {
        if (!m_text.empty()) {
            m_text += '\n';
        }
        m_text += '[';
        m_text += table;
        m_text += "]\n";
    }

    void line(std::string_view key, std::string_view value) {
        m_text += key;
        m_text += " = ";
        m_text += value;
        m_text += '\n';
    }

    void text(std::string_view key, std::string_view value) { line(key, toml_string(key, value)); }
    // TOML has no null, so an unset value is expressed by writing no line at all.
    void optional_text(std::string_view key, const std::optional<std::string>& value) {
        if (value) {
            text(key, *value);
        }
    }
    void flag(std::string_view key, bool value) { line(key, value ? "true" : "false"); }
    void integer(std::string_view key, std::uint64_t value) {
        // TOML integers are signed 64-bit; a larger count could be written but never read back.
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            throw WriteFailure{"the value of `" + std::string(key) + "` is out of range for a TOML integer"};
        }
        line(key, std::to_string(value));
    }
    void real(std::string_view key, double value) { line(key, float_for_toml(value)); }

    // No value or one value stays on the key's line, as in `monitored_apps = ["Mail"]`. From two
    // on, each has a line of its own with a comma after it, the last one included, which TOML
    // allows in arrays.
    void text_list(std::string_view key, const std::vector<std::string>& values) {
        if (values.size() < 2) {
            line(key, values.empty() ? "[]" : "[" + toml_string(key, values.front()) + "]");
            return;
        }
        line(key, "[");
        for (const std::string& value : values) {
            m_text += "    ";
            m_text += toml_string(key, value);
            m_text += ",\n";
        }
        m_text += "]\n";
    }

    std::string take() { return std::move(m_text); }

  private:
    std::string m_text;
};

} // namespace

// Checks in three stages, encoding, syntax and reading rules, and stops at the first that fails.
// The encoding error has no frame, as the text could not be split into characters reliably.
shell::Result<AppConfig> parse(std::string_view text) {
    if (!is_valid_utf8(text)) {
        return shell::Error{"stream did not contain valid UTF-8"};
    }
    toml::table root;
    // toml++ reports bad syntax by throwing; it is turned into a result here because callers such
    // as AppConfig::load look only at the result.
    try {
        root = toml::parse(text);
    } catch (const toml::parse_error& error) {
        return shell::Error{frame(text, error.source(), error.description())};
    }
    // base_url starts out empty here, not at the value make_default gives it, but it is required,
    // so a record that is returned has it from the file.
    AppConfig config;
    if (auto violation = read_document(root, config)) {
        return shell::Error{frame(text, violation->where, violation->reason)};
    }
    return config;
}

// Either the complete text or an error comes back, never a part. AppConfig::save calls this before
// it replaces the file, so a value that cannot be written leaves the old file in place.
shell::Result<std::string> write(const AppConfig& config) {
    Writer out;
    try {
        out.header("zelk_api");
        out.text("base_url", config.zelk_api.base_url);
        out.optional_text("access_token", config.zelk_api.access_token);
        out.optional_text("ai_access_key", config.zelk_api.ai_access_key);
        out.optional_text("refresh_token", config.zelk_api.refresh_token);
        out.optional_text("tunnel_token", config.zelk_api.tunnel_token);
        out.optional_text("device_fingerprint", config.zelk_api.device_fingerprint);

        out.header("voice");
        out.flag("enabled", config.voice.enabled);
        out.text("language", config.voice.language);
        out.text("voice_id", config.voice.voice_id);
        // Widening a float is exact, so 1.1F is passed on as about 1.1000000238 and not as 1.1.
        out.real("speed", static_cast<double>(config.voice.speed));
        out.text("wake_word", config.voice.wake_word);

        out.header("screen");
        out.flag("capture_enabled", config.screen.capture_enabled);
        out.integer("capture_interval_ms", config.screen.capture_interval_ms);
        out.flag("analysis_enabled", config.screen.analysis_enabled);

        out.header("notifications");
        out.flag("auto_reply_enabled", config.notifications.auto_reply_enabled);
        out.text_list("monitored_apps", config.notifications.monitored_apps);
        out.integer("reply_delay_ms", config.notifications.reply_delay_ms);

        out.header("system");
        out.flag("auto_start", config.system.auto_start);
        out.flag("run_in_background", config.system.run_in_background);
        out.text("log_level", config.system.log_level);
    } catch (const WriteFailure& failure) {
        return shell::Error{failure.text};
    }
    return out.take();
}

// Gives paths in log records the same quoting that describe gives to strings in error messages.
std::string quote_path(const std::filesystem::path& path) {
    return debug_quoted(path.native());
}

} // namespace zelk::config_toml
