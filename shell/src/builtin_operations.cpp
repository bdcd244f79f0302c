// The App core's view of the application context: configured windows and status-bar items, page serving,
// the capability check and the application and path operations.
#include "app_internal.hpp"

#include <cstdlib>
#include <filesystem>
#include <shell/app.hpp>
#include <shell/context.hpp>
#include <shell/os.hpp>
#include <shell/script.hpp>
#include <string_view>
#include <unordered_map>

namespace shell::detail {

// Gives an empty vector when no window has create_at_start set.
std::vector<WindowSpec> configured_windows(const Context& context) {
    std::vector<WindowSpec> specs;
    for (const auto& window : context.windows) {
        if (window.create_at_start) {
            specs.push_back(window.spec);
        }
    }
    return specs;
}

// Adds the items in the order of status_bar_items and stops at the first failure, handing on its
// error. Items added before that point are not removed here.
Result<void> create_configured_tray_items(App& app, const Context& context) {
    for (const auto& item : context.status_bar_items) {
        // Declared inside the loop so that an item without an icon passes an empty optional
        // instead of the icon of the item before it.
        std::optional<TrayIcon> icon;
        if (item.icon) {
            // The SVG form goes along only for template icons; otherwise an empty string takes its
            // place.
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

// Looks up and unpacks the asset through serve(), then works out the policy that goes with this
// one page. An error from serve() is passed on unchanged.
Result<PageResponse> serve_page(const Context& context, std::string_view path, std::string_view policy) {
    auto served = serve(context.assets, path);
    if (!served) {
        return std::move(served).take_error();
    }
    std::string page_csp;
    // This exact comparison works because content_type_for() returns bare types. If a charset were
    // added there, HTML pages would get no policy from here.
    if (served->content_type == "text/html") {
        page_csp = page_policy(policy, served->script_hashes);
    }
    // The moves empty the served asset, so the policy has to be computed before this line.
    return PageResponse{std::move(served->body), std::move(served->content_type), std::move(page_csp)};
}

// Passes the operation on as it is; check() accepts it with or without the "shell:" prefix.
Result<void> check_operation(const Context& context, std::string_view operation, std::string_view label,
                             bool local_page) {
    return check(context.capability, operation, label, local_page ? PageOrigin::local : PageOrigin::remote);
}

Result<nlohmann::json> app_operation(const Context& context, std::string_view operation) {
    using Answer = nlohmann::json (*)(const Context&);
    // Built on the first call and kept. The keys are views of string literals, which live as long
    // as the program; a key made from a temporary string would dangle. The lambdas capture
    // nothing, as they must to convert to plain function pointers.
    static const std::unordered_map<std::string_view, Answer> table = {
        {"app.name", [](const Context& c) { return nlohmann::json(c.package.product_name); }},
        {"app.identifier", [](const Context& c) { return nlohmann::json(c.identifier); }},
        {"app.version", [](const Context& c) { return nlohmann::json(c.package.version.to_string()); }},
        // The program runs from its build or install folder, not from a package of its own.
        {"app.bundle_type", [](const Context&) { return nlohmann::json(nullptr); }},
        {"app.shell_version", [](const Context&) { return nlohmann::json("0.1.0"); }},
        {"app.register_listener", [](const Context&) { return nlohmann::json(nullptr); }},
        {"app.remove_listener", [](const Context&) { return nlohmann::json(nullptr); }},
    };
    if (auto found = table.find(operation); found != table.end()) {
        return found->second(context);
    }
    // Puts the "shell:" prefix back so that the error shows the name in the form the pages use.
    return Error{not_supported_text("shell:" + std::string(operation))};
}

namespace {

namespace fs = std::filesystem;

// Fetches a required string argument. The order of the tests matters: contains() must come before
// args[key], because indexing a const JSON object with a missing key is undefined.
Result<std::string> string_arg(const nlohmann::json& args, const char* key, std::string_view operation) {
    if (args.is_object() && args.contains(key) && args[key].is_string()) {
        return args[key].get<std::string>();
    }
    return Error{"shell:" + std::string(operation) + ": the argument " + key + " must be a string"};
}

// Reads the argument `paths` as a whole or not at all. An empty array is accepted and gives an
// empty list.
Result<std::vector<std::string>> strings_arg(const nlohmann::json& args, std::string_view operation) {
    if (args.is_object() && args.contains("paths") && args["paths"].is_array()) {
        std::vector<std::string> parts;
        for (const auto& part : args["paths"]) {
            if (!part.is_string()) {
                break;
            }
            parts.push_back(part.get<std::string>());
        }
        // The loop stops at the first element that is not a string, which leaves parts shorter
        // than the array. For ["a", 1, "b"] it holds 1 of 3, so the error below is returned.
        if (parts.size() == args["paths"].size()) {
            return parts;
        }
    }
    return Error{"shell:" + std::string(operation) + ": the argument paths must be an array of strings"};
}

std::string env_or(const char* name, const fs::path& fallback) {
    const char* value = std::getenv(name);
    // A variable that is set but empty counts as unset and gives the fallback.
    return value && *value ? std::string(value) : fallback.string();
}

// The qualified name is needed: without shell:: this function would call itself. With no home
// folder known, "/" is used.
std::string home_folder() {
    return shell::home_folder().value_or("/");
}

// Each entry receives the home folder and uses it directly, as a base for its fallback, or not at
// all. With home "/home/u" and XDG_CACHE_HOME unset, "cache" gives "/home/u/.cache".
Result<std::string> named_folder(const std::string& name) {
    using Folder = std::string (*)(const fs::path& home);
    static const std::unordered_map<std::string_view, Folder> table = {
        {"home", [](const fs::path& home) { return home.string(); }},
        {"config", [](const fs::path& home) { return env_or("XDG_CONFIG_HOME", home / ".config"); }},
        {"data", [](const fs::path& home) { return env_or("XDG_DATA_HOME", home / ".local/share"); }},
        {"cache", [](const fs::path& home) { return env_or("XDG_CACHE_HOME", home / ".cache"); }},
        {"state", [](const fs::path& home) { return env_or("XDG_STATE_HOME", home / ".local/state"); }},
        {"temp", [](const fs::path&) { return fs::temp_directory_path().string(); }},
    };
    if (auto found = table.find(name); found != table.end()) {
        return found->second(home_folder());
    }
    return Error{"Unknown folder: " + name};
}

// Serves both path.join and path.resolve, which is why it needs the operation name.
Result<nlohmann::json> join_paths(std::string_view operation, const nlohmann::json& args) {
    auto parts = strings_arg(args, operation);
    if (!parts) {
        return std::move(parts).take_error();
    }
    fs::path joined;
    for (const auto& part : *parts) {
        // The operator adds separators as needed, but an absolute part replaces all that came
        // before it: "a", "/b" gives "/b".
        joined /= part;
    }
    // Makes a relative result absolute against the current folder of the process. In "/work", the
    // parts "a", "..", "b" resolve to "/work/b", while path.join gives "b".
    if (operation == "path.resolve") {
        joined = fs::absolute(joined);
    }
    // Removes "." and ".." from the text alone; the disk is not read and symbolic links are not
    // followed.
    return nlohmann::json(joined.lexically_normal().string());
}

Result<nlohmann::json> resolve_directory(std::string_view operation, const nlohmann::json& args) {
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

// The operations on one path given as the argument `path`.
using OnePath = nlohmann::json (*)(const fs::path&);
// Kept behind a function so that the table is built on first use. The answers follow
// std::filesystem: for "/a/b.txt" the basename is "b.txt" and the dirname "/a", while "/a/b/" has
// an empty basename.
const std::unordered_map<std::string_view, OnePath>& one_path_operations() {
    static const std::unordered_map<std::string_view, OnePath> table = {
        {"path.basename", [](const fs::path& p) { return nlohmann::json(p.filename().string()); }},
        {"path.dirname", [](const fs::path& p) { return nlohmann::json(p.parent_path().string()); }},
        {"path.extname",
         [](const fs::path& p) {
             // extension() includes the dot, which is cut off here: "b.txt" gives "txt". The empty
             // case is kept apart because substr(1) on an empty string throws.
             std::string ext = p.extension().string();
             return nlohmann::json(ext.empty() ? ext : ext.substr(1));
         }},
        {"path.is_absolute", [](const fs::path& p) { return nlohmann::json(p.is_absolute()); }},
        {"path.normalize", [](const fs::path& p) { return nlohmann::json(p.lexically_normal().string()); }},
    };
    return table;
}

} // namespace

// Tries the operations with their own argument handling first, then those that take a single
// `path`. An operation in neither table is reported as not supported before its arguments are
// looked at.
Result<nlohmann::json> path_operation(std::string_view operation, const nlohmann::json& args) {
    using Operation = Result<nlohmann::json> (*)(std::string_view, const nlohmann::json&);
    static const std::unordered_map<std::string_view, Operation> table = {
        {"path.join", join_paths},
        {"path.resolve", join_paths},
        {"path.resolve_directory", resolve_directory},
    };
    if (auto found = table.find(operation); found != table.end()) {
        return found->second(operation, args);
    }
    const auto& on_one_path = one_path_operations();
    auto found = on_one_path.find(operation);
    if (found == on_one_path.end()) {
        return Error{not_supported_text("shell:" + std::string(operation))};
    }
    auto path = string_arg(args, "path", operation);
    if (!path) {
        return std::move(path).take_error();
    }
    return found->second(fs::path(*path));
}

} // namespace shell::detail
