/*
 * Builds nlohmann values, some by hand and one by parsing, and compares their serialized text with
 * an exact string, so key order, spacing, escapes and number format all count.
 */
#include "text/json_text.hpp"

#include <gtest/gtest.h>
#include <limits>

namespace {

using nlohmann::json;

TEST(JsonText, CompactSortedUtf8) {
    json nested = json::object();
    nested["zeta"] = json::array({json::object({{"b", 1}, {"a", 2}}), nullptr, true});
    nested["Alpha"] = "x";
    // The first byte, 0xC3, is above '~' (0x7E) only when compared as unsigned, so this key must
    // come last; as a signed char it would sort before "Alpha".
    nested["\xc3\xa9t\xc3\xa9"] = 1;
    nested["~"] = 2;
    nested["a"] = json::object({{"y", json::object({{"d", 0}, {"c", 0}})}, {"x", json::array()}});

    struct Case {
        const char* name;
        json value;
        std::string text;
    };
    // Values with no direct JSON form must still give valid text: NaN becomes null, and the stray
    // byte 0xFF becomes U+FFFD, the bytes EF BF BD. That literal is split because "\xffb" would be
    // read as one hex escape.
    const Case cases[] = {
        {"keys sorted by bytes at every depth", nested,
         R"({"Alpha":"x","a":{"x":[],"y":{"c":0,"d":0}},"zeta":[{"a":2,"b":1},null,true],"~":2,"été":1})"},
        {"request body in insertion order",
         json{{"password", "p"}, {"platform", "desktop"}, {"email", "e@x"}, {"force_logout", true}},
         R"({"email":"e@x","force_logout":true,"password":"p","platform":"desktop"})"},
        {"speech body", json{{"voice", "en_US-lessac-medium"}, {"text", "hi"}, {"speed", 1.0}},
         R"({"speed":1.0,"text":"hi","voice":"en_US-lessac-medium"})"},
        {"a string is quoted", "hello", R"("hello")"},
        {"slash and non-ASCII as they are", "a/b é ✓", "\"a/b é ✓\""},
        {"quotes, backslash and control characters escaped", "\"\\\n\t\r\b\f\x01\x1f",
         R"("\"\\\n\t\r\b\f\u0001\u001f")"},
        {"numbers", json::array({0, -3, 1.5, -0.0, 2.0, std::numeric_limits<std::uint64_t>::max()}),
         "[0,-3,1.5,-0.0,2.0,18446744073709551615]"},
        {"not a number", std::numeric_limits<double>::quiet_NaN(), "null"},
        {"empty containers", json{{"o", json::object()}, {"a", json::array()}}, R"({"a":[],"o":{}})"},
        {"invalid UTF-8 replaced",
         "a\xff"
         "b",
         "\"a\xef\xbf\xbd"
         "b\""},
        {"parsed reply",
         json::parse(R"({ "voices" : [ {"name":"Amy","id":"en_US-amy-medium"} ], "count" : 1 })"),
         R"({"count":1,"voices":[{"id":"en_US-amy-medium","name":"Amy"}]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(zelk::to_json_text(c.value), c.text);
    }
}

} // namespace
