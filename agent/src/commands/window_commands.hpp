#pragma once

// The commands that open, replace and switch the agent's windows. Each completes through `reply`, which
// runs once, on the main thread or on the calling task's thread, only after the shell has accepted or
// refused the window it builds.

#include <functional>
#include <nlohmann/json.hpp>
#include <shell/app.hpp>
#include <shell/result.hpp>
#include <string>

namespace zelk {

using Reply = std::function<void(shell::Result<nlohmann::json>)>;

// The windows as these commands and the setup step build them.
shell::WindowSpec main_window_spec_for_setup();
shell::WindowSpec main_window_spec();
shell::WindowSpec login_window_spec();
shell::WindowSpec chat_window_spec();
shell::WindowSpec notification_window_spec(const std::string& id, const std::string& query);

void show_main_app(shell::App& app, Reply reply);
void restart_to_login(shell::App& app, Reply reply);
void open_chat_window(shell::App& app, Reply reply);
void open_notification_window(shell::App& app, const std::string& id, const std::string& query, Reply reply);
void set_click_through(shell::App& app, bool click_through, Reply reply);

} // namespace zelk
