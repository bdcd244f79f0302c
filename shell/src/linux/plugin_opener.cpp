#include <gio/gio.h>
#include <shell/plugins.hpp>

namespace shell {

Result<void> OpenerPlugin::open(std::string_view target) const {
    if (auto allowed = check_target(target); !allowed) {
        return allowed;
    }
    const std::string uri(target);
    g_autoptr(GError) error = nullptr;
    // The desktop's handler for the scheme is started directly: no shell and no command line is built.
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
        return Error{"Failed to open " + uri + ": " + error->message};
    }
    return {};
}

} // namespace shell
