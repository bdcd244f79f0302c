#pragma once

// The commands that open, replace and switch the agent's windows. Each completes through `reply`, which
// runs once, on the main thread or on the calling task's thread, only after the shell has accepted or
// refused the window it builds. Once the application is gone they do nothing and do not reply.

#include "app/reply.hpp"

#include <shell/app.hpp>
#include <string>

namespace zelk {

// The windows as these commands and the setup step build them.
shell::WindowSpec main_window_spec_for_setup();
shell::WindowSpec main_window_spec();
shell::WindowSpec login_window_spec();
shell::WindowSpec chat_window_spec();
shell::WindowSpec notification_window_spec(const std::string& id, const std::string& query);

void show_main_app(const shell::AppHandle& app, Reply reply);
void restart_to_login(const shell::AppHandle& app, Reply reply);
void open_chat_window(const shell::AppHandle& app, Reply reply);
void open_notification_window(const shell::AppHandle& app, const std::string& id, const std::string& query,
                              Reply reply);
void set_click_through(const shell::AppHandle& app, bool click_through, Reply reply);

} // namespace zelk
