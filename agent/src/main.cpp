#include "app/startup.hpp"

#include <cstdlib>
#include <shell/linux.hpp>

int main() {
    // Always-on-top and window placement need X11; on a Wayland session the program runs through XWayland.
    if (const char* wayland = std::getenv("WAYLAND_DISPLAY"); wayland != nullptr && *wayland != '\0') {
        setenv("GDK_BACKEND", "x11", 1);
    }
    return zelk::run(shell::make_linux_platform());
}
