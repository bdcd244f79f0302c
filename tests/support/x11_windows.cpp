/*
 * Asks the X server about the windows on its screen on behalf of a test, and can wait for a change
 * or cause one. open() makes a connection, puts it on the list whose errors on_x_error() drops,
 * and hands out the object; the destructor undoes both. Query results are not kept between calls:
 * requests go out afresh, and a window that has vanished shows up as an empty list, nullopt, 0 or
 * a default answer. top_levels() walks the window tree, and with_title() and viewable_titles()
 * filter its result. wait_until() repeats such queries, while take_focus() and xdotool() act on
 * the display.
 */
#include "x11_windows.hpp"

#include "child_process.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

// Xlib defines macros (None, Bool, Status, True) that break other headers, so it comes last.
// clang-format off
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// clang-format on

namespace zelk::test {

namespace {

// Windows of other clients come and go between two requests; a request on a window that has just gone
// fails with BadWindow, which must not end the test. Errors on other connections (the toolkit's, when the
// shell runs in this process) go on to the handler that was there before.
std::mutex g_handler_mutex;
// Guarded by g_handler_mutex, as is g_previous_handler: Xlib has one error handler for the whole
// process and runs it on whichever thread reads the error.
std::vector<Display*> g_quiet_displays;
XErrorHandler g_previous_handler = nullptr;

// Xlib ignores the returned value; after a dropped error the failed call reports the failure to
// its own caller.
int on_x_error(Display* display, XErrorEvent* error) {
    XErrorHandler previous = nullptr;
    {
        std::lock_guard lock(g_handler_mutex);
        if (std::find(g_quiet_displays.begin(), g_quiet_displays.end(), display) != g_quiet_displays.end()) {
            return 0;
        }
        // Copied under the lock but called after its release, so a handler that runs long or comes
        // back into this code does not block on the mutex.
        previous = g_previous_handler;
    }
    return previous ? previous(display, error) : 0;
}

void quiet_errors_on(Display* display) {
    std::lock_guard lock(g_handler_mutex);
    g_quiet_displays.push_back(display);
    XErrorHandler previous = XSetErrorHandler(&on_x_error);
    // On a second open() the handler being replaced is on_x_error itself. Storing it would make
    // on_x_error call itself without end, so the one saved earlier is kept.
    if (previous != &on_x_error) {
        g_previous_handler = previous;
    }
}

// The handler stays installed; errors on a display that is no longer listed are passed on again.
void forget_display(Display* display) {
    std::lock_guard lock(g_handler_mutex);
    std::erase(g_quiet_displays, display);
}

// One property of a window, as a list of 32-bit items (each in a long, as Xlib hands them out).
std::vector<unsigned long> long_property(Display* display, ::Window window, Atom property, Atom type) {
    Atom actual_type = 0;
    int actual_format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> out;
    // The length counts 32-bit units, so at most 1024 items are read. A property of another type
    // yields no items and a missing one leaves data null; both end as an empty list.
    if (XGetWindowProperty(display, window, property, 0, 1024, False, type, &actual_type, &actual_format,
                           &count, &remaining, &data) == Success &&
        data != nullptr) {
        // Xlib widens items to long for format 32 alone; reading another format through this
        // pointer would run past the buffer.
        if (actual_format == 32) {
            const auto* items = reinterpret_cast<const unsigned long*>(data);
            out.assign(items, items + count);
        }
        XFree(data);
    }
    return out;
}

} // namespace

struct XWindows::Impl {
    Display* display = nullptr;
    ::Window own_window = 0;

    // False has the server create a name it does not know yet, so the atom can be used in a
    // request either way.
    Atom atom(const char* name) const { return XInternAtom(display, name, False); }

    // A _NET_WM_NAME that is set but empty gives an empty string, while nullopt means that neither
    // name could be read.
    std::optional<std::string> title(::Window window) const {
        Atom actual_type = 0;
        int actual_format = 0;
        unsigned long count = 0, remaining = 0;
        unsigned char* data = nullptr;
        // 1024 units of four bytes: a title is read up to 4096 bytes.
        if (XGetWindowProperty(display, window, atom("_NET_WM_NAME"), 0, 1024, False, atom("UTF8_STRING"),
                               &actual_type, &actual_format, &count, &remaining, &data) == Success &&
            data != nullptr) {
            std::optional<std::string> out;
            if (actual_format == 8) {
                out = std::string(reinterpret_cast<const char*>(data), count);
            }
            XFree(data);
            if (out) {
                return out;
            }
        }
        char* name = nullptr;
        if (XFetchName(display, window, &name) && name != nullptr) {
            std::string out(name);
            XFree(name);
            return out;
        }
        return std::nullopt;
    }

    // Direct children, bottom of the stack first; empty when the window has none or has gone.
    std::vector<::Window> children(::Window window) const {
        ::Window root = 0, parent = 0, *list = nullptr;
        unsigned count = 0;
        std::vector<::Window> out;
        if (XQueryTree(display, window, &root, &parent, &list, &count)) {
            out.assign(list, list + count);
            if (list != nullptr) {
                XFree(list);
            }
        }
        return out;
    }

    // Nullopt covers an untitled window as well as one destroyed between the two requests.
    std::optional<XTopLevel> describe(::Window window) const {
        auto name = title(window);
        if (!name) {
            return std::nullopt;
        }
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(display, window, &attributes)) {
            return std::nullopt;
        }
        // IsViewable requires the window and all its ancestors to be mapped.
        return XTopLevel{window, *name, attributes.map_state == IsViewable};
    }
};

std::unique_ptr<XWindows> XWindows::open() {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        return nullptr;
    }
    // Listed before this class sends a request of its own, since Xlib's default handler ends the
    // process on an error.
    quiet_errors_on(display);
    // make_unique cannot reach the private constructor.
    std::unique_ptr<XWindows> windows(new XWindows());
    windows->m_impl = std::make_unique<Impl>();
    windows->m_impl->display = display;
    return windows;
}

XWindows::~XWindows() {
    if (m_impl && m_impl->display != nullptr) {
        // Closing still talks to the server and can bring in late errors, so the display is taken
        // off the list afterwards. The server destroys the focus window along with the connection.
        XCloseDisplay(m_impl->display);
        forget_display(m_impl->display);
    }
}

std::vector<XTopLevel> XWindows::top_levels() {
    std::vector<XTopLevel> out;
    for (::Window child : m_impl->children(DefaultRootWindow(m_impl->display))) {
        // own_window is 0 until take_focus() has run, and no window has that id, so nothing is
        // skipped before then.
        if (child == m_impl->own_window) {
            continue;
        }
        if (auto described = m_impl->describe(child)) {
            out.push_back(*described);
            continue;
        }
        // Under a window manager the client window sits inside an untitled frame.
        for (::Window grandchild : m_impl->children(child)) {
            if (auto described = m_impl->describe(grandchild)) {
                XWindowAttributes frame{};
                // Catches a frame that was unmapped after describe() had asked about the window
                // inside it.
                if (XGetWindowAttributes(m_impl->display, child, &frame) && frame.map_state != IsViewable) {
                    described->viewable = false;
                }
                out.push_back(*described);
            }
        }
    }
    return out;
}

std::vector<XTopLevel> XWindows::with_title(const std::string& title) {
    std::vector<XTopLevel> out;
    for (const XTopLevel& window : top_levels()) {
        if (window.title == title) {
            out.push_back(window);
        }
    }
    return out;
}

std::vector<std::string> XWindows::viewable_titles() {
    std::vector<std::string> out;
    for (const XTopLevel& window : top_levels()) {
        if (window.viewable && !window.title.empty()) {
            out.push_back(window.title);
        }
    }
    // Stacking order changes whenever a window is raised; sorted titles can be compared with a
    // fixed list. Duplicates stay.
    std::sort(out.begin(), out.end());
    return out;
}

std::optional<XSize> XWindows::size(XWindowId window) {
    ::Window root = 0;
    int x = 0, y = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    if (!XGetGeometry(m_impl->display, window, &root, &x, &y, &width, &height, &border, &depth)) {
        return std::nullopt;
    }
    return XSize{width, height};
}

std::optional<XPosition> XWindows::position(XWindowId window) {
    ::Window child = 0;
    int x = 0, y = 0;
    // Translates the window's point (0, 0) to the root. XGetGeometry would give a position
    // relative to the parent, which may be a frame.
    if (!XTranslateCoordinates(m_impl->display, window, DefaultRootWindow(m_impl->display), 0, 0, &x, &y,
                               &child)) {
        return std::nullopt;
    }
    return XPosition{x, y};
}

bool XWindows::window_manager_running() {
    ::Window root = DefaultRootWindow(m_impl->display);
    const Atom check = m_impl->atom("_NET_SUPPORTING_WM_CHECK");
    // A manager that died can leave its property on the root. If the root names 0x400001, that
    // window must name 0x400001 too; once it is gone the second read is empty and the answer is
    // false.
    const auto owner = long_property(m_impl->display, root, check, XA_WINDOW);
    // The window named on the root names itself too while its manager lives.
    return owner.size() == 1 && long_property(m_impl->display, owner[0], check, XA_WINDOW) == owner;
}

std::vector<std::string> XWindows::net_wm_state(XWindowId window) {
    std::vector<std::string> out;
    for (unsigned long atom :
         long_property(m_impl->display, window, m_impl->atom("_NET_WM_STATE"), XA_ATOM)) {
        if (char* name = XGetAtomName(m_impl->display, atom)) {
            out.emplace_back(name);
            XFree(name);
        }
    }
    return out;
}

int XWindows::depth(XWindowId window) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(m_impl->display, window, &attributes)) {
        return 0;
    }
    return attributes.depth;
}

bool XWindows::wants_decorations(XWindowId window) {
    constexpr unsigned long decorations_flag = 1UL << 1;
    const Atom hints_atom = m_impl->atom("_MOTIF_WM_HINTS");
    // flags, functions, decorations, input mode, status
    auto hints = long_property(m_impl->display, window, hints_atom, hints_atom);
    // Without hints, or with the flag clear, a frame is the default. {2, 0, 0, 0, 0} gives false
    // and {2, 0, 1, 0, 0} gives true, but {0, 0, 0, 0, 0} also gives true because the third item
    // does not count.
    if (hints.size() < 3 || (hints[0] & decorations_flag) == 0) {
        return true;
    }
    return hints[2] != 0;
}

bool XWindows::has_focus(XWindowId window) {
    ::Window focus = 0;
    int revert = 0;
    XGetInputFocus(m_impl->display, &focus, &revert);
    const ::Window root = DefaultRootWindow(m_impl->display);
    // Walk up from the focus window: the toolkit may put the focus on a child of its top-level window.
    while (focus != 0 && focus != PointerRoot && focus != root) {
        if (focus == window) {
            return true;
        }
        ::Window root_return = 0, parent = 0, *list = nullptr;
        unsigned count = 0;
        if (!XQueryTree(m_impl->display, focus, &root_return, &parent, &list, &count)) {
            return false;
        }
        if (list != nullptr) {
            XFree(list);
        }
        focus = parent;
    }
    return false;
}

XWindowId XWindows::take_focus() {
    Display* display = m_impl->display;
    // Created on the first call and reused by later ones.
    if (m_impl->own_window == 0) {
        m_impl->own_window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 10, 10, 0, 0, 0);
        XMapWindow(display, m_impl->own_window);
    }
    XSetInputFocus(display, m_impl->own_window, RevertToParent, CurrentTime);
    // Returns after the server has handled the requests, so a query sent later on another
    // connection comes behind them.
    XSync(display, False);
    return m_impl->own_window;
}

bool XWindows::wait_until(const std::function<bool()>& pred, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        XSync(m_impl->display, False);
        // Tested before the clock, so pred() runs at least once even with a deadline of zero.
        if (pred()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void xdotool(const std::vector<std::string>& args, std::chrono::milliseconds deadline) {
    std::vector<std::string> argv{"/usr/bin/xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string why;
    auto tool = ChildProcess::spawn(argv, Environment::current(), &why);
    // A failed ASSERT leaves this function but not the test that called it, which goes on unless
    // it checks HasFatalFailure().
    ASSERT_NE(tool, nullptr) << why;
    auto status = tool->wait(deadline);
    ASSERT_TRUE(status) << "xdotool did not finish";
    ASSERT_EQ(status->code, 0) << tool->stderr_text();
}

} // namespace zelk::test
