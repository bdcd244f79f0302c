#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace zelk {

struct NotificationHandler {
    std::string app_name;
    std::optional<std::string> reply_template;
    bool auto_reply = false;
};

// A fixed list, independent of the configuration's own list of monitored applications.
struct NotificationMonitor {
    std::vector<std::string> monitored_apps;
    std::unordered_map<std::string, NotificationHandler> handlers;

    static NotificationMonitor create();
};

} // namespace zelk
