/*
 * Holds the base64 encoder and decoder to fixed texts and to each other. Known pairs are tested in
 * both directions, then byte strings of growing length make the round trip, and the last two tests
 * pin down which texts the decoder refuses and with what message. Decoding gives a result that may
 * hold an error, so a test that reads the value asks ok() first.
 */
#include "text/base64.hpp"

#include <gtest/gtest.h>
#include <string>

namespace {

using namespace std::string_literals;

TEST(Base64, EncodesPaddedAndDecodesBack) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    // Bytes that include zeros need the s suffix, since a plain literal would end at the first
    // zero. The case \xfb\xff reaches the end of the alphabet: its bits 111110 111111 1111 give +
    // (62), / (63) and, filled up with two zero bits, 8 (60).
    const Case cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xfb\xff", "+/8="},
        {"\xff\xff\xfe", "///+"},
        {"\0\0\0"s, "AAAA"},
        {"\0"s, "AA=="},
        {"h\xc3\xa9llo\n", "aMOpbGxvCg=="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(zelk::base64_encode(c.bytes), c.text);
        auto decoded = zelk::base64_decode(c.text);
        ASSERT_TRUE(decoded.ok()) << decoded.error();
        EXPECT_EQ(*decoded, c.bytes);
    }
}

TEST(Base64, RoundTripsEveryByteValueAtEveryPosition) {
    std::string bytes;
    for (int i = 0; i < 256 * 3 + 2; ++i) {
        // 151 is odd, so 256 steps in a row give each byte value once. As 256 leaves 1 when
        // divided by 3, a value returns one place further on in its group of three, and three
        // rounds cover the three places.
        bytes += static_cast<char>((i * 151) % 256);
        auto decoded = zelk::base64_decode(zelk::base64_encode(bytes));
        ASSERT_TRUE(decoded.ok()) << decoded.error();
        ASSERT_EQ(*decoded, bytes);
    }
}

TEST(Base64, RejectsEveryNonCanonicalText) {
    struct Case {
        std::string text;
        std::string error;
    };
    // Texts with two faults fix the order of the checks: "Zh" also lacks padding but is refused
    // for its last symbol, and "Z===" for its remainder. Padding that does not stand at the end
    // counts as an invalid byte, 61.
    const Case cases[] = {
        {"Zm9v!", "Invalid byte 33, offset 4."},
        {"Zm 9v", "Invalid byte 32, offset 2."},
        {"Zm9v\n", "Invalid byte 10, offset 4."},
        {"Zg==\n", "Invalid byte 61, offset 2."},
        {"Zm9v-_", "Invalid byte 45, offset 4."},
        {"\xffZm9", "Invalid byte 255, offset 0."},
        {"Zg=a", "Invalid byte 61, offset 2."},
        {"Zg==Zm8=", "Invalid byte 61, offset 2."},
        {"Zm9v\0"s, "Invalid byte 0, offset 4."},
        {"Z", "Encoded text cannot have a 6-bit remainder."},
        {"Zm9vY", "Encoded text cannot have a 6-bit remainder."},
        {"Z===", "Encoded text cannot have a 6-bit remainder."},
        {"Zh==", "Invalid last symbol 104, offset 1."},
        {"Zm9=", "Invalid last symbol 57, offset 2."},
        {"Zm9vZh==", "Invalid last symbol 104, offset 5."},
        {"Zh", "Invalid last symbol 104, offset 1."},
        {"Zg", "Invalid padding"},
        {"Zg=", "Invalid padding"},
        {"Zm8", "Invalid padding"},
        {"Zg===", "Invalid padding"},
        {"Zm8==", "Invalid padding"},
        {"Zm9v=", "Invalid padding"},
        {"=", "Invalid padding"},
        {"====", "Invalid padding"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto decoded = zelk::base64_decode(c.text);
        ASSERT_FALSE(decoded.ok());
        EXPECT_EQ(decoded.error(), c.error);
    }
}

// Of the 64 symbols that may end a padded group, only those whose spare bits are zero are accepted,
// and every accepted text is the one the encoder gives for its bytes.
TEST(Base64, AcceptsOnlyLastSymbolsWithZeroSpareBits) {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    struct Group {
        std::string prefix;
        std::string padding;
        int spare_mask;
    };
    // One byte fills 8 of the 12 bits in two symbols and leaves 4 spare (0x0F); two bytes fill 16
    // of 18 and leave 2 (0x03). After "Q", g (32) passes and h (33) fails.
    const Group groups[] = {{"Q", "==", 0x0F}, {"QU", "=", 0x03}};
    for (const auto& g : groups) {
        for (int v = 0; v < 64; ++v) {
            std::string text = g.prefix + alphabet[v] + g.padding;
            SCOPED_TRACE(text);
            auto decoded = zelk::base64_decode(text);
            EXPECT_EQ(decoded.ok(), (v & g.spare_mask) == 0);
            if (decoded.ok()) {
                EXPECT_EQ(zelk::base64_encode(*decoded), text);
            } else {
                EXPECT_EQ(decoded.error(), "Invalid last symbol " + std::to_string(alphabet[v]) +
                                               ", offset " + std::to_string(g.prefix.size()) + ".");
            }
        }
    }
}

} // namespace
