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

// Reads the whole file as text, within file_read_limits(); a pipe or terminal that has nothing yet is waited
// on without holding a thread (see read_in_pieces).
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

// What the file reads may hold. A page gets a file's text as one string, so a fixed size is ample; it does
// not grow with the machine, and the reads in flight share one budget, so that neither one endless source
// (/dev/zero, a FIFO that is never closed, a file that keeps growing) nor many reads at once can take the
// process's memory.
struct FileReadLimits {
    // The most bytes taken from one file: past it the read stops with file_too_large_error.
    std::uint64_t per_file;
    // The most bytes all reads in flight hold together (their texts and their read buffers). A read that
    // would go over it stops at once with file_too_large_error rather than wait for room.
    std::uint64_t all_reads;
};
inline constexpr FileReadLimits default_file_read_limits{std::uint64_t{64} << 20, std::uint64_t{256} << 20};

FileReadLimits file_read_limits();
// Replaces the limits until called again with nullopt.
void set_file_read_limits_for_tests(std::optional<FileReadLimits> limits);

inline constexpr std::string_view file_too_large_error = "file too large to read into memory";
inline constexpr std::size_t read_piece_bytes = 65536;

// {e} for an error number; the commands differ in the wording they give.
using ErrorText = std::string (*)(int code);
// Takes one piece of the file in order; an error stops the reading and is the reader's answer.
using TakePiece = std::function<shell::Result<void>(std::string_view piece)>;

// Takes the size that the file system tells before the reading; an error stops the reading.
using TakeSize = std::function<shell::Result<void>(std::uint64_t size)>;

// Reads the file at `path` from its start to its end in pieces of at most read_piece_bytes, handing each
// to `take`; at most one piece is held here at a time, and its buffer counts against the shared budget of
// file_read_limits(). The file is opened without waiting, and a source that has no data yet (a FIFO before
// its writer, a pipe or terminal) is waited on on the event loop, holding no thread. When the file system
// tells the size first, `size_hint` gets it. Errors: the path's NUL, describe(errno) of the open or a read,
// file_too_large_error for a file past the per-file limit (told by its size at once, else when the reading
// passes it) or when the budget has no room for the buffer, or what `size_hint` or `take` answered.
boost::asio::awaitable<shell::Result<void>> read_in_pieces(std::string path, ErrorText describe,
                                                           TakeSize size_hint, TakePiece take);

// A read's share of the budget that all file reads in flight hold together (file_read_limits().all_reads).
// It is resized as the read holds more or less, and given back whole when it goes.
//
// Thread safety: one share belongs to one read; shares of different reads may change at the same time.
class FileReadShare {
  public:
    FileReadShare() = default;
    ~FileReadShare();
    FileReadShare(const FileReadShare&) = delete;
    FileReadShare& operator=(const FileReadShare&) = delete;

    // Makes the share `bytes`. Growing fails, taking nothing, when the budget has not that much left.
    [[nodiscard]] bool resize(std::uint64_t bytes);
    std::uint64_t bytes() const { return m_bytes; }

  private:
    std::uint64_t m_bytes = 0;
};

// What the reads in flight hold of the budget now.
std::uint64_t file_read_budget_in_use();

} // namespace zelk
