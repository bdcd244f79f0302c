#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <shell/result.hpp>

namespace zelk {

// How a command task answers the page: called once, from whichever thread the command finishes on.
using Reply = std::function<void(shell::Result<nlohmann::json>)>;

} // namespace zelk
