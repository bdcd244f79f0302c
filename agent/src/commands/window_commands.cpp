#include "commands/window_commands.hpp"

#include "app/page_settings.hpp"
#include "log_targets.hpp"

#include <memory>
#include <optional>
#include <shell/log.hpp>
#include <string_view>

namespace zelk {

namespace {

shell::Result<nlohmann::json> built_or_error(const shell::Result<shell::Window>& built) {
    if (!built) {
        return shell::Error{built.error()};
    }
    return nlohmann::json(nullptr);
}

// Closes the window of that label, if one is open, and builds the spec's window in its place.
void replace_window(const shell::AppHandle& handle, std::string_view old_label, shell::WindowSpec spec,
                    Reply reply) {
    std::optional<shell::Result<shell::Window>> built;
    handle.with([&](shell::App& app) {
        if (auto old = app.get_window(old_label)) {
            old->close();
        }
        built = app.create_window(std::move(spec));
    });
    if (built) {
        reply(built_or_error(*built));
    }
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
    // Dictation records the microphone, and the page opens its own secure sockets to the backend's
    // streams and to the speech service.
    spec.microphone = true;
    spec.tls_peer_hosts = {(*spec.page_settings)["backendHost"].get<std::string>(),
                           (*spec.page_settings)["sttHost"].get<std::string>()};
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

void show_main_app(const shell::AppHandle& app, Reply reply) {
    replace_window(app, "login", main_window_spec(), std::move(reply));
}

void restart_to_login(const shell::AppHandle& app, Reply reply) {
    shell::log::info(log_target::lib, "Restarting to login...");
    replace_window(app, "main", login_window_spec(), std::move(reply));
}

void open_chat_window(const shell::AppHandle& app, Reply reply) {
    shell::log::info(log_target::lib, "Opening chat window...");
    std::optional<shell::Window> chat;
    std::optional<shell::Result<shell::Window>> built;
    const bool alive = app.with([&](shell::App& a) {
        chat = a.get_window("chat");
        if (chat) {
            shell::log::info(log_target::lib, "Chat window exists, focusing...");
            chat->set_focus();
            chat->show();
            return;
        }
        shell::log::info(log_target::lib, "Creating new chat window...");
        built = a.create_window(chat_window_spec());
    });
    if (!alive) {
        return;
    }
    if (built && !*built) {
        shell::log::error(log_target::lib, "Failed to create chat window: " + built->error());
        reply(shell::Error{"Failed to create window: " + built->error()});
        return;
    }
    if (built) {
        shell::log::info(log_target::lib, "Chat window created successfully");
    }
    reply(nlohmann::json(nullptr));
}

namespace {

// Builds the window once no other window holds its label. A window that holds it (the old one, or one that
// another call for the same label built meanwhile) is closed, and the look-up is made again once that
// window is gone; a build refused because the label was taken in between goes back to the look-up as well.
// So quick calls for one label each end with a build of their own instead of "already exists", in the
// order they looked the label up, and the window of the last one stays.
void build_in_place_of_holder(const shell::AppHandle& app, std::shared_ptr<const shell::WindowSpec> spec,
                              Reply reply) {
    for (;;) {
        std::optional<shell::Window> holder;
        std::optional<shell::Result<shell::Window>> built;
        const bool alive = app.with([&](shell::App& a) {
            holder = a.get_window(spec->label);
            if (!holder) {
                built = a.create_window(*spec);
            }
        });
        if (!alive) {
            return;
        }
        if (built) {
            if (!*built && built->error() == shell::label_in_use_text(spec->label)) {
                continue;
            }
            reply(built_or_error(*built));
            return;
        }
        // The close's own outcome does not matter: a window that is already gone frees the label as well.
        holder->close([app, spec = std::move(spec), reply = std::move(reply)](shell::Result<void>) mutable {
            build_in_place_of_holder(app, std::move(spec), std::move(reply));
        });
        return;
    }
}

} // namespace

void open_notification_window(const shell::AppHandle& app, const std::string& id, const std::string& query,
                              Reply reply) {
    build_in_place_of_holder(app,
                             std::make_shared<const shell::WindowSpec>(notification_window_spec(id, query)),
                             std::move(reply));
}

void set_click_through(const shell::AppHandle& app, bool click_through, Reply reply) {
    bool has_main = false;
    if (!app.with([&](shell::App& a) { has_main = a.get_window("main").has_value(); })) {
        return;
    }
    if (!has_main) {
        reply(shell::Error{"Main window not found"});
        return;
    }
    shell::log::info(log_target::lib,
                     std::string("Click-through mode: ") + (click_through ? "true" : "false"));
    reply(nlohmann::json(nullptr));
}

} // namespace zelk
