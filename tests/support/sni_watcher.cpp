/*
 * Plays the panel's side of the StatusNotifierItem protocol over D-Bus. start() opens a
 * connection, exports the watcher object and takes the name; from then on registrations go through
 * Impl::add into the entry list, and on_vanished takes items out when their bus name is gone. In
 * the other direction, each question or click goes through Impl::call, which sends it and iterates
 * the main loop until the answer. Both directions share the default main context, so the entry
 * list changes only while that context is iterated.
 */
#include "sni_watcher.hpp"

#include <gio/gio.h>
#include <list>

namespace zelk::test {

// The condition is asked before the first iteration, so one that already holds returns without
// serving any event. It may be asked twice in a row at the end, so it should have no side effects.
bool run_main_loop_until(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) {
            break;
        }
        // A timer makes sure the blocking iteration returns by the deadline even if nothing else happens.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count() + 1;
        // The cast above cuts off part milliseconds, hence its + 1: with 0.4 ms left the timer
        // gets 1 ms, not 0, and the loop does not spin until the deadline.
        GSource* timer = g_timeout_source_new(static_cast<guint>(left));
        g_source_set_callback(
            timer, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
        g_source_attach(timer, nullptr);
        g_main_context_iteration(nullptr, TRUE);
        // When another event ended the iteration, the timer is still attached; without this, one
        // would pile up in the context for each turn of the loop.
        g_source_destroy(timer);
        g_source_unref(timer);
    }
    return done();
}

namespace {

// GDBus checks incoming calls against this description before it passes them on, so on_method can
// count on exactly one string argument.
constexpr const char* watcher_xml = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)xml";

// The outcome of one asynchronous call, shared with its reply handler, which may run after the caller gave
// up waiting.
struct CallState {
    // Set on success and on failure alike; a null reply with `done` true means the call failed and
    // `error` holds the reason.
    bool done = false;
    GVariant* reply = nullptr;
    std::string error;
    ~CallState() {
        // The state owns this reference, so a reply that comes after the caller gave up is still
        // released, with the last share of the state.
        if (reply != nullptr) {
            g_variant_unref(reply);
        }
    }
};

// Looks the value up without a type, as it may be a string or, like the Menu property, an object
// path. A missing key and a value of another type both give an empty text.
std::string lookup_string(GVariant* dict, const char* key) {
    g_autoptr(GVariant) value = g_variant_lookup_value(dict, key, nullptr);
    if (value == nullptr || (!g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) &&
                             !g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH))) {
        return {};
    }
    return g_variant_get_string(value, nullptr);
}

// A value that is not a boolean counts as missing. The empty optional lets each caller pick its
// own default: true for a menu entry's "enabled", false for "ItemIsMenu".
std::optional<bool> lookup_bool(GVariant* dict, const char* key) {
    g_autoptr(GVariant) value = g_variant_lookup_value(dict, key, G_VARIANT_TYPE_BOOLEAN);
    if (value == nullptr) {
        return std::nullopt;
    }
    return g_variant_get_boolean(value) != FALSE;
}

// Accepts null, which is what the lookup of an absent IconPixmap gives, and returns no pixmaps for
// it.
std::vector<SniPixmap> pixmaps(GVariant* array) {
    std::vector<SniPixmap> out;
    if (array == nullptr) {
        return out;
    }
    for (gsize i = 0; i < g_variant_n_children(array); ++i) {
        g_autoptr(GVariant) entry = g_variant_get_child_value(array, i);
        SniPixmap pixmap;
        gint32 width = 0;
        gint32 height = 0;
        g_autoptr(GVariant) bytes = nullptr;
        g_variant_get(entry, "(ii@ay)", &width, &height, &bytes);
        pixmap.width = width;
        pixmap.height = height;
        gsize size = 0;
        // The pointer leads into `bytes`, so the data is copied before that is released. The
        // length is the array's own and is not compared with the dimensions: a 2 by 2 icon should
        // bring 2 * 2 * 4 = 16 bytes, but whatever was sent is kept for the test to judge.
        const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &size, 1));
        pixmap.argb.assign(data, data + size);
        out.push_back(std::move(pixmap));
    }
    return out;
}

// Takes one (ia{sv}av) node and calls itself for the children, so the result is a full copy of the
// tree that does not depend on the reply.
DbusMenuNode menu_node(GVariant* node) {
    DbusMenuNode out;
    gint32 id = 0;
    g_autoptr(GVariant) props = nullptr;
    g_autoptr(GVariant) children = nullptr;
    g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
    out.id = id;
    out.type = lookup_string(props, "type");
    out.label = lookup_string(props, "label");
    // A dbusmenu entry may leave out properties that have their default value, and both of these
    // default to true.
    out.enabled = lookup_bool(props, "enabled").value_or(true);
    out.visible = lookup_bool(props, "visible").value_or(true);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        // The children array holds variants, so each child is taken out of the array first and
        // then out of its box.
        g_autoptr(GVariant) boxed = g_variant_get_child_value(children, i);
        g_autoptr(GVariant) child = g_variant_get_variant(boxed);
        out.children.push_back(menu_node(child));
    }
    return out;
}

} // namespace

struct SniWatcher::Impl {
    // One registered item. Its address is the user data of its name watch, so an entry must not
    // move or go away while that watch is active.
    struct Entry {
        Impl* owner;
        SniItemRef ref;
        guint watch = 0;
    };

    GDBusConnection* bus = nullptr;
    GDBusNodeInfo* info = nullptr;
    guint registration = 0;
    // A list, because adding or removing one entry leaves the addresses of the others as they are;
    // a vector could move them under their watches.
    std::list<Entry> entries;

    // Also cleans up after a start() that failed half-way, hence the checks for parts that were
    // not made. Watches go first, as their callbacks point into `entries`, and the object is
    // unregistered while the connection still exists. Closing the connection makes the bus give up
    // the watcher name.
    ~Impl() {
        for (Entry& entry : entries) {
            g_bus_unwatch_name(entry.watch);
        }
        if (registration != 0) {
            g_dbus_connection_unregister_object(bus, registration);
        }
        if (bus != nullptr) {
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        if (info != nullptr) {
            g_dbus_node_info_unref(info);
        }
    }

    // The form in which items are listed and announced: ":1.42" and "/StatusNotifierItem" become
    // ":1.42/StatusNotifierItem". It also decides whether two registrations are the same item.
    static std::string key(const SniItemRef& ref) { return ref.bus_name + ref.object_path; }

    GVariant* registered() const {
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
        for (const Entry& entry : entries) {
            g_variant_builder_add(&builder, "s", key(entry.ref).c_str());
        }
        return g_variant_builder_end(&builder);
    }

    // A repeated registration is ignored and sends no second signal.
    void add(SniItemRef ref) {
        for (const Entry& entry : entries) {
            if (key(entry.ref) == key(ref)) {
                return;
            }
        }
        Entry& entry = entries.emplace_back(Entry{this, std::move(ref), 0});
        // The watch also reports a name that has no owner to begin with, so an item registered
        // under such a name is dropped again once the main loop runs.
        entry.watch =
            g_bus_watch_name_on_connection(bus, entry.ref.bus_name.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE,
                                           nullptr, &Impl::on_vanished, &entry, nullptr);
        g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                      "StatusNotifierItemRegistered",
                                      g_variant_new("(s)", key(entry.ref).c_str()), nullptr);
    }

    // Runs from the main loop when the item's bus name has lost its owner.
    static void on_vanished(GDBusConnection* bus, const char*, gpointer data) {
        auto* entry = static_cast<Entry*>(data);
        Impl* self = entry->owner;
        // Copied now, because the signal below needs the text after the entry is gone.
        const std::string gone = key(entry->ref);
        g_bus_unwatch_name(entry->watch);
        // Compares addresses, so exactly the entry this watch belongs to is removed. The watch was
        // ended first, since its user data is about to be destroyed.
        self->entries.remove_if([entry](const Entry& e) { return &e == entry; });
        g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                      "StatusNotifierItemUnregistered", g_variant_new("(s)", gone.c_str()),
                                      nullptr);
    }

    static void on_method(GDBusConnection*, const char* sender, const char*, const char*, const char* method,
                          GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        const char* service = nullptr;
        // `service` is borrowed from `params` and is not freed here; building the SniItemRef
        // copies it.
        g_variant_get(params, "(&s)", &service);
        if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
            // An item names either its bus name (objects at the usual path) or its object path (on the
            // connection it calls from).
            if (service[0] == '/') {
                // For example, "/org/test/item" called from ":1.42" is kept as that path on
                // ":1.42".
                self->add(SniItemRef{sender, service});
            } else {
                self->add(SniItemRef{service, "/StatusNotifierItem"});
            }
        }
        // Both methods are answered with an empty reply; registering a host has no other effect
        // here.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    static GVariant* on_get(GDBusConnection*, const char*, const char*, const char*, const char* name,
                            GError** error, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (g_strcmp0(name, "RegisteredStatusNotifierItems") == 0) {
            return self->registered();
        }
        if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) {
            // Reported as true whether or not a host has registered, since the test itself acts as
            // the panel.
            return g_variant_new_boolean(TRUE);
        }
        if (g_strcmp0(name, "ProtocolVersion") == 0) {
            return g_variant_new_int32(0);
        }
        // GDBus requires an error to be set whenever a getter returns null.
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "Unknown property %s", name);
        return nullptr;
    }

    // Calls a method and runs the main loop until the answer; null on error or time-out.
    GVariant* call(const std::string& dest, const std::string& path, const char* interface,
                   const char* method, GVariant* params, const GVariantType* reply_type, std::string& error) {
        // Shared by this function and the reply handler, as either may finish first: after a
        // time-out here the handler still has a valid state to write to.
        auto state = std::make_shared<CallState>();
        g_dbus_connection_call(
            bus, dest.c_str(), path.c_str(), interface, method, params, reply_type, G_DBUS_CALL_FLAGS_NONE,
            5000, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                // Takes over the heap-allocated share passed as user data, so it is freed on every
                // way out of the handler.
                std::unique_ptr<std::shared_ptr<CallState>> held(
                    static_cast<std::shared_ptr<CallState>*>(data));
                GError* failure = nullptr;
                (*held)->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &failure);
                if (failure != nullptr) {
                    (*held)->error = failure->message;
                    g_error_free(failure);
                }
                (*held)->done = true;
            },
            new std::shared_ptr<CallState>(state));
        // Waits a second longer than the 5000 ms given to the D-Bus call, so a silent item
        // normally ends as GDBus's own time-out error. The text below is for when not even that
        // has arrived.
        if (!run_main_loop_until([&] { return state->done; }, 6000ms)) {
            error = std::string("no answer to ") + method;
            return nullptr;
        }
        if (state->reply == nullptr) {
            error = state->error;
            return nullptr;
        }
        // A reference of the caller's own, which it must release; the state drops its reference
        // when it is destroyed.
        return g_variant_ref(state->reply);
    }
};

std::unique_ptr<SniWatcher> SniWatcher::start(std::string* why) {
    // Each failure returns through here. The half-built watcher is then destroyed, and ~Impl
    // undoes the steps taken so far.
    auto fail = [&](std::string text) -> std::unique_ptr<SniWatcher> {
        if (why != nullptr) {
            *why = std::move(text);
        }
        return nullptr;
    };
    std::unique_ptr<SniWatcher> watcher(new SniWatcher());
    watcher->m_impl = std::make_unique<Impl>();
    Impl& impl = *watcher->m_impl;
    g_autoptr(GError) error = nullptr;
    g_autofree char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address == nullptr) {
        return fail(error->message);
    }
    // A private connection, unlike the shared one from g_bus_get_sync, can be closed with the
    // watcher without disturbing other users of the bus in this process. The second flag makes it
    // register with the bus and receive a unique name.
    impl.bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (impl.bus == nullptr) {
        return fail(error->message);
    }
    impl.info = g_dbus_node_info_new_for_xml(watcher_xml, &error);
    if (impl.info == nullptr) {
        return fail(error->message);
    }
    static const GDBusInterfaceVTable vtable = {&Impl::on_method, &Impl::on_get, nullptr, {}};
    // Exported before the name is requested, so an item that sees the name appear can call the
    // object at once. The callbacks get the address of `impl`, which stays the same when the
    // unique_ptr is handed to the caller.
    impl.registration = g_dbus_connection_register_object(
        impl.bus, "/StatusNotifierWatcher", impl.info->interfaces[0], &vtable, &impl, nullptr, &error);
    if (impl.registration == 0) {
        return fail(error->message);
    }
    // A watcher that just went away may still hold the name until the bus has seen its connection close, so
    // the request queues and the name is waited for.
    bool acquired = false;
    // Subscribed before the request, so the signal cannot slip by in between. The bus also sends
    // NameAcquired for the connection's unique name; the filter on the first argument keeps that
    // one out.
    const guint subscription = g_dbus_connection_signal_subscribe(
        impl.bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameAcquired", "/org/freedesktop/DBus",
        "org.kde.StatusNotifierWatcher", G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*, gpointer flag) {
            *static_cast<bool*>(flag) = true;
        },
        &acquired, nullptr);
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        impl.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 0u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    // Stays 0 when the request itself failed, which makes `owned` false without any waiting.
    guint32 answer = 0;
    if (reply != nullptr) {
        g_variant_get(reply, "(u)", &answer);
    }
    // In the D-Bus protocol 1 means the name is ours now and 2 that we are in the queue for it.
    // Only the second case waits, for up to the default 5000 ms.
    const bool owned = answer == 1 || (answer == 2 && run_main_loop_until([&] { return acquired; }));
    // Must happen before any return, as the handler writes to the local `acquired`.
    g_dbus_connection_signal_unsubscribe(impl.bus, subscription);
    if (reply == nullptr) {
        return fail(error->message);
    }
    if (!owned) {
        return fail("org.kde.StatusNotifierWatcher is owned by someone else");
    }
    return watcher;
}

// Defined here because Impl is an incomplete type in the header, where unique_ptr could not delete
// it.
SniWatcher::~SniWatcher() = default;

// Returns copies, so the result stays usable when later iterations of the main loop add or remove
// items.
std::vector<SniItemRef> SniWatcher::items() const {
    std::vector<SniItemRef> out;
    for (const Impl::Entry& entry : m_impl->entries) {
        out.push_back(entry.ref);
    }
    return out;
}

// More items than asked for also count, and a count of 0 holds at once.
bool SniWatcher::wait_for_items(std::size_t count, std::chrono::milliseconds deadline) {
    return run_main_loop_until([&] { return m_impl->entries.size() >= count; }, deadline);
}

// A count of 1 waits until no item is left. A count of 0 can never hold, so it runs to the
// deadline and gives false.
bool SniWatcher::wait_for_fewer_items(std::size_t count, std::chrono::milliseconds deadline) {
    return run_main_loop_until([&] { return m_impl->entries.size() < count; }, deadline);
}

// Fetches all properties in one GetAll call. Those the item does not offer stay empty or at their
// default, so only a failed call gives nullopt; the error text is written on failure and not
// cleared by a later success.
std::optional<SniProperties> SniWatcher::properties(const SniItemRef& item) {
    g_autoptr(GVariant) reply = m_impl->call(
        item.bus_name, item.object_path, "org.freedesktop.DBus.Properties", "GetAll",
        g_variant_new("(s)", "org.kde.StatusNotifierItem"), G_VARIANT_TYPE("(a{sv})"), m_last_error);
    if (reply == nullptr) {
        return std::nullopt;
    }
    g_autoptr(GVariant) dict = g_variant_get_child_value(reply, 0);
    SniProperties props;
    props.category = lookup_string(dict, "Category");
    props.id = lookup_string(dict, "Id");
    props.title = lookup_string(dict, "Title");
    props.status = lookup_string(dict, "Status");
    props.menu_path = lookup_string(dict, "Menu");
    props.label = lookup_string(dict, "XAyatanaLabel");
    props.icon_name = lookup_string(dict, "IconName");
    props.icon_theme_path = lookup_string(dict, "IconThemePath");
    props.item_is_menu = lookup_bool(dict, "ItemIsMenu").value_or(false);
    // Asks for the exact type, so an icon list of another shape is treated as absent.
    g_autoptr(GVariant) icons = g_variant_lookup_value(dict, "IconPixmap", G_VARIANT_TYPE("a(iiay)"));
    props.icon_pixmaps = pixmaps(icons);
    g_autoptr(GVariant) tooltip = g_variant_lookup_value(dict, "ToolTip", G_VARIANT_TYPE("(sa(iiay)ss)"));
    if (tooltip != nullptr) {
        const char* title = nullptr;
        const char* text = nullptr;
        // The null pointers skip the tooltip's icon name and pixmaps. Title and text are borrowed
        // from `tooltip` and copied into `props` while it is alive.
        g_variant_get(tooltip, "(&s@a(iiay)&s&s)", nullptr, nullptr, &title, &text);
        props.tooltip_title = title;
        props.tooltip_text = text;
    }
    return props;
}

namespace {

// The three click methods differ only in name and share the (ii) arguments. True means the item
// answered without an error, not that the click had an effect.
bool click(SniWatcher::Impl& impl, const SniItemRef& item, const char* method, int x, int y,
           std::string& error) {
    g_autoptr(GVariant) reply = impl.call(item.bus_name, item.object_path, "org.kde.StatusNotifierItem",
                                          method, g_variant_new("(ii)", x, y), nullptr, error);
    return reply != nullptr;
}

} // namespace

bool SniWatcher::activate(const SniItemRef& item, int x, int y) {
    return click(*m_impl, item, "Activate", x, y, m_last_error);
}

bool SniWatcher::secondary_activate(const SniItemRef& item, int x, int y) {
    return click(*m_impl, item, "SecondaryActivate", x, y, m_last_error);
}

bool SniWatcher::context_menu(const SniItemRef& item, int x, int y) {
    return click(*m_impl, item, "ContextMenu", x, y, m_last_error);
}

std::optional<DbusMenuLayout> SniWatcher::menu_layout(const SniItemRef& item) {
    // The menu lives at a path of the item's choosing, so the properties are read anew each time
    // and a failure there ends the call with its error text.
    auto props = properties(item);
    if (!props) {
        return std::nullopt;
    }
    // Asks from the root node, 0, with depth -1 for all levels and an empty list of names for all
    // properties.
    g_autoptr(GVariant) reply =
        m_impl->call(item.bus_name, props->menu_path, "com.canonical.dbusmenu", "GetLayout",
                     g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                     G_VARIANT_TYPE("(u(ia{sv}av))"), m_last_error);
    if (reply == nullptr) {
        return std::nullopt;
    }
    guint32 revision = 0;
    g_autoptr(GVariant) root = nullptr;
    // The root is taken out whole, as a reference of its own, for menu_node to unpack.
    g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
    return DbusMenuLayout{revision, menu_node(root)};
}

bool SniWatcher::menu_event(const SniItemRef& item, int node_id, const std::string& event_id) {
    auto props = properties(item);
    if (!props) {
        return false;
    }
    // The event carries an integer 0 as its data and 0 as its timestamp. Node ids come from
    // menu_layout(), for instance the id of the entry whose label the test looked up.
    g_autoptr(GVariant) reply =
        m_impl->call(item.bus_name, props->menu_path, "com.canonical.dbusmenu", "Event",
                     g_variant_new("(isvu)", node_id, event_id.c_str(), g_variant_new_int32(0), 0u), nullptr,
                     m_last_error);
    return reply != nullptr;
}

} // namespace zelk::test
