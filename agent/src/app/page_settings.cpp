#include "app/page_settings.hpp"

#include "backend/backend_host.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <utility>

namespace zelk {

namespace {
std::string env_or(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

std::string stt_host() {
    return env_or("ZELK_STT_HOST", "api.deepgram.com");
}

} // namespace

nlohmann::json main_page_settings() {
    return nlohmann::json{
        {"backendHost", backend_host()},
        {"sttHost", stt_host()},
        {"DEEPGRAM_API_KEY", env_or("DEEPGRAM_API_KEY", "")},
    };
}

// A host as a policy source may hold only what a host and port hold; anything else (a ';' or a blank)
// would end the source or the directive and add sources of its own, so such a value allows nothing.
std::string host_source(std::string host) {
    const bool plain = !host.empty() && std::all_of(host.begin(), host.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
    });
    return plain ? host : "invalid.invalid";
}

std::string page_policy_for_hosts(std::string_view policy) {
    std::string out(policy);
    const std::pair<std::string_view, std::string> values[] = {
        {"{backend_host}", host_source(backend_host())},
        {"{stt_host}", host_source(stt_host())},
    };
    for (const auto& [placeholder, value] : values) {
        for (std::size_t at = out.find(placeholder); at != std::string::npos;
             at = out.find(placeholder, at + value.size())) {
            out.replace(at, placeholder.size(), value);
        }
    }
    return out;
}

} // namespace zelk
