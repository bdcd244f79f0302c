/*
 * Resolves the backend host afresh on each call, caching nothing.
 */
#include "backend/backend_host.hpp"

#include <cstdlib>

namespace zelk {

std::string backend_host() {
    const char* from_env = std::getenv("ZELK_BACKEND_HOST");
    if (from_env != nullptr && *from_env != '\0') {
        // Copies the text, so later environment changes cannot touch it.
        return from_env;
    }
    return ZELK_DEFAULT_BACKEND_HOST;
}

} // namespace zelk
