#pragma once

// The test's own view of the X server: the top-level windows by title, whether they are viewable, their
// inner size and the hints the toolkit set on them. It keeps one connection of its own, used from one
// thread. Xlib's macros (None, Bool, Status, True) stay out of this header.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelk::test {

using XWindowId = unsigned long;

struct XTopLevel {
    XWindowId id = 0;
    std::string title; // _NET_WM_NAME (UTF-8), else WM_NAME
    bool viewable = false;
};

struct XSize {
    unsigned width = 0;
    unsigned height = 0;
    bool operator==(const XSize&) const = default;
};

struct XPosition {
    int x = 0;
    int y = 0;
    bool operator==(const XPosition&) const = default;
};

class XWindows {
  public:
    // Null when the display named by DISPLAY cannot be opened.
    static std::unique_ptr<XWindows> open();
    ~XWindows();
    XWindows(const XWindows&) = delete;
    XWindows& operator=(const XWindows&) = delete;

    // The client windows at the top of the tree (children of the root, or of a window manager's frame) that
    // carry a title, in stacking order.
    std::vector<XTopLevel> top_levels();
    // The windows with exactly this title.
    std::vector<XTopLevel> with_title(const std::string& title);
    // The titles of the viewable windows, sorted.
    std::vector<std::string> viewable_titles();

    // The window's own size (the client area, without any frame a window manager adds).
    std::optional<XSize> size(XWindowId window);
    // Where the window's own top-left corner is on the screen (root coordinates).
    std::optional<XPosition> position(XWindowId window);
    // Whether a window manager that follows the EWMH (such as xfwm4) manages the screen.
    bool window_manager_running();
    // The atom names of the window's _NET_WM_STATE property, e.g. "_NET_WM_STATE_ABOVE".
    std::vector<std::string> net_wm_state(XWindowId window);
    // The depth of the window's visual: 32 for a window with an alpha channel.
    int depth(XWindowId window);
    // Whether the window asks for a frame: false when _MOTIF_WM_HINTS turns decorations off.
    bool wants_decorations(XWindowId window);
    // Whether the keyboard focus is on the window or on one of its descendants.
    bool has_focus(XWindowId window);

    // Creates a small mapped window of the test's own and gives it the keyboard focus, so a later change of
    // focus to another window can be seen.
    XWindowId take_focus();

    // Re-checks pred() after a round trip to the server, at a short interval, until it holds or the deadline
    // passes; returns whether it held. The X server sends no event for another client's window appearing
    // under a title, so a short re-check interval stands in for one.
    bool wait_until(const std::function<bool()>& pred,
                    std::chrono::milliseconds deadline = std::chrono::seconds(20));

  private:
    XWindows() = default;
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// Runs xdotool (input and window actions through the X server's test extension) against the display and
// waits for it; fails the test when it cannot run, does not finish or fails.
void xdotool(const std::vector<std::string>& args,
             std::chrono::milliseconds deadline = std::chrono::seconds(30));

} // namespace zelk::test
