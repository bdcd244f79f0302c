// Without a StatusNotifierWatcher on the session bus, items fall back to XEmbed tray icons.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <shell/linux.hpp>

namespace {

using shell::TrayIcon;
using shell::TrayMenu;
using shell::TrayMenuEntry;
using shell::TraySpec;

class TrayXEmbed : public ::testing::Test {
  protected:
    // gtk_init would end the process without a display; the checking form returns false, so the
    // test can fail with a message.
    void SetUp() override { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }
};

TEST_F(TrayXEmbed, ItemsFallBackAndTakeEveryChange) {
    TraySpec spec;
    spec.id = "zelk-tray";
    // 2 x 2 x 4 = 16 bytes, the exact size for this icon.
    spec.icon = TrayIcon{2, 2, std::vector<std::uint8_t>(16, 0x80), true};
    spec.title = "Zelk AI";
    auto configured = shell::create_tray_item(spec, {});
    ASSERT_TRUE(configured.ok()) << configured.error();
    EXPECT_EQ((*configured)->protocol(), shell::TrayProtocol::xembed);

    TraySpec with_menu;
    with_menu.tooltip = "Zelk AI Assistant";
    with_menu.menu = TrayMenu{TrayMenuEntry::item("show", "Show Zelk"), TrayMenuEntry::separator(),
                              TrayMenuEntry::item("quit", "Quit Zelk")};
    auto second = shell::create_tray_item(with_menu, {});
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_EQ((*second)->protocol(), shell::TrayProtocol::xembed);
    EXPECT_NE((*second)->id(), (*configured)->id());

    auto& item = **second;
    EXPECT_TRUE(item.set_icon(TrayIcon{1, 1, {1, 2, 3, 4}, false}).ok());
    // One pixel needs four bytes, so three are refused here just as at creation.
    EXPECT_FALSE(item.set_icon(TrayIcon{1, 1, {1, 2, 3}, false}).ok());
    EXPECT_TRUE(item.set_icon(std::nullopt).ok());
    item.set_title("Zelk AI");
    item.set_tooltip(std::nullopt);
    // Replaces a menu and then removes it, so both changes are made to an item that already had
    // one.
    item.set_menu(TrayMenu{TrayMenuEntry::item("only", "Only")});
    item.set_menu(std::nullopt);
    item.set_menu_on_left_click(false);
    item.set_visible(false);
    item.set_visible(true);
    // Handles the events already waiting without blocking, and stops when none is left. Work
    // queued by the changes above thus runs while both items still exist.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

TEST_F(TrayXEmbed, InvalidIconIsRefusedAtCreation) {
    TraySpec spec;
    spec.id = "bad-icon";
    // Three bytes per pixel, as in RGB without alpha: 22 x 22 x 3 = 1452, where 22 x 22 x 4 = 1936
    // are needed.
    spec.icon = TrayIcon{22, 22, std::vector<std::uint8_t>(22 * 22 * 3), false};
    auto item = shell::create_tray_item(spec, {});
    ASSERT_FALSE(item.ok());
    EXPECT_EQ(item.error(), "Invalid status-bar icon: 22x22 needs 1936 bytes of RGBA pixels, got 1452");
    // The refused item held no id.
    spec.icon.reset();
    // The id is the same and the icon is gone, so this would fail if the refusal had kept the id.
    EXPECT_TRUE(shell::create_tray_item(spec, {}).ok());
}

} // namespace
