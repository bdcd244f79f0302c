#pragma once

#include "config/app_config.hpp"
#include "state/zelk_api_client.hpp"

#include <string>
#include <unordered_map>

namespace zelk {

// Kept in the application state for the life of the process. The commands never read it: they load the
// configuration afresh and build their own clients, so the copies here are the values at start-up.
struct AIEngine {
    ZelkApiClient api_client;
    AppConfig app_config;
    std::unordered_map<std::string, std::string> entries;

    // Fails only when the HTTP client cannot be created, which stops the start.
    static shell::Result<AIEngine> create(AppConfig config);
};

} // namespace zelk
