#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace zelk::test {

// A fresh folder under the system temporary directory, removed with everything in it when it goes.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(const std::filesystem::path& sub) const { return m_path / sub; }

  private:
    std::filesystem::path m_path;
};

// Sets (or, with nullopt, unsets) an environment variable for the life of the guard.
class EnvGuard {
  public:
    EnvGuard(std::string name, std::optional<std::string> value);
    ~EnvGuard();
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

  private:
    std::string m_name;
    std::optional<std::string> m_old;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content);

} // namespace zelk::test
