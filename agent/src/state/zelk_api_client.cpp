/*
 * Wraps one libcurl easy handle in a shared owner, so copies of a client share the handle and the
 * last one to go frees it.
 */
#include "state/zelk_api_client.hpp"

#include <curl/curl.h>

namespace zelk {

struct HttpClient::Handle {
    CURL* curl = nullptr;
    ~Handle() {
        if (curl != nullptr) {
            curl_easy_cleanup(curl);
        }
    }
};

shell::Result<HttpClient> HttpClient::create() {
    auto handle = std::make_shared<Handle>();
    handle->curl = curl_easy_init();
    if (handle->curl == nullptr) {
        return shell::Error{"failed to create the HTTP client"};
    }
    return HttpClient(std::move(handle));
}

} // namespace zelk
