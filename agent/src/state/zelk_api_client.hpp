#pragma once

#include "config/app_config.hpp"

#include <memory>
#include <shell/result.hpp>

namespace zelk {

// An HTTP client handle with default settings. The commands build their own clients per request; this one
// only exists because the API client record carries one.
class HttpClient {
  public:
    static shell::Result<HttpClient> create();

  private:
    struct Handle;
    explicit HttpClient(std::shared_ptr<Handle> handle) : m_handle(std::move(handle)) {}
    std::shared_ptr<Handle> m_handle;
};

struct ZelkApiClient {
    HttpClient http_client;
    ZelkApiConfig api_config;
};

} // namespace zelk
