#pragma once

// How a page's call arrives on the bridge channel and what the shell makes of it. The bridge world's script
// sends each call as one text: the window's bridge key, then the call's JSON text, an object holding the
// command name and either the JSON arguments ("args") or the raw bytes in Base64 ("bytes").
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
// The page's bridge refuses a larger call before sending it; this is the native side's own bound.
inline constexpr std::size_t max_call_values = 100000;

struct DecodedCall {
    std::string name;
    PayloadKind payload = PayloadKind::json;
    nlohmann::json args; // null for raw bytes, or when the message carries no arguments
    std::string bytes;   // the raw bytes, when payload is raw_bytes
};

// Decodes one message of the bridge channel from a page whose bridge key is `bridge_key`. The error is the
// text the page's call is rejected with: "Call refused: it does not come from the top frame of an embedded
// page" for a message that is not a text beginning with the key, "Invalid call: the message holds more
// than 100000 values", or "Invalid call: the message must carry a command name".
//
// Thread safety: the thread the value's script context belongs to.
Result<DecodedCall> decode_page_call(JSCValue* value, std::string_view bridge_key);

// The same for the message's text.
//
// Thread safety: any thread.
Result<DecodedCall> decode_page_call_text(std::string_view message, std::string_view bridge_key);

} // namespace shell
