#include "tray_internal.hpp"

#include <cstdio>
#include <cstdlib>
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

Result<std::unique_ptr<TrayItem>> create_tray_item(TraySpec spec, TrayHandlers handlers) {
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
    live_ids().erase(id);
    return Error{"Failed to create the status-bar item " + id + ": " + why_not_sni + "; " + why_not_xembed};
}

} // namespace shell
