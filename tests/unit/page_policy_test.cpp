// The pages' content-security policy as the agent sends it: the manifest's policy with the hosts the main
// page talks to, and nothing that would let injected markup run.

#include "app/embedded_context.hpp"
#include "app/page_settings.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include <shell/context.hpp>
#include <string>

namespace {

using zelk::test::EnvGuard;

std::string manifest_policy() {
    auto context = zelk::build_context();
    EXPECT_TRUE(context.ok()) << context.error();
    return context.ok() ? context->content_security_policy : std::string();
}

// The value of one directive ("script-src 'self'"), or empty when the policy has none.
std::string directive(const std::string& policy, const std::string& name) {
    std::size_t at = 0;
    while (at < policy.size()) {
        std::size_t end = policy.find(';', at);
        if (end == std::string::npos) {
            end = policy.size();
        }
        std::string part = policy.substr(at, end - at);
        part.erase(0, part.find_first_not_of(' '));
        if (part.rfind(name + " ", 0) == 0) {
            return part;
        }
        at = end + 1;
    }
    return {};
}

TEST(PagePolicy, NamesTheHostsAndAllowsNoInlineCodeFramesOrPlugins) {
    EnvGuard backend("ZELK_BACKEND_HOST", "crm.example:8443");
    EnvGuard stt("ZELK_STT_HOST", "stt.example");
    const std::string policy = zelk::page_policy_for_hosts(manifest_policy());
    EXPECT_EQ(directive(policy, "connect-src"),
              "connect-src https://crm.example:8443 wss://crm.example:8443 wss://stt.example");
    EXPECT_EQ(directive(policy, "script-src"), "script-src 'self'");
    EXPECT_EQ(policy.find("unsafe-eval"), std::string::npos);
    // Inline styles only (the pages set a few); never inline scripts.
    EXPECT_EQ(directive(policy, "style-src"), "style-src 'self' 'unsafe-inline'");
    EXPECT_EQ(policy.find("'unsafe-inline'"), policy.rfind("'unsafe-inline'"));
    EXPECT_EQ(directive(policy, "default-src"), "default-src 'self'");
    EXPECT_EQ(directive(policy, "img-src"), "img-src 'self' data:");
    for (const char* none : {"frame-src", "child-src", "object-src", "base-uri", "form-action"}) {
        SCOPED_TRACE(none);
        EXPECT_EQ(directive(policy, none), std::string(none) + " 'none'");
    }
}

TEST(PagePolicy, AHostThatIsNoPlainHostAllowsNothing) {
    for (const char* host : {"x; script-src *", "a b", "x,y", "h'"}) {
        SCOPED_TRACE(host);
        EnvGuard backend("ZELK_BACKEND_HOST", host);
        const std::string policy = zelk::page_policy_for_hosts(manifest_policy());
        EXPECT_EQ(directive(policy, "script-src"), "script-src 'self'");
        EXPECT_NE(directive(policy, "connect-src").find("https://invalid.invalid wss://invalid.invalid"),
                  std::string::npos)
            << policy;
    }
}

} // namespace
