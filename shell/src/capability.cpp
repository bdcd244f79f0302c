/*
 * Reads a capability document from JSON and decides from it which operations and app commands a
 * window may use. Parsing is strict about types and reports trouble by an internal exception,
 * which is turned into an error value before it leaves. The result is a list of grants in which
 * window patterns stand beside operation or command names. Both checks walk their grants until one
 * fits both name and window; if none does, they return an error naming the two.
 */
#include <algorithm>
#include <nlohmann/json.hpp>
#include <shell/capability.hpp>
#include <stdexcept>

namespace shell {

namespace {

constexpr std::string_view shell_prefix = "shell:";

// Thrown inside from_json only; the boundary turns it into the error value.
struct Invalid : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A missing key gives an empty list, so callers that need at least one entry must test for that
// themselves. One element of the wrong type rejects the whole list.
std::vector<std::string> string_list(const nlohmann::json& where, const std::string& key) {
    std::vector<std::string> out;
    auto it = where.find(key);
    if (it == where.end()) {
        return out;
    }
    if (!it->is_array()) {
        throw Invalid("\"" + key + "\" must be an array of texts");
    }
    for (const auto& v : *it) {
        if (!v.is_string()) {
            throw Invalid("\"" + key + "\" must be an array of texts");
        }
        out.push_back(v.get<std::string>());
    }
    return out;
}

// The fallback covers only a missing key; a value of another type, null included, is an error.
bool flag(const nlohmann::json& doc, const std::string& key, bool fallback) {
    auto it = doc.find(key);
    if (it == doc.end()) {
        return fallback;
    }
    if (!it->is_boolean()) {
        throw Invalid("\"" + key + "\" must be true or false");
    }
    return it->get<bool>();
}

std::string text(const nlohmann::json& doc, const std::string& key) {
    auto it = doc.find(key);
    if (it == doc.end()) {
        return {};
    }
    if (!it->is_string()) {
        throw Invalid("\"" + key + "\" must be a text");
    }
    return it->get<std::string>();
}

// An operation name is "<group>.<operation>", both parts non-empty, without the pages' "shell:" prefix.
bool valid_operation(std::string_view name) {
    // Only the first dot is examined. "app.name" passes, "path." fails because nothing follows the
    // dot, and "shell:app.name" fails because of its prefix.
    auto dot = name.find('.');
    return dot != std::string_view::npos && dot > 0 && dot + 1 < name.size() &&
           !name.starts_with(shell_prefix);
}

// Returns a view into the caller's text, so the result lives no longer than that text.
std::string_view strip_prefix(std::string_view operation) {
    if (operation.starts_with(shell_prefix)) {
        operation.remove_prefix(shell_prefix.size());
    }
    return operation;
}

// Every value must have its type tested before it is read. A wrong-type read would throw the JSON
// library's own exception, and from_json catches only Invalid.
Capability parse(const nlohmann::json& doc) {
    if (!doc.is_object()) {
        throw Invalid("the document must be an object");
    }
    Capability cap;
    cap.identifier = text(doc, "identifier");
    cap.description = text(doc, "description");
    cap.checks_app_commands = flag(doc, "app_commands", false);
    // Without the key, the grants hold for local pages only; "local": false opens them to remote
    // pages as well.
    const bool local_only = flag(doc, "local", true);
    const auto windows = string_list(doc, "windows");
    const auto webviews = string_list(doc, "webviews");

    if (auto scope = doc.find("file_scope"); scope != doc.end()) {
        if (!scope->is_object()) {
            throw Invalid("\"file_scope\" must be an object");
        }
        // Either list may be missing from the object and is then empty.
        cap.file_scope = FileScope{string_list(*scope, "allow"), string_list(*scope, "deny")};
    }

    auto permissions = doc.find("permissions");
    // The one required key. An empty array is valid and grants no operation.
    if (permissions == doc.end() || !permissions->is_array()) {
        throw Invalid("\"permissions\" must be an array of operation names");
    }
    // Shared by plain entries and groups; only the window patterns differ. An object inside a
    // group fails the string test, so groups cannot be nested.
    auto add_grant = [&](const nlohmann::json& p, const std::vector<std::string>& window_patterns) {
        // The string test has to come first, since get_ref throws on any other type.
        if (!p.is_string() || !valid_operation(p.get_ref<const std::string&>())) {
            throw Invalid("\"permissions\" must hold operation names of the form group.operation, found " +
                          p.dump());
        }
        cap.grants.push_back(Grant{p.get<std::string>(), window_patterns, webviews, local_only});
    };
    for (const auto& p : *permissions) {
        if (!p.is_object()) {
            // Plain entries use the document's own window list. If that is missing or empty, the
            // grant has no pattern and so matches no window.
            add_grant(p, windows);
            continue;
        }
        // A group of operations for some of the windows only.
        const auto group_windows = string_list(p, "windows");
        // A group does not fall back to the document's windows; leaving them out is an error.
        if (group_windows.empty()) {
            throw Invalid("a group of permissions must name at least one window pattern");
        }
        auto operations = p.find("permissions");
        if (operations == p.end() || !operations->is_array()) {
            throw Invalid("a group of permissions must hold \"permissions\", an array of operation names");
        }
        for (const auto& operation : *operations) {
            add_grant(operation, group_windows);
        }
    }

    if (auto commands = doc.find("commands"); commands != doc.end()) {
        if (!commands->is_array()) {
            throw Invalid("\"commands\" must be an array of command grants");
        }
        for (const auto& entry : *commands) {
            if (!entry.is_object()) {
                throw Invalid("\"commands\" must hold objects with \"windows\" and \"commands\"");
            }
            // Only the windows must be non-empty. An empty command list is accepted and allows
            // nothing.
            CommandGrant grant{string_list(entry, "windows"), string_list(entry, "commands")};
            if (grant.window_patterns.empty()) {
                throw Invalid("a command grant must name at least one window pattern");
            }
            cap.command_grants.push_back(std::move(grant));
        }
    }
    return cap;
}

} // namespace

Result<Capability> Capability::from_json(std::string_view json_text) {
    nlohmann::json doc = nlohmann::json::parse(json_text, nullptr, /*allow_exceptions=*/false);
    // With exceptions turned off, the parser marks bad input as discarded instead of throwing.
    if (doc.is_discarded()) {
        return make_error("Invalid capability: not valid JSON");
    }
    try {
        return parse(doc);
    } catch (const Invalid& e) {
        return make_error(std::string("Invalid capability: ") + e.what());
    }
}

// Matches the whole label, case-sensitively; '*' stands for any run of characters, also an empty
// one, and there is no escape for it. An empty label matches only an empty pattern or one made of
// stars.
bool window_pattern_matches(std::string_view pattern, std::string_view label) {
    // Iterative glob with one backtrack point: the last '*' seen and where its run of characters began.
    std::size_t p = 0;
    std::size_t l = 0;
    std::size_t star = std::string_view::npos;
    std::size_t star_l = 0;
    while (l < label.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            // Tested before the literal comparison, so '*' stays a wildcard even when the label
            // holds a '*'. The star first takes nothing.
            star = p++;
            star_l = l;
        } else if (p < pattern.size() && pattern[p] == label[l]) {
            ++p;
            ++l;
        } else if (star != std::string_view::npos) {
            // On a mismatch the last star takes one more character and matching resumes behind it.
            // For "*-b" on "a-a-b", the first '-' leads to 'a' instead of 'b'; the star then grows
            // from "a" to "a-a" and the rest fits.
            p = star + 1;
            l = ++star_l;
        } else {
            return false;
        }
    }
    // The label is used up, so only stars may remain: "main*" matches "main", "main-*" does not.
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

// Strips the prefix before adding it, so "app.name" and "shell:app.name" give the same text.
std::string not_allowed_text(std::string_view operation, std::string_view window_label) {
    return std::string(shell_prefix) + std::string(strip_prefix(operation)) + " not allowed on window " +
           std::string(window_label);
}

std::string command_not_allowed_text(std::string_view command, std::string_view window_label) {
    return "Command " + std::string(command) + " not allowed on window " + std::string(window_label);
}

// Unless the capability turns on checks_app_commands, every command passes and the command grants
// are not consulted. Once on, a command needs a grant that lists its exact name and has a pattern
// for the window.
Result<void> check_command(const Capability& capability, std::string_view command,
                           std::string_view window_label) {
    if (!capability.checks_app_commands) {
        return {};
    }
    for (const CommandGrant& grant : capability.command_grants) {
        if (std::find(grant.commands.begin(), grant.commands.end(), command) == grant.commands.end()) {
            continue;
        }
        for (const std::string& pattern : grant.window_patterns) {
            if (window_pattern_matches(pattern, window_label)) {
                return {};
            }
        }
    }
    return make_error(command_not_allowed_text(command, window_label));
}

// Grants only add rights: one that fits is enough, and no grants at all means refusal. Unlike
// check_command(), there is no switch that turns this check off.
Result<void> check(const Capability& capability, std::string_view operation, std::string_view window_label,
                   PageOrigin origin) {
    const std::string_view name = strip_prefix(operation);
    for (const Grant& grant : capability.grants) {
        // A local-only grant is skipped for a remote page, but a later grant of the same operation
        // may still allow it.
        if (grant.operation != name || (grant.local_only && origin != PageOrigin::local)) {
            continue;
        }
        for (const std::string& pattern : grant.window_patterns) {
            if (window_pattern_matches(pattern, window_label)) {
                return {};
            }
        }
    }
    return make_error(not_allowed_text(name, window_label));
}

} // namespace shell
