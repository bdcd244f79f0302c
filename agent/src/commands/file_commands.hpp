#pragma once

// The file commands: single files and folders on the user's machine, with the rights of the user who runs
// the agent. Each command takes its already-read arguments, writes its one info record, does one
// file-system operation (read_file waits for a pipe on the event loop, the others block) and answers with a
// JSON value or the error string the page receives.
//
// Paths are used exactly as received: no tilde expansion, no normalisation, relative paths resolve against
// the working directory. Symbolic links are followed everywhere except by delete_file.
//
// Thread safety: every function may be called from any thread; no lock is taken, so calls on the same path
// at the same time are ordered only by the file system.

#include "text/utf8.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <shell/os.hpp>
#include <shell/result.hpp>
#include <string>
#include <string_view>

namespace zelk {

// Reads the whole file as text; a pipe or terminal that has nothing yet is waited on without holding a
// thread (see read_in_pieces).
boost::asio::awaitable<shell::Result<nlohmann::json>> read_file(std::string path);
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

// The most bytes a file command reads from one file: a quarter of the machine's memory. A file that is
// larger, or a source that never ends, stops there with file_too_large_error instead of filling memory.
std::uint64_t file_read_limit();
// Replaces the limit until called again with nullopt.
void set_file_read_limit_for_tests(std::optional<std::uint64_t> limit);

inline constexpr std::string_view file_too_large_error = "file too large to read into memory";
inline constexpr std::size_t read_piece_bytes = 65536;

// {e} for an error number; the commands differ in the wording they give.
using ErrorText = std::string (*)(int code);
// Takes one piece of the file in order; an error stops the reading and is the reader's answer.
using TakePiece = std::function<shell::Result<void>(std::string_view piece)>;

// Reads the file at `path` from its start to its end in pieces of at most read_piece_bytes, handing each
// to `take`; at most one piece is held here at a time. The file is opened without waiting, and a source that
// has no data yet (a FIFO before its writer, a pipe or terminal) is waited on on the event loop, holding no
// thread. When the
// file system tells the size first, `size_hint` gets it. Errors: the path's NUL, describe(errno) of the
// open or a read, file_too_large_error past file_read_limit(), or what `take` answered.
boost::asio::awaitable<shell::Result<void>> read_in_pieces(std::string path, ErrorText describe,
                                                           std::function<void(std::uint64_t)> size_hint,
                                                           TakePiece take);

} // namespace zelk
