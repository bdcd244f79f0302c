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

// Whether a recipient would read as an option to a mailer started with it: a "-" at its start, plain or
// percent-encoded.
bool reads_as_option(std::string_view recipient) {
    return !recipient.empty() && (recipient.front() == '-' || lower(recipient.substr(0, 3)) == "%2d");
}

// Whether every recipient of a list (separated by commas, plain or percent-encoded) is one.
bool recipients_allowed(std::string_view list, bool may_be_empty) {
    if (list.empty()) {
        return may_be_empty;
    }
    const std::string lowered = lower(list);
    std::size_t at = 0;
    while (true) {
        const std::size_t comma = lowered.find(',', at);
        const std::size_t encoded = lowered.find("%2c", at);
        const std::size_t end = std::min(comma, encoded);
        const std::string_view one =
            list.substr(at, end == std::string::npos ? std::string_view::npos : end - at);
        if (one.empty() || reads_as_option(one)) {
            return false;
        }
        if (end == std::string::npos) {
            return true;
        }
        at = end + (end == comma ? 1 : 3);
    }
}

// The mail handler reads more from an address than who to write to: a parameter such as attach= names a
// file to send along, and an address beginning with "-" reads as an option to a mailer started with it.
// Only the recipients and the four parameters that fill in a message pass.
bool mail_address_allowed(std::string_view rest) {
    const std::size_t query = rest.find('?');
    if (!recipients_allowed(rest.substr(0, query), false)) {
        return false;
    }
    if (query == std::string_view::npos) {
        return true;
    }
    constexpr std::array<std::string_view, 4> parameters{"subject", "body", "cc", "bcc"};
    std::string_view pairs = rest.substr(query + 1);
    while (true) {
        const std::size_t amp = pairs.find('&');
        const std::string_view pair = pairs.substr(0, amp);
        const std::size_t equals = pair.find('=');
        const std::string name = lower(pair.substr(0, equals));
        if (std::find(parameters.begin(), parameters.end(), name) == parameters.end()) {
            return false;
        }
        const std::string_view value = equals == std::string_view::npos ? "" : pair.substr(equals + 1);
        if ((name == "cc" || name == "bcc") && !recipients_allowed(value, true)) {
            return false;
        }
        if (amp == std::string_view::npos) {
            return true;
        }
        pairs.remove_prefix(amp + 1);
    }
}

// A telephone number is digits and the marks written between them (a space as "%20", as an address has no
// bare spaces); anything else, such as a ";phone-context=" parameter or a letter, is refused.
bool phone_number_allowed(std::string_view number) {
    bool digit = false;
    for (std::size_t i = 0; i < number.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(number[i]);
        if (std::isdigit(c)) {
            digit = true;
        } else if (c == '%' && number.substr(i, 3) == "%20") {
            i += 2;
        } else if (c != '+' && c != '-' && c != '(' && c != ')' && c != '.') {
            return false;
        }
    }
    return digit;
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
    if (scheme == "mailto" && mail_address_allowed(rest)) {
        return {};
    }
    if (scheme == "tel" && phone_number_allowed(rest)) {
        return {};
    }
    return refuse();
}

} // namespace shell
