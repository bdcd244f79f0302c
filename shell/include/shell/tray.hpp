#pragma once

// Status-bar items: an icon (and, where the panel shows one, a text) in the desktop's status area, with an
// optional menu and click reports. Several items may exist at once; each is independent of the others.
//
// On Linux an item is a freedesktop StatusNotifierItem on the session bus, with its menu exported over
// com.canonical.dbusmenu. A panel reports a click as one call (activate, secondary activate, context menu),
// so such an item reports each click once, as a release. When no StatusNotifierWatcher runs on the session
// bus the item falls back to an XEmbed tray icon, which sees the real presses and releases of the pointer.
// Neither protocol reports the pointer entering, moving over or leaving the item, so only clicks and menu
// choices are reported.
//
// Thread rule: an item is created, changed and destroyed on the main thread only, and its handlers run on
// the main thread. A call from another thread aborts the process with a message (the item records the
// thread that created it). A handler may destroy its item.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shell/result.hpp>
#include <string>
#include <vector>

namespace shell {

// Decoded pixels: width * height pixels, row by row from the top, four bytes each in the order R, G, B, A,
// alpha not premultiplied.
struct TrayIcon {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
    // A template image only carries a shape (its alpha), which the desktop draws in the status area's own
    // colour, so that it reads on light and dark panels alike.
    bool is_template = false;
    // For a template image: its shape as a symbolic SVG (make_symbolic_svg), which a StatusNotifierItem
    // offers as a themed icon whose name ends in "-symbolic"; panels that draw symbolic icons fill it with
    // their own foreground colour. The pixels stay the form for every other panel. Empty: pixels only.
    // Braced, so that an icon written without it ({w, h, pixels, template}) draws no missing-initializer
    // warning.
    std::string symbolic_svg{};
};

// The shape of `width` x `height` RGBA pixels as a symbolic SVG: one square per pixel that is not fully
// transparent, with the pixel's alpha as its opacity, gathered into one path per alpha value (runs of a
// row merged). Where the alpha holds no shape of its own (an opaque picture whose outline is a plain
// square, rounded square or disc, holding two clearly different tones) the shape is the picture's figure
// instead: the tone its outline's edge does not have (the light letter on a dark badge), each pixel's
// opacity following how near it comes to that tone. The paths carry no colour of their own: a host that
// loads the file as a symbolic icon fills them with its foreground colour; drawn as a plain image they are
// black. Empty when the pixels do not match the size.
//
// Thread safety: any thread.
std::string make_symbolic_svg(std::uint32_t width, std::uint32_t height, const std::uint8_t* rgba,
                              std::size_t size);

struct TrayMenuEntry {
    enum class Kind { item, separator };
    Kind kind = Kind::item;
    std::string id;   // reported in TrayMenuEvent when the entry is chosen
    std::string text; // shown as is: no mnemonic characters
    bool enabled = true;

    static TrayMenuEntry item(std::string id, std::string text) {
        return TrayMenuEntry{Kind::item, std::move(id), std::move(text), true};
    }
    static TrayMenuEntry separator() { return TrayMenuEntry{Kind::separator, {}, {}, true}; }
};

using TrayMenu = std::vector<TrayMenuEntry>;

struct TraySpec {
    // Empty: the item is given a unique id ("tray-1", "tray-2", ...). Two live items never share an id.
    std::string id;
    std::optional<TrayIcon> icon;
    // Text beside the icon, where the panel shows one.
    std::optional<std::string> title;
    std::optional<std::string> tooltip;
    std::optional<TrayMenu> menu;
    // Whether a left click opens the menu (when there is one). A right click always does.
    bool menu_on_left_click = true;
    bool visible = true;
};

enum class MouseButton { left, right, middle };
enum class ButtonState { down, up };

struct TrayPoint {
    double x = 0;
    double y = 0;
};

struct TrayRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

// One press or one release of a mouse button on the item. A double click arrives as its presses and
// releases; there is no separate double-click report.
struct TrayClick {
    std::string id; // the item's id
    MouseButton button = MouseButton::left;
    ButtonState state = ButtonState::up;
    TrayPoint position; // screen coordinates of the pointer, as the panel gives them
    TrayRect rect;      // the item's rectangle on screen when the platform tells it; all zero otherwise
};

struct TrayMenuEvent {
    std::string id; // the chosen entry's id
};

struct TrayHandlers {
    std::function<void(const TrayMenuEvent&)> on_menu;
    std::function<void(const TrayClick&)> on_click;
};

// Which mechanism shows the item.
enum class TrayProtocol { status_notifier, xembed };

class TrayItem {
  public:
    virtual ~TrayItem() = default;
    TrayItem() = default;
    TrayItem(const TrayItem&) = delete;
    TrayItem& operator=(const TrayItem&) = delete;

    virtual const std::string& id() const = 0;
    virtual TrayProtocol protocol() const = 0;

    // Each change shows at once. An icon that fails validate_tray_icon() is refused and the old one stays.
    virtual Result<void> set_icon(std::optional<TrayIcon> icon) = 0;
    virtual void set_title(std::optional<std::string> title) = 0;
    virtual void set_tooltip(std::optional<std::string> tooltip) = 0;
    // A new menu replaces the old one whole; a choice the panel made in the old menu is not reported.
    virtual void set_menu(std::optional<TrayMenu> menu) = 0;
    virtual void set_menu_on_left_click(bool on) = 0;
    virtual void set_visible(bool visible) = 0;
};

// Checks that the pixel buffer matches the size: both sides at least 1 and exactly width * height * 4 bytes.
//
// Thread safety: any thread.
inline Result<void> validate_tray_icon(const TrayIcon& icon) {
    if (icon.width == 0 || icon.height == 0) {
        return Error{"Invalid status-bar icon: " + std::to_string(icon.width) + "x" +
                     std::to_string(icon.height) + " has no pixels"};
    }
    const std::size_t expected = std::size_t{icon.width} * icon.height * 4;
    if (icon.rgba.size() != expected) {
        return Error{"Invalid status-bar icon: " + std::to_string(icon.width) + "x" +
                     std::to_string(icon.height) + " needs " + std::to_string(expected) +
                     " bytes of RGBA pixels, got " + std::to_string(icon.rgba.size())};
    }
    return {};
}

} // namespace shell
