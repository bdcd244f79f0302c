#pragma once

// How a page's call arrives on the bridge channel and what the shell makes of it. The page's bridge script
// sends each call as its JSON text, or as a script object when the call carries long strings; both hold the
// command name, the page's bridge key and either the JSON arguments or the raw bytes in Base64.
//
// Only the decoding lives here (it needs the script engine's values, not GTK or a window), so that it can be
// exercised on its own.

#include <jsc/jsc.h>
#include <nlohmann/json.hpp>
#include <shell/invoke.hpp>
#include <shell/result.hpp>
#include <string>
#include <string_view>

namespace shell {

// The most values (members of arrays and objects, counted through every level) that one call may carry.
// A page's call is decoded on the main thread, so a value must not cost more than a moment there: a sparse
// array with a length of ten million would otherwise take half a minute and a gigabyte.
inline constexpr std::size_t max_call_values = 100000;

struct DecodedCall {
    std::string name;
    PayloadKind payload = PayloadKind::json;
    nlohmann::json args; // null for raw bytes, or when the message carries no arguments
    std::string bytes;   // the raw bytes, when payload is raw_bytes
};

// Decodes one message of the bridge channel from a page whose bridge key is `bridge_key`. The error is the
// text the page's call is rejected with: "Invalid call: the message holds more than 100000 values",
// "Invalid call: the message must carry a command name", or, for a message without the right key, "Call
// refused: it does not come from the top frame of an embedded page".
//
// Thread safety: the thread the value's script context belongs to.
Result<DecodedCall> decode_page_call(JSCValue* value, std::string_view bridge_key);

} // namespace shell
