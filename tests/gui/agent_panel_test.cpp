// The agent's status-bar items on a real panel: Debian's xfce4-panel with only its status tray, which is a
// StatusNotifierWatcher and host, under the private X server and session bus. The items are found on the
// panel's picture and clicked through the X server, as a user would; pictures of the panel and of the open
// menu are kept under the build folder (artifacts/panel/).

#include "child_process.hpp"
#include "config/app_config.hpp"
#include "temp_dir.hpp"
#include "x11_screenshot.hpp"
#include "x11_windows.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <set>

// Last: Xlib's macros (None, Bool) clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

using namespace std::chrono_literals;
using zelk::test::ChildProcess;
using zelk::test::EnvGuard;
using zelk::test::Environment;
using zelk::test::Picture;
using zelk::test::TempDir;
using zelk::test::XWindows;

const std::string k_agent_path = ZELK_BINARY_DIR "/bin/zelk-desktop-agent";
const std::filesystem::path k_artifacts = ZELK_BINARY_DIR "/artifacts/panel";
// Bounds on waits for a web engine's first start and a panel's first drawing; not expected durations.
constexpr auto k_deadline = 40s;

// One panel along the bottom of the screen holding the status tray alone. At the bottom, because the agent's
// windows open at the top left of a screen without a window manager and would cover a panel there.
constexpr const char* k_panel_config = R"(<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="dark-mode" type="bool" value="false"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=8;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="32"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray">
      <property name="square-icons" type="bool" value="true"/>
    </property>
  </property>
</channel>
)";

struct Blob {
    unsigned left = 0;
    unsigned right = 0; // one past the last column
    unsigned centre() const { return (left + right) / 2; }
};

int luminance(const std::uint8_t* px) {
    return (2126 * px[0] + 7152 * px[1] + 722 * px[2]) / 10000;
}

// The runs of columns of the panel's picture that hold something other than the panel's own colour (taken
// at its right end, where nothing is drawn).
std::vector<Blob> drawn_items(const Picture& panel) {
    const std::uint8_t* ground = &panel.rgb[((panel.height / 2) * panel.width + panel.width - 2) * 3];
    std::vector<Blob> blobs;
    bool inside = false;
    for (unsigned x = 0; x < panel.width; ++x) {
        bool drawn = false;
        // The panel's edges carry a border line of their own.
        for (unsigned y = 2; y + 2 < panel.height && !drawn; ++y) {
            const std::uint8_t* px = &panel.rgb[(y * panel.width + x) * 3];
            drawn =
                std::abs(px[0] - ground[0]) + std::abs(px[1] - ground[1]) + std::abs(px[2] - ground[2]) > 24;
        }
        if (drawn && !inside) {
            blobs.push_back(Blob{x, x + 1});
        } else if (drawn) {
            blobs.back().right = x + 1;
        }
        inside = drawn;
    }
    return blobs;
}

// How far the item's drawing stands out from the panel: the median, over the pixels that differ from the
// panel's colour, of the difference in luminance. An icon drawn in the panel's own text colour stands out
// by far; a black icon on a dark panel, or a coloured one, does not.
int contrast(const Picture& panel, const Blob& blob) {
    const std::uint8_t* ground = &panel.rgb[((panel.height / 2) * panel.width + panel.width - 2) * 3];
    std::vector<int> differences;
    for (unsigned y = 2; y + 2 < panel.height; ++y) {
        for (unsigned x = blob.left; x < blob.right; ++x) {
            const int d = std::abs(luminance(&panel.rgb[(y * panel.width + x) * 3]) - luminance(ground));
            if (d > 8) {
                differences.push_back(d);
            }
        }
    }
    if (differences.empty()) {
        return 0;
    }
    std::nth_element(differences.begin(), differences.begin() + differences.size() / 2, differences.end());
    return differences[differences.size() / 2];
}

// How far apart the two clearly different colours inside the item's drawing lie, in luminance: the spread
// between the darker and the lighter tenth of the pixels inside its outline (the box of what differs from
// the panel, less a fifth at each side, where a plain shape's soft edge lies). A plain shape, such as a
// badge drawn all in one colour, has next to none; a letter with the panel showing between its strokes has
// the full contrast of the two.
int spread_inside(const Picture& panel, const Blob& blob) {
    const std::uint8_t* ground = &panel.rgb[((panel.height / 2) * panel.width + panel.width - 2) * 3];
    unsigned left = blob.right, right = blob.left, top = panel.height, bottom = 0;
    for (unsigned y = 2; y + 2 < panel.height; ++y) {
        for (unsigned x = blob.left; x < blob.right; ++x) {
            const std::uint8_t* px = &panel.rgb[(y * panel.width + x) * 3];
            if (std::abs(px[0] - ground[0]) + std::abs(px[1] - ground[1]) + std::abs(px[2] - ground[2]) >
                24) {
                left = std::min(left, x);
                right = std::max(right, x + 1);
                top = std::min(top, y);
                bottom = std::max(bottom, y + 1);
            }
        }
    }
    if (right <= left || bottom <= top) {
        return 0;
    }
    const unsigned inset_x = (right - left) / 5;
    const unsigned inset_y = (bottom - top) / 5;
    std::vector<int> tones;
    for (unsigned y = top + inset_y; y < bottom - inset_y; ++y) {
        for (unsigned x = left + inset_x; x < right - inset_x; ++x) {
            tones.push_back(luminance(&panel.rgb[(y * panel.width + x) * 3]));
        }
    }
    if (tones.size() < 10) {
        return 0;
    }
    std::sort(tones.begin(), tones.end());
    return tones[tones.size() * 9 / 10] - tones[tones.size() / 10];
}

std::string theme_name(const std::string& theme) {
    return theme.ends_with(":dark") ? "dark" : "light";
}

class PanelSession : public ::testing::Test {
  protected:
    TempDir home;
    EnvGuard home_env{"HOME", home.path().string()};
    EnvGuard config_env{"XDG_CONFIG_HOME", std::nullopt};
    std::unique_ptr<XWindows> x;
    Display* display = nullptr;
    std::unique_ptr<ChildProcess> panel;
    std::unique_ptr<ChildProcess> agent;
    unsigned long panel_window = 0;
    int panel_top = 0;
    unsigned panel_height = 0;
    std::set<Window> menus_before;

    void SetUp() override {
        x = XWindows::open();
        ASSERT_NE(x, nullptr) << "no X display";
        display = XOpenDisplay(nullptr);
        ASSERT_NE(display, nullptr);
        int event_base = 0, error_base = 0, major = 0, minor = 0;
        ASSERT_TRUE(XTestQueryExtension(display, &event_base, &error_base, &major, &minor));
    }

    void TearDown() override {
        if (agent) {
            agent->kill();
        }
        if (panel) {
            panel->kill();
        }
        if (display != nullptr) {
            XCloseDisplay(display);
        }
    }

    std::string output(const std::unique_ptr<ChildProcess>& child) const {
        return child ? "stdout:\n" + child->stdout_text() + "\nstderr:\n" + child->stderr_text() : "";
    }

    // The panel's settings daemon is started by the session bus, with the bus's environment: it is told
    // where this test's settings are first.
    void start_panel(const std::string& theme) {
        const std::filesystem::path config = home / ".config";
        std::filesystem::create_directories(config / "xfce4/xfconf/xfce-perchannel-xml");
        std::ofstream(config / "xfce4/xfconf/xfce-perchannel-xml/xfce4-panel.xml") << k_panel_config;
        g_autoptr(GError) error = nullptr;
        g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        ASSERT_NE(bus, nullptr) << error->message;
        GVariantBuilder env;
        g_variant_builder_init(&env, G_VARIANT_TYPE("a{ss}"));
        g_variant_builder_add(&env, "{ss}", "XDG_CONFIG_HOME", config.c_str());
        g_autoptr(GVariant) updated = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "UpdateActivationEnvironment", g_variant_new("(@a{ss})", g_variant_builder_end(&env)), nullptr,
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        ASSERT_NE(updated, nullptr) << error->message;

        Environment penv = Environment::current();
        penv.set("XDG_CONFIG_HOME", config.string());
        penv.set("GTK_THEME", theme);
        penv.set("NO_AT_BRIDGE", "1");
        std::string why;
        // No window manager runs here; the panel would otherwise wait for one.
        panel = ChildProcess::spawn({"/usr/bin/xfce4-panel", "--disable-wm-check"}, penv, &why);
        ASSERT_NE(panel, nullptr) << why;
        // The agent's items take the XEmbed tray unless the panel's watcher is already on the bus.
        bool watcher = x->wait_until(
            [&] {
                g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
                    bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                    "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                    G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
                gboolean owned = FALSE;
                if (reply != nullptr) {
                    g_variant_get(reply, "(b)", &owned);
                }
                return owned == TRUE;
            },
            k_deadline);
        ASSERT_TRUE(watcher) << "the panel's status tray did not start\n" << output(panel);
        // The panel is the widest of its windows on the screen (the others are small and hidden).
        ASSERT_TRUE(x->wait_until([&] {
            unsigned widest = 0;
            for (const auto& top : x->with_title("xfce4-panel")) {
                auto size = x->size(top.id);
                if (top.viewable && size && size->width > widest) {
                    widest = size->width;
                    panel_window = top.id;
                    panel_height = size->height;
                }
            }
            return panel_window != 0;
        })) << "no panel on the screen\n"
            << output(panel);
        Window child = 0;
        int left = 0;
        XTranslateCoordinates(display, panel_window, DefaultRootWindow(display), 0, 0, &left, &panel_top,
                              &child);
    }

    void start_agent(bool signed_in = false) {
        if (signed_in) {
            auto updated = zelk::AppConfig::update([](zelk::AppConfig& c) { c.zelk_api.access_token = "t"; });
            ASSERT_TRUE(updated.ok()) << updated.error();
        }
        Environment env = Environment::current();
        env.unset_prefix("XDG_");
        env.set("HOME", home.path().string());
        std::string why;
        agent = ChildProcess::spawn({k_agent_path}, env, &why);
        ASSERT_NE(agent, nullptr) << why;
    }

    std::optional<Picture> panel_picture() { return zelk::test::grab_window(panel_window); }

    // The panel once it shows two items.
    std::optional<Picture> wait_for_two_items() {
        std::optional<Picture> shown;
        x->wait_until(
            [&] {
                shown = panel_picture();
                return shown && drawn_items(*shown).size() == 2;
            },
            k_deadline);
        if (shown) {
            zelk::test::save_png(*shown, k_artifacts / "last-panel.png");
        }
        if (!shown || drawn_items(*shown).size() != 2) {
            ADD_FAILURE() << "the panel does not show the agent's two items\n" << output(agent);
            return std::nullopt;
        }
        return shown;
    }

    bool viewable(const std::string& title) {
        auto windows = x->with_title(title);
        return windows.size() == 1 && windows[0].viewable;
    }

    // The viewable windows that bypass the window manager (menus), by id.
    std::set<Window> popups() {
        std::set<Window> found;
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        // A menu may go between the listing and the look at it.
        XErrorHandler old = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        XSync(display, False);
        if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) != 0) {
            for (unsigned i = 0; i < count; ++i) {
                XWindowAttributes attributes{};
                if (XGetWindowAttributes(display, children[i], &attributes) != 0 &&
                    attributes.override_redirect && attributes.map_state == IsViewable) {
                    found.insert(children[i]);
                }
            }
            XFree(children);
        }
        XSync(display, False);
        XSetErrorHandler(old);
        return found;
    }

    void click(const Blob& blob) {
        XTestFakeMotionEvent(display, -1, static_cast<int>(blob.centre()),
                             panel_top + static_cast<int>(panel_height / 2), CurrentTime);
        XTestFakeButtonEvent(display, 1, True, CurrentTime);
        XTestFakeButtonEvent(display, 1, False, CurrentTime);
        XSync(display, False);
    }

    void key(KeySym symbol) {
        const KeyCode code = XKeysymToKeycode(display, symbol);
        XTestFakeKeyEvent(display, code, True, CurrentTime);
        XTestFakeKeyEvent(display, code, False, CurrentTime);
        XSync(display, False);
    }

    // Left-clicks the item at `blob` and returns a picture of the menu that opened. The panel may map the
    // menu more than once while it fills it, so the menu is whatever new popup can still be read.
    std::optional<Picture> open_menu(const Blob& blob) {
        menus_before = popups();
        click(blob);
        std::optional<Picture> menu;
        x->wait_until(
            [&] {
                for (Window w : popups()) {
                    if (!menus_before.contains(w)) {
                        menu = zelk::test::grab_window(w);
                        if (menu && menu->height > 8) {
                            return true;
                        }
                    }
                }
                return false;
            },
            k_deadline);
        return menu;
    }

    // Chooses the open menu's entry `downs` steps from the top with the keyboard, as the menu holds it.
    void choose(int downs) {
        for (int i = 0; i < downs; ++i) {
            key(XK_Down);
        }
        key(XK_Return);
        EXPECT_TRUE(x->wait_until([&] {
            for (Window w : popups()) {
                if (!menus_before.contains(w)) {
                    return false;
                }
            }
            return true;
        })) << "the menu stayed open";
    }

    // Asks the item with the menu to activate, as a panel that sends clicks would: it hides a shown `main`.
    void activate_menu_item() {
        g_autoptr(GError) error = nullptr;
        g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        ASSERT_NE(bus, nullptr) << error->message;
        g_autoptr(GVariant) items = g_dbus_connection_call_sync(
            bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties",
            "Get", g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"),
            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        ASSERT_NE(items, nullptr) << error->message;
        g_autoptr(GVariant) list = nullptr;
        g_variant_get(items, "(v)", &list);
        int activated = 0;
        for (std::size_t i = 0; i < g_variant_n_children(list); ++i) {
            g_autoptr(GVariant) entry = g_variant_get_child_value(list, i);
            // "service/path", or a bare service holding the item at the usual path.
            const std::string text = g_variant_get_string(entry, nullptr);
            const auto slash = text.find('/');
            const std::string service = text.substr(0, slash);
            const std::string path = slash == std::string::npos ? "/StatusNotifierItem" : text.substr(slash);
            g_autoptr(GVariant) is_menu = g_dbus_connection_call_sync(
                bus, service.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                g_variant_new("(ss)", "org.kde.StatusNotifierItem", "ItemIsMenu"), G_VARIANT_TYPE("(v)"),
                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
            ASSERT_NE(is_menu, nullptr) << error->message;
            g_autoptr(GVariant) value = nullptr;
            g_variant_get(is_menu, "(v)", &value);
            if (!g_variant_get_boolean(value)) {
                continue;
            }
            g_autoptr(GVariant) done = g_dbus_connection_call_sync(
                bus, service.c_str(), path.c_str(), "org.kde.StatusNotifierItem", "Activate",
                g_variant_new("(ii)", 0, 0), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
            ASSERT_NE(done, nullptr) << error->message;
            ++activated;
        }
        ASSERT_EQ(activated, 1) << "one item has the menu";
    }
};

class AgentOnPanel : public PanelSession, public ::testing::WithParamInterface<const char*> {};

// Both items are drawn, and drawn in the panel's own text colour, so they stand out from a light panel and
// from a dark one alike; and each shows its picture (the "Z"), not one plain shape such as a blank badge.
TEST_P(AgentOnPanel, BothItemsShowInThePanelsOwnColour) {
    const std::string theme = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_panel(theme));
    ASSERT_NO_FATAL_FAILURE(start_agent());
    auto shown = wait_for_two_items();
    ASSERT_TRUE(shown);
    std::string why;
    EXPECT_TRUE(zelk::test::save_png(*shown, k_artifacts / ("items-" + theme_name(theme) + ".png"), &why))
        << why;
    for (const Blob& blob : drawn_items(*shown)) {
        SCOPED_TRACE("item at x " + std::to_string(blob.left));
        EXPECT_GE(contrast(*shown, blob), 100);
        EXPECT_GE(spread_inside(*shown, blob), 60) << "the item is drawn as one plain shape";
    }
}

INSTANTIATE_TEST_SUITE_P(Themes, AgentOnPanel, ::testing::Values("Adwaita", "Adwaita:dark"),
                         [](const auto& info) {
                             return theme_name(info.param) == "dark" ? "Dark" : "Light";
                         });

// On the panel a left click on the item with the menu opens the menu (the panel sends no activation for it),
// and its two entries do what they say.
TEST_F(PanelSession, TheItemsMenuShowsMainAndQuits) {
    ASSERT_NO_FATAL_FAILURE(start_panel("Adwaita"));
    ASSERT_NO_FATAL_FAILURE(start_agent(true));
    auto shown = wait_for_two_items();
    ASSERT_TRUE(shown);
    ASSERT_TRUE(x->wait_until([&] { return viewable("Zelk AI Assistant"); }, k_deadline)) << output(agent);
    ASSERT_NO_FATAL_FAILURE(activate_menu_item());
    ASSERT_TRUE(x->wait_until([&] { return !viewable("Zelk AI Assistant"); }, k_deadline));

    // The item with the menu is the one whose click opens a menu (the panel's order of items is its own).
    std::optional<Picture> menu;
    Blob with_menu;
    for (const Blob& blob : drawn_items(*shown)) {
        menu = open_menu(blob);
        if (menu) {
            with_menu = blob;
            break;
        }
    }
    ASSERT_TRUE(menu) << "no menu opened\n" << output(agent);
    std::string why;
    EXPECT_TRUE(zelk::test::save_png(*menu, k_artifacts / "menu.png", &why)) << why;
    EXPECT_FALSE(viewable("Zelk AI Assistant")) << "the click also activated the item";

    ASSERT_NO_FATAL_FAILURE(choose(1));
    EXPECT_TRUE(x->wait_until([&] { return viewable("Zelk AI Assistant"); }, k_deadline))
        << "\"Show Zelk\" did not show main\n"
        << output(agent);

    menu = open_menu(with_menu);
    ASSERT_TRUE(menu);
    ASSERT_NO_FATAL_FAILURE(choose(2));
    auto status = agent->wait(k_deadline);
    ASSERT_TRUE(status) << "\"Quit Zelk\" did not end the agent\n" << output(agent);
    EXPECT_EQ(status->signal, 0);
    EXPECT_EQ(status->code, 0) << output(agent);
}

} // namespace
