#pragma once

// The Linux backend: GTK 3 windows, each with one WebKitGTK 4.1 webview; the embedded pages on a custom URI
// scheme registered as secure; the page bridge over script message handlers. X11 only (on a Wayland session
// the program sets GDK_BACKEND=x11 before anything else).

#include <memory>
#include <shell/backend.hpp>

namespace shell {

// Thread safety: any thread; the backend's toolkit work starts in App::run on the main thread.
std::unique_ptr<Backend> make_linux_backend();

} // namespace shell
