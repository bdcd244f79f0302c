#pragma once

// What a window is built from. A window has one webview showing one embedded page; it is addressed by its
// label, which must be unique among open windows.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <shell/result.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// Every field has the shell's window default (the empty ones braced, so that a spec written with designated
// initializers draws no missing-initializer warning); a build names only what differs.
struct WindowSpec {
    std::string label{};
    // An embedded page, e.g. "index.html" or "notification.html?type=new_lead". The query is kept in the
    // window's address so the page can read it from its own location.
    std::string page = "index.html";
    std::string title{};
    int width = 800;  // inner size, logical pixels
    int height = 600; // inner size, logical pixels
    bool resizable = true;
    bool centred = false;
    bool decorations = true;
    bool transparent = false; // window and page background
    bool always_on_top = false;
    bool all_workspaces = false;
    bool shadow = true;
    bool visible = true;
    bool focused = true;
    bool skip_taskbar = false; // also skips the pager
    // Injected as window.__SHELL__.settings before the page's own scripts run. Never logged.
    std::optional<nlohmann::json> page_settings{};
    // The page may record sound: media streams are on, and the web engine's requests for the microphone
    // are granted when they come from the window's own embedded page. Every other request to capture (a
    // camera, the screen, or any capture in a window without this) is refused.
    bool microphone = false;
    // Hosts ("host" or "host:port") that the page itself reaches over TLS. When SSL_CERT_FILE names a
    // bundle, the page trusts for these hosts what the native clients trust: the certificate a host
    // presents is checked against that bundle, host name included, and allowed for that host in the web
    // engine when it passes. Without SSL_CERT_FILE the engine's system store already is the native one.
    std::vector<std::string> tls_peer_hosts{};
};

// A window label holds only ASCII letters, digits, '-', '/', ':' and '_', and is not empty. The error text
// names the label and the fault.
//
// Thread safety: any thread.
Result<void> validate_window_label(std::string_view label);

// The text of a refused build whose label is held by an open (or accepted) window.
//
// Thread safety: any thread.
std::string label_in_use_text(std::string_view label);

// Identifies one window for its whole life; never reused, so a stale handle cannot reach a newer window
// that has the same label.
using WindowId = std::uint64_t;

} // namespace shell
