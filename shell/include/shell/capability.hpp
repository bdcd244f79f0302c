#pragma once

// The capability: which windows may call which of the shell's built-in operations, and which of the
// application's own commands. Built-in operations are named "<group>.<operation>" ("window.set_size",
// "window.start_dragging"); pages send them with the "shell:" prefix, which check() accepts and ignores.
// The application's commands are named as the pages call them and checked by check_command().
//
// The grant is read from a JSON document compiled into the program:
//   {
//     "identifier": "default",
//     "description": "...",
//     "local": true,                   // callers must be embedded (local) pages
//     "windows": ["main", "notif_*"],  // window patterns of every permission; '*' is any run of characters
//     "webviews": [],
//     "file_scope": { "allow": [], "deny": [] },
//     "app_commands": true,            // whether the application's own commands are checked
//     "permissions": [                 // each for the windows above, or a group for some of them
//       "app.name", ...,
//       { "windows": ["notif_*"], "permissions": ["window.close", ...] }, ...
//     ],
//     "commands": [                    // the application's commands, by window pattern
//       { "windows": ["chat"], "commands": ["send_chat_message"] }, ...
//     ]
//   }

#include <shell/result.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// Where the calling page came from: the embedded pages' URL scheme, or any other address.
enum class PageOrigin { local, remote };

// One granted operation and the windows that may call it.
struct Grant {
    std::string operation;                    // "<group>.<operation>"
    std::vector<std::string> window_patterns; // e.g. "main", "notif_*"
    std::vector<std::string> webview_patterns;
    bool local_only = true;
};

// The paths the file-access operations may reach. Empty lists allow no path at all.
struct FileScope {
    std::vector<std::string> allow;
    std::vector<std::string> deny;
};

// Application commands that the windows matching any of the patterns may call.
struct CommandGrant {
    std::vector<std::string> window_patterns;
    std::vector<std::string> commands;
};

struct Capability {
    std::string identifier;
    std::string description;
    std::vector<Grant> grants;
    FileScope file_scope;
    bool checks_app_commands = false;
    std::vector<CommandGrant> command_grants;

    // Reads the JSON document above. Errors name the offending key, e.g.
    // "Invalid capability: \"permissions\" must be an array of operation names".
    static Result<Capability> from_json(std::string_view json_text);
};

// True when the label matches the pattern, where '*' stands for any run of characters (the empty one
// included) and every other character stands for itself.
//
// Thread safety: any thread.
bool window_pattern_matches(std::string_view pattern, std::string_view label);

// Allows a call of a built-in operation when one grant of that operation has a window pattern matching
// the calling window's label and, for a local-only grant, the page is local. Refused calls answer
// not_allowed_text(operation, window_label).
//
// Thread safety: any thread (the capability is not changed).
Result<void> check(const Capability& capability, std::string_view operation, std::string_view window_label,
                   PageOrigin origin);

// When the capability checks the application's commands, allows a command only when a grant of it has a
// window pattern matching the calling window's label; refused calls answer
// command_not_allowed_text(command, window_label). Without the check every command is allowed.
//
// Thread safety: any thread (the capability is not changed).
Result<void> check_command(const Capability& capability, std::string_view command,
                           std::string_view window_label);

// "Command <name> not allowed on window <label>".
//
// Thread safety: any thread.
std::string command_not_allowed_text(std::string_view command, std::string_view window_label);

// "shell:<operation> not allowed on window <label>" (the operation without any "shell:" prefix of its own).
//
// Thread safety: any thread.
std::string not_allowed_text(std::string_view operation, std::string_view window_label);

} // namespace shell
