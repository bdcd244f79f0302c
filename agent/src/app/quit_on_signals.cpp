#include "app/quit_on_signals.hpp"

#include "log_targets.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <shell/log.hpp>
#include <string>
#include <unistd.h>

namespace zelk {

namespace {

struct Watched {
    int number;
    const char* name;
};
constexpr std::array<Watched, 3> k_signals{{{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}}};

// The handler can do next to nothing safely: it hands the signal's number to the watcher thread through
// a pipe. A zero byte tells the watcher to stop.
int g_pipe[2] = {-1, -1};
std::array<struct sigaction, k_signals.size()> g_before{};
std::array<bool, k_signals.size()> g_installed{};

extern "C" void on_quit_signal(int number) {
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(number);
    // A full pipe already holds a request to quit.
    [[maybe_unused]] const auto written = ::write(g_pipe[1], &byte, 1);
    errno = saved;
}

const char* name_of(int number) {
    for (const Watched& s : k_signals) {
        if (s.number == number) {
            return s.name;
        }
    }
    return "a signal";
}

} // namespace

QuitOnSignals::QuitOnSignals(shell::App& app) {
    if (::pipe2(g_pipe, O_CLOEXEC) != 0) {
        shell::log::warn(log_target::lib,
                         std::string("Cannot watch for signals to quit: ") + std::strerror(errno));
        return;
    }
    // The handler must never wait on a full pipe.
    ::fcntl(g_pipe[1], F_SETFL, ::fcntl(g_pipe[1], F_GETFL) | O_NONBLOCK);
    const shell::AppHandle handle = app.handle();
    m_watcher = std::thread([handle] {
        for (;;) {
            unsigned char byte = 0;
            const auto got = ::read(g_pipe[0], &byte, 1);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0 || byte == 0) {
                return;
            }
            shell::log::info(log_target::lib, std::string("Received ") + name_of(byte) + ", quitting");
            handle.with([](shell::App& a) { a.exit(0); });
        }
    });
    for (std::size_t i = 0; i < k_signals.size(); ++i) {
        struct sigaction now {};
        now.sa_handler = &on_quit_signal;
        sigemptyset(&now.sa_mask);
        now.sa_flags = SA_RESTART;
        if (::sigaction(k_signals[i].number, nullptr, &g_before[i]) != 0 ||
            g_before[i].sa_handler == SIG_IGN) {
            continue;
        }
        g_installed[i] = ::sigaction(k_signals[i].number, &now, nullptr) == 0;
    }
}

QuitOnSignals::~QuitOnSignals() {
    for (std::size_t i = 0; i < k_signals.size(); ++i) {
        if (g_installed[i]) {
            ::sigaction(k_signals[i].number, &g_before[i], nullptr);
            g_installed[i] = false;
        }
    }
    if (m_watcher.joinable()) {
        const unsigned char stop = 0;
        // Blocking is not possible here: the watcher keeps reading until it sees the zero byte.
        while (::write(g_pipe[1], &stop, 1) < 0 && (errno == EINTR || errno == EAGAIN)) {
        }
        m_watcher.join();
    }
    for (int& fd : g_pipe) {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
}

} // namespace zelk
