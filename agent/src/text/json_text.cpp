#include "text/json_text.hpp"

namespace zelk {

std::string to_json_text(const nlohmann::json& value) {
    // The default object type is an std::map keyed by std::string, whose ordering compares bytes as
    // unsigned values: exactly ascending byte order, at every depth. Strings may carry bytes from outside
    // (a reply read as lossy text, a file name), and an encoder that throws in the middle of a command
    // would lose its answer, hence the replacement rather than the strict handler.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace zelk
