/*
 * Makes certificates by running a shell script as a child process, waiting for it, and checking
 * its exit status and the files it should leave. Any failure on the way becomes a
 * std::runtime_error.
 */
#include "tls_certs.hpp"

#include <cerrno>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace zelk::test {

namespace {

// Runs argv to completion and returns its exit status (-1 when it did not exit normally).
int run_and_wait(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) {
        // posix_spawnp takes non-const pointers but does not modify the strings; `args` must
        // outlive the call.
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
    if (rc != 0) {
        throw std::runtime_error("cannot start " + args[0] + ": " + std::to_string(rc));
    }
    int status = 0;
    // A signal may interrupt the wait, so EINTR retries; giving up would leave the child unreaped.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            throw std::runtime_error("waitpid failed for " + args[0]);
        }
    }
    // Exit code 2 gives 2; death by a signal gives -1, which the caller also treats as failure.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

TlsCerts make_tls_certs(const std::filesystem::path& folder) {
    const std::filesystem::path script =
        std::filesystem::path(ZELK_SOURCE_DIR) / "tools/backend/make-certs.sh";
    // Run through sh, the script needs no execute permission.
    const int status = run_and_wait({"sh", script.string(), folder.string()});
    if (status != 0) {
        throw std::runtime_error("make-certs.sh failed with status " + std::to_string(status));
    }
    TlsCerts certs{folder / "ca.pem", folder / "ca.key", folder / "server.pem", folder / "server.key"};
    // A zero status alone does not prove the files exist, so all four are checked before their
    // paths are handed out.
    for (const auto* file : {&certs.ca_cert, &certs.ca_key, &certs.server_cert, &certs.server_key}) {
        if (!std::filesystem::is_regular_file(*file)) {
            throw std::runtime_error("make-certs.sh did not write " + file->string());
        }
    }
    return certs;
}

} // namespace zelk::test
