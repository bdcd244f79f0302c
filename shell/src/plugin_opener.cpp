#include <algorithm>
#include <array>
#include <cctype>
#include <shell/platform.hpp>
#include <shell/plugins.hpp>

namespace shell {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

} // namespace

Result<void> OpenerPlugin::open(Platform& platform, std::string_view target) const {
    if (auto allowed = check_target(target); !allowed) {
        return allowed;
    }
    return platform.open_address(target);
}

Result<void> OpenerPlugin::check_target(std::string_view target) {
    auto refuse = [&] {
        return Error{"Refusing to open " + std::string(target) +
                     ": only http, https, mailto and tel addresses are opened"};
    };
    // An address has no spaces or control characters (they are percent-encoded); one that has them is
    // not handed on, as handlers split or cut such text in ways the page cannot foresee.
    if (std::any_of(target.begin(), target.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; })) {
        return refuse();
    }
    const std::size_t colon = target.find(':');
    if (colon == std::string_view::npos) {
        return refuse();
    }
    const std::string scheme = lower(target.substr(0, colon));
    const std::string_view rest = target.substr(colon + 1);
    if (scheme == "http" || scheme == "https") {
        if (rest.size() > 2 && rest.substr(0, 2) == "//" && rest[2] != '/') {
            return {};
        }
        return refuse();
    }
    if ((scheme == "mailto" || scheme == "tel") && !rest.empty()) {
        return {};
    }
    return refuse();
}

} // namespace shell
