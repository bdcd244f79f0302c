#pragma once

// The Linux platform: GTK 3 windows, each with one WebKitGTK 4.1 webview; the embedded pages on a custom URI
// scheme registered as secure; the page bridge over script message handlers. X11 only (on a Wayland session
// the program sets GDK_BACKEND=x11 before anything else).

#include <memory>
#include <shell/platform.hpp>
#include <shell/tray.hpp>

namespace shell {

// Thread safety: any thread; the platform's toolkit work starts in App::run on the main thread.
std::unique_ptr<Platform> make_linux_platform();

// The Linux status-bar item, which the Linux platform's create_tray_item makes: a StatusNotifierItem over
// D-Bus when a watcher runs on the session bus, else the XEmbed tray.
//
// Creates an item and shows it (unless spec.visible is false). Fails when the spec's icon is invalid, when
// the id is held by another live item, or when neither a StatusNotifierWatcher on the session bus nor a
// display for the XEmbed fallback can be had. The XEmbed fallback needs GTK initialised on a display.
//
// Thread safety: main thread only; the returned item stays bound to this thread.
Result<std::unique_ptr<TrayItem>> create_tray_item(TraySpec spec, TrayHandlers handlers);

// The same item, shown once the main loop is idle, which is after the windows opened so far are mapped:
// the platform's items made at start-up do not hold up the first window. The spec and id are checked at
// once; changes made before the item shows are shown with it, and asking for its protocol shows it at
// once. Were it then not to show (neither protocol can be had), that is logged as an error and the item
// stays without a view.
//
// Thread safety: main thread only, with GTK initialised; the item shows from the default main context.
Result<std::unique_ptr<TrayItem>> create_tray_item_when_idle(TraySpec spec, TrayHandlers handlers);

} // namespace shell
