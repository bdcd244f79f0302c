#pragma once

// What the App core needs from the application context, the asset table and the capability. Kept apart so
// the core's routing does not depend on how the context stores its values.

#include <nlohmann/json.hpp>
#include <shell/platform.hpp>
#include <shell/result.hpp>
#include <shell/window.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace shell {
struct Context;
class App;
} // namespace shell

namespace shell::detail {

// The windows the context marks to be created at start, in its order.
std::vector<WindowSpec> configured_windows(const Context& context);

// Creates the context's configured status-bar items (before the configured windows).
Result<void> create_configured_tray_items(App& app, const Context& context);

Result<PageResponse> serve_page(const Context& context, std::string_view path);

// Checks a built-in operation ("window.set_size") for a window label and page origin.
Result<void> check_operation(const Context& context, std::string_view operation, std::string_view label,
                             bool local_page);

// The application group's read operations ("app.name", "app.version", ...).
Result<nlohmann::json> app_operation(const Context& context, std::string_view operation);

// The path group's operations ("path.join", "path.basename", ...); portable.
Result<nlohmann::json> path_operation(std::string_view operation, const nlohmann::json& args);

} // namespace shell::detail
