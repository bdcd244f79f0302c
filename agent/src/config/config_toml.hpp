#pragma once

// The text side of the configuration file: the reader that turns a TOML document into an AppConfig by
// the file's reading rules, the writer of the one file shape that save produces, and the quoting of a
// path for the log records. No file system access happens here, so these are what the tests and the
// fuzz target drive directly.

#include "config/app_config.hpp"

#include <filesystem>
#include <shell/result.hpp>
#include <string>
#include <string_view>

namespace zelk::config_toml {

// Parses `text` (the whole file, expected to be UTF-8) and builds the record. On failure the error text
// is the framed message "TOML parse error at line N, column M" with the offending line, carets under the
// offending part and the reason on the last line; an input that is not UTF-8 gives the plain reason.
shell::Result<AppConfig> parse(std::string_view text);

// Writes the record in the file's fixed shape. Fails only when a text is not valid UTF-8, which TOML
// cannot carry, so that no save ever produces a file that the next load would refuse.
shell::Result<std::string> write(const AppConfig& config);

// The path in quotation marks, with backslashes, quotation marks, control characters and bytes that are
// not UTF-8 escaped, as the log records show it.
std::string quote_path(const std::filesystem::path& path);

} // namespace zelk::config_toml
