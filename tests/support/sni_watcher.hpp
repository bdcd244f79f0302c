#pragma once

// A StatusNotifierWatcher and host for tests: it owns org.kde.StatusNotifierWatcher on the session bus (on a
// connection of its own), keeps the items that register, and acts as the panel would: it reads an item's
// properties, calls Activate / SecondaryActivate / ContextMenu, reads the item's dbusmenu layout and sends
// menu events. Items may live in this process or in another one.
//
// Everything runs on the thread that created the watcher, through the default GLib main context: each call
// that talks to an item iterates that context until the answer arrives or the deadline passes, so an item
// living in the same process is served meanwhile. No call sleeps.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelk::test {

using namespace std::chrono_literals;

// Iterates the default GLib main context until done() is true or the deadline passes; returns done().
bool run_main_loop_until(const std::function<bool()>& done, std::chrono::milliseconds deadline = 5000ms);

struct SniItemRef {
    std::string bus_name;    // as the item registered it (a well-known or a unique name)
    std::string object_path; // /StatusNotifierItem unless the item registered a path
};

struct SniPixmap {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> argb; // as sent: A, R, G, B per pixel
};

struct SniProperties {
    std::string category;
    std::string id;
    std::string title;
    std::string status;
    std::vector<SniPixmap> icon_pixmaps;
    std::string icon_name;       // a themed icon, looked up first in icon_theme_path
    std::string icon_theme_path; // a folder of icons of the item's own
    std::string tooltip_title;
    std::string tooltip_text;
    bool item_is_menu = false;
    std::string menu_path;
    std::string label; // XAyatanaLabel
};

struct DbusMenuNode {
    int id = 0;
    std::string type; // "separator", or empty for a normal entry
    std::string label;
    bool enabled = true;
    bool visible = true;
    std::vector<DbusMenuNode> children;
};

struct DbusMenuLayout {
    std::uint32_t revision = 0;
    DbusMenuNode root;
};

class SniWatcher {
  public:
    // Null (and the reason in `why`) when the name cannot be had, e.g. another watcher holds it.
    static std::unique_ptr<SniWatcher> start(std::string* why = nullptr);
    ~SniWatcher();
    SniWatcher(const SniWatcher&) = delete;
    SniWatcher& operator=(const SniWatcher&) = delete;

    // Registered items that are still on the bus, in order of registration.
    std::vector<SniItemRef> items() const;
    // Runs the main loop until at least `count` items are registered.
    bool wait_for_items(std::size_t count, std::chrono::milliseconds deadline = 5000ms);
    // Runs the main loop until fewer than `count` items are registered.
    bool wait_for_fewer_items(std::size_t count, std::chrono::milliseconds deadline = 5000ms);

    std::optional<SniProperties> properties(const SniItemRef& item);
    bool activate(const SniItemRef& item, int x, int y);
    bool secondary_activate(const SniItemRef& item, int x, int y);
    bool context_menu(const SniItemRef& item, int x, int y);

    // The whole layout of the item's menu (its Menu property).
    std::optional<DbusMenuLayout> menu_layout(const SniItemRef& item);
    // Sends one dbusmenu Event (e.g. "clicked") for a node of the item's menu.
    bool menu_event(const SniItemRef& item, int node_id, const std::string& event_id = "clicked");

    // The error text of the last call that failed.
    const std::string& last_error() const { return m_last_error; }

    struct Impl;

  private:
    SniWatcher() = default;
    std::unique_ptr<Impl> m_impl;
    std::string m_last_error;
};

} // namespace zelk::test
