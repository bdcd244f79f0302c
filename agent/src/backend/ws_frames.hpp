#pragma once

// The client's side of WebSocket framing (RFC 6455, no extensions): the frames a server sends are taken
// apart here, and the frames a client sends are put together here. The streams parse what one read of the
// connection brought, all of its frames at once, and only wait on the connection once none is left.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelk {

enum class WsOpcode : std::uint8_t {
    continuation = 0x0,
    text = 0x1,
    binary = 0x2,
    close = 0x8,
    ping = 0x9,
    pong = 0xA,
};

// A whole message, its fragments joined (text or binary), or one control frame (close, ping or pong).
struct WsMessage {
    WsOpcode opcode = WsOpcode::text;
    std::string payload;
};

// The largest message a stream takes; a longer one ends the connection.
inline constexpr std::size_t ws_max_message_bytes = std::size_t{16} << 20;

// Takes the server's frames apart: bytes go in through room() and commit(), messages come out of next().
class WsFrameReader {
  public:
    enum class Next {
        message, // `out` holds the next message
        more,    // the bytes so far hold no further message
        fault,   // the server broke the protocol; the connection is over
    };

    explicit WsFrameReader(std::size_t max_message = ws_max_message_bytes) : m_max_message(max_message) {}

    // Where the next bytes of the connection go: at least enough for the frame under way, and no less than
    // a TLS record's worth.
    std::span<char> room();
    void commit(std::size_t count);
    // The same for bytes already read elsewhere.
    void append(std::string_view bytes);

    // Whether bytes are waiting that next() has not yet taken apart.
    bool has_bytes() const { return m_begin < m_end; }

    // The next message in what has arrived. A text message is whole and valid UTF-8, or a fault. After a
    // fault, next() reports it again.
    Next next(WsMessage& out);

  private:
    std::vector<char> m_buffer;
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
    std::size_t m_wanted = 0; // bytes the frame under way needs in all, from m_begin
    std::size_t m_max_message;
    bool m_failed = false;
    // The message whose fragments are still arriving.
    bool m_in_message = false;
    WsOpcode m_message_opcode = WsOpcode::text;
    std::string m_message;
};

// One frame from the client, masked with `mask` as a client must.
std::string ws_client_frame(WsOpcode opcode, std::string_view payload, std::array<unsigned char, 4> mask);

// The same, masked with a key from the system's random source.
std::string ws_client_frame(WsOpcode opcode, std::string_view payload);

// A new Sec-WebSocket-Key: 16 random bytes in Base64.
std::string ws_handshake_key();

// The Sec-WebSocket-Accept a server must answer `key` with.
std::string ws_handshake_accept(std::string_view key);

} // namespace zelk
