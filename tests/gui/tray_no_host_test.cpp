// With neither a StatusNotifierWatcher nor an initialised display, an item cannot be shown at all.

#include <gtest/gtest.h>
#include <shell/linux.hpp>

namespace {

TEST(TrayNoHost, CreationFailsWithBothReasonsAndFreesTheId) {
    shell::TraySpec spec;
    spec.id = "zelk-tray";
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        auto item = shell::create_tray_item(spec, {});
        ASSERT_FALSE(item.ok());
        EXPECT_EQ(item.error(),
                  "Failed to create the status-bar item zelk-tray: no StatusNotifierWatcher on the "
                  "session bus; no display for an XEmbed tray icon");
    }
}

} // namespace
