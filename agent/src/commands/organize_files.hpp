#pragma once

// Sorts the regular files that lie directly in one folder into "{directory}/{ext}_files" subfolders.
//
// The listing is consumed as a stream: each entry is handled, its move included, before the next one is
// read. Entries that cannot be sorted are passed over silently; the first target folder that cannot be
// made or the first file that cannot be moved ends the call, and what was done before stays done.
//
// Thread safety: may be called from any thread; no lock is taken.

#include <nlohmann/json.hpp>
#include <shell/result.hpp>
#include <string>

namespace zelk {

// `pattern` only goes into the log record; it selects nothing.
shell::Result<nlohmann::json> organize_files(const std::string& directory, const std::string& pattern);

} // namespace zelk
