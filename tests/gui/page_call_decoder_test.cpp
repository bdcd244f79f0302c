// The decoder reads a call's text with a reader of its own rather than the JSON library's parser, which
// is several times slower on long strings; what it makes of a text must stay what the library makes of it.

#include "json_same_types.hpp"
#include "page_call_decoder.hpp"

#include <cstdint>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

constexpr std::string_view key = "k3y";

// What the library makes of a call's arguments, written as the page writes a call.
void expect_as_library(const std::string& args) {
    SCOPED_TRACE(args);
    const std::string text = R"({"name":"c","args":)" + args + "}";
    const auto decoded = shell::decode_page_call_text(std::string(key) + text, key);
    const auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded()) {
        ASSERT_FALSE(decoded.ok());
        EXPECT_EQ(decoded.error(), "Invalid call: the message must carry a command name");
        return;
    }
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    EXPECT_EQ(decoded->name, "c");
    EXPECT_EQ(decoded->args, parsed["args"]);
    EXPECT_TRUE(zelk::test::same_types(decoded->args, parsed["args"])) << decoded->args.dump();
}

TEST(PageCallDecoder, ReadsWhatTheLibraryReadsAndRefusesWhatItRefuses) {
    const std::vector<std::string> cases = {
        // numbers: unsigned without a sign, signed with one, a double past either, overflow refused
        "0", "-0", "7", "-7", "18446744073709551615", "18446744073709551616", "-9223372036854775808",
        "-9223372036854775809", "1.5", "-1.5e-3", "1E2", "1e400", "-1e400", "1e-400", "01", "1.", ".5", "-",
        "1e", "1e+", "0x10", "+1", "123456789012345678901234567890.5",
        // strings: escapes, surrogate pairs, lone surrogates, control characters, UTF-8 that is not
        R"("a\"b\\c\/d\b\f\n\r\t")", R"("\u0000x")", R"("\u00e9\u20AC")", R"("\ud83d\ude00")", R"("\ud83d")",
        R"("\ude00")", R"("\ud83dx")", R"("\u12")", R"("\x")", "\"tab\there\"", "\"caf\xC3\xA9\"",
        "\"\xF0\x9F\x98\x80\"", "\"\xC3\"", "\"\xC0\xAF\"", "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"",
        "\"\x7F\"", "\"unterminated", std::string("\"a") + std::string(100, 'b') + "\"",
        // structure
        "[]", "{}", "[1,[2,[3]]]", R"({"a":1,"a":2})", R"({"a":{"b":[true,false,null]}})", "[1,]", "[,1]",
        R"({"a"})", R"({"a":1,})", R"({1:2})", " [ 1 , 2 ] ", "[1 2]", "tru", "nul", "falsey", "[\n\t\r 1]",
        // nested deeper than the reader goes itself, which the library then reads
        std::string(300, '[') + std::string(300, ']'), std::string(300, '[') + std::string(299, ']')};
    for (const auto& args : cases) {
        expect_as_library(args);
    }
}

TEST(PageCallDecoder, TextAroundTheCallAsTheLibraryTakesIt) {
    const std::string call = R"({"name":"c","args":1})";
    struct Case {
        std::string text;
        bool ok;
    };
    const std::vector<Case> cases = {{"\xEF\xBB\xBF" + call, true},
                                     {"\xEF\xBB" + call, false},
                                     {call + "  \n", true},
                                     {call + "x", false},
                                     {call + std::string(1, '\0') + "anything", true},
                                     {std::string(1, '\0') + call, false},
                                     {"", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(shell::decode_page_call_text(std::string(key) + c.text, key).ok(), c.ok);
        EXPECT_EQ(!nlohmann::json::parse(c.text, nullptr, false).is_discarded(), c.ok);
    }
}

TEST(PageCallDecoder, ACallOfAnotherShapeIsReadWhole) {
    const auto decode = [](const std::string& text) {
        return shell::decode_page_call_text(std::string(key) + text, key);
    };
    auto twice = decode(R"({"name":"c","args":1,"args":2})");
    ASSERT_TRUE(twice.ok());
    EXPECT_EQ(twice->args, 2);
    auto spaced = decode(R"( { "name" : "c" , "args" : [1] } )");
    ASSERT_TRUE(spaced.ok());
    EXPECT_EQ(spaced->args, nlohmann::json::parse("[1]"));
    auto bytes = decode(R"({"name":"c","args":1,"bytes":"AQI="})");
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(bytes->payload, shell::PayloadKind::raw_bytes);
    EXPECT_EQ(bytes->bytes, std::string("\x01\x02"));
    EXPECT_TRUE(bytes->args.is_null());
    auto unnamed = decode(R"({"name":1,"args":1})");
    ASSERT_FALSE(unnamed.ok());
    EXPECT_EQ(unnamed.error(), "Invalid call: the message must carry a command name");
}

TEST(PageCallDecoder, CountsValuesUpToTheCapAtAnyDepth) {
    for (int depth : {0, 1, 200}) {
        SCOPED_TRACE(depth);
        for (std::size_t members : {shell::max_call_values - 1, shell::max_call_values}) {
            std::string args = std::string(static_cast<std::size_t>(depth), '[') + "[";
            for (std::size_t i = 0; i < members; ++i) {
                args += i == 0 ? "0" : ",0";
            }
            args += "]" + std::string(static_cast<std::size_t>(depth), ']');
            const auto decoded =
                shell::decode_page_call_text(std::string(key) + R"({"name":"c","args":)" + args + "}", key);
            // The call object, its name and the arguments' own arrays are three values beyond the members.
            if (members + static_cast<std::size_t>(depth) <= shell::max_call_values) {
                EXPECT_TRUE(decoded.ok());
            } else {
                ASSERT_FALSE(decoded.ok());
                EXPECT_EQ(decoded.error(), "Invalid call: the message holds more than 100000 values");
            }
        }
    }
}

TEST(PageCallDecoder, LongStringsComeThroughWhole) {
    std::string text(3 << 20, 'x');
    for (std::size_t i = 0; i < text.size(); i += 4099) {
        text[i] = i % 3 == 0 ? '"' : (i % 3 == 1 ? '\n' : '\\');
    }
    text += "\xE2\x82\xAC";
    nlohmann::json call = {{"name", "write"}, {"args", {{"path", "a"}, {"contents", text}}}};
    const auto decoded = shell::decode_page_call_text(std::string(key) + call.dump(), key);
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(decoded->args["contents"].get<std::string>(), text);
}

} // namespace
