// The file-access scope and the system opener refuse what a page must not reach.

#include <gtest/gtest.h>
#include <shell/plugins.hpp>
#include <string>

namespace {

// The scope has no exceptions: even the empty path and "/" are refused, and the error repeats the
// path as given, without expanding "~" or "$HOME".
TEST(FsScope, EveryPathIsRefused) {
    const auto scope = shell::FsScopePlugin::init();
    const std::string paths[] = {"",
                                 "/",
                                 "/home/user/.config/zelk-desktop-agent/config.toml",
                                 "relative/file.txt",
                                 "../../etc/passwd",
                                 "~/Documents",
                                 "$HOME/.ssh/id_rsa",
                                 "/tmp/a file with spaces"};
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        auto checked = scope->check(path);
        // Stops here when a path is accepted, because the next check reads an error that would not
        // exist.
        ASSERT_FALSE(checked.ok());
        EXPECT_EQ(checked.error(),
                  "Access to " + path + " is not allowed: the file-access scope allows no path");
    }
}

TEST(Opener, OnlyWebMailAndTelephoneAddressesAreHandedOn) {
    struct Case {
        std::string target;
        bool allowed;
    };
    // Percent-encoded characters are judged like plain ones: "%2DoProxyCommand=x" is refused just
    // as "-oProxyCommand=x" is, and "%2C" separates recipients as a comma does. Recipients in cc
    // and bcc follow the same rule as those before the "?". A telephone number may contain encoded
    // spaces, brackets, dots and dashes, but needs a digit, so "tel:+-()" is refused.
    const Case cases[] = {
        {"https://zelk.example/app", true},
        {"http://localhost:8080/", true},
        {"HTTPS://ZELK.EXAMPLE", true},
        {"mailto:someone@example.com", true},
        {"tel:+15551234", true},
        {"file:///etc/passwd", false},
        {"/usr/bin/xterm", false},
        {"relative/launcher.desktop", false},
        {"javascript:alert(1)", false},
        {"ftp://example.com/", false},
        {"https:", false},
        {"https:/host", false},
        {"https:///path", false},
        {"mailto:", false},
        // A mail address fills in a message and nothing more: no attachment or other parameter, and no
        // recipient a mailer would read as an option.
        {"mailto:a@b.invalid?subject=Hi&body=x%20y&cc=c@d.invalid,e@f.invalid&BCC=g@h.invalid", true},
        {"mailto:a@b.invalid,c@d.invalid", true},
        {"mailto:a@b.invalid?attach=/etc/passwd", false},
        {"mailto:a@b.invalid?subject=x&attachment=/etc/passwd", false},
        {"mailto:a@b.invalid?subject=x&", false},
        {"mailto:-oProxyCommand=x", false},
        {"mailto:%2DoProxyCommand=x", false},
        {"mailto:a@b.invalid,-oProxyCommand=x", false},
        {"mailto:a@b.invalid%2C-oProxyCommand=x", false},
        {"mailto:a@b.invalid?cc=-oProxyCommand=x", false},
        {"mailto:a@b.invalid?bcc=c@d.invalid,%2doX", false},
        {"mailto:?subject=x", false},
        {"tel:+1%20(555)%20123-45.67", true},
        {"tel:+15551234;phone-context=x", false},
        {"tel:555x", false},
        {"tel:+-()", false},
        {"tel:%0A123", false},
        {"-e", false},
        {"https://a.example/ --some-flag", false},
        {"https://a.example/\nsecond", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        auto checked = shell::OpenerPlugin::check_target(c.target);
        // A mismatch is recorded without leaving the loop, so one run reports every wrong row.
        EXPECT_EQ(checked.ok(), c.allowed);
        // The error is read only when a refusal was both expected and given; a target wrongly
        // accepted was already reported above.
        if (!c.allowed && !checked.ok()) {
            // One wording serves every kind of refusal, including a mailto address turned down for
            // its parameters.
            EXPECT_EQ(checked.error(), "Refusing to open " + c.target +
                                           ": only http, https, mailto and tel addresses are opened");
        }
    }
}

} // namespace
