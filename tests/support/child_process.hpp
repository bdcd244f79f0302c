#pragma once

// A program started by a test: its own environment, standard output and standard error captured to files of
// its own, its exit awaited with a deadline. A child still running when the object goes is killed together
// with everything it started (it leads a process group of its own).

#include "temp_dir.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace zelk::test {

// An environment as a list of NAME=VALUE entries.
class Environment {
  public:
    // A copy of this process's environment.
    static Environment current();

    void set(const std::string& name, const std::string& value);
    void unset(const std::string& name);
    // Removes every variable whose name begins with prefix.
    void unset_prefix(const std::string& prefix);
    const std::vector<std::string>& entries() const { return m_entries; }

  private:
    std::vector<std::string> m_entries;
};

struct ExitStatus {
    int code = -1;  // the exit code when the process exited, else -1
    int signal = 0; // the signal that ended it, else 0
};

class ChildProcess {
  public:
    // Starts argv[0] (a path) with argv and env; null with the reason in `why` when it cannot be started.
    static std::unique_ptr<ChildProcess> spawn(const std::vector<std::string>& argv, const Environment& env,
                                               std::string* why = nullptr);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return m_pid; }
    bool running();
    // Waits for the exit; nullopt when the deadline passed first (the child keeps running).
    std::optional<ExitStatus> wait(std::chrono::milliseconds deadline);
    // Sends SIGKILL to the child's process group and reaps the child.
    void kill();

    // What the child has written so far.
    std::string stdout_text() const;
    std::string stderr_text() const;

  private:
    ChildProcess() = default;
    bool reap(int flags);

    TempDir m_dir;
    pid_t m_pid = -1;
    int m_pidfd = -1;
    std::optional<ExitStatus> m_status;
};

} // namespace zelk::test
