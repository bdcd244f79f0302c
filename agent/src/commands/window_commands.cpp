#include "commands/window_commands.hpp"

#include "app/page_settings.hpp"
#include "log_targets.hpp"

#include <shell/log.hpp>

namespace zelk {

namespace {

shell::Result<nlohmann::json> built_or_error(const shell::Result<shell::Window>& built) {
    if (!built) {
        return shell::Error{built.error()};
    }
    return nlohmann::json(nullptr);
}

} // namespace

shell::WindowSpec main_window_spec_for_setup() {
    shell::WindowSpec spec;
    spec.label = "main";
    spec.page = "index.html";
    spec.title = "Zelk AI Assistant";
    spec.width = 800;
    spec.height = 800;
    spec.resizable = true;
    spec.transparent = true;
    spec.decorations = false;
    spec.always_on_top = true;
    // The agent lives in the status bar, not the taskbar.
    spec.skip_taskbar = true;
    spec.page_settings = main_page_settings();
    return spec;
}

shell::WindowSpec main_window_spec() {
    shell::WindowSpec spec = main_window_spec_for_setup();
    spec.title = "Zelk Agent";
    spec.all_workspaces = true;
    return spec;
}

shell::WindowSpec login_window_spec() {
    shell::WindowSpec spec;
    spec.label = "login";
    spec.page = "login.html";
    spec.title = "Zelk Login";
    spec.width = 400;
    spec.height = 500;
    spec.resizable = false;
    spec.centred = true;
    return spec;
}

shell::WindowSpec chat_window_spec() {
    shell::WindowSpec spec;
    spec.label = "chat";
    spec.page = "chat.html";
    spec.title = "Zelk Chat";
    spec.width = 400;
    spec.height = 600;
    spec.resizable = true;
    spec.decorations = true;
    spec.always_on_top = false;
    spec.centred = true;
    return spec;
}

shell::WindowSpec notification_window_spec(const std::string& id, const std::string& query) {
    shell::WindowSpec spec;
    spec.label = "notif_" + id;
    spec.page = "notification.html?" + query;
    spec.title = "Zelk Notification";
    spec.width = 370;
    spec.height = query.find("channel=") != std::string::npos ? 320 : 180;
    spec.resizable = false;
    spec.transparent = false;
    spec.decorations = false;
    spec.always_on_top = true;
    spec.shadow = false;
    spec.centred = true;
    return spec;
}

void show_main_app(shell::App& app, Reply reply) {
    if (auto login = app.get_window("login")) {
        login->close();
    }
    reply(built_or_error(app.create_window(main_window_spec())));
}

void restart_to_login(shell::App& app, Reply reply) {
    shell::log::info(log_target::lib, "Restarting to login...");
    if (auto main = app.get_window("main")) {
        main->close();
    }
    reply(built_or_error(app.create_window(login_window_spec())));
}

void open_chat_window(shell::App& app, Reply reply) {
    shell::log::info(log_target::lib, "Opening chat window...");
    if (auto chat = app.get_window("chat")) {
        shell::log::info(log_target::lib, "Chat window exists, focusing...");
        chat->set_focus();
        chat->show();
        reply(nlohmann::json(nullptr));
        return;
    }
    shell::log::info(log_target::lib, "Creating new chat window...");
    auto built = app.create_window(chat_window_spec());
    if (!built) {
        shell::log::error(log_target::lib, "Failed to create chat window: " + built.error());
        reply(shell::Error{"Failed to create window: " + built.error()});
        return;
    }
    shell::log::info(log_target::lib, "Chat window created successfully");
    reply(nlohmann::json(nullptr));
}

void open_notification_window(shell::App& app, const std::string& id, const std::string& query, Reply reply) {
    shell::WindowSpec spec = notification_window_spec(id, query);
    auto existing = app.get_window(spec.label);
    if (!existing) {
        reply(built_or_error(app.create_window(std::move(spec))));
        return;
    }
    // The new window may only be built once the old one is gone, or its label would still be in use.
    existing->close([&app, spec = std::move(spec), reply = std::move(reply)](shell::Result<void>) mutable {
        reply(built_or_error(app.create_window(std::move(spec))));
    });
}

void set_click_through(shell::App& app, bool click_through, Reply reply) {
    if (!app.get_window("main")) {
        reply(shell::Error{"Main window not found"});
        return;
    }
    shell::log::info(log_target::lib,
                     std::string("Click-through mode: ") + (click_through ? "true" : "false"));
    reply(nlohmann::json(nullptr));
}

} // namespace zelk
