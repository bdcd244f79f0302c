#include "plugin_opener.hpp"

#include "glib_ptr.hpp"

#include <gio/gio.h>

namespace shell::linux_platform {

Result<void> open_address(std::string_view address) {
    const std::string uri(address);
    glib::ErrorPtr error;
    // The desktop's handler for the scheme is started directly: no shell and no command line is built.
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, glib::out(error))) {
        return Error{"Failed to open " + uri + ": " + error->message};
    }
    return {};
}

} // namespace shell::linux_platform
