// The configuration file's text side: the reading rules with their error frames, and the one shape that
// the writer produces.

#include "config/app_config.hpp"
#include "config/config_toml.hpp"
#include "default_config_file.hpp"

#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <string_view>

namespace zelk {
namespace {

using config_toml::parse;
using config_toml::write;

constexpr std::string_view kZelkApi = "[zelk_api]\nbase_url = \"https://backend.example/api\"\n";
constexpr std::string_view kVoice = "[voice]\nenabled = true\nlanguage = \"en-US\"\nvoice_id = "
                                    "\"en_US-lessac-medium\"\nspeed = 1.0\nwake_word = \"Hey Zelk\"\n";
constexpr std::string_view kScreen =
    "[screen]\ncapture_enabled = true\ncapture_interval_ms = 5000\nanalysis_enabled = true\n";
// The list sits on one line here, while the writer gives each of several names its own line. This
// text therefore serves as input only and cannot be compared with written output.
constexpr std::string_view kNotifications = "[notifications]\nauto_reply_enabled = true\nmonitored_apps = "
                                            "[\"WhatsApp\", \"Telegram\", \"Slack\", \"Mail\"]\n"
                                            "reply_delay_ms = 2000\n";
constexpr std::string_view kSystem =
    "[system]\nauto_start = true\nrun_in_background = true\nlog_level = \"info\"\n";

// Tables are compared by content, so the argument must be the full text of one of the five
// constants; anything else leaves nothing out. The [zelk_api] text comes first in the result,
// which lets a caller cut it off as well with substr(kZelkApi.size()).
std::string all_tables_but(std::string_view left_out) {
    std::string text;
    for (std::string_view table : {kZelkApi, kVoice, kScreen, kNotifications, kSystem}) {
        if (table != left_out) {
            text += table;
        }
    }
    return text;
}

// Gives the record that test::default_config_file spells out. Only the base URL is set here; the
// other values come from AppConfig itself, so a changed default there has to be matched in the
// expected file and in the section texts above.
AppConfig defaults_for_backend() {
    AppConfig config;
    config.zelk_api.base_url = "https://backend.example/api";
    return config;
}

// Compares the output byte for byte, so key order, spacing and line breaks are all part of the
// contract.
TEST(ConfigWriter, WritesTheDefaultsInTheFixedShape) {
    auto text = write(defaults_for_backend());
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(*text, test::default_config_file);

    // Reading the text back shows that the fixed shape also carries every value that the record's
    // equality looks at.
    auto back = parse(*text);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, defaults_for_backend());
}

struct ErrorCase {
    const char* name;
    std::string input;
    // Holds the whole error text with its final newline, as it is compared for equality.
    std::string message;
};

TEST(ConfigReader, ReportsTheFirstViolationInAFrame) {
    // Values are checked in file order, and a table's missing keys are reported when that table
    // ends, before later tables are looked at. Missing tables come last, in declaration order:
    // without [zelk_api] and [screen], the first is named. In arrays a wrong element beats a wrong
    // length, so [1] for screen complains about the integer. Columns count characters, not bytes:
    // the two-byte letter in the voice row counts once, putting the value at column 37. Tabs are
    // repeated in the caret line to keep it aligned, and the gutter grows with the line number's
    // digits.
    const ErrorCase cases[] = {
        {"empty file", "",
         "TOML parse error at line 1, column 1\n  |\n1 | \n  | ^\nmissing field `zelk_api`\n"},
        {"only zelk_api", std::string(kZelkApi),
         "TOML parse error at line 1, column 1\n  |\n1 | [zelk_api]\n  | ^^^^^^^^^^\nmissing field "
         "`voice`\n"},
        {"missing tables in declaration order", all_tables_but(kScreen).substr(kZelkApi.size()),
         "TOML parse error at line 1, column 1\n  |\n1 | [voice]\n  | ^^^^^^^\nmissing field `zelk_api`\n"},
        {"wrong value before missing table", std::string(kZelkApi) + "\n[system]\nauto_start = \"yes\"\n",
         "TOML parse error at line 5, column 14\n  |\n5 | auto_start = \"yes\"\n  |              ^^^^^\n"
         "invalid type: string \"yes\", expected a boolean\n"},
        {"missing keys in declaration order",
         std::string(kZelkApi) + "[voice]\nlanguage = \"en\"\nvoice_id = \"v\"\nwake_word = \"w\"\n",
         "TOML parse error at line 3, column 1\n  |\n3 | [voice]\n  | ^^^^^^^\nmissing field `enabled`\n"},
        {"wrong value before missing key", std::string(kZelkApi) + "[voice]\nspeed = \"fast\"\n",
         "TOML parse error at line 4, column 9\n  |\n4 | speed = \"fast\"\n  |         ^^^^^^\n"
         "invalid type: string \"fast\", expected f32\n"},
        {"tables in file order", "[system]\nauto_start = 1\n[voice]\nenabled = 1\n",
         "TOML parse error at line 2, column 14\n  |\n2 | auto_start = 1\n  |              ^\n"
         "invalid type: integer `1`, expected a boolean\n"},
        {"keys in file order", "[voice]\nspeed = true\nenabled = 1\n",
         "TOML parse error at line 2, column 9\n  |\n2 | speed = true\n  |         ^^^^\n"
         "invalid type: boolean `true`, expected f32\n"},
        {"a table present is read whole when met", "[voice]\nlanguage = \"en\"\n[system]\nauto_start = 1\n",
         "TOML parse error at line 1, column 1\n  |\n1 | [voice]\n  | ^^^^^^^\nmissing field `enabled`\n"},
        {"negative milliseconds", "[screen]\ncapture_interval_ms = -1\n",
         "TOML parse error at line 2, column 23\n  |\n2 | capture_interval_ms = -1\n  |                      "
         " ^^\n"
         "invalid value: integer `-1`, expected u64\n"},
        {"float for milliseconds", "[notifications]\nreply_delay_ms = 2.0\n",
         "TOML parse error at line 2, column 18\n  |\n2 | reply_delay_ms = 2.0\n  |                  ^^^\n"
         "invalid type: floating point `2.0`, expected u64\n"},
        {"short voice array", "voice = [true, \"en\", \"v\", 1.0]\n",
         "TOML parse error at line 1, column 9\n  |\n1 | voice = [true, \"en\", \"v\", 1.0]\n"
         "  |         ^^^^^^^^^^^^^^^^^^^^^^\n"
         "invalid length 4, expected struct VoiceConfig with 5 elements\n"},
        {"zelk_api array without the optional values", "zelk_api = [\"u\", \"a\", \"b\"]\n",
         "TOML parse error at line 1, column 12\n  |\n1 | zelk_api = [\"u\", \"a\", \"b\"]\n"
         "  |            ^^^^^^^^^^^^^^^\n"
         "invalid length 3, expected struct ZelkApiConfig with 6 elements\n"},
        {"empty system array", "system = []\n",
         "TOML parse error at line 1, column 10\n  |\n1 | system = []\n  |          ^^\n"
         "invalid length 0, expected struct SystemConfig with 3 elements\n"},
        {"array element of the wrong kind before the length", "screen = [1]\n",
         "TOML parse error at line 1, column 11\n  |\n1 | screen = [1]\n  |           ^\n"
         "invalid type: integer `1`, expected a boolean\n"},
        {"zelk_api array with a null-like optional", "zelk_api = [\"u\", 0, \"b\", \"c\", \"d\", \"e\"]\n",
         "TOML parse error at line 1, column 18\n  |\n1 | zelk_api = [\"u\", 0, \"b\", \"c\", \"d\", \"e\"]\n"
         "  |                  ^\ninvalid type: integer `0`, expected a string\n"},
        {"array of tables", "[[voice]]\nenabled = true\n",
         "TOML parse error at line 1, column 1\n  |\n1 | [[voice]]\n  | ^^^^^^^^^\n"
         "invalid type: map, expected a boolean\n"},
        {"table of the wrong kind", "notifications = 5\n",
         "TOML parse error at line 1, column 17\n  |\n1 | notifications = 5\n  |                 ^\n"
         "invalid type: integer `5`, expected struct NotificationConfig\n"},
        {"date-time in place of a table", "zelk_api = 1979-05-27T07:32:00Z\n",
         "TOML parse error at line 1, column 12\n  |\n1 | zelk_api = 1979-05-27T07:32:00Z\n"
         "  |            ^^^^^^^^^^^^^^^^^^^^\nmissing field `base_url`\n"},
        {"date in place of a flag", "[system]\nauto_start = 1979-05-27\n",
         "TOML parse error at line 2, column 14\n  |\n2 | auto_start = 1979-05-27\n  |              "
         "^^^^^^^^^^\n"
         "invalid type: map, expected a boolean\n"},
        {"text for a list", "[notifications]\nmonitored_apps = \"Mail\"\n",
         "TOML parse error at line 2, column 18\n  |\n2 | monitored_apps = \"Mail\"\n  |                  "
         "^^^^^^\n"
         "invalid type: string \"Mail\", expected a sequence\n"},
        {"list element of the wrong kind on its own line",
         "[notifications]\nmonitored_apps = [\n    \"Mail\",\n    {},\n]\n",
         "TOML parse error at line 4, column 5\n  |\n4 |     {},\n  |     ^^\ninvalid type: map, expected a "
         "string\n"},
        {"list where a text is expected", "[system]\nlog_level = [\"info\"]\n",
         "TOML parse error at line 2, column 13\n  |\n2 | log_level = [\"info\"]\n  |             ^^^^^^^^\n"
         "invalid type: sequence, expected a string\n"},
        {"text with escapes is shown escaped", "[system]\nlog_level = 0.5\nauto_start = \"a\\\"b\\\\c\\n\"\n",
         "TOML parse error at line 2, column 13\n  |\n2 | log_level = 0.5\n  |             ^^^\n"
         "invalid type: floating point `0.5`, expected a string\n"},
        {"escaped text in the reason", "[system]\nauto_start = \"a\\\"b\\\\c\\n\\u0001\"\n",
         "TOML parse error at line 2, column 14\n  |\n2 | auto_start = \"a\\\"b\\\\c\\n\\u0001\"\n"
         "  |              ^^^^^^^^^^^^^^^^^\ninvalid type: string \"a\\\"b\\\\c\\n\\u{1}\", expected a "
         "boolean\n"},
        {"columns count characters and tabs are kept", "voice = { language = \"\xC3\xBC\", enabled = 1 }\n",
         "TOML parse error at line 1, column 37\n  |\n1 | voice = { language = \"\xC3\xBC\", enabled = 1 }\n"
         "  |                                     ^\ninvalid type: integer `1`, expected a boolean\n"},
        {"tab before the value", "[screen]\n\tcapture_interval_ms =\t-7\n",
         "TOML parse error at line 2, column 24\n  |\n2 | \tcapture_interval_ms =\t-7\n  | \t"
         "                     \t^^\ninvalid value: integer `-7`, expected u64\n"},
        {"wide line numbers widen the gutter", std::string(9, '\n') + "[screen]\ncapture_enabled = \"no\"\n",
         "TOML parse error at line 11, column 19\n   |\n11 | capture_enabled = \"no\"\n"
         "   |                   ^^^^\ninvalid type: string \"no\", expected a boolean\n"},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = parse(c.input);
        // This has to be an ASSERT, since the error text below exists only for a failed result.
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), c.message);
    }
}

// The wording of a syntax error belongs to the TOML parser, so only the frame is compared exactly.
// Unlike the type errors above, these frames carry a single caret, because the parser gives a
// position and not a span.
TEST(ConfigReader, FramesSyntaxErrorsAtTheParsersPosition) {
    struct SyntaxCase {
        const char* name;
        std::string input;
        std::string frame; // everything but the parser's own reason
    };
    // The caret may stand just past the text. The line with the unterminated string has six
    // characters and is reported at column 7, and "speed = " has eight and is reported at column
    // 9. For a key given twice, the position is the second value, not the first one or the key.
    const SyntaxCase cases[] = {
        {"key given twice", "[system]\nauto_start = true\nauto_start = false\n",
         "TOML parse error at line 3, column 14\n  |\n3 | auto_start = false\n  |              ^\n"},
        {"table given twice", "[voice]\n[voice]\n",
         "TOML parse error at line 2, column 1\n  |\n2 | [voice]\n  | ^\n"},
        {"missing value", "[voice]\nspeed = \n",
         "TOML parse error at line 2, column 9\n  |\n2 | speed = \n  |         ^\n"},
        {"unterminated string at the end", "a = \"x",
         "TOML parse error at line 1, column 7\n  |\n1 | a = \"x\n  |       ^\n"},
    };
    for (const SyntaxCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = parse(c.input);
        ASSERT_FALSE(result.ok());
        const std::string& message = result.error();
        ASSERT_TRUE(message.starts_with(c.frame)) << message;
        const std::string reason = message.substr(c.frame.size());
        // The size check is needed beside the next one: for an empty reason, size() - 1 wraps
        // around to npos, which is also what find returns, and the comparison would pass.
        EXPECT_GT(reason.size(), 1U);
        EXPECT_EQ(reason.find('\n'), reason.size() - 1) << "the reason is one last line";
    }
}

// The encoding is judged before any TOML rule, so the message is a plain sentence without a frame.
// The last input shows this order, as it also lacks its closing quote.
TEST(ConfigReader, RefusesTextThatIsNotUtf8) {
    // The four inputs are a byte that never occurs in UTF-8, an overlong form of a slash, an
    // encoded surrogate and a three-byte sequence cut short. The first sits in a comment after a
    // valid table, so the check has to cover the whole text and not just the values.
    for (std::string input : {std::string(kZelkApi) + "# \xFF\n", std::string("a = \"\xC0\xAF\"\n"),
                              std::string("a = \"\xED\xA0\x80\"\n"), std::string("a = \"\xE2\x82\"")}) {
        SCOPED_TRACE(input);
        auto result = parse(input);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), "stream did not contain valid UTF-8");
    }
}

struct FormCase {
    const char* name;
    std::string input;
};

// Every form that yields the same record loads as that record and is written back in the one shape.
TEST(ConfigReader, AcceptsEveryTableFormAndWritesTheFixedShape) {
    // The record differs from the defaults in each table that the rows spell out by hand, so a
    // form that was silently skipped could not pass. The empty device_fingerprint is a value that
    // is present, unlike a key that is left out. The speed 1.5 is exact in binary, which keeps
    // rounding out of this test.
    AppConfig expected = defaults_for_backend();
    expected.zelk_api.access_token = "tok";
    expected.zelk_api.device_fingerprint = "";
    expected.voice.speed = 1.5F;
    expected.notifications.monitored_apps = {"Mail"};

    const std::string zelk_api = "[zelk_api]\nbase_url = \"https://backend.example/api\"\naccess_token = "
                                 "\"tok\"\ndevice_fingerprint = \"\"\n";
    const std::string voice = "[voice]\nenabled = true\nlanguage = \"en-US\"\nvoice_id = "
                              "\"en_US-lessac-medium\"\nspeed = 1.5\nwake_word = \"Hey Zelk\"\n";
    const std::string notifications =
        "[notifications]\nauto_reply_enabled = true\nmonitored_apps = [\"Mail\"]\nreply_delay_ms = 2000\n";
    // TOML assigns a plain key to the last table header above it, so the inline, dotted and array
    // forms must stand before the first [section] of their input. Array elements are matched by
    // position: "k", "r" and "t" fill ai_access_key, refresh_token and tunnel_token. The voice and
    // system arrays each carry one element more than their records hold, and that surplus must not
    // cause an error.
    const FormCase cases[] = {
        {"sections", zelk_api + voice + std::string(kScreen) + notifications + std::string(kSystem)},
        {"sections in another order, keys too",
         std::string(kSystem) + notifications + std::string(kScreen) +
             "[voice]\nwake_word = \"Hey Zelk\"\nspeed = 1.5\nvoice_id = \"en_US-lessac-medium\"\n"
             "language = \"en-US\"\nenabled = true\n" +
             "[zelk_api]\ndevice_fingerprint = \"\"\naccess_token = \"tok\"\n"
             "base_url = \"https://backend.example/api\"\n"},
        {"inline tables and dotted keys",
         "zelk_api = { base_url = \"https://backend.example/api\", access_token = \"tok\", "
         "device_fingerprint = "
         "\"\" }\nvoice.enabled = true\nvoice.language = \"en-US\"\nvoice.voice_id = "
         "\"en_US-lessac-medium\"\n"
         "voice.speed = 1.5\nvoice.wake_word = \"Hey Zelk\"\n"
         "screen = { capture_enabled = true, capture_interval_ms = 5000, analysis_enabled = true }\n" +
             notifications + std::string(kSystem)},
        {"array forms, extra elements ignored, unknown keys and comments skipped",
         "# the user's notes\nunknown = { a = 1 }\n"
         "zelk_api = [\"https://backend.example/api\", \"tok\", \"k\", \"r\", \"t\", \"\"]\n"
         "voice = [true, \"en-US\", \"en_US-lessac-medium\", 1.5, \"Hey Zelk\", \"ignored\"]\n"
         "screen = [true, 5000, true]\nnotifications = [true, [\"Mail\"], 2000]\n"
         "system = [true, true, \"info\", 42]\n"
         "[extra]\nkey = [1979-05-27]\n"},
    };
    for (const FormCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = parse(c.input);
        ASSERT_TRUE(result.ok()) << result.error();
        // A fresh copy for each row keeps the extra tokens of the array row out of the others.
        AppConfig want = expected;
        // The expectation hangs on the row's name, so renaming the array row, or starting another
        // name with "array", changes what is compared.
        if (std::string_view(c.name).starts_with("array")) {
            // The array form cannot leave the optional values out.
            want.zelk_api.ai_access_key = "k";
            want.zelk_api.refresh_token = "r";
            want.zelk_api.tunnel_token = "t";
        }
        EXPECT_EQ(*result, want);
        auto written = write(*result);
        ASSERT_TRUE(written.ok()) << written.error();
        // The expected text comes from writing the wanted record, so the check is that the input's
        // form, key order, comments and unknown keys leave no trace in the output.
        auto canonical = write(want);
        ASSERT_TRUE(canonical.ok());
        EXPECT_EQ(*written, *canonical);
    }
}

// Each row swaps its own speed and app list into the default file, reads the result and checks the
// written text. Speeds are held in 32 bits but written as 64-bit values, so the output can show
// more digits than the input had.
TEST(ConfigReader, ReadsValuesAndWritesThemBack) {
    struct ValueCase {
        const char* name;
        std::string voice_line;         // replaces "speed = 1.0" in the default file
        std::string notifications_line; // replaces the monitored_apps lines
        float speed;
        std::vector<std::string> apps;
        std::string written; // the lines the writer gives for both
    };
    // Must match the default file character for character, because it is searched for there. If it
    // is not found, find returns npos and replace throws std::out_of_range.
    const std::string default_apps =
        "monitored_apps = [\n    \"WhatsApp\",\n    \"Telegram\",\n    \"Slack\",\n"
        "    \"Mail\",\n]\n";
    // The value 1.2 becomes the nearest float, which reads 1.2000000476837158 when widened.
    // Numbers are written without an exponent and with a decimal point, however long that gets. At
    // the upper edge, 3.40282356e38 is above the largest float but nearer to it than to the next
    // step, so it rounds down, while -1e39 is far beyond and turns into -inf. The sign of a NaN is
    // dropped on writing.
    const ValueCase cases[] = {
        {"integer speed",
         "speed = 1\n",
         default_apps,
         1.0F,
         {"WhatsApp", "Telegram", "Slack", "Mail"},
         "speed = 1.0\n" + default_apps},
        {"speed widened to 64 bits",
         "speed = 1.2\n",
         "monitored_apps = [\"Mail\"]\n",
         1.2F,
         {"Mail"},
         "speed = 1.2000000476837158\nmonitored_apps = [\"Mail\"]\n"},
        {"negative speed and empty list",
         "speed = -0.5\n",
         "monitored_apps = []\n",
         -0.5F,
         {},
         "speed = -0.5\nmonitored_apps = []\n"},
        {"large speed without exponent",
         "speed = 3e38\n",
         "monitored_apps = [\"a\", \"b\"]\n",
         3e38F,
         {"a", "b"},
         "speed = 300000000549775575777803994281145270272.0\nmonitored_apps = [\n    \"a\",\n    "
         "\"b\",\n]\n"},
        {"infinite speed",
         "speed = inf\n",
         "monitored_apps = [\"x\"]\n",
         std::numeric_limits<float>::infinity(),
         {"x"},
         "speed = inf\nmonitored_apps = [\"x\"]\n"},
        {"speed beyond 32 bits",
         "speed = -1e39\n",
         "monitored_apps = [\"x\"]\n",
         -std::numeric_limits<float>::infinity(),
         {"x"},
         "speed = -inf\nmonitored_apps = [\"x\"]\n"},
        {"speed just above the largest float",
         "speed = 3.40282356e38\n",
         "monitored_apps = [\"x\"]\n",
         std::numeric_limits<float>::max(),
         {"x"},
         "speed = 340282346638528859811704183484516925440.0\nmonitored_apps = [\"x\"]\n"},
        {"smallest float",
         "speed = 1.401298464324817e-45\n",
         "monitored_apps = [\"x\"]\n",
         std::numeric_limits<float>::denorm_min(),
         {"x"},
         "speed = 0.000000000000000000000000000000000000000000001401298464324817\nmonitored_apps = "
         "[\"x\"]\n"},
        {"not a number",
         "speed = -nan\n",
         "monitored_apps = [\"x\"]\n",
         std::numeric_limits<float>::quiet_NaN(),
         {"x"},
         "speed = nan\nmonitored_apps = [\"x\"]\n"},
    };
    for (const ValueCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string input(test::default_config_file);
        // The count 12 is the length of "speed = 1.0" plus its newline, so the row's line must
        // bring its own newline.
        input.replace(input.find("speed = 1.0\n"), 12, c.voice_line);
        input.replace(input.find(default_apps), default_apps.size(), c.notifications_line);
        auto result = parse(input);
        ASSERT_TRUE(result.ok()) << result.error();
        // NaN compares unequal even to itself, so EXPECT_EQ could not pass for that row.
        if (std::isnan(c.speed)) {
            EXPECT_TRUE(std::isnan(result->voice.speed));
        } else {
            EXPECT_EQ(result->voice.speed, c.speed);
        }
        EXPECT_EQ(result->notifications.monitored_apps, c.apps);

        auto written = write(*result);
        ASSERT_TRUE(written.ok()) << written.error();
        // The expected file is built from the default one: both entries are taken out, then the
        // row's lines are put in at the places where the writer must emit them, speed before
        // wake_word and the list before reply_delay_ms.
        std::string expected(test::default_config_file);
        expected.replace(expected.find("speed = 1.0\n"), 12, "");
        expected.replace(expected.find(default_apps), default_apps.size(), "");
        const std::size_t speed_at = expected.find("wake_word");
        // Splits the row's text after its first newline. For "speed = 1.0" the newline is at index
        // 11, so characters 0 to 11 are the speed line and the rest is the list.
        const std::size_t first_line_end = c.written.find('\n') + 1;
        expected.insert(speed_at, c.written.substr(0, first_line_end));
        // The position is searched only now, because inserting the speed line has moved everything
        // after it.
        expected.insert(expected.find("reply_delay_ms"), c.written.substr(first_line_end));
        EXPECT_EQ(*written, expected);
    }
}

// TOML forbids raw control characters in a quoted string, so the writer has to escape them or the
// file could not be read again. Quotes of both kinds, a backslash, control characters and a
// multi-byte character are covered.
TEST(ConfigWriter, WritesTokensAndTextsSoTheyReadBack) {
    AppConfig config = defaults_for_backend();
    config.zelk_api.access_token = "";
    config.zelk_api.refresh_token = "r\"e\\f\nr\te\x01sh \xE2\x9C\x93";
    config.zelk_api.tunnel_token = "'single' \"\"\" '''";
    config.system.log_level = "\x7F\b\f\r";
    auto text = write(config);
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_NE(text->find("[zelk_api]\nbase_url = \"https://backend.example/api\"\naccess_token = \"\"\n"
                         "refresh_token = \"r\\\"e\\\\f\\nr\\te\\u0001sh \xE2\x9C\x93\"\n"),
              std::string::npos)
        << *text;
    EXPECT_EQ(text->find("ai_access_key"), std::string::npos) << "absent keys are left out";
    auto back = parse(*text);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, config);
}

// Writing fails as a whole where the reader would have to refuse the text, and the error names the
// key concerned.
TEST(ConfigWriter, RefusesValuesThatCouldNotBeReadBack) {
    struct Case {
        const char* name;
        void (*change)(AppConfig&);
        const char* error;
    };
    // The bad list element comes second, so checking only the first would not be enough. The
    // largest unsigned 64-bit number is about twice what a TOML integer, signed and 64 bits wide,
    // can hold.
    const Case cases[] = {
        {"token not UTF-8", [](AppConfig& c) { c.zelk_api.access_token = "ab\xFF"; },
         "the value of `access_token` is not valid UTF-8"},
        {"list element not UTF-8",
         [](AppConfig& c) {
             c.notifications.monitored_apps = {"ok", "\xC3"};
         },
         "the value of `monitored_apps` is not valid UTF-8"},
        {"count beyond TOML integers",
         [](AppConfig& c) { c.screen.capture_interval_ms = std::numeric_limits<std::uint64_t>::max(); },
         "the value of `capture_interval_ms` is out of range for a TOML integer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppConfig config = defaults_for_backend();
        c.change(config);
        auto text = write(config);
        ASSERT_FALSE(text.ok());
        EXPECT_EQ(text.error(), c.error);
    }
    // The largest signed 64-bit value is the last one accepted, and it must come back without
    // losing a digit.
    AppConfig largest = defaults_for_backend();
    largest.screen.capture_interval_ms = std::numeric_limits<std::int64_t>::max();
    auto text = write(largest);
    ASSERT_TRUE(text.ok()) << text.error();
    auto back = parse(*text);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, largest);
}

TEST(ConfigLogPath, QuotesAndEscapes) {
    const std::pair<std::string, std::string> cases[] = {
        {"/home/u/.config/zelk-desktop-agent/config.toml",
         "\"/home/u/.config/zelk-desktop-agent/config.toml\""},
        {"/a \"b\"/c\\d", "\"/a \\\"b\\\"/c\\\\d\""},
        {"/x\ny\tz\x1b", "\"/x\\ny\\tz\\u{1b}\""},
        {"/caf\xC3\xA9/\xFF", "\"/caf\xC3\xA9/\\xff\""},
    };
    for (const auto& [path, quoted] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(config_toml::quote_path(path), quoted);
    }
}

} // namespace
} // namespace zelk
