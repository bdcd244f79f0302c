/*
 * Spawns a program in a process group of its own, with its output going to files in a temporary
 * folder, and follows it until it is reaped. reap is the one place that calls waitpid and stores
 * the status; running, wait and kill all go through it. Once the status is stored, the pid is
 * neither waited for nor signalled again, since the system may reuse the number. Environment is an
 * editable copy of the variables, handed to the child whole.
 */
#include "child_process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace zelk::test {

namespace {

// The '=' right after the name rules out longer names: HOME matches "HOME=/x" but not
// "HOMEPAGE=1". The size test comes first so that the index stays inside the entry.
bool has_name(const std::string& entry, const std::string& name) {
    return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
           entry[name.size()] == '=';
}

// The pointers refer to the strings in list, which must outlive the result and stay unchanged. The
// closing null marks the end of the array for posix_spawn.
std::vector<char*> c_strings(const std::vector<std::string>& list) {
    std::vector<char*> out;
    for (const std::string& item : list) {
        out.push_back(const_cast<char*>(item.c_str()));
    }
    out.push_back(nullptr);
    return out;
}

} // namespace

Environment Environment::current() {
    Environment env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        env.m_entries.emplace_back(*entry);
    }
    return env;
}

void Environment::set(const std::string& name, const std::string& value) {
    // Dropping the old entry keeps one entry per name; with two, the child's lookup would decide
    // which one counts.
    unset(name);
    m_entries.push_back(name + "=" + value);
}

void Environment::unset(const std::string& name) {
    std::erase_if(m_entries, [&](const std::string& entry) { return has_name(entry, name); });
}

void Environment::unset_prefix(const std::string& prefix) {
    std::erase_if(m_entries, [&](const std::string& entry) { return entry.rfind(prefix, 0) == 0; });
}

std::unique_ptr<ChildProcess> ChildProcess::spawn(const std::vector<std::string>& argv,
                                                  const Environment& env, std::string* why) {
    auto fail = [&](const std::string& reason) -> std::unique_ptr<ChildProcess> {
        if (why != nullptr) {
            *why = reason;
        }
        return nullptr;
    };
    if (argv.empty()) {
        return fail("no program given");
    }
    // The object comes before the process because its folder holds the output files. If the start
    // fails, m_pid is still -1 and the destructor has nothing to kill.
    std::unique_ptr<ChildProcess> child(new ChildProcess());
    const std::string out_path = (child->m_dir / "stdout").string();
    const std::string err_path = (child->m_dir / "stderr").string();

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Files rather than pipes: the child cannot block on a full pipe when the test does not read
    // its output.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A group of its own, so whatever the child starts (web content processes) goes with it on kill().
    posix_spawnattr_setpgroup(&attributes, 0);
    // The signals that ask a program to end reach the child with their default handling, as in a desktop
    // session, even when the test runs under nohup (which ignores SIGHUP for everything it starts).
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int number : {SIGHUP, SIGINT, SIGTERM}) {
        sigaddset(&defaults, number);
    }
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // The group and the signal set stored above take effect through these flags alone.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);

    auto args = c_strings(argv);
    auto envp = c_strings(env.entries());
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0].c_str(), &actions, &attributes, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // posix_spawn returns the error number instead of setting errno, so rc is what strerror gets.
    if (rc != 0) {
        return fail("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
    child->m_pid = pid;
    // A pidfd turns the child's exit into an event that poll() can wait for; without one (an old kernel),
    // wait() re-checks at a short interval.
    child->m_pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    return child;
}

ChildProcess::~ChildProcess() {
    if (m_pid > 0 && !m_status) {
        kill();
    }
    if (m_pidfd >= 0) {
        ::close(m_pidfd);
    }
}

// Gives true once the status is known. With WNOHANG it returns at once; with 0 it blocks until the
// child ends.
bool ChildProcess::reap(int flags) {
    if (m_status) {
        return true;
    }
    int status = 0;
    pid_t got = -1;
    do {
        got = ::waitpid(m_pid, &status, flags);
    } while (got < 0 && errno == EINTR);
    // A result of 0 means the child is still running under WNOHANG; that and an error both count
    // as not reaped.
    if (got != m_pid) {
        return false;
    }
    // An exit with code 3 gives code 3 and signal 0; an end by SIGKILL gives code -1 and signal 9.
    ExitStatus exit;
    if (WIFEXITED(status)) {
        exit.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        exit.signal = WTERMSIG(status);
    }
    m_status = exit;
    return true;
}

bool ChildProcess::running() {
    return !reap(WNOHANG);
}

std::optional<ExitStatus> ChildProcess::wait(std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    // The child is checked before the clock, so a zero deadline still finds one that has already
    // ended.
    while (!reap(WNOHANG)) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return std::nullopt;
        }
        if (m_pidfd >= 0) {
            // The result of poll is not needed: exit, timeout and interruption all lead back to
            // reap and the clock.
            pollfd fd{m_pidfd, POLLIN, 0};
            ::poll(&fd, 1, static_cast<int>(left.count()));
        } else {
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(20)));
        }
    }
    return m_status;
}

void ChildProcess::kill() {
    // The guard matters because the pid is negated below to address the group, whose id equals the
    // child's pid. Without a valid pid the signal would go elsewhere.
    if (m_pid <= 0 || m_status) {
        return;
    }
    ::kill(-m_pid, SIGKILL);
    // A blocking wait is enough here, since SIGKILL cannot be caught or ignored. It collects the
    // child itself, not the other members of the group.
    reap(0);
}

std::string ChildProcess::stdout_text() const {
    return read_file(m_dir / "stdout");
}

std::string ChildProcess::stderr_text() const {
    return read_file(m_dir / "stderr");
}

} // namespace zelk::test
