#pragma once

#include <string>

namespace zelk {

// The backend host ("host" or "host:port") for the whole agent: ZELK_BACKEND_HOST when set and not
// empty, else the value the build was configured with.
std::string backend_host();

} // namespace zelk
