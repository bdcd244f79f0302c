/*
 * Builds a monitor from fixed values: six watched applications, and handlers for three of them,
 * keyed by application name.
 */
#include "state/notification_monitor.hpp"

namespace zelk {

NotificationMonitor NotificationMonitor::create() {
    NotificationMonitor monitor;
    monitor.monitored_apps = {"WhatsApp", "Telegram", "Slack", "Microsoft Teams", "Mail", "Messages"};
    for (NotificationHandler handler : {
             NotificationHandler{"WhatsApp", std::nullopt, true},
             NotificationHandler{"Telegram", std::nullopt, true},
             NotificationHandler{"Mail", "Thank you for your email. I'll get back to you soon.", false},
         }) {
        // Copied before the handler is moved into the map, since the move may leave its app_name
        // empty.
        std::string key = handler.app_name;
        monitor.handlers.emplace(std::move(key), std::move(handler));
    }
    return monitor;
}

} // namespace zelk
