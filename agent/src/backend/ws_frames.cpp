/*
 * Turns the bytes a server sends into whole WebSocket messages, and a client's payloads into
 * masked frames. A caller writes into the span from room(), reports the count with commit(), then
 * calls next() until it answers something other than message; append() does the first two steps
 * for bytes already at hand. Unread bytes lie between m_begin and m_end, and next() leaves in
 * m_wanted the size the frame under way needs, from which the following room() works out its
 * space.
 */
#include "backend/ws_frames.hpp"

#include "text/base64.hpp"

#include <algorithm>
#include <cstring>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <shell/utf8.hpp>
#include <stdexcept>

namespace zelk {

namespace {

// SSL_read hands over at most one TLS record at a time; a read never needs more room than that.
constexpr std::size_t record_room = 16 * 1024;
// Room a long message needed is given back once it has been taken apart, beyond this much.
constexpr std::size_t kept_room = 64 * 1024;

bool is_control(std::uint8_t opcode) {
    return (opcode & 0x8) != 0;
}

bool is_known(std::uint8_t opcode) {
    return opcode <= 0x2 || (opcode >= 0x8 && opcode <= 0xA);
}

template <std::size_t N> std::array<unsigned char, N> random_bytes() {
    std::array<unsigned char, N> bytes{};
    // Anything but 1 means no random bytes were delivered, so this throws rather than hand out the
    // zeroed array as a key.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        throw std::runtime_error("the system's random source failed");
    }
    return bytes;
}

std::string_view as_text(const unsigned char* bytes, std::size_t count) {
    return {reinterpret_cast<const char*>(bytes), count};
}

} // namespace

std::span<char> WsFrameReader::room() {
    if (m_begin == m_end) {
        m_begin = m_end = 0;
        if (m_buffer.size() > kept_room && m_wanted <= record_room) {
            std::vector<char>().swap(m_buffer);
        }
    }
    const std::size_t pending = m_end - m_begin;
    // Taking the larger value first keeps the unsigned subtraction from wrapping. With m_wanted
    // 100004 and 16384 bytes pending, 83620 more are needed; with m_wanted 2 the result is 0 and
    // record_room decides.
    const std::size_t wanted = std::max(m_wanted, pending) - pending;
    const std::size_t needed = std::max(wanted, record_room);
    if (m_buffer.size() - m_end < needed) {
        // Move what is left to the front first; grow only when that is not enough.
        if (m_begin > 0) {
            std::memmove(m_buffer.data(), m_buffer.data() + m_begin, pending);
            m_begin = 0;
            m_end = pending;
        }
        if (m_buffer.size() - m_end < needed) {
            // Growing may move the buffer, so a span from an earlier room() must not be used after
            // this call.
            m_buffer.resize(m_end + needed);
        }
    }
    return {m_buffer.data() + m_end, m_buffer.size() - m_end};
}

void WsFrameReader::commit(std::size_t count) {
    m_end += std::min(count, m_buffer.size() - m_end);
}

void WsFrameReader::append(std::string_view bytes) {
    while (!bytes.empty()) {
        const std::span<char> free = room();
        const std::size_t count = std::min(free.size(), bytes.size());
        std::memcpy(free.data(), bytes.data(), count);
        commit(count);
        bytes.remove_prefix(count);
    }
}

// m_begin moves only once a whole frame has arrived, so after Next::more the same header is simply
// parsed again.
WsFrameReader::Next WsFrameReader::next(WsMessage& out) {
    const auto fail = [&] {
        m_failed = true;
        return Next::fault;
    };
    for (;;) {
        if (m_failed) {
            return Next::fault;
        }
        const auto* bytes = reinterpret_cast<const unsigned char*>(m_buffer.data() + m_begin);
        const std::size_t available = m_end - m_begin;
        m_wanted = 2;
        if (available < m_wanted) {
            return Next::more;
        }
        const bool fin = (bytes[0] & 0x80) != 0;
        const std::uint8_t opcode = bytes[0] & 0x0F;
        const bool masked = (bytes[1] & 0x80) != 0;
        // No extension is ever agreed, so no reserved bit may be set; and a server never masks.
        if ((bytes[0] & 0x70) != 0 || masked || !is_known(opcode)) {
            return fail();
        }
        std::uint64_t length = bytes[1] & 0x7F;
        std::size_t header = 2;
        // 126 and 127 are not lengths but markers: the real length follows in two or eight bytes,
        // high byte first.
        if (length == 126) {
            header = 4;
        } else if (length == 127) {
            header = 10;
        }
        m_wanted = header;
        if (available < m_wanted) {
            return Next::more;
        }
        if (header == 4) {
            length = (std::uint64_t{bytes[2]} << 8) | bytes[3];
            // A length must use its shortest form: 126 followed by 0x00 0x7D (125) is a fault,
            // while 0x01 0x00 gives 256.
            if (length < 126) {
                return fail();
            }
        } else if (header == 10) {
            length = 0;
            for (std::size_t i = 2; i < 10; ++i) {
                length = (length << 8) | bytes[i];
            }
            if (length <= 0xFFFF || (length >> 63) != 0) {
                return fail();
            }
        }

        if (is_control(opcode)) {
            if (!fin || length > 125) {
                return fail();
            }
        } else {
            // A continuation belongs to a message under way; a new message must not start inside one.
            if ((opcode == 0) != m_in_message) {
                return fail();
            }
            const std::size_t so_far = m_in_message ? m_message.size() : 0;
            // Checked before the payload arrives, so an oversized frame never makes the buffer
            // grow. m_message never exceeds the limit, so the subtraction cannot wrap: with a
            // limit of 10 and 7 bytes held, a length of 4 fails.
            if (length > m_max_message - so_far) {
                return fail();
            }
        }
        m_wanted = header + static_cast<std::size_t>(length);
        if (available < m_wanted) {
            return Next::more;
        }
        const char* payload = m_buffer.data() + m_begin + header;
        const auto size = static_cast<std::size_t>(length);
        m_begin += m_wanted;
        m_wanted = 0;

        // A control frame may come between two fragments, so it is handed out without touching
        // m_message or m_in_message.
        if (is_control(opcode)) {
            out.opcode = static_cast<WsOpcode>(opcode);
            out.payload.assign(payload, size);
            return Next::message;
        }
        if (fin && !m_in_message) {
            out.opcode = static_cast<WsOpcode>(opcode);
            out.payload.assign(payload, size);
        } else {
            if (!m_in_message) {
                m_in_message = true;
                m_message_opcode = static_cast<WsOpcode>(opcode);
                // The previous message was moved out of this string, which leaves its content
                // unspecified.
                m_message.clear();
            }
            m_message.append(payload, size);
            if (!fin) {
                continue;
            }
            m_in_message = false;
            // The last fragment carries opcode 0, so the type comes from the first one.
            out.opcode = m_message_opcode;
            out.payload = std::move(m_message);
        }
        // Judged only on the joined text, because a character may be split between fragments.
        // `out` is already overwritten when this fails.
        if (out.opcode == WsOpcode::text && !shell::is_valid_utf8(out.payload)) {
            return fail();
        }
        return Next::message;
    }
}

std::string ws_client_frame(WsOpcode opcode, std::string_view payload, std::array<unsigned char, 4> mask) {
    std::string frame;
    // 14 is the longest header: 2 bytes, 8 of extended length and 4 of mask.
    frame.reserve(payload.size() + 14);
    frame += static_cast<char>(0x80 | static_cast<std::uint8_t>(opcode));
    const std::uint64_t length = payload.size();
    if (length < 126) {
        // The high bit announces the mask, so a payload of 5 bytes gives 0x85.
        frame += static_cast<char>(0x80 | length);
    } else if (length <= 0xFFFF) {
        frame += static_cast<char>(0x80 | 126);
        // High byte first: 300 becomes 0x01 0x2C.
        frame += static_cast<char>(length >> 8);
        frame += static_cast<char>(length & 0xFF);
    } else {
        frame += static_cast<char>(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8) {
            frame += static_cast<char>((length >> shift) & 0xFF);
        }
    }
    frame.append(reinterpret_cast<const char*>(mask.data()), mask.size());
    for (std::size_t i = 0; i < payload.size(); ++i) {
        frame += static_cast<char>(static_cast<unsigned char>(payload[i]) ^ mask[i % 4]);
    }
    return frame;
}

std::string ws_client_frame(WsOpcode opcode, std::string_view payload) {
    return ws_client_frame(opcode, payload, random_bytes<4>());
}

std::string ws_handshake_key() {
    const auto nonce = random_bytes<16>();
    return base64_encode(as_text(nonce.data(), nonce.size()));
}

// The key is joined as its Base64 text, not decoded, and the digest's raw bytes are encoded, not
// their hex form.
std::string ws_handshake_accept(std::string_view key) {
    constexpr std::string_view guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    std::string joined(key);
    joined += guid;
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
    return base64_encode(as_text(digest, sizeof digest));
}

} // namespace zelk
