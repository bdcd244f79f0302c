/*
 * Pins down how command arguments are read from a JSON payload, down to the exact wording of the
 * errors. A test builds an ArgReader from a command name and a payload, asks it for one key as
 * text, optional text or a flag, and compares the value or the message. Messages share the form
 * "invalid args `KEY` for command `NAME`: REASON", where the reason is a missing key, a bytes
 * payload or a description of the value found. The last test checks that description directly
 * through describe_json_value().
 */
#include "app/args.hpp"

#include <gtest/gtest.h>

using nlohmann::json;
using zelk::ArgReader;
using zelk::CallPayload;

namespace {

// One row per payload; exactly one of the two expected strings is set, and expected_value decides
// which branch of the loop runs.
struct TextCase {
    const char* name;
    CallPayload payload;
    const char* expected_value; // nullptr when an error is expected
    const char* expected_error;
};

TEST(ArgReader, TextArgument) {
    // Nested braces with a string key build a JSON object, while json("email") is a bare string. A
    // payload that is not an object counts as lacking the key, even when it is an array containing
    // the word "email". The second member, true in the last row, marks a bytes payload.
    const TextCase cases[] = {
        {"string", {json{{"email", "a@b.c"}}}, "a@b.c", nullptr},
        {"empty string accepted", {json{{"email", ""}}}, "", nullptr},
        {"extra keys ignored", {json{{"email", "x"}, {"app", 1}, {"other", {1, 2}}}}, "x", nullptr},
        {"missing key",
         {json::object()},
         nullptr,
         "invalid args `email` for command `login_user`: command login_user missing required key email"},
        {"array instead of object",
         {json::array({"email"})},
         nullptr,
         "invalid args `email` for command `login_user`: command login_user missing required key email"},
        {"string instead of object",
         {json("email")},
         nullptr,
         "invalid args `email` for command `login_user`: command login_user missing required key email"},
        {"null",
         {json{{"email", nullptr}}},
         nullptr,
         "invalid args `email` for command `login_user`: invalid type: null, expected a string"},
        {"integer",
         {json{{"email", 5}}},
         nullptr,
         "invalid args `email` for command `login_user`: invalid type: integer `5`, expected a string"},
        {"negative integer",
         {json{{"email", -7}}},
         nullptr,
         "invalid args `email` for command `login_user`: invalid type: integer `-7`, expected a string"},
        {"float",
         {json{{"email", 1.5}}},
         nullptr,
         "invalid args `email` for command `login_user`: invalid type: floating point `1.5`, expected a "
         "string"},
        {"whole float keeps its point",
         {json{{"email", 1000.0}}},
         nullptr,
         "invalid args `email` for command `login_user`: invalid type: floating point `1000.0`, expected a "
         "string"},
        {"boolean",
         {json{{"email", true}}},
         nullptr,
         "invalid args `email` for command `login_user`: invalid type: boolean `true`, expected a string"},
        {"array",
         {json{{"email", json::array()}}},
         nullptr,
         "invalid args `email` for command `login_user`: invalid type: sequence, expected a string"},
        {"object",
         {json{{"email", json::object()}}},
         nullptr,
         "invalid args `email` for command `login_user`: invalid type: map, expected a string"},
        {"bytes payload",
         {json::binary({1, 2, 3}), true},
         nullptr,
         "invalid args `email` for command `login_user`: command login_user expected a value for key email "
         "but "
         "the IPC call used a bytes payload"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = ArgReader("login_user", c.payload).text("email");
        if (c.expected_value != nullptr) {
            // ASSERT ends the whole test, so rows after a failing one do not run; the trace names
            // the row.
            ASSERT_TRUE(result.ok()) << result.error();
            EXPECT_EQ(result.value(), c.expected_value);
        } else {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error(), c.expected_error);
        }
    }
}

TEST(ArgReader, OptionalTextArgument) {
    // What is a missing key or a wrong type for text() is simply absent here: no key, a null
    // value, or a payload that is no object.
    const CallPayload absent_cases[] = {
        {json::object()}, {json{{"voice", nullptr}}}, {json::array()}, {json(3)}};
    for (const auto& payload : absent_cases) {
        SCOPED_TRACE(payload.value.dump());
        auto result = ArgReader("text_to_speech", payload).optional_text("voice");
        ASSERT_TRUE(result.ok()) << result.error();
        EXPECT_FALSE(result.value().has_value());
    }

    auto given = ArgReader("text_to_speech", {json{{"voice", "en_GB"}}}).optional_text("voice");
    ASSERT_TRUE(given.ok());
    EXPECT_EQ(given.value(), std::optional<std::string>("en_GB"));

    // Optional covers absence only: a value of the wrong type is still an error, with the same
    // wording as for text().
    auto wrong = ArgReader("text_to_speech", {json{{"voice", 3}}}).optional_text("voice");
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error(), "invalid args `voice` for command `text_to_speech`: invalid type: integer `3`, "
                             "expected a string");

    // A bytes payload is refused even though the argument may be left out.
    auto bytes = ArgReader("text_to_speech", {json::binary({}), true}).optional_text("voice");
    ASSERT_FALSE(bytes.ok());
    EXPECT_NE(bytes.error().find("used a bytes payload"), std::string::npos);
}

TEST(ArgReader, FlagArgument) {
    struct Case {
        // The whole payload object, not just the flag.
        json value;
        const char* found; // nullptr when accepted
    };
    // Nothing is converted to a boolean: the string "true" and the number 1 are refused. The last
    // row shows that a quoted string is escaped in the message, with a backslash before the quote
    // and the line break written as \n.
    const Case cases[] = {
        {json{{"clickThrough", true}}, nullptr},
        {json{{"clickThrough", false}}, nullptr},
        {json{{"clickThrough", "true"}}, "string \"true\""},
        {json{{"clickThrough", 1}}, "integer `1`"},
        {json{{"clickThrough", nullptr}}, "null"},
        {json{{"clickThrough", "a\"b\n"}}, "string \"a\\\"b\\n\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        auto result = ArgReader("set_click_through", {c.value}).flag("clickThrough");
        if (c.found == nullptr) {
            ASSERT_TRUE(result.ok()) << result.error();
            EXPECT_EQ(result.value(), c.value["clickThrough"].get<bool>());
        } else {
            ASSERT_FALSE(result.ok());
            // The row with 1 expects "invalid type: integer `1`, expected a boolean" after the
            // common prefix.
            EXPECT_EQ(result.error(),
                      std::string("invalid args `clickThrough` for command `set_click_through`: "
                                  "invalid type: ") +
                          c.found + ", expected a boolean");
        }
    }
    auto missing = ArgReader("set_click_through", {json::object()}).flag("clickThrough");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "invalid args `clickThrough` for command `set_click_through`: command "
                               "set_click_through missing required key clickThrough");
}

TEST(ArgReader, DescribesFloatsInPositionalForm) {
    // Exponents are written out, so 1e-7 becomes 0.0000001. A whole number keeps ".0" to stay
    // distinct from an integer, and 1e20 is too large for a 64-bit integer, so a conversion
    // through one would not pass.
    const std::pair<double, const char*> cases[] = {
        {0.1, "floating point `0.1`"},
        {1e-7, "floating point `0.0000001`"},
        {1e20, "floating point `100000000000000000000.0`"},
        {-2.5, "floating point `-2.5`"},
        {123.456, "floating point `123.456`"},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(zelk::describe_json_value(json(value)), expected);
    }
}

} // namespace
