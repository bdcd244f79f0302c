// The App core's view of the application context: configured windows and status-bar items, page serving,
// the capability check and the application and path operations.
#include "app_internal.hpp"

#include <cstdlib>
#include <filesystem>
#include <shell/app.hpp>
#include <shell/context.hpp>
#include <shell/os.hpp>
#include <shell/script.hpp>

namespace shell::detail {

std::vector<WindowSpec> configured_windows(const Context& context) {
    std::vector<WindowSpec> specs;
    for (const auto& window : context.windows) {
        if (window.create_at_start) {
            specs.push_back(window.spec);
        }
    }
    return specs;
}

Result<void> create_configured_tray_items(App& app, const Context& context) {
    for (const auto& item : context.status_bar_items) {
        std::optional<TrayIcon> icon;
        if (item.icon) {
            icon = TrayIcon{item.icon->width, item.icon->height, item.icon->rgba, item.icon_as_template,
                            item.icon_as_template ? item.icon->symbolic_svg : std::string()};
        }
        auto created = app.add_tray_item(TraySpec{item.id, std::move(icon), item.title, item.tooltip,
                                                  std::nullopt, item.menu_on_left_click, true});
        if (!created) {
            return std::move(created).take_error();
        }
    }
    return {};
}

Result<PageResponse> serve_page(const Context& context, std::string_view path) {
    auto served = serve(context.assets, path);
    if (!served) {
        return std::move(served).take_error();
    }
    return PageResponse{std::move(served->body), std::move(served->content_type)};
}

Result<void> check_operation(const Context& context, std::string_view operation, std::string_view label,
                             bool local_page) {
    return check(context.capability, operation, label, local_page ? PageOrigin::local : PageOrigin::remote);
}

Result<nlohmann::json> app_operation(const Context& context, std::string_view operation) {
    if (operation == "app.name") {
        return nlohmann::json(context.package.product_name);
    }
    if (operation == "app.identifier") {
        return nlohmann::json(context.identifier);
    }
    if (operation == "app.version") {
        return nlohmann::json(context.package.version.to_string());
    }
    if (operation == "app.bundle_type") {
        // The program runs from its build or install folder, not from a package of its own.
        return nlohmann::json(nullptr);
    }
    if (operation == "app.shell_version") {
        return nlohmann::json("0.1.0");
    }
    if (operation == "app.register_listener" || operation == "app.remove_listener") {
        return nlohmann::json(nullptr);
    }
    return Error{not_supported_text("shell:" + std::string(operation))};
}

namespace {

namespace fs = std::filesystem;

Result<std::string> string_arg(const nlohmann::json& args, const char* key, std::string_view operation) {
    if (args.is_object() && args.contains(key) && args[key].is_string()) {
        return args[key].get<std::string>();
    }
    return Error{"shell:" + std::string(operation) + ": the argument " + key + " must be a string"};
}

Result<std::vector<std::string>> strings_arg(const nlohmann::json& args, std::string_view operation) {
    if (args.is_object() && args.contains("paths") && args["paths"].is_array()) {
        std::vector<std::string> parts;
        for (const auto& part : args["paths"]) {
            if (!part.is_string()) {
                break;
            }
            parts.push_back(part.get<std::string>());
        }
        if (parts.size() == args["paths"].size()) {
            return parts;
        }
    }
    return Error{"shell:" + std::string(operation) + ": the argument paths must be an array of strings"};
}

std::string env_or(const char* name, const fs::path& fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::string(value) : fallback.string();
}

std::string home_folder() {
    return shell::home_folder().value_or("/");
}

Result<std::string> named_folder(const std::string& name) {
    const fs::path home = home_folder();
    if (name == "home") {
        return home.string();
    }
    if (name == "config") {
        return env_or("XDG_CONFIG_HOME", home / ".config");
    }
    if (name == "data") {
        return env_or("XDG_DATA_HOME", home / ".local/share");
    }
    if (name == "cache") {
        return env_or("XDG_CACHE_HOME", home / ".cache");
    }
    if (name == "state") {
        return env_or("XDG_STATE_HOME", home / ".local/state");
    }
    if (name == "temp") {
        return fs::temp_directory_path().string();
    }
    return Error{"Unknown folder: " + name};
}

} // namespace

Result<nlohmann::json> path_operation(std::string_view operation, const nlohmann::json& args) {
    if (operation == "path.join" || operation == "path.resolve") {
        auto parts = strings_arg(args, operation);
        if (!parts) {
            return std::move(parts).take_error();
        }
        fs::path joined;
        for (const auto& part : *parts) {
            joined /= part;
        }
        if (operation == "path.resolve") {
            joined = fs::absolute(joined);
        }
        return nlohmann::json(joined.lexically_normal().string());
    }
    if (operation == "path.resolve_directory") {
        auto name = string_arg(args, "directory", operation);
        if (!name) {
            return std::move(name).take_error();
        }
        auto folder = named_folder(*name);
        if (!folder) {
            return std::move(folder).take_error();
        }
        return nlohmann::json(*folder);
    }
    auto path = string_arg(args, "path", operation);
    if (!path) {
        return std::move(path).take_error();
    }
    fs::path p(*path);
    if (operation == "path.basename") {
        return nlohmann::json(p.filename().string());
    }
    if (operation == "path.dirname") {
        return nlohmann::json(p.parent_path().string());
    }
    if (operation == "path.extname") {
        std::string ext = p.extension().string();
        return nlohmann::json(ext.empty() ? ext : ext.substr(1));
    }
    if (operation == "path.is_absolute") {
        return nlohmann::json(p.is_absolute());
    }
    if (operation == "path.normalize") {
        return nlohmann::json(p.lexically_normal().string());
    }
    return Error{not_supported_text("shell:" + std::string(operation))};
}

} // namespace shell::detail
