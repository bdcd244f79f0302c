// The frame reader of the notification streams, on what a server sends.
//   - Whatever the bytes, the reader never reads outside them, and every text message it gives is valid
//     UTF-8 and no longer than the limit; after a fault it gives nothing more.
//   - How the bytes are cut into reads changes nothing: fed in the pieces the first input byte picks, the
//     reader gives the same messages, and the same fault, as fed everything at once.

#include "backend/ws_frames.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <shell/utf8.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

void expect(bool condition) {
    if (!condition) {
        std::abort();
    }
}

constexpr std::size_t limit = 4096;

struct Outcome {
    std::vector<std::pair<zelk::WsOpcode, std::string>> messages;
    bool fault = false;
};

// Takes out every message the reader has, checking each.
void drain(zelk::WsFrameReader& reader, Outcome& outcome) {
    zelk::WsMessage message;
    while (!outcome.fault) {
        switch (reader.next(message)) {
        case zelk::WsFrameReader::Next::more:
            return;
        case zelk::WsFrameReader::Next::fault:
            outcome.fault = true;
            break;
        case zelk::WsFrameReader::Next::message:
            expect(message.payload.size() <= limit);
            if (message.opcode == zelk::WsOpcode::text) {
                expect(shell::is_valid_utf8(message.payload));
            }
            outcome.messages.emplace_back(message.opcode, message.payload);
            break;
        }
    }
    expect(reader.next(message) == zelk::WsFrameReader::Next::fault);
}

Outcome read_in_pieces(std::string_view bytes, std::size_t piece) {
    zelk::WsFrameReader reader(limit);
    Outcome outcome;
    while (!bytes.empty() && !outcome.fault) {
        const std::size_t count = std::min(bytes.size(), piece);
        reader.append(bytes.substr(0, count));
        bytes.remove_prefix(count);
        drain(reader, outcome);
    }
    return outcome;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    const Outcome whole = read_in_pieces(bytes, bytes.size() + 1);
    const Outcome cut = read_in_pieces(bytes, std::size_t{data[0]} % 64 + 1);
    expect(whole.fault == cut.fault);
    expect(whole.messages == cut.messages);
    return 0;
}
