/*
 * Accepts a window label only if it is non-empty and wholly made of a fixed ASCII set, and words
 * the error for a duplicate without looking for one.
 */
#include <shell/window.hpp>

namespace shell {

namespace {
// Explicit ranges keep the locale out of it; every byte of a non-ASCII letter fails.
bool label_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '/' || c == ':' || c == '_';
}
} // namespace

Result<void> validate_window_label(std::string_view label) {
    if (label.empty()) {
        return Error{"Window label must not be empty"};
    }
    // The first bad byte ends the check: "my window" fails at its space.
    for (char c : label) {
        if (!label_char(c)) {
            return Error{"Window label \"" + std::string(label) +
                         "\" is invalid: only letters, digits, '-', '/', ':' and '_' are allowed"};
        }
    }
    return {};
}

std::string label_in_use_text(std::string_view label) {
    return "A window with the label \"" + std::string(label) + "\" already exists";
}

} // namespace shell
