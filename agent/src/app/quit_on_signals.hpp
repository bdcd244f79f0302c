#pragma once

// The signals that ask a program to end (SIGTERM from the session or `kill`, SIGINT from Ctrl+C, SIGHUP
// when its terminal goes) end the agent as "Quit Zelk" does: an orderly exit with code 0, so the status-bar
// items leave the bus, their icon folders go, the streams close and the log is written out. Without this,
// the default action would end the process where it stands and leave all of that behind.

#include <shell/app.hpp>
#include <thread>

namespace zelk {

// While it lives, each of the three signals is logged ("Received SIGTERM, quitting") and asks `app` to
// exit with code 0. A signal the process was started with set to be ignored (nohup) stays ignored. Only
// one may live at a time; its destruction puts the earlier handling back.
//
// Thread safety: make and destroy it on one thread; the signals may come on any.
class QuitOnSignals {
  public:
    explicit QuitOnSignals(shell::App& app);
    ~QuitOnSignals();
    QuitOnSignals(const QuitOnSignals&) = delete;
    QuitOnSignals& operator=(const QuitOnSignals&) = delete;

  private:
    std::thread m_watcher;
};

} // namespace zelk
