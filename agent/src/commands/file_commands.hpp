#pragma once

// The file commands: single files and folders on the user's machine, with the rights of the user who runs
// the agent. Each command takes its already-read arguments, writes its one info record, does one blocking
// file-system operation and answers with a JSON value or the error string the page receives.
//
// Paths are used exactly as received: no tilde expansion, no normalisation, relative paths resolve against
// the working directory. Symbolic links are followed everywhere except by delete_file.
//
// Thread safety: every function may be called from any thread; no lock is taken, so calls on the same path
// at the same time are ordered only by the file system.

#include "text/utf8.hpp"

#include <nlohmann/json.hpp>
#include <shell/os.hpp>
#include <shell/result.hpp>
#include <string>
#include <string_view>

namespace zelk {

shell::Result<nlohmann::json> read_file(const std::string& path);
shell::Result<nlohmann::json> write_file(const std::string& path, const std::string& content);
shell::Result<nlohmann::json> create_file(const std::string& path, const std::string& content);
shell::Result<nlohmann::json> delete_file(const std::string& path);
shell::Result<nlohmann::json> create_directory(const std::string& path);
shell::Result<nlohmann::json> list_directory(const std::string& path);

// Helpers shared by the local tools.

// The text given for a path that holds a NUL character, before the system is asked anything about it.
inline constexpr std::string_view nul_in_path_error = "file name contained an unexpected NUL byte";

// "{description} (os error {code})", with the C library's English description of the error number
// whatever locale the process runs in.
using shell::os_error_text;

// Creates a folder with all its missing parents (mode 0777 less the umask). A folder that already exists,
// or a symbolic link to one, is accepted; a concurrent creation of the same folders does no harm. The
// error is the {e} text.
shell::Result<void> create_directory_with_parents(const std::string& path);

} // namespace zelk
