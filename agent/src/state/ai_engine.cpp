/*
 * Builds the engine around a new HTTP client, handing a creation error back to the caller.
 */
#include "state/ai_engine.hpp"

namespace zelk {

shell::Result<AIEngine> AIEngine::create(AppConfig config) {
    auto client = HttpClient::create();
    if (!client) {
        return std::move(client).take_error();
    }
    // Reads config.zelk_api before the next statement moves config away.
    ZelkApiClient api_client{std::move(client).value(), config.zelk_api};
    return AIEngine{std::move(api_client), std::move(config), {}};
}

} // namespace zelk
