#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <shell/utf8.hpp>
#include <string>
#include <vector>

namespace {

std::string json_string(std::string_view text) {
    std::string out;
    shell::append_json_string(out, text);
    return out;
}

TEST(JsonString, WritesWhatTheJsonLibraryWritesForWellFormedText) {
    const std::string cases[] = {
        "",
        "plain ascii",
        "quote \" backslash \\ slash /",
        "controls \b\f\n\r\t \x01 \x1f \x7f",
        std::string("nul \0 inside", sizeof "nul \0 inside" - 1),
        "line separator \u2028 paragraph \u2029",
        "accents \u00e9\u00fc, CJK \u4e2d\u6587, emoji \U0001F600",
        std::string(100000, 'x') + "\"" + std::string(100000, 'y'),
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text.substr(0, 40));
        ASSERT_TRUE(shell::is_valid_utf8(text));
        EXPECT_EQ(json_string(text),
                  nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
}

// Plain text is skipped sixty-four, sixteen or eight bytes at a time; every character that needs escaping,
// and every non-ASCII one, must be caught at whatever offset it falls within a word.
TEST(JsonString, FindsEveryCharacterThatNeedsCareAtEveryOffset) {
    std::vector<std::string> specials;
    for (int c = 0; c < 0x80; ++c) {
        specials.emplace_back(1, static_cast<char>(c));
    }
    specials.emplace_back("\u00e9");
    specials.emplace_back("\U0001F600");
    for (const auto& special : specials) {
        for (std::size_t at = 0; at <= 80; ++at) {
            std::string text = std::string(at, 'a') + special + std::string(80 - at, 'b');
            SCOPED_TRACE(testing::Message()
                         << "byte " << static_cast<int>(static_cast<unsigned char>(special[0])) << " at "
                         << at);
            EXPECT_EQ(json_string(text), nlohmann::json(text).dump());
        }
    }
    // A byte that is not UTF-8 is caught at every offset as well.
    for (std::size_t at = 0; at <= 80; ++at) {
        const std::string text = std::string(at, 'a') + "\xff" + std::string(80 - at, 'b');
        EXPECT_EQ(json_string(text),
                  "\"" + std::string(at, 'a') + "\xEF\xBF\xBD" + std::string(80 - at, 'b') + "\"");
    }
}

TEST(JsonString, ReplacesEachByteThatIsNotWellFormedUtf8) {
    const std::pair<std::string, std::string> cases[] = {
        {"a\xff"
         "b",
         "\"a\xEF\xBF\xBD"
         "b\""},
        {"\xC3", "\"\xEF\xBF\xBD\""},                                 // a lead byte at the end
        {"\xE0\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""}, // an overlong form
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""}, // a surrogate
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_FALSE(shell::is_valid_utf8(text));
        EXPECT_EQ(json_string(text), expected);
        // Whatever the bytes, the result is JSON text that reads back.
        EXPECT_TRUE(nlohmann::json::accept(json_string(text)));
    }
}

TEST(Utf8, SequenceLengthsAtTheEdgesOfTheRanges) {
    const std::pair<std::string, std::size_t> cases[] = {
        {"\x7f", 1},
        {"\xC2\x80", 2},
        {"\xC1\xBF", 0},
        {"\xE0\xA0\x80", 3},
        {"\xE0\x9F\xBF", 0},
        {"\xED\x9F\xBF", 3},
        {"\xED\xA0\x80", 0},
        {"\xF0\x90\x80\x80", 4},
        {"\xF0\x8F\xBF\xBF", 0},
        {"\xF4\x8F\xBF\xBF", 4},
        {"\xF4\x90\x80\x80", 0},
        {"\xF5\x80\x80\x80", 0},
        {"\xE2\x82", 0},
    };
    for (const auto& [bytes, length] : cases) {
        EXPECT_EQ(shell::utf8_sequence_length(bytes, 0), length) << testing::PrintToString(bytes);
    }
}

// Long runs of ASCII are checked many bytes at a time (64, 16 and 8): a bad byte or a whole character is
// found wherever it stands against those steps, and so is a second one after a run that follows a first.
TEST(Utf8, JudgesEveryPositionInALongAsciiRun) {
    constexpr std::size_t length = 150;
    for (std::size_t at = 0; at < length; ++at) {
        SCOPED_TRACE(at);
        const std::string before(at, 'a');
        const std::string after(length - at, 'b');
        EXPECT_TRUE(shell::is_valid_utf8(before + "\xE2\x82\xAC" + after));
        EXPECT_TRUE(shell::is_valid_utf8(before + "\xF0\x9F\x98\x80" + after));
        EXPECT_FALSE(shell::is_valid_utf8(before + "\xFF" + after));
        EXPECT_FALSE(shell::is_valid_utf8(before + "\xE2\x82" + after));
        EXPECT_FALSE(shell::is_valid_utf8(before + "\xE2\x82"));
        EXPECT_TRUE(shell::is_valid_utf8("\xC3\xA9" + before + "\xE2\x82\xAC" + after));
        EXPECT_FALSE(shell::is_valid_utf8("\xC3\xA9" + before + "\xFF" + after));
        EXPECT_FALSE(shell::is_valid_utf8("\xC3\xA9" + before + "\xED\xA0\x80" + after));
    }
}

} // namespace
