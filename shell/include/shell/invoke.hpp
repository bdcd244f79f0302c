#pragma once

// A page's call of a named command, and the channel its answer goes back through.

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace shell {

enum class PayloadKind {
    json,      // the page sent a JSON value (args holds it)
    raw_bytes, // the page sent an ArrayBuffer / typed array (bytes holds it, args is null)
};

// The answer channel of one call. It settles exactly once: the first resolve() or reject() wins and later
// ones are ignored. Destroying a responder that never settled rejects the call, so no page promise hangs.
// An answer for a window that has gone away meanwhile is dropped.
//
// Thread safety: a Responder may be moved to and settled from any thread; the answer is carried to the page
// on the main thread.
class Responder {
  public:
    // What actually delivers the answer; called at most once, on any thread.
    using Sink = std::function<void(bool resolved, std::string json_or_error)>;
    // Optional: takes a resolved string as it is, for a page channel that carries a string without its
    // JSON text (a file's text, an echo). Without it, and for every other value, the value is written as
    // JSON text and goes through Sink.
    using ValueSink = std::function<void(std::string text)>;

    Responder() = default;
    Responder(std::string command, Sink sink, ValueSink value_sink = {});
    Responder(Responder&&) noexcept = default;
    Responder& operator=(Responder&& other) noexcept;
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;
    ~Responder();

    // Resolves the page's promise with the value (decoded on the page side).
    void resolve(const nlohmann::json& value);
    void resolve(nlohmann::json&& value);
    // Rejects the page's promise with the bare text.
    void reject(std::string error);

    // True until the call is settled (or when this responder was moved from / default-made: false).
    bool pending() const;
    const std::string& command() const;

  private:
    struct State;
    std::shared_ptr<State> m_state;
};

// One call as the invoke handler receives it.
struct Invocation {
    std::string window_label; // the calling window
    std::string name;         // the command name, byte for byte as the page sent it
    PayloadKind payload = PayloadKind::json;
    nlohmann::json args; // the JSON arguments (null for raw bytes)
    std::string bytes;   // the raw bytes, when payload is raw_bytes
    Responder responder;
};

// The agent's command handler, called on the main thread for every call whose name does not begin with
// "shell:". Return true when the call is yours (move the responder out and settle it, now or later from
// any thread); return false for an unknown name, and the shell rejects the call with
// command_not_found_text(name) if the responder is still in the invocation.
using InvokeHandler = std::function<bool(Invocation& call)>;

// "Command {name} not found".
//
// Thread safety: any thread.
std::string command_not_found_text(std::string_view name);

} // namespace shell
