#include <shell/plugins.hpp>

namespace shell {

Result<void> FsScopePlugin::check(std::string_view path) const {
    // The scope lists no allowed path, so nothing is compared: whatever the path names, it is outside.
    return Error{"Access to " + std::string(path) + " is not allowed: the file-access scope allows no path"};
}

} // namespace shell
