/*
 * Tests WebSocket framing from the client's end: reading server frames, building masked client
 * frames and the opening handshake. The reader tests build raw bytes with server_frame, append
 * them to a WsFrameReader, and let read_all call next until it reports more or fault. The
 * resulting Outcome is compared with the expected messages, so order, content and the fault flag
 * are checked together. The reader keeps state between calls, which is why separate readers are
 * used for separate streams.
 */
#include "backend/ws_frames.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using zelk::WsFrameReader;
using zelk::WsMessage;
using zelk::WsOpcode;

// A frame as a server sends it (unmasked), with the shortest length field unless `length_field` says
// otherwise (2 or 8 bytes).
std::string server_frame(std::uint8_t first_byte, const std::string& payload, int length_field = 0) {
    std::string frame(1, static_cast<char>(first_byte));
    const std::uint64_t size = payload.size();
    // Zero doubles as "choose for me" and, after this block, as "the size fits in the second
    // byte". Forcing 2 or 8 on a short payload gives the overlong lengths that the refusal test
    // needs.
    if (length_field == 0) {
        length_field = size < 126 ? 0 : size <= 0xFFFF ? 2 : 8;
    }
    if (length_field == 0) {
        frame += static_cast<char>(size);
    } else {
        frame += static_cast<char>(length_field == 2 ? 126 : 127);
        // Most significant byte first, as the protocol requires: a size of 300 (0x012C) in two
        // bytes goes out as 0x01, 0x2C.
        for (int i = length_field - 1; i >= 0; --i) {
            frame += static_cast<char>((size >> (8 * i)) & 0xFF);
        }
    }
    return frame + payload;
}

// Messages read before a fault stay in the list, so a test can check both what got through and
// that reading then stopped.
struct Outcome {
    std::vector<std::pair<WsOpcode, std::string>> messages;
    bool fault = false;
};

Outcome read_all(WsFrameReader& reader) {
    Outcome outcome;
    WsMessage message;
    // Ends only on more or fault. The same message object is handed to next each time, so its
    // opcode and payload are copied into the list before the next call can overwrite them.
    for (;;) {
        const auto next = reader.next(message);
        if (next == WsFrameReader::Next::more) {
            return outcome;
        }
        if (next == WsFrameReader::Next::fault) {
            outcome.fault = true;
            return outcome;
        }
        outcome.messages.emplace_back(message.opcode, message.payload);
    }
}

// Every message comes out whole and in order however the bytes are cut: all at once, or a byte at a time.
TEST(WsFrameReader, JoinsFragmentsAndPassesControlFramesHoweverTheBytesArrive) {
    const std::string long_text(70000, 'y');
    // The stream covers all three length forms: short payloads, 300 bytes (2-byte field) and 70000
    // bytes (8-byte field). Payloads holding a zero byte need an explicit length, or the string
    // would end at the zero.
    const std::string stream = server_frame(0x81, "one") + server_frame(0x01, "fra") + // text, not final
                               server_frame(0x89, "are you there") + // a ping between fragments
                               server_frame(0x00, "gm") +            // continuation
                               server_frame(0x80, "ents \xC3\xA9") + // final continuation
                               server_frame(0x82, std::string("\x00\xFF", 2)) + server_frame(0x8A, "") +
                               server_frame(0x81, std::string(300, 'x')) + server_frame(0x81, long_text) +
                               server_frame(0x88, std::string("\x03\xE8", 2));
    // The ping precedes the text it interrupted, because a fragmented message is complete only at
    // its final continuation.
    const std::vector<std::pair<WsOpcode, std::string>> expected = {
        {WsOpcode::text, "one"},
        {WsOpcode::ping, "are you there"},
        {WsOpcode::text, "fragments \xC3\xA9"},
        {WsOpcode::binary, std::string("\x00\xFF", 2)},
        {WsOpcode::pong, ""},
        {WsOpcode::text, std::string(300, 'x')},
        {WsOpcode::text, long_text},
        {WsOpcode::close, std::string("\x03\xE8", 2)},
    };

    WsFrameReader whole;
    whole.append(stream);
    const Outcome at_once = read_all(whole);
    EXPECT_FALSE(at_once.fault);
    EXPECT_EQ(at_once.messages, expected);

    WsFrameReader trickle;
    Outcome byte_by_byte;
    for (const char c : stream) {
        // Draining after each byte makes the reader stop at every possible cut, including inside
        // headers, length fields and characters. Most rounds add no message.
        trickle.append(std::string(1, c));
        const Outcome part = read_all(trickle);
        ASSERT_FALSE(part.fault);
        byte_by_byte.messages.insert(byte_by_byte.messages.end(), part.messages.begin(), part.messages.end());
    }
    EXPECT_EQ(byte_by_byte.messages, expected);
    EXPECT_FALSE(trickle.has_bytes());
}

// The room a long message needed does not stay with the connection once the message has been taken apart.
TEST(WsFrameReader, GivesBackTheRoomOfALongMessage) {
    WsFrameReader reader;
    reader.append(server_frame(0x82, std::string(4 << 20, 'b')));
    // Asked while the 4 MiB message is still held: there must be at least 16 KiB to receive into
    // even then. The same call after reading must give under 64 KiB.
    EXPECT_GE(reader.room().size(), 16u * 1024);
    const Outcome outcome = read_all(reader);
    ASSERT_EQ(outcome.messages.size(), 1u);
    EXPECT_EQ(outcome.messages[0].second.size(), 4u << 20);
    EXPECT_LT(reader.room().size(), 64u * 1024);
}

// A frame that breaks the protocol ends the connection, after the messages before it, and stays a fault.
TEST(WsFrameReader, RefusesWhatAServerMustNotSend) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    std::string masked = server_frame(0x81, "abcd");
    // Sets the mask bit only, turning the length byte 0x04 into 0x84. No masking key is inserted,
    // so the refusal has to come from the bit itself.
    masked[1] = static_cast<char>(masked[1] | 0x80);
    // The first byte combines the final flag 0x80, reserved bits and the opcode, so 0xC1 is a
    // final text frame with reserved bit 0x40 set. In the last case each fragment fits the limit
    // of 1000, but 600 + 500 = 1100 does not, so the limit must count the joined message.
    const Case cases[] = {
        {"masked by the server", masked},
        {"a reserved bit", server_frame(0xC1, "x")},
        {"a reserved opcode", server_frame(0x83, "x")},
        {"a reserved control opcode", server_frame(0x8B, "x")},
        {"a fragmented control frame", server_frame(0x09, "x")},
        {"a control frame over 125 bytes", server_frame(0x89, std::string(126, 'p'))},
        {"a continuation with no message", server_frame(0x80, "x")},
        {"a new message inside a message", server_frame(0x01, "a") + server_frame(0x81, "b")},
        {"a 2-byte length under 126", server_frame(0x81, "short", 2)},
        {"an 8-byte length under 65536", server_frame(0x81, "short", 8)},
        {"an 8-byte length with the top bit", std::string("\x81\x7F\x80\x00\x00\x00\x00\x00\x00\x01", 10)},
        {"invalid UTF-8 in a text message", server_frame(0x81, "bad \xC3(")},
        {"UTF-8 cut between fragments and never finished",
         server_frame(0x01, "\xE2\x82") + server_frame(0x80, "")},
        {"a message over the limit",
         server_frame(0x02, std::string(600, 'b')) + server_frame(0x80, std::string(500, 'b'))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WsFrameReader reader(1000);
        reader.append(server_frame(0x81, "before") + c.bytes + server_frame(0x81, "after"));
        const Outcome outcome = read_all(reader);
        EXPECT_TRUE(outcome.fault);
        EXPECT_EQ(outcome.messages,
                  (std::vector<std::pair<WsOpcode, std::string>>{{WsOpcode::text, "before"}}));
        WsMessage message;
        // The valid "after" frame was appended too, yet asking again must not resume with it.
        EXPECT_EQ(reader.next(message), WsFrameReader::Next::fault);
    }

    // A text message split inside a character is whole again once joined.
    WsFrameReader reader;
    reader.append(server_frame(0x01, "\xE2\x82") + server_frame(0x80, "\xAC"));
    const Outcome joined = read_all(reader);
    EXPECT_FALSE(joined.fault);
    EXPECT_EQ(joined.messages,
              (std::vector<std::pair<WsOpcode, std::string>>{{WsOpcode::text, "\xE2\x82\xAC"}}));
}

// The examples of RFC 6455: a masked "Hello", and the answer to the sample key.
TEST(WsClientFrame, MasksThePayloadAndWritesTheShortestLength) {
    // 0x85 is the mask bit plus length 5. The key repeats every four bytes: 'H' 0x48 ^ 0x37 gives
    // 0x7F, and the fifth byte, 'o' 0x6F, uses 0x37 again and gives 0x58.
    EXPECT_EQ(zelk::ws_client_frame(WsOpcode::text, "Hello", {0x37, 0xFA, 0x21, 0x3D}),
              std::string("\x81\x85\x37\xFA\x21\x3D\x7F\x9F\x4D\x51\x58", 11));

    const std::array<unsigned char, 4> mask{0x01, 0x02, 0x03, 0x04};
    // Sizes on both sides of each change of length form, where an off-by-one would show.
    for (const std::size_t size :
         {std::size_t{125}, std::size_t{126}, std::size_t{65535}, std::size_t{65536}}) {
        SCOPED_TRACE(size);
        const std::string payload(size, 'z');
        const std::string frame = zelk::ws_client_frame(WsOpcode::pong, payload, mask);
        const std::size_t header = size < 126 ? 2 : size <= 0xFFFF ? 4 : 10;
        // The extra 4 is the masking key between header and payload; 126 bytes make 4 + 4 + 126 =
        // 134. A wrong size stops the test here, before the indexing below could run past the end.
        ASSERT_EQ(frame.size(), header + 4 + size);
        EXPECT_EQ(static_cast<unsigned char>(frame[0]), 0x8A);
        EXPECT_EQ(static_cast<unsigned char>(frame[1]) & 0x80, 0x80);
        std::string unmasked;
        for (std::size_t i = 0; i < size; ++i) {
            unmasked += static_cast<char>(frame[header + 4 + i] ^ mask[i % 4]);
        }
        EXPECT_EQ(unmasked, payload);
    }
}

TEST(WsHandshake, AnswersTheSampleKeyAndMakesFreshKeys) {
    EXPECT_EQ(zelk::ws_handshake_accept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    const std::string key = zelk::ws_handshake_key();
    // 24 characters ending in "==" is the Base64 form of 16 bytes: five groups of three, then one
    // byte left over with two padding signs.
    EXPECT_EQ(key.size(), 24u);
    EXPECT_TRUE(key.ends_with("=="));
    EXPECT_NE(key, zelk::ws_handshake_key());
}

} // namespace
