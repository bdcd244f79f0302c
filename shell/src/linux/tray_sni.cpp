// A status-bar item as a freedesktop StatusNotifierItem, with its menu as a com.canonical.dbusmenu object.
//
// Each item has a D-Bus connection of its own, so that it can own its own well-known name
// (org.kde.StatusNotifierItem-PID-N) and export the conventional object paths: panels that are given only
// the name look for /StatusNotifierItem. Closing the connection drops the name, which is how the watcher
// learns that the item is gone.

#include "glib_ptr.hpp"
#include "tray_internal.hpp"

#include <cerrno>
#include <cstdint>
#include <gio/gio.h>
#include <glib/gstdio.h>
#include <shell/log.hpp>
#include <unistd.h>
#include <utility>
#include <vector>

namespace shell::tray_detail {

namespace {

constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* watcher_path = "/StatusNotifierWatcher";
constexpr const char* item_path = "/StatusNotifierItem";
constexpr const char* item_interface = "org.kde.StatusNotifierItem";
constexpr const char* menu_path = "/MenuBar";
// Published as the Menu property when there are no entries: the property's D-Bus type is an object
// path, which cannot be an empty string.
constexpr const char* no_menu_path = "/NO_DBUSMENU";
constexpr const char* menu_interface = "com.canonical.dbusmenu";

// GDBus checks incoming calls against this description before on_method() sees them, so the
// handlers unpack arguments without testing their types. Change a signature here together with its
// g_variant_get() format string and the reply built for it. The properties are all read-only,
// which is why the vtable in start() has no setter.
constexpr const char* introspection_xml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <property name="XAyatanaLabel" type="s" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
    <signal name="XAyatanaNewLabel"><arg name="label" type="s"/><arg name="guide" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/><arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/><arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/><arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/><arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/><arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/><arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/><arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/><arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/><arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/><arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
    <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
  </interface>
</node>)xml";

GDBusNodeInfo* introspection() {
    // Parsed once and kept for the life of the process; it is immutable.
    static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(introspection_xml, nullptr);
    return info;
}

// dbusmenu labels treat '_' as the mnemonic mark; a literal underscore is written twice.
std::string dbusmenu_label(const std::string& text) {
    // "my_file" becomes "my__file", which a panel shows with one underscore instead of marking the
    // f as the mnemonic.
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        out += c;
        if (c == '_') {
            out += '_';
        }
    }
    return out;
}

// StatusNotifierItem pixmaps are ARGB32 in network byte order: A, R, G, B for each pixel.
GVariant* icon_pixmaps(const std::optional<TrayIcon>& icon) {
    // The result is a floating value that the enclosing g_variant call takes over. Without an icon
    // the array is empty, which is still a valid value of the type.
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
    if (icon) {
        std::vector<std::uint8_t> argb(icon->rgba.size());
        // A pixel stored as R 10, G 20, B 30, A 255 is written as 255, 10, 20, 30. Moving single
        // bytes rather than 32-bit words gives this order whatever the machine's byte order.
        for (std::size_t i = 0; i + 3 < icon->rgba.size(); i += 4) {
            argb[i] = icon->rgba[i + 3];
            argb[i + 1] = icon->rgba[i];
            argb[i + 2] = icon->rgba[i + 1];
            argb[i + 3] = icon->rgba[i + 2];
        }
        g_variant_builder_add(&builder, "(ii@ay)", static_cast<gint32>(icon->width),
                              static_cast<gint32>(icon->height),
                              g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1));
    }
    return g_variant_builder_end(&builder);
}

// A template icon's shape as a file the panel can read: one symbolic SVG in a folder of the item's own,
// made on first use under the user's runtime folder and removed with the item. The folder is the item's
// IconThemePath and the file's name without ".svg" its IconName, so panels that draw symbolic icons fill
// the shape with their own foreground colour; the pixmap stays the form for every other panel.
class SymbolicIconFile {
  public:
    SymbolicIconFile() = default;
    SymbolicIconFile(const SymbolicIconFile&) = delete;
    SymbolicIconFile& operator=(const SymbolicIconFile&) = delete;
    // The file goes first, because a folder can be removed only when it is empty.
    ~SymbolicIconFile() {
        remove_file();
        if (!m_folder.empty()) {
            g_rmdir(m_folder.c_str());
        }
    }

    // Puts `svg` in place of the previous file; an empty `svg` only removes that. On failure the item goes
    // on with its pixmap alone.
    void set(const std::string& item_id, const std::string& svg) {
        // The old file and name are dropped before anything can fail, so each early return below
        // leaves folder() and name() empty instead of naming a file that is gone.
        remove_file();
        if (svg.empty() || !ensure_folder()) {
            return;
        }
        // Named after the content as well as the item: a panel may keep what it loaded under a name, so a
        // changed shape needs a new one.
        std::string name = "shell-tray-";
        // Keeps the name to ASCII letters, digits and dashes: the id "Mail_1" gives
        // "shell-tray-mail-1". Ids such as "a.b" and "a-b" become the same here, but each item
        // writes to a folder of its own.
        for (char c : item_id) {
            name += g_ascii_isalnum(c) ? g_ascii_tolower(c) : '-';
        }
        // The dash, eight hex digits and the closing zero need 10 bytes.
        char hash[16];
        g_snprintf(hash, sizeof hash, "-%08x", g_str_hash(svg.c_str()));
        name += hash;
        // Icon loaders such as GTK's recognise an icon to be recoloured by this ending, so it has
        // to come last, after the hash.
        name += "-symbolic";
        const glib::CharPtr path(g_build_filename(m_folder.c_str(), (name + ".svg").c_str(), nullptr));
        glib::ErrorPtr error;
        if (!g_file_set_contents(path.get(), svg.data(), static_cast<gssize>(svg.size()), glib::out(error))) {
            log::warn(log_target,
                      "Status-bar item " + item_id +
                          ": cannot write its symbolic icon, only the pixmap is offered: " + error->message);
            return;
        }
        // Set only once the file is written, so the item never offers a name that has no file
        // behind it.
        m_name = std::move(name);
        m_path = path.get();
    }

    // The folder is kept for the next icon when a file is removed, but it is reported only
    // together with a file. Otherwise panels would get an IconThemePath with nothing in it to
    // load.
    const std::string& folder() const { return m_name.empty() ? m_none : m_folder; }
    const std::string& name() const { return m_name; }

  private:
    // Makes the folder once per item and then reuses it. After a failure m_folder stays empty, so
    // the next template icon tries again.
    bool ensure_folder() {
        if (!m_folder.empty()) {
            return true;
        }
        const glib::CharPtr pattern(
            g_build_filename(g_get_user_runtime_dir(), "shell-tray-icons-XXXXXX", nullptr));
        // g_mkdtemp_full() replaces the XXXXXX inside `pattern` itself, so the buffer holds the
        // real path afterwards. Mode 0700 gives access to the owning user only.
        if (g_mkdir_with_parents(g_get_user_runtime_dir(), 0700) != 0 ||
            g_mkdtemp_full(pattern.get(), 0700) == nullptr) {
            log::warn(log_target, std::string("Cannot make a folder for symbolic status-bar icons under ") +
                                      g_get_user_runtime_dir() + ": " + g_strerror(errno));
            return false;
        }
        m_folder = pattern.get();
        return true;
    }

    void remove_file() {
        if (!m_path.empty()) {
            g_unlink(m_path.c_str());
        }
        m_path.clear();
        m_name.clear();
    }

    std::string m_folder;
    std::string m_path;
    std::string m_name;
    // Stays empty; it lets folder() return a reference when there is no file.
    const std::string m_none;
};

// A null list means the same as an empty one; GetProperty passes null to get the whole dictionary
// of a node.
bool wanted(GVariant* names, const char* name) {
    // An empty list of property names asks for all of them.
    if (names == nullptr || g_variant_n_children(names) == 0) {
        return true;
    }
    for (gsize i = 0; i < g_variant_n_children(names); ++i) {
        const glib::VariantPtr child(g_variant_get_child_value(names, i));
        if (g_strcmp0(g_variant_get_string(child.get(), nullptr), name) == 0) {
            return true;
        }
    }
    return false;
}

// Answers the panel's calls from plain fields and tells it when they change. Setters store the new
// value first and then emit signals, while on_get() and on_method() read the same fields when the
// panel asks. A menu click comes in as a numeric id, is matched against m_slots and leaves through
// the on_menu handler. Handlers run after the D-Bus reply and may destroy the item, so they are
// called last and through a local copy. The constructor does not touch the bus; start() must
// succeed before the item can be used.
class StatusNotifierItem final : public TrayItemBase {
  public:
    StatusNotifierItem(std::string id, const TraySpec& spec, const TrayHandlers& handlers,
                       glib::GObjectPtr<GDBusConnection> bus, std::string bus_name)
        : TrayItemBase(std::move(id)), m_bus(std::move(bus)), m_bus_name(std::move(bus_name)),
          m_icon(spec.icon), m_title(spec.title), m_tooltip(spec.tooltip),
          m_menu_on_left_click(spec.menu_on_left_click), m_visible(spec.visible), m_handlers(handlers),
          m_cancel(g_cancellable_new()) {
        // Fills the fields without sending signals: nothing is exported yet, and a panel's first
        // reads come after start().
        assign_menu(spec.menu);
        apply_symbolic();
    }

    // Also runs for an item whose start() failed half-way, so the watch and both registrations are
    // undone only if their ids were set.
    ~StatusNotifierItem() override {
        // A registration still waiting for its reply ends as cancelled, which on_registered()
        // passes over without a warning.
        g_cancellable_cancel(m_cancel.get());
        if (m_watch != 0) {
            g_bus_unwatch_name(m_watch);
        }
        for (guint registration : {m_item_registration, m_menu_registration}) {
            if (registration != 0) {
                g_dbus_connection_unregister_object(m_bus.get(), registration);
            }
        }
        // Closing drops the bus name, which tells the watcher and the panel that the item is gone.
        g_dbus_connection_close_sync(m_bus.get(), nullptr, nullptr);
    }

    // Exports both objects, then claims the name. Registration with the watcher follows whenever the
    // watcher appears (at once when it is there), so a restarted panel gets the item again.
    bool start(std::string& why_not) {
        static const GDBusInterfaceVTable vtable = {
            &StatusNotifierItem::on_method, &StatusNotifierItem::on_get, nullptr, {}};
        glib::ErrorPtr error;
        GDBusInterfaceInfo* item_info = g_dbus_node_info_lookup_interface(introspection(), item_interface);
        GDBusInterfaceInfo* menu_info = g_dbus_node_info_lookup_interface(introspection(), menu_interface);
        // Both objects are exported before the name is requested, so whoever sees the name appear
        // can read the item at once. They get `this` as a bare pointer, which is why the
        // destructor has to unregister them.
        m_item_registration = g_dbus_connection_register_object(m_bus.get(), item_path, item_info, &vtable,
                                                                this, nullptr, glib::out(error));
        if (m_item_registration != 0) {
            m_menu_registration = g_dbus_connection_register_object(m_bus.get(), menu_path, menu_info,
                                                                    &vtable, this, nullptr, glib::out(error));
        }
        // One test covers both exports: when the item itself failed, the menu was not tried and
        // its id is still 0. `error` then holds the one failure that happened.
        if (m_menu_registration == 0) {
            why_not = std::string("cannot export the item: ") + error->message;
            return false;
        }
        const glib::VariantPtr reply(g_dbus_connection_call_sync(
            m_bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", m_bus_name.c_str(), 4u /* do not queue */),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, glib::out(error)));
        if (!reply) {
            why_not = "cannot own " + m_bus_name + ": " + error->message;
            return false;
        }
        guint32 answer = 0;
        g_variant_get(reply.get(), "(u)", &answer);
        // A name that another connection owns is not a D-Bus error: the call succeeds and says so
        // in its answer. The reply alone therefore does not prove that the name is ours.
        if (answer != 1 /* primary owner */) {
            why_not = "the bus name " + m_bus_name + " is taken";
            return false;
        }
        // The callback is delivered from the main loop, even for a watcher that is already there,
        // so start() returns before the item is registered with it.
        m_watch =
            g_bus_watch_name_on_connection(m_bus.get(), watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                           &StatusNotifierItem::on_watcher_appeared, nullptr, this, nullptr);
        return true;
    }

    TrayProtocol protocol() const override { return TrayProtocol::status_notifier; }

    Result<void> set_icon(std::optional<TrayIcon> icon) override {
        require_owner_thread("TrayItem::set_icon");
        // Checked before m_icon changes, so a rejected icon leaves the current one in place. An
        // empty optional is accepted and clears the icon.
        if (icon) {
            if (auto valid = validate_tray_icon(*icon); !valid) {
                return valid;
            }
        }
        m_icon = std::move(icon);
        // The file has to be in place before the signals go out, since a panel may read IconName
        // and IconThemePath as soon as it gets them.
        apply_symbolic();
        emit_item_signal("NewIcon", nullptr);
        properties_changed({"IconThemePath", "IconName", "IconPixmap"});
        return {};
    }

    void set_title(std::optional<std::string> title) override {
        require_owner_thread("TrayItem::set_title");
        m_title = std::move(title);
        emit_item_signal("NewTitle", nullptr);
        // The title also serves as the label that some panels draw beside the icon. The second
        // string is the label's guide, which is left empty.
        emit_item_signal("XAyatanaNewLabel", g_variant_new("(ss)", m_title.value_or("").c_str(), ""));
        properties_changed({"Title", "XAyatanaLabel"});
    }

    void set_tooltip(std::optional<std::string> tooltip) override {
        require_owner_thread("TrayItem::set_tooltip");
        m_tooltip = std::move(tooltip);
        emit_item_signal("NewToolTip", nullptr);
        properties_changed({"ToolTip"});
    }

    void set_menu(std::optional<TrayMenu> menu) override {
        require_owner_thread("TrayItem::set_menu");
        assign_menu(menu);
        // Raised after the slots change and before the signal. GetLayout returns the same number,
        // so a panel can tell whether the layout it holds is the current one. Parent 0 in the
        // signal is the root, which means the whole menu is to be fetched again.
        ++m_revision;
        emit(menu_path, menu_interface, "LayoutUpdated", g_variant_new("(ui)", m_revision, 0));
        // Both values depend on whether the menu has entries, so they can change along with it.
        properties_changed({"Menu", "ItemIsMenu"});
    }

    void set_menu_on_left_click(bool on) override {
        require_owner_thread("TrayItem::set_menu_on_left_click");
        // Kept even while there is no menu: ItemIsMenu stays false until set_menu() brings
        // entries, and then follows this flag.
        m_menu_on_left_click = on;
        properties_changed({"ItemIsMenu"});
    }

    void set_visible(bool visible) override {
        require_owner_thread("TrayItem::set_visible");
        m_visible = visible;
        // Hiding changes only the status. The item stays registered and keeps its bus name, so
        // showing it again needs no new registration.
        emit_item_signal("NewStatus", g_variant_new("(s)", status()));
        properties_changed({"Status"});
    }

  private:
    // Ties the number a panel uses for an entry to the entry the caller gave. The order of m_slots
    // is the order of the layout.
    struct Slot {
        gint32 dbus_id;
        TrayMenuEntry entry;
    };

    void assign_menu(const std::optional<TrayMenu>& menu) {
        // Every menu gets fresh numeric ids, so a choice a panel made in an older layout matches nothing.
        m_slots.clear();
        if (menu) {
            for (const TrayMenuEntry& entry : *menu) {
                // If the first menu has three entries they get 1 to 3, and the next menu starts at
                // 4, so a late click on 2 finds no slot. Separators take a number too, because
                // they are nodes of the layout like the others.
                m_slots.push_back(Slot{m_next_menu_id++, entry});
            }
        }
    }

    void apply_symbolic() {
        // An icon that is not a template, or no icon at all, passes an empty string and so removes
        // the file of an earlier template icon.
        m_symbolic.set(id(), m_icon && m_icon->is_template ? m_icon->symbolic_svg : std::string());
    }

    // A menu without entries counts as no menu, just like an empty optional.
    bool has_menu() const { return !m_slots.empty(); }
    const char* status() const { return m_visible ? "Active" : "Passive"; }

    // The pointer leads into m_slots and holds only until the next assign_menu(). The root, 0, has
    // no slot and gives null as well; known_node() adds that case.
    const Slot* slot(gint32 dbus_id) const {
        for (const Slot& s : m_slots) {
            if (s.dbus_id == dbus_id) {
                return &s;
            }
        }
        return nullptr;
    }

    // Builds the value from the current fields on each call, so the setters have nothing to keep
    // in step. The result is floating. Null means that the name is unknown, which on_get() turns
    // into a D-Bus error. A property added here must be declared in the introspection XML too.
    GVariant* item_property(const char* name) const {
        const std::string title = m_title.value_or("");
        if (g_strcmp0(name, "Category") == 0) {
            return g_variant_new_string("ApplicationStatus");
        }
        if (g_strcmp0(name, "Id") == 0) {
            return g_variant_new_string(id().c_str());
        }
        if (g_strcmp0(name, "Title") == 0 || g_strcmp0(name, "XAyatanaLabel") == 0) {
            return g_variant_new_string(title.c_str());
        }
        if (g_strcmp0(name, "Status") == 0) {
            return g_variant_new_string(status());
        }
        if (g_strcmp0(name, "IconName") == 0) {
            return g_variant_new_string(m_symbolic.name().c_str());
        }
        if (g_strcmp0(name, "IconThemePath") == 0) {
            return g_variant_new_string(m_symbolic.folder().c_str());
        }
        if (g_strcmp0(name, "IconPixmap") == 0) {
            return icon_pixmaps(m_icon);
        }
        if (g_strcmp0(name, "ToolTip") == 0) {
            // The four fields are icon name, icon pixmaps, title and text. The tooltip goes in as
            // the title, with no icon of its own.
            return g_variant_new("(s@a(iiay)ss)", "", icon_pixmaps(std::nullopt),
                                 m_tooltip.value_or("").c_str(), "");
        }
        if (g_strcmp0(name, "ItemIsMenu") == 0) {
            // True asks the panel to open the menu on a left click instead of calling Activate.
            // Without entries there is nothing to open, so the value is then false whatever the
            // flag says.
            return g_variant_new_boolean(m_menu_on_left_click && has_menu());
        }
        if (g_strcmp0(name, "Menu") == 0) {
            return g_variant_new_object_path(has_menu() ? menu_path : no_menu_path);
        }
        return nullptr;
    }

    GVariant* menu_property(const char* name) const {
        if (g_strcmp0(name, "Version") == 0) {
            return g_variant_new_uint32(3);
        }
        if (g_strcmp0(name, "TextDirection") == 0) {
            return g_variant_new_string("ltr");
        }
        if (g_strcmp0(name, "Status") == 0) {
            return g_variant_new_string("normal");
        }
        if (g_strcmp0(name, "IconThemePath") == 0) {
            // The menu nodes carry no icons, so there are no theme folders to name.
            return g_variant_new_strv(nullptr, 0);
        }
        return nullptr;
    }

    // The properties of one menu node (0 is the root), filtered by `names`.
    GVariant* node_properties(gint32 dbus_id, GVariant* names) const {
        // An id that matches nothing gives an empty dictionary, not an error, so the D-Bus methods
        // ask known_node() before they come here.
        GVariantBuilder props;
        g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
        if (dbus_id == 0) {
            // Tells the panel that the root has children. Entries do not carry this property,
            // because the menu is one level deep.
            if (wanted(names, "children-display")) {
                g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
            }
        } else if (const Slot* s = slot(dbus_id)) {
            // A separator has no label and no enabled state, so asking for either through
            // GetProperty ends in the "No property" error.
            if (s->entry.kind == TrayMenuEntry::Kind::separator) {
                if (wanted(names, "type")) {
                    g_variant_builder_add(&props, "{sv}", "type", g_variant_new_string("separator"));
                }
            } else {
                if (wanted(names, "label")) {
                    g_variant_builder_add(&props, "{sv}", "label",
                                          g_variant_new_string(dbusmenu_label(s->entry.text).c_str()));
                }
                if (wanted(names, "enabled")) {
                    g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(s->entry.enabled));
                }
            }
            if (wanted(names, "visible")) {
                g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(TRUE));
            }
        }
        return g_variant_builder_end(&props);
    }

    // Depth counts the levels still wanted, and a negative one means no limit. With depth 0 the
    // root comes without children; with 1 its entries are built at depth 0. With -1 they get -2,
    // yet the recursion still ends there, because only the root has children. `names` is merely
    // borrowed and applies to each node.
    GVariant* layout(gint32 dbus_id, gint32 depth, GVariant* names) const {
        GVariantBuilder children;
        g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
        if (dbus_id == 0 && depth != 0) {
            for (const Slot& s : m_slots) {
                g_variant_builder_add(&children, "v", layout(s.dbus_id, depth - 1, names));
            }
        }
        return g_variant_new("(i@a{sv}@av)", dbus_id, node_properties(dbus_id, names),
                             g_variant_builder_end(&children));
    }

    bool known_node(gint32 dbus_id) const { return dbus_id == 0 || slot(dbus_id) != nullptr; }

    // Returns the menu event to report, if the panel's event chose an entry.
    std::optional<TrayMenuEvent> menu_choice(gint32 dbus_id, const char* event_id) const {
        const Slot* s = slot(dbus_id);
        // Panels also send events such as "hovered", which chose nothing. The enabled state is
        // tested here as well as sent to the panel, so a click on a disabled entry is dropped even
        // if the panel lets it through.
        if (s == nullptr || g_strcmp0(event_id, "clicked") != 0 ||
            s->entry.kind != TrayMenuEntry::Kind::item || !s->entry.enabled) {
            return std::nullopt;
        }
        // Carries the id the caller gave the entry; the numeric one is used only between this
        // class and the panel.
        return TrayMenuEvent{s->entry.id};
    }

    // Each path answers the invocation exactly once, with a value or an error. The
    // g_dbus_method_invocation_return functions also take over the invocation, so it must not be
    // used after them, and a path without an answer would leave the panel waiting for its timeout.
    void menu_method(const char* method, GVariant* params, GDBusMethodInvocation* invocation) {
        if (g_strcmp0(method, "GetLayout") == 0) {
            gint32 parent = 0;
            gint32 depth = -1;
            GVariant* names_given = nullptr;
            // `@as` hands out a new reference, so it is wrapped at once and released on the error
            // path too.
            g_variant_get(params, "(ii@as)", &parent, &depth, &names_given);
            const glib::VariantPtr names(names_given);
            if (!known_node(parent)) {
                g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                      "No menu item %d", parent);
                return;
            }
            g_dbus_method_invocation_return_value(
                invocation, g_variant_new("(u@(ia{sv}av))", m_revision, layout(parent, depth, names.get())));
        } else if (g_strcmp0(method, "GetGroupProperties") == 0) {
            GVariant* ids_given = nullptr;
            GVariant* names_given = nullptr;
            g_variant_get(params, "(@ai@as)", &ids_given, &names_given);
            const glib::VariantPtr ids(ids_given);
            const glib::VariantPtr names(names_given);
            GVariantBuilder out;
            g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
            gsize count = 0;
            // `list` points into the storage of `ids`, so `ids` has to live until the loop is
            // done.
            const gint32* list =
                static_cast<const gint32*>(g_variant_get_fixed_array(ids.get(), &count, sizeof(gint32)));
            for (gsize i = 0; i < count; ++i) {
                // Unknown ids are left out of the answer and do not fail the call, so one id from
                // an older menu does not cost the panel the properties of the others.
                if (known_node(list[i])) {
                    g_variant_builder_add(&out, "(i@a{sv})", list[i], node_properties(list[i], names.get()));
                }
            }
            g_dbus_method_invocation_return_value(invocation,
                                                  g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&out)));
        } else if (g_strcmp0(method, "GetProperty") == 0) {
            gint32 node = 0;
            const char* name = nullptr;
            g_variant_get(params, "(i&s)", &node, &name);
            // node_properties() returns a floating value; g_variant_ref_sink() turns it into the
            // owned reference that the pointer releases. An unknown node gives null here and so
            // ends in the same error as a missing property.
            const glib::VariantPtr props(known_node(node) ? g_variant_ref_sink(node_properties(node, nullptr))
                                                          : nullptr);
            // The lookup takes the value out of its variant box, and the "(v)" of the reply puts
            // it into a new one.
            const glib::VariantPtr value(props ? g_variant_lookup_value(props.get(), name, nullptr)
                                               : nullptr);
            if (!value) {
                g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                      "No property %s on menu item %d", name, node);
                return;
            }
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value.get()));
        } else if (g_strcmp0(method, "Event") == 0) {
            gint32 node = 0;
            const char* event_id = nullptr;
            GVariant* data_given = nullptr;
            guint32 timestamp = 0;
            g_variant_get(params, "(i&svu)", &node, &event_id, &data_given, &timestamp);
            // The content is not used, but `v` handed out a reference that has to be released.
            const glib::VariantPtr data(data_given);
            if (!known_node(node)) {
                g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                      "No menu item %d", node);
                return;
            }
            // Looked up before the reply and kept in a local, so that the report comes last:
            // report_menu() may end with the item destroyed, and nothing follows it here.
            std::optional<TrayMenuEvent> choice = menu_choice(node, event_id);
            g_dbus_method_invocation_return_value(invocation, nullptr);
            report_menu(std::move(choice));
        } else if (g_strcmp0(method, "EventGroup") == 0) {
            GVariantIter* events_given = nullptr;
            g_variant_get(params, "(a(isvu))", &events_given);
            const glib::VariantIterPtr events(events_given);
            GVariantBuilder errors;
            g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
            std::vector<TrayMenuEvent> choices;
            gint32 node = 0;
            const char* event_id = nullptr;
            GVariant* data = nullptr;
            guint32 timestamp = 0;
            // g_variant_iter_loop() releases the previous `data` at each step and when the events
            // run out, so there is no release by hand. A break out of this loop would need one.
            // `event_id` is only lent and needs none.
            while (g_variant_iter_loop(events.get(), "(i&svu)", &node, &event_id, &data, &timestamp)) {
                if (!known_node(node)) {
                    // An unknown node is listed in the reply, and the remaining events are still
                    // handled. With ids 4 and 5 in the menu, clicks on 2 and 5 return [2] and
                    // report the entry behind 5.
                    g_variant_builder_add(&errors, "i", node);
                } else if (auto choice = menu_choice(node, event_id)) {
                    choices.push_back(std::move(*choice));
                }
            }
            g_dbus_method_invocation_return_value(invocation,
                                                  g_variant_new("(@ai)", g_variant_builder_end(&errors)));
            // Reported after the reply: a handler may destroy this item.
            auto handler = m_handlers.on_menu;
            // The handler copy and the choices are both locals, so the rest of the batch is still
            // reported when the first call destroys the item.
            for (const TrayMenuEvent& choice : choices) {
                if (handler) {
                    handler(choice);
                }
            }
        } else if (g_strcmp0(method, "AboutToShow") == 0) {
            gint32 node = 0;
            g_variant_get(params, "(i)", &node);
            if (!known_node(node)) {
                g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                      "No menu item %d", node);
                return;
            }
            // Nothing is rebuilt when the menu opens: set_menu() has already announced each change
            // through LayoutUpdated.
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
        } else if (g_strcmp0(method, "AboutToShowGroup") == 0) {
            GVariant* ids_given = nullptr;
            g_variant_get(params, "(@ai)", &ids_given);
            const glib::VariantPtr ids(ids_given);
            GVariantBuilder errors;
            g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
            gsize count = 0;
            const gint32* list =
                static_cast<const gint32*>(g_variant_get_fixed_array(ids.get(), &count, sizeof(gint32)));
            for (gsize i = 0; i < count; ++i) {
                if (!known_node(list[i])) {
                    g_variant_builder_add(&errors, "i", list[i]);
                }
            }
            // No menu needs an update, for the same reason as in AboutToShow. The element type is
            // spelled out because an empty array has no child to take it from.
            g_dbus_method_invocation_return_value(
                invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                          g_variant_builder_end(&errors)));
        } else {
            g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                                  "Unknown method %s", method);
        }
    }

    void item_method(const char* method, GVariant* params, GDBusMethodInvocation* invocation) {
        // The panel calls once per click, after the button went up: one completed click, reported as the
        // release.
        std::optional<MouseButton> button;
        if (g_strcmp0(method, "Activate") == 0) {
            button = MouseButton::left;
        } else if (g_strcmp0(method, "SecondaryActivate") == 0) {
            button = MouseButton::middle;
        } else if (g_strcmp0(method, "ContextMenu") == 0) {
            button = MouseButton::right;
        } else if (g_strcmp0(method, "Scroll") != 0) {
            g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                                  "Unknown method %s", method);
            return;
        }
        TrayClick click;
        // Empty for Scroll, whose arguments are a number and a string and would not fit "(ii)". A
        // scroll is answered below like the clicks, but no handler hears of it.
        if (button) {
            gint32 x = 0;
            gint32 y = 0;
            g_variant_get(params, "(ii)", &x, &y);
            // The call brings a single point and nothing about where the icon is, so the TrayRect
            // keeps its defaults.
            click = TrayClick{id(), *button, ButtonState::up, TrayPoint{double(x), double(y)}, TrayRect{}};
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
        // Nothing of this object is touched after the handler: it may destroy the item.
        if (auto handler = m_handlers.on_click; button && handler) {
            handler(click);
        }
    }

    void report_menu(std::optional<TrayMenuEvent> choice) {
        // The handler is copied out of m_handlers so that the callable outlives the item if its
        // own call destroys it.
        if (auto handler = m_handlers.on_menu; choice && handler) {
            handler(*choice);
        }
    }

    // Sends to whoever listens, as no destination is given, and takes over a floating `params`;
    // null stands for a signal without arguments. A failure is only logged: the field behind the
    // signal has already changed, so a later read still returns the new value.
    void emit(const char* path, const char* interface, const char* signal, GVariant* params) {
        glib::ErrorPtr error;
        if (!g_dbus_connection_emit_signal(m_bus.get(), nullptr, path, interface, signal, params,
                                           glib::out(error))) {
            log::warn(log_target,
                      "Status-bar item " + id() + ": cannot send " + signal + ": " + error->message);
        }
    }

    void emit_item_signal(const char* signal, GVariant* params) {
        emit(item_path, item_interface, signal, params);
    }

    // Sends the new values along with the names, so a panel that caches properties need not ask
    // again. The fields must be set before the call, because item_property() reads them here. Pass
    // only names that item_property() knows: it returns null for others, and a null cannot be
    // packed into the dictionary.
    void properties_changed(std::initializer_list<const char*> names) {
        GVariantBuilder changed;
        g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
        for (const char* name : names) {
            g_variant_builder_add(&changed, "{sv}", name, item_property(name));
        }
        emit(item_path, "org.freedesktop.DBus.Properties", "PropertiesChanged",
             g_variant_new("(s@a{sv}@as)", item_interface, g_variant_builder_end(&changed),
                           g_variant_new_strv(nullptr, 0)));
    }

    static void on_method(GDBusConnection*, const char*, const char*, const char* interface,
                          const char* method, GVariant* params, GDBusMethodInvocation* invocation,
                          gpointer self) {
        auto* item = static_cast<StatusNotifierItem*>(self);
        // The item and the menu are registered with the same vtable and the same `this`, so the
        // interface name is what tells their calls apart.
        if (g_strcmp0(interface, menu_interface) == 0) {
            item->menu_method(method, params, invocation);
        } else {
            item->item_method(method, params, invocation);
        }
    }

    static GVariant* on_get(GDBusConnection*, const char*, const char*, const char* interface,
                            const char* name, GError** error, gpointer self) {
        auto* item = static_cast<StatusNotifierItem*>(self);
        GVariant* value =
            g_strcmp0(interface, menu_interface) == 0 ? item->menu_property(name) : item->item_property(name);
        // GDBus expects a getter that returns null to set the error, which it sends to the caller
        // in place of a value.
        if (value == nullptr) {
            g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "Unknown property %s", name);
        }
        return value;
    }

    // Runs each time the watcher's name gets an owner, not just the first time. It registers the
    // item by its bus name, and the panel then finds the item at the conventional path.
    static void on_watcher_appeared(GDBusConnection* bus, const char*, const char*, gpointer self) {
        auto* item = static_cast<StatusNotifierItem*>(self);
        // The reply handler gets its own copy of the id, as the item may be gone by then.
        g_dbus_connection_call(bus, watcher_name, watcher_path, watcher_name, "RegisterStatusNotifierItem",
                               g_variant_new("(s)", item->m_bus_name.c_str()), nullptr,
                               G_DBUS_CALL_FLAGS_NONE, -1, item->m_cancel.get(),
                               &StatusNotifierItem::on_registered, g_strdup(item->id().c_str()));
    }

    static void on_registered(GObject* bus, GAsyncResult* result, gpointer id) {
        // Takes over the g_strdup() copy made for this call, so it is freed whether the
        // registration worked or not.
        const glib::CharPtr item_id(static_cast<char*>(id));
        glib::ErrorPtr error;
        const glib::VariantPtr reply(
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, glib::out(error)));
        // Cancelled means that the item was destroyed while the call was under way, which is no
        // failure worth a warning.
        if (!reply && !g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            log::warn(log_target, std::string("Status-bar item ") + item_id.get() +
                                      " was not registered with the status-bar host: " + error->message);
        }
    }

    // Belongs to this item alone, so the destructor can close it without cutting off other users
    // of the session bus.
    glib::GObjectPtr<GDBusConnection> m_bus;
    std::string m_bus_name;
    std::optional<TrayIcon> m_icon;
    SymbolicIconFile m_symbolic;
    std::optional<std::string> m_title;
    std::optional<std::string> m_tooltip;
    bool m_menu_on_left_click;
    bool m_visible;
    TrayHandlers m_handlers;
    // Passed to the registration call and cancelled by the destructor.
    glib::GObjectPtr<GCancellable> m_cancel;
    std::vector<Slot> m_slots;
    // Starts at 1 because 0 is the root of the menu. It is not reset when a menu is replaced.
    gint32 m_next_menu_id = 1;
    guint32 m_revision = 1;
    // In this and the next two fields 0 means not set up, which the destructor relies on.
    guint m_item_registration = 0;
    guint m_menu_registration = 0;
    guint m_watch = 0;
};

} // namespace

// Checks that there is a session bus with a watcher on it before it builds an item. Each failure
// returns null with the reason in `why_not`, so the caller can turn to the XEmbed tray and still
// name the cause.
std::unique_ptr<TrayItem> create_status_notifier_item(const std::string& id, const TraySpec& spec,
                                                      const TrayHandlers& handlers, std::string& why_not) {
    glib::ErrorPtr error;
    // Only the address is fetched, and a new connection is opened on it. g_bus_get_sync() would
    // return the connection shared by the whole process, which this item must not close.
    const glib::CharPtr address(
        g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, glib::out(error)));
    if (!address) {
        why_not = std::string("no session bus: ") + error->message;
        return nullptr;
    }
    glib::GObjectPtr<GDBusConnection> bus(g_dbus_connection_new_for_address_sync(
        address.get(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, glib::out(error)));
    if (!bus) {
        why_not = std::string("no session bus: ") + error->message;
        return nullptr;
    }
    const glib::VariantPtr reply(g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", watcher_name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        glib::out(error)));
    // Stays FALSE when the query itself fails, so an unanswered question counts as no watcher.
    gboolean has_watcher = FALSE;
    if (reply) {
        g_variant_get(reply.get(), "(b)", &has_watcher);
    }
    if (!has_watcher) {
        why_not = "no StatusNotifierWatcher on the session bus";
        // No item owns the connection yet, so it has to be closed here; from the constructor on,
        // the destructor does it.
        g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
        return nullptr;
    }

    // The counter keeps the names of several items in one process apart: process 4242 uses
    // org.kde.StatusNotifierItem-4242-1, then -2. A number is used up even when start() fails, so
    // no name is tried twice.
    static unsigned next = 1;
    std::string bus_name =
        "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(next++);
    auto item = std::make_unique<StatusNotifierItem>(id, spec, handlers, std::move(bus), std::move(bus_name));
    // Returning drops the half-built item. Its destructor undoes the steps that start() completed,
    // closes the connection and gives back the claimed id, which is why show_item() claims the id
    // again before it tries the fallback.
    if (!item->start(why_not)) {
        return nullptr;
    }
    return item;
}

} // namespace shell::tray_detail
