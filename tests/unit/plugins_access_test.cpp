// The file-access scope and the system opener refuse what a page must not reach.

#include <gtest/gtest.h>
#include <shell/plugins.hpp>
#include <string>

namespace {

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
        {"-e", false},
        {"https://a.example/ --some-flag", false},
        {"https://a.example/\nsecond", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        auto checked = shell::OpenerPlugin::check_target(c.target);
        EXPECT_EQ(checked.ok(), c.allowed);
        if (!c.allowed && !checked.ok()) {
            EXPECT_EQ(checked.error(), "Refusing to open " + c.target +
                                           ": only http, https, mailto and tel addresses are opened");
        }
    }
}

} // namespace
