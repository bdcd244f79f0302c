#include "tray_internal.hpp"

#include <cstdio>
#include <cstdlib>
#include <glib.h>
#include <set>
#include <shell/log.hpp>

namespace shell {

namespace tray_detail {

namespace {

// Live ids. Only the main thread creates and destroys items, so no lock is needed.
std::set<std::string>& live_ids() {
    static std::set<std::string> ids;
    return ids;
}

std::string generated_id() {
    static unsigned next = 1;
    for (;;) {
        std::string id = "tray-" + std::to_string(next++);
        if (live_ids().count(id) == 0) {
            return id;
        }
    }
}

} // namespace

TrayItemBase::~TrayItemBase() {
    live_ids().erase(m_id);
}

void TrayItemBase::require_owner_thread(const char* where) const {
    if (std::this_thread::get_id() != m_thread) {
        std::fprintf(stderr, "%s: a status-bar item may only be used on the thread that created it\n", where);
        std::abort();
    }
}

} // namespace tray_detail

namespace {

// Checks the icon and claims the id (or a generated one) for a new item.
Result<std::string> claim_id(const TraySpec& spec) {
    using namespace tray_detail;
    if (spec.icon) {
        if (auto valid = validate_tray_icon(*spec.icon); !valid) {
            return std::move(valid).take_error();
        }
    }
    std::string id = spec.id.empty() ? generated_id() : spec.id;
    if (!live_ids().insert(id).second) {
        return Error{"A status-bar item with the id " + id + " already exists"};
    }
    return id;
}

// Shows an item under an id already claimed; the id stays claimed whether or not this succeeds.
Result<std::unique_ptr<TrayItem>> show_item(const std::string& id, const TraySpec& spec,
                                            const TrayHandlers& handlers) {
    using namespace tray_detail;
    std::string why_not_sni;
    if (auto item = create_status_notifier_item(id, spec, handlers, why_not_sni)) {
        return item;
    }
    // A half-built item that was thrown away has given its id back; claim it again.
    live_ids().insert(id);
    std::string why_not_xembed;
    if (auto item = create_xembed_item(id, spec, handlers, why_not_xembed)) {
        log::info(log_target, "Status-bar item " + id + " uses the XEmbed tray: " + why_not_sni);
        return item;
    }
    live_ids().insert(id);
    return Error{"Failed to create the status-bar item " + id + ": " + why_not_sni + "; " + why_not_xembed};
}

// An item whose showing waits for the main loop to be idle. Reaching the session bus (a connection of the
// item's own, then two round trips) or the XEmbed tray (the first GTK icon widget of the process) takes tens
// of milliseconds, and hundreds on a busy machine; the windows opened at start-up should not wait for it.
// Changes made before then are kept in the spec the item is shown with; asking for the protocol shows the
// item at once.
class DeferredTrayItem final : public tray_detail::TrayItemBase {
  public:
    DeferredTrayItem(std::string id, TraySpec spec, TrayHandlers handlers)
        : TrayItemBase(std::move(id)), m_spec(std::move(spec)), m_handlers(std::move(handlers)) {
        m_spec.id = this->id();
        m_idle = g_idle_add(&DeferredTrayItem::on_idle, this);
    }

    ~DeferredTrayItem() override {
        if (m_idle != 0) {
            g_source_remove(m_idle);
        }
    }

    TrayProtocol protocol() const override {
        const_cast<DeferredTrayItem*>(this)->show_now();
        // An item that could not be shown has no protocol of its own; the fallback's is the nearer truth.
        return m_shown ? m_shown->protocol() : TrayProtocol::xembed;
    }

    Result<void> set_icon(std::optional<TrayIcon> icon) override {
        require_owner_thread("TrayItem::set_icon");
        if (m_shown) {
            return m_shown->set_icon(std::move(icon));
        }
        if (icon) {
            if (auto valid = validate_tray_icon(*icon); !valid) {
                return valid;
            }
        }
        m_spec.icon = std::move(icon);
        return {};
    }

    void set_title(std::optional<std::string> title) override {
        require_owner_thread("TrayItem::set_title");
        m_shown ? m_shown->set_title(std::move(title)) : void(m_spec.title = std::move(title));
    }

    void set_tooltip(std::optional<std::string> tooltip) override {
        require_owner_thread("TrayItem::set_tooltip");
        m_shown ? m_shown->set_tooltip(std::move(tooltip)) : void(m_spec.tooltip = std::move(tooltip));
    }

    void set_menu(std::optional<TrayMenu> menu) override {
        require_owner_thread("TrayItem::set_menu");
        m_shown ? m_shown->set_menu(std::move(menu)) : void(m_spec.menu = std::move(menu));
    }

    void set_menu_on_left_click(bool on) override {
        require_owner_thread("TrayItem::set_menu_on_left_click");
        m_shown ? m_shown->set_menu_on_left_click(on) : void(m_spec.menu_on_left_click = on);
    }

    void set_visible(bool visible) override {
        require_owner_thread("TrayItem::set_visible");
        m_shown ? m_shown->set_visible(visible) : void(m_spec.visible = visible);
    }

  private:
    static gboolean on_idle(gpointer self) {
        auto* item = static_cast<DeferredTrayItem*>(self);
        item->m_idle = 0;
        item->show_now();
        return G_SOURCE_REMOVE;
    }

    void show_now() {
        if (m_idle != 0) {
            g_source_remove(m_idle);
            m_idle = 0;
        } else if (m_tried) {
            return;
        }
        m_tried = true;
        auto shown = show_item(id(), m_spec, m_handlers);
        if (!shown) {
            // Nobody waits for an answer any more; the item stays without a view.
            log::error(tray_detail::log_target, shown.error());
            return;
        }
        m_shown = std::move(shown).value();
    }

    TraySpec m_spec;
    TrayHandlers m_handlers;
    std::unique_ptr<TrayItem> m_shown;
    guint m_idle = 0;
    bool m_tried = false;
};

} // namespace

Result<std::unique_ptr<TrayItem>> create_tray_item(TraySpec spec, TrayHandlers handlers) {
    auto id = claim_id(spec);
    if (!id) {
        return std::move(id).take_error();
    }
    auto item = show_item(*id, spec, handlers);
    if (!item) {
        tray_detail::live_ids().erase(*id);
    }
    return item;
}

Result<std::unique_ptr<TrayItem>> create_tray_item_when_idle(TraySpec spec, TrayHandlers handlers) {
    auto id = claim_id(spec);
    if (!id) {
        return std::move(id).take_error();
    }
    return std::unique_ptr<TrayItem>(
        std::make_unique<DeferredTrayItem>(std::move(id).value(), std::move(spec), std::move(handlers)));
}

} // namespace shell
