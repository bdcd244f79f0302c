#include <atomic>
#include <shell/invoke.hpp>
#include <shell/utf8.hpp>

namespace shell {

struct Responder::State {
    std::string command;
    Sink sink;
    ValueSink value_sink;
    std::atomic<bool> settled{false};

    void settle(bool resolved, std::string text) {
        if (!settled.exchange(true) && sink) {
            sink(resolved, std::move(text));
        }
    }

    void settle_value(nlohmann::json value) {
        if (value.is_string() && value_sink) {
            if (!settled.exchange(true)) {
                value_sink(std::move(value.get_ref<std::string&>()));
            }
        } else if (value.is_string()) {
            // A string answer (a file's text, an echo) is written with runs of plain characters copied whole.
            std::string text;
            append_json_string(text, value.get_ref<const std::string&>());
            settle(true, std::move(text));
        } else {
            // Strings from native code are not always valid UTF-8 (file names, platform bodies); replace the
            // bad bytes instead of throwing, so the call still settles.
            settle(true, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        }
    }
};

Responder::Responder(std::string command, Sink sink, ValueSink value_sink)
    : m_state(std::make_shared<State>()) {
    m_state->command = std::move(command);
    m_state->sink = std::move(sink);
    m_state->value_sink = std::move(value_sink);
}

Responder& Responder::operator=(Responder&& other) noexcept {
    if (this != &other) {
        Responder dropped(std::move(*this));
        m_state = std::move(other.m_state);
    }
    return *this;
}

Responder::~Responder() {
    // A call that nobody answered would leave the page's promise pending for ever.
    if (m_state) {
        m_state->settle(false, "Command " + m_state->command + " ended without an answer");
    }
}

void Responder::resolve(const nlohmann::json& value) {
    if (m_state) {
        m_state->settle_value(value);
    }
}

void Responder::resolve(nlohmann::json&& value) {
    if (m_state) {
        m_state->settle_value(std::move(value));
    }
}

void Responder::reject(std::string error) {
    if (m_state) {
        m_state->settle(false, std::move(error));
    }
}

bool Responder::pending() const {
    return m_state && !m_state->settled.load();
}

const std::string& Responder::command() const {
    static const std::string none;
    return m_state ? m_state->command : none;
}

std::string command_not_found_text(std::string_view name) {
    return "Command " + std::string(name) + " not found";
}

} // namespace shell
