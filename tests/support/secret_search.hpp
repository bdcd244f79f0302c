#pragma once

// No secret may reach a log or a console: the search every end-to-end run ends with. The outputs are the
// agent's log files and whatever console text the test captured, each by a name for the failure message.

#include <filesystem>
#include <map>
#include <string>

namespace zelk::test {

// The agent's log folder under a home folder (its files hold every record, rotated ones too).
std::filesystem::path agent_log_folder(const std::filesystem::path& home);

// Every file of the agent's log folder by its path, read whole, once this process's waiting records are
// written out; none when there is no such folder.
std::map<std::string, std::string> agent_log_files(const std::filesystem::path& home);

// Fails the test for each secret (by what it is: "access token" -> its text) found in one of the outputs.
// A secret shorter than 8 characters fails as well: it could turn up by chance, so finding none would prove
// nothing.
void expect_no_secret(const std::map<std::string, std::string>& outputs,
                      const std::map<std::string, std::string>& secrets);

} // namespace zelk::test
