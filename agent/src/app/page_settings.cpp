/*
 * Gathers the main page's settings into one JSON object, with fallbacks for unset environment
 * variables.
 */
#include "app/page_settings.hpp"

#include "backend/backend_host.hpp"

#include <cstdlib>

namespace zelk {

namespace {
std::string env_or(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    // A variable set to nothing counts as unset and gives the fallback.
    return value != nullptr && *value != '\0' ? value : fallback;
}
} // namespace

nlohmann::json main_page_settings() {
    return nlohmann::json{
        {"backendHost", backend_host()},
        {"sttHost", env_or("ZELK_STT_HOST", "api.deepgram.com")},
        {"DEEPGRAM_API_KEY", env_or("DEEPGRAM_API_KEY", "")},
    };
}

} // namespace zelk
