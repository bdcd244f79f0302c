/*
 * Simulates windows and tray items in memory, keeping openings, closings, events and operations as
 * a list of records that can be turned into JSON. Page calls and user closes are queued as tasks,
 * which run_loop runs on the main thread after the host's own pending work. m_mutex guards the
 * records, the observer, the queue and the two loop flags, while m_windows and m_trays have no
 * lock and belong to the main thread. start must come first, because the loop and the tasks reach
 * the host through the pointer it stores.
 */
#include <shell/headless.hpp>

namespace shell {

namespace {

nlohmann::json spec_json(const WindowSpec& spec) {
    // Page settings stay out: they may carry secrets, and records are printed by the test tools.
    return nlohmann::json{{"label", spec.label},
                          {"page", spec.page},
                          {"title", spec.title},
                          {"width", spec.width},
                          {"height", spec.height},
                          {"resizable", spec.resizable},
                          {"centred", spec.centred},
                          {"decorations", spec.decorations},
                          {"transparent", spec.transparent},
                          {"always_on_top", spec.always_on_top},
                          {"all_workspaces", spec.all_workspaces},
                          {"shadow", spec.shadow},
                          {"visible", spec.visible},
                          {"focused", spec.focused},
                          {"skip_taskbar", spec.skip_taskbar}};
}

} // namespace

// Record::to_json also uses these words for the kinds that have no case of their own there, so
// changing one changes that JSON.
std::string_view to_string(Record::Kind kind) {
    switch (kind) {
    case Record::Kind::create:
        return "create";
    case Record::Kind::close:
        return "close";
    case Record::Kind::show:
        return "show";
    case Record::Kind::hide:
        return "hide";
    case Record::Kind::focus:
        return "focus";
    case Record::Kind::event:
        return "event";
    case Record::Kind::operation:
        return "operation";
    case Record::Kind::tray:
        return "tray";
    }
    // Reached only by a value outside the enumerators; without a default above, a compiler can
    // warn when a new kind has no case.
    return "unknown";
}

// The JSON leaves out fields its kind has no place for: an event's target label, for one, can be
// read only from the record itself.
nlohmann::json Record::to_json() const {
    switch (kind) {
    case Kind::event:
        return nlohmann::json{{"event", name}, {"payload", payload}};
    case Kind::operation:
        return nlohmann::json{
            {"window", "operation"}, {"label", label}, {"operation", name}, {"args", payload}};
    case Kind::tray:
        return nlohmann::json{{"tray", "create"}, {"id", label}};
    case Kind::create:
        return nlohmann::json{
            {"window", "create"}, {"label", label}, {"spec", spec ? spec_json(*spec) : nullptr}};
    // Close, show, hide and focus carry just a label, so hiding "main" gives
    // {"label":"main","window":"hide"}.
    default:
        return nlohmann::json{{"window", std::string(to_string(kind))}, {"label", label}};
    }
}

// A status-bar item that exists only as a record; clicks and menu choices are played by the tests.
class HeadlessPlatform::FakeTray final : public TrayItem {
  public:
    FakeTray(HeadlessPlatform& owner, TraySpec spec, TrayHandlers handlers)
        : m_owner(owner), m_spec(std::move(spec)), m_handlers(std::move(handlers)) {}
    // m_trays holds bare pointers, so an item must leave the list as it dies, and the platform
    // must outlive its items.
    ~FakeTray() override { std::erase(m_owner.m_trays, this); }

    const std::string& id() const override { return m_spec.id; }
    TrayProtocol protocol() const override { return TrayProtocol::status_notifier; }
    // An icon that fails validation leaves the old one in place; an empty optional skips the check
    // and clears the icon.
    Result<void> set_icon(std::optional<TrayIcon> icon) override {
        if (icon) {
            if (auto valid = validate_tray_icon(*icon); !valid) {
                return valid;
            }
        }
        m_spec.icon = std::move(icon);
        return {};
    }
    void set_title(std::optional<std::string> title) override { m_spec.title = std::move(title); }
    void set_tooltip(std::optional<std::string> tooltip) override { m_spec.tooltip = std::move(tooltip); }
    void set_menu(std::optional<TrayMenu> menu) override { m_spec.menu = std::move(menu); }
    void set_menu_on_left_click(bool on) override { m_spec.menu_on_left_click = on; }
    void set_visible(bool visible) override { m_spec.visible = visible; }

    HeadlessPlatform& m_owner;
    TraySpec m_spec;
    TrayHandlers m_handlers;
};

std::vector<Record> HeadlessPlatform::records() const {
    std::lock_guard lock(m_mutex);
    return m_records;
}

void HeadlessPlatform::on_record(std::function<void(const Record&)> observer) {
    std::lock_guard lock(m_mutex);
    m_observer = std::move(observer);
}

// Stores the record first, then calls the observer on the caller's thread with the lock released,
// so the observer may itself call records() or on_record(). An observer replaced meanwhile can
// still receive this one record, since a copy of it was taken.
void HeadlessPlatform::add(Record record) {
    std::function<void(const Record&)> observer;
    {
        std::lock_guard lock(m_mutex);
        m_records.push_back(record);
        observer = m_observer;
    }
    if (observer) {
        observer(record);
    }
}

// If two windows share a label, the first one met in m_windows is returned.
std::optional<WindowId> HeadlessPlatform::id_of(const std::string& label) const {
    for (const auto& [id, window] : m_windows) {
        if (window.spec.label == label) {
            return id;
        }
    }
    return std::nullopt;
}

// The label is looked up when the task runs, not here, so a window opened by the host's pending
// work just before is found. The task moves its captures out and can therefore run only once.
void HeadlessPlatform::call(std::string label, std::string name, nlohmann::json args, Reply reply,
                            PayloadKind payload, bool local_page) {
    auto task = [this, label = std::move(label), name = std::move(name), args = std::move(args),
                 reply = std::move(reply), payload, local_page]() mutable {
        auto id = id_of(label);
        if (!id) {
            reply(false, "Window " + label + " not found");
            return;
        }
        PageCall call;
        call.window = *id;
        call.local_page = local_page;
        call.name = std::move(name);
        call.payload = payload;
        // A string gives its own bytes and anything else its JSON text: {"a":1} becomes 7 bytes.
        if (payload == PayloadKind::raw_bytes) {
            call.bytes = args.is_string() ? args.get<std::string>() : args.dump();
        } else {
            call.args = std::move(args);
        }
        call.reply = std::move(reply);
        m_host->page_call(std::move(call));
    };
    {
        std::lock_guard lock(m_mutex);
        m_injected.push_back(std::move(task));
        m_pending = true;
    }
    m_wakeup.notify_all();
}

// Closes the window without asking the host first; the host hears of it through window_destroyed.
// A label that is gone by the time the task runs is ignored.
void HeadlessPlatform::user_close(std::string label) {
    {
        std::lock_guard lock(m_mutex);
        m_injected.push_back([this, label = std::move(label)] {
            if (auto id = id_of(label)) {
                destroy_window(*id);
            }
        });
        m_pending = true;
    }
    m_wakeup.notify_all();
}

// True means the item exists, even if it has no click handler. The return straight after the
// handler keeps the loop from going on over a list the handler may have changed.
bool HeadlessPlatform::click_tray(std::string_view id, TrayClick click) {
    require_main_thread("HeadlessPlatform::click_tray");
    for (FakeTray* tray : m_trays) {
        if (tray->id() == id) {
            if (tray->m_handlers.on_click) {
                click.id = tray->id();
                tray->m_handlers.on_click(click);
            }
            return true;
        }
    }
    return false;
}

// The entry id is passed on without being looked up in the item's menu, so a test can send one
// that the menu does not hold.
bool HeadlessPlatform::choose_tray_menu(std::string_view id, std::string entry_id) {
    require_main_thread("HeadlessPlatform::choose_tray_menu");
    for (FakeTray* tray : m_trays) {
        if (tray->id() == id) {
            if (tray->m_handlers.on_menu) {
                tray->m_handlers.on_menu(TrayMenuEvent{std::move(entry_id)});
            }
            return true;
        }
    }
    return false;
}

Result<void> HeadlessPlatform::start(PlatformHost& host) {
    m_host = &host;
    return {};
}

// Each round takes the whole queue in one swap and works through it unlocked, so tasks may queue
// more work or call quit_loop. A quit asked for by a task takes effect once the current batch is
// done.
void HeadlessPlatform::run_loop() {
    require_main_thread("HeadlessPlatform::run_loop");
    for (;;) {
        std::deque<std::function<void()>> injected;
        {
            std::unique_lock lock(m_mutex);
            m_wakeup.wait(lock, [this] { return m_pending || m_quit; });
            // Quit wins over pending work, which stays queued for a later run. Clearing the flag
            // lets the loop be run again, and a quit made before the loop starts ends it at once.
            if (m_quit) {
                m_quit = false;
                return;
            }
            // Cleared before the work begins: a wake that arrives during it sets the flag again,
            // and the next wait returns at once instead of missing it.
            m_pending = false;
            injected.swap(m_injected);
        }
        m_host->run_pending();
        for (auto& task : injected) {
            task();
        }
    }
}

void HeadlessPlatform::quit_loop() {
    std::lock_guard lock(m_mutex);
    m_quit = true;
    m_wakeup.notify_all();
}

void HeadlessPlatform::wake() {
    std::lock_guard lock(m_mutex);
    m_pending = true;
    m_wakeup.notify_all();
}

// An id already in use has its entry replaced.
Result<void> HeadlessPlatform::open_window(WindowId id, const WindowSpec& spec) {
    require_main_thread("HeadlessPlatform::open_window");
    m_windows[id] = FakeWindow{spec, spec.visible};
    add(Record{Record::Kind::create, spec.label, spec, {}, {}});
    return {};
}

// An unknown id is ignored, so closing twice leaves one record and one call to the host. The entry
// is erased before the host is told, so the host no longer finds the window from inside
// window_destroyed.
void HeadlessPlatform::destroy_window(WindowId id) {
    require_main_thread("HeadlessPlatform::destroy_window");
    auto it = m_windows.find(id);
    if (it == m_windows.end()) {
        return;
    }
    // Copied because the erase below destroys the spec that owns it.
    std::string label = it->second.spec.label;
    m_windows.erase(it);
    add(Record{Record::Kind::close, label, std::nullopt, {}, {}});
    m_host->window_destroyed(id);
}

Result<void> HeadlessPlatform::show_window(WindowId id) {
    require_main_thread("HeadlessPlatform::show_window");
    auto it = m_windows.find(id);
    if (it == m_windows.end()) {
        return Error{"Window not found"};
    }
    it->second.visible = true;
    add(Record{Record::Kind::show, it->second.spec.label, std::nullopt, {}, {}});
    return {};
}

Result<void> HeadlessPlatform::hide_window(WindowId id) {
    require_main_thread("HeadlessPlatform::hide_window");
    auto it = m_windows.find(id);
    if (it == m_windows.end()) {
        return Error{"Window not found"};
    }
    it->second.visible = false;
    add(Record{Record::Kind::hide, it->second.spec.label, std::nullopt, {}, {}});
    return {};
}

Result<void> HeadlessPlatform::focus_window(WindowId id) {
    require_main_thread("HeadlessPlatform::focus_window");
    auto it = m_windows.find(id);
    if (it == m_windows.end()) {
        return Error{"Window not found"};
    }
    add(Record{Record::Kind::focus, it->second.spec.label, std::nullopt, {}, {}});
    return {};
}

Result<bool> HeadlessPlatform::window_visible(WindowId id) {
    require_main_thread("HeadlessPlatform::window_visible");
    auto it = m_windows.find(id);
    if (it == m_windows.end()) {
        return Error{"Window not found"};
    }
    return it->second.visible;
}

Result<nlohmann::json> HeadlessPlatform::window_operation(WindowId id, std::string_view operation,
                                                          const nlohmann::json& args) {
    require_main_thread("HeadlessPlatform::window_operation");
    auto it = m_windows.find(id);
    if (it == m_windows.end()) {
        return Error{"Window not found"};
    }
    // Recorded before the operation is looked at, so one that ends in an error still shows up in
    // the records.
    add(Record{Record::Kind::operation, it->second.spec.label, std::nullopt, std::string(operation), args});
    // These succeed with null and change nothing: after window.set_size the stored spec keeps its
    // old width and height.
    if (operation == "window.set_size" || operation == "window.start_dragging" ||
        operation == "window.toggle_maximize" || operation == "window.center" ||
        operation == "window.set_position") {
        return nlohmann::json(nullptr);
    }
    if (operation == "window.title") {
        return nlohmann::json(it->second.spec.title);
    }
    return Error{not_supported_text("shell:" + std::string(operation))};
}

// Nothing is sent to a page; the record is the whole delivery. Its label is empty both for an
// event meant for no single window and for a window that is gone.
void HeadlessPlatform::deliver_event(std::optional<WindowId> only, std::string_view name,
                                     const nlohmann::json& payload) {
    require_main_thread("HeadlessPlatform::deliver_event");
    std::string label;
    if (only) {
        auto it = m_windows.find(*only);
        label = it == m_windows.end() ? std::string() : it->second.spec.label;
    }
    add(Record{Record::Kind::event, label, std::nullopt, std::string(name), payload});
}

// The caller owns the returned item, and destroying it frees its id for reuse. The icon is checked
// first, so a refused icon uses up no generated number.
Result<std::unique_ptr<TrayItem>> HeadlessPlatform::create_tray_item(TraySpec spec, TrayHandlers handlers) {
    require_main_thread("HeadlessPlatform::create_tray_item");
    if (spec.icon) {
        if (auto valid = validate_tray_icon(*spec.icon); !valid) {
            return std::move(valid).take_error();
        }
    }
    // Generated ids go through the duplicate check too: with the counter at 3 and "tray-3" taken
    // by a caller, this call fails and the next unnamed item tries "tray-4".
    if (spec.id.empty()) {
        spec.id = "tray-" + std::to_string(m_next_tray++);
    }
    for (FakeTray* tray : m_trays) {
        if (tray->id() == spec.id) {
            return Error{"A status-bar item with the id \"" + spec.id + "\" already exists"};
        }
    }
    // Kept for the record, as the spec is moved into the item.
    std::string id = spec.id;
    auto tray = std::make_unique<FakeTray>(*this, std::move(spec), std::move(handlers));
    m_trays.push_back(tray.get());
    add(Record{Record::Kind::tray, id, std::nullopt, {}, {}});
    return std::unique_ptr<TrayItem>(std::move(tray));
}

Result<void> HeadlessPlatform::open_address(std::string_view) {
    return Error{not_supported_text("shell:opener.open")};
}

} // namespace shell
