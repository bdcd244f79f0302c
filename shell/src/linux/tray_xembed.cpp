// The fallback for desktops without a StatusNotifierWatcher: an XEmbed tray icon (GtkStatusIcon). Unlike a
// StatusNotifierItem it sees the pointer itself, so it reports every press and every release.
//
// GtkStatusIcon is deprecated in GTK 3 but remains the toolkit's only XEmbed tray client.
#define GDK_DISABLE_DEPRECATION_WARNINGS

#include "glib_ptr.hpp"
#include "tray_internal.hpp"

#include <gtk/gtk.h>
#include <utility>

namespace shell::tray_detail {

namespace {

// Shows a tray entry through a GtkStatusIcon, with a GtkMenu that is rebuilt whenever its entries
// change. The factory at the end refuses without a display; otherwise it builds one item, which
// applies the whole spec in its constructor through the same apply_ helpers the setters use later.
// GTK signals then come back to static callbacks that get the item as a raw pointer, turn events
// into clicks or menu events and pass them to the stored handlers. That pointer must stay valid
// until the destructor has disconnected the icon and destroyed the menu.
constexpr const char* entry_id_key = "shell-tray-entry-id";

// GDK numbers the buttons from 1. Anything past 3, such as a side button with number 8, gives
// nullopt, and on_button then reports no click for it.
std::optional<MouseButton> button_of(guint button) {
    switch (button) {
    case 1:
        return MouseButton::left;
    case 2:
        return MouseButton::middle;
    case 3:
        return MouseButton::right;
    default:
        return std::nullopt;
    }
}

// GTK keeps this object's address as signal data, so an item must stay where it was constructed.
class XEmbedItem final : public TrayItemBase {
  public:
    XEmbedItem(std::string id, const TraySpec& spec, const TrayHandlers& handlers)
        : TrayItemBase(std::move(id)), m_icon(gtk_status_icon_new()),
          m_menu_on_left_click(spec.menu_on_left_click), m_handlers(handlers) {
        gtk_status_icon_set_name(icon(), this->id().c_str());
        g_signal_connect(icon(), "button-press-event", G_CALLBACK(&XEmbedItem::on_button), this);
        g_signal_connect(icon(), "button-release-event", G_CALLBACK(&XEmbedItem::on_button), this);
        apply_icon(spec.icon);
        apply_title(spec.title);
        apply_tooltip(spec.tooltip);
        apply_menu(spec.menu);
        // A new GtkStatusIcon starts out visible, so a spec that asks for a hidden item has to
        // switch it off here.
        gtk_status_icon_set_visible(icon(), spec.visible);
    }

    ~XEmbedItem() override {
        // Disconnecting comes first, so that nothing the teardown triggers on the icon can call
        // back into a half-destroyed item.
        g_signal_handlers_disconnect_by_data(icon(), this);
        gtk_status_icon_set_visible(icon(), FALSE);
        drop_menu();
    }

    TrayProtocol protocol() const override { return TrayProtocol::xembed; }

    Result<void> set_icon(std::optional<TrayIcon> icon) override {
        require_owner_thread("TrayItem::set_icon");
        if (icon) {
            // Checked before anything is applied: a rejected picture leaves the current icon in
            // place. An absent one skips the check and clears the image.
            if (auto valid = validate_tray_icon(*icon); !valid) {
                return valid;
            }
        }
        apply_icon(icon);
        return {};
    }

    void set_title(std::optional<std::string> title) override {
        require_owner_thread("TrayItem::set_title");
        apply_title(title);
    }

    void set_tooltip(std::optional<std::string> tooltip) override {
        require_owner_thread("TrayItem::set_tooltip");
        apply_tooltip(tooltip);
    }

    void set_menu(std::optional<TrayMenu> menu) override {
        require_owner_thread("TrayItem::set_menu");
        apply_menu(menu);
    }

    void set_menu_on_left_click(bool on) override {
        require_owner_thread("TrayItem::set_menu_on_left_click");
        m_menu_on_left_click = on;
    }

    void set_visible(bool visible) override {
        require_owner_thread("TrayItem::set_visible");
        gtk_status_icon_set_visible(icon(), visible);
    }

  private:
    GtkStatusIcon* icon() const { return m_icon.get(); }

    void apply_icon(const std::optional<TrayIcon>& picture) {
        if (!picture) {
            gtk_status_icon_set_from_pixbuf(icon(), nullptr);
            return;
        }
        // g_bytes_new copies the pixels and the pixbuf holds its own reference to that copy, so
        // the caller's picture may go away afterwards. Rows are packed RGBA without padding: a
        // picture 16 pixels wide has a row stride of 64 bytes.
        const glib::BytesPtr bytes(g_bytes_new(picture->rgba.data(), picture->rgba.size()));
        const glib::GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_bytes(
            bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(picture->width),
            static_cast<int>(picture->height), static_cast<int>(picture->width * 4)));
        gtk_status_icon_set_from_pixbuf(icon(), pixbuf.get());
    }

    // An XEmbed tray shows no text beside the icon; the title still names the icon for assistive tools.
    void apply_title(const std::optional<std::string>& title) {
        gtk_status_icon_set_title(icon(), title.value_or("").c_str());
    }

    void apply_tooltip(const std::optional<std::string>& tooltip) {
        gtk_status_icon_set_tooltip_text(icon(), tooltip ? tooltip->c_str() : nullptr);
    }

    // Destroying the widget makes GTK let go of the menu and its entries; releasing our reference
    // alone would not force that. Does nothing when there is no menu.
    void drop_menu() {
        if (m_menu) {
            gtk_widget_destroy(GTK_WIDGET(m_menu.get()));
            m_menu = {};
        }
    }

    // Replaces the menu as a whole. An empty list counts as no menu, so a press never pops up an
    // empty one.
    void apply_menu(const std::optional<TrayMenu>& menu) {
        drop_menu();
        if (!menu || menu->empty()) {
            return;
        }
        // A new widget's reference is floating; sinking it makes m_menu a real owner.
        m_menu = glib::GObjectPtr<GtkMenu>(GTK_MENU(g_object_ref_sink(gtk_menu_new())));
        for (const TrayMenuEntry& entry : *menu) {
            GtkWidget* widget = nullptr;
            if (entry.kind == TrayMenuEntry::Kind::separator) {
                widget = gtk_separator_menu_item_new();
            } else {
                // A plain label: the text is shown as is, underscores included.
                widget = gtk_menu_item_new_with_label(entry.text.c_str());
                gtk_widget_set_sensitive(widget, entry.enabled);
                // The widget owns this copy of the id and frees it with itself, so the id outlives
                // the TrayMenu it came from. Separators get neither an id nor a handler.
                g_object_set_data_full(G_OBJECT(widget), entry_id_key, g_strdup(entry.id.c_str()), g_free);
                g_signal_connect(widget, "activate", G_CALLBACK(&XEmbedItem::on_menu_item), this);
            }
            gtk_widget_show(widget);
            gtk_menu_shell_append(GTK_MENU_SHELL(m_menu.get()), widget);
        }
    }

    // Serves both button signals. With a menu set, a right press opens it and is also reported as
    // right, down; the release is reported as up and opens nothing.
    static gboolean on_button(GtkStatusIcon* icon, GdkEventButton* event, gpointer self) {
        auto* item = static_cast<XEmbedItem*>(self);
        // A double click also brings a GDK_2BUTTON_PRESS after its second press; the presses and releases
        // alone describe it.
        if (event->type != GDK_BUTTON_PRESS && event->type != GDK_BUTTON_RELEASE) {
            return TRUE;
        }
        std::optional<MouseButton> button = button_of(event->button);
        if (!button) {
            return FALSE;
        }
        TrayClick click{item->id(), *button,
                        event->type == GDK_BUTTON_PRESS ? ButtonState::down : ButtonState::up,
                        TrayPoint{event->x_root, event->y_root}, TrayRect{}};
        GdkRectangle area{};
        // When GTK cannot tell the geometry, the click keeps its default rectangle.
        if (gtk_status_icon_get_geometry(icon, nullptr, &area, nullptr)) {
            click.rect = TrayRect{double(area.x), double(area.y), double(area.width), double(area.height)};
        }
        if (event->type == GDK_BUTTON_PRESS && item->m_menu &&
            (*button == MouseButton::right || (*button == MouseButton::left && item->m_menu_on_left_click))) {
            gtk_menu_popup_at_pointer(item->m_menu.get(), reinterpret_cast<GdkEvent*>(event));
        }
        // Last: the handler may destroy this item.
        if (auto handler = item->m_handlers.on_click) {
            handler(click);
        }
        return TRUE;
    }

    static void on_menu_item(GtkMenuItem* widget, gpointer self) {
        auto* item = static_cast<XEmbedItem*>(self);
        const auto* entry_id = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), entry_id_key));
        if (auto handler = item->m_handlers.on_menu; handler && entry_id != nullptr) {
            handler(TrayMenuEvent{entry_id});
        }
    }

    glib::GObjectPtr<GtkStatusIcon> m_icon;
    glib::GObjectPtr<GtkMenu> m_menu;
    bool m_menu_on_left_click;
    TrayHandlers m_handlers;
};

} // namespace

std::unique_ptr<TrayItem> create_xembed_item(const std::string& id, const TraySpec& spec,
                                             const TrayHandlers& handlers, std::string& why_not) {
    // GTK is initialised by the application's platform; without a display there is no tray to embed in.
    if (gdk_display_get_default() == nullptr) {
        why_not = "no display for an XEmbed tray icon";
        return nullptr;
    }
    return std::make_unique<XEmbedItem>(id, spec, handlers);
}

} // namespace shell::tray_detail
