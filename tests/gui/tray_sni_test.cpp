// Status-bar items seen through a StatusNotifierWatcher on the private session bus of the test.

#include "sni_watcher.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <shell/linux.hpp>
#include <shell/tray.hpp>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace zelk::test;
using shell::ButtonState;
using shell::MouseButton;
using shell::TrayClick;
using shell::TrayIcon;
using shell::TrayMenu;
using shell::TrayMenuEntry;
using shell::TrayMenuEvent;
using shell::TraySpec;

// Two pixels whose channels all differ, so any swap of channels shows.
TrayIcon two_pixel_icon() {
    // Width, height, then one R, G, B, A group per pixel: 2 x 1 x 4 = 8 bytes. The final true
    // marks a template icon.
    return TrayIcon{2, 1, {0x11, 0x22, 0x33, 0x44, 0xaa, 0xbb, 0xcc, 0xdd}, true};
}

// Keeps what an item reports. The handlers capture this object's address, so a recorder must be
// declared before its item and stay in place until the item is gone.
struct Recorder {
    std::vector<TrayClick> clicks;
    std::vector<std::string> menu_ids;
    shell::TrayHandlers handlers() {
        return {[this](const TrayMenuEvent& e) { menu_ids.push_back(e.id); },
                [this](const TrayClick& c) { clicks.push_back(c); }};
    }
};

// The watcher plays the panel: it reads an item's properties and calls it over the bus, and the
// item's answers reach a Recorder once the main loop runs. The watcher has to be up before an item
// is created, since the item looks for one on the bus.
class TraySni : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        watcher = SniWatcher::start(&why);
        ASSERT_NE(watcher, nullptr) << why;
    }

    // Gives null after recording the failure, so a caller must check the pointer before going on.
    std::unique_ptr<shell::TrayItem> create(TraySpec spec, Recorder& recorder) {
        auto item = shell::create_tray_item(std::move(spec), recorder.handlers());
        EXPECT_TRUE(item.ok()) << (item.ok() ? "" : item.error());
        return item.ok() ? std::move(item).value() : nullptr;
    }

    // The registered item whose Id property is `id`.
    std::optional<SniItemRef> find(const std::string& id) {
        // Asks each registered item over the bus and skips one whose properties cannot be read. If
        // two had the same id, the first would be returned.
        for (const SniItemRef& ref : watcher->items()) {
            auto props = watcher->properties(ref);
            if (props && props->id == id) {
                return ref;
            }
        }
        return std::nullopt;
    }

    std::unique_ptr<SniWatcher> watcher;
};

TEST_F(TraySni, RegistersWithItsPropertiesAndIconInNetworkOrderArgb) {
    Recorder recorder;
    TraySpec spec;
    spec.id = "zelk-tray";
    spec.icon = two_pixel_icon();
    spec.title = "Zelk AI";
    spec.tooltip = "Zelk AI Assistant";
    auto item = create(spec, recorder);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->protocol(), shell::TrayProtocol::status_notifier);
    EXPECT_EQ(item->id(), "zelk-tray");

    ASSERT_TRUE(watcher->wait_for_items(1));
    const SniItemRef ref = watcher->items().front();
    // A search backwards from position 0 can match only at the start, so this tests for a prefix.
    // The process id is part of the name; what follows the last dash is left open.
    EXPECT_EQ(ref.bus_name.rfind("org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-", 0), 0u)
        << ref.bus_name;
    auto props = watcher->properties(ref);
    ASSERT_TRUE(props) << watcher->last_error();
    EXPECT_EQ(props->id, "zelk-tray");
    EXPECT_EQ(props->category, "ApplicationStatus");
    EXPECT_EQ(props->status, "Active");
    EXPECT_EQ(props->title, "Zelk AI");
    EXPECT_EQ(props->label, "Zelk AI");
    EXPECT_EQ(props->tooltip_title, "Zelk AI Assistant");
    ASSERT_EQ(props->icon_pixmaps.size(), 1u);
    EXPECT_EQ(props->icon_pixmaps[0].width, 2);
    EXPECT_EQ(props->icon_pixmaps[0].height, 1);
    // Alpha moves from the end of each pixel to its front: 11 22 33 44 becomes 44 11 22 33, and aa
    // bb cc dd becomes dd aa bb cc.
    EXPECT_EQ(props->icon_pixmaps[0].argb,
              (std::vector<std::uint8_t>{0x44, 0x11, 0x22, 0x33, 0xdd, 0xaa, 0xbb, 0xcc}));
    // Without a menu a panel must not try to open one.
    EXPECT_FALSE(props->item_is_menu);
    EXPECT_NE(props->menu_path, "/MenuBar");
}

TEST_F(TraySni, EachPanelCallIsOneCompletedClick) {
    Recorder recorder;
    // No menu is set, so a left or right click has nothing to open and must arrive as a click.
    auto item = create(TraySpec{}, recorder);
    ASSERT_NE(item, nullptr);
    ASSERT_TRUE(watcher->wait_for_items(1));
    const SniItemRef ref = watcher->items().front();

    struct Case {
        // A pointer to a watcher method lets one loop cover the three different panel calls.
        bool (SniWatcher::*call)(const SniItemRef&, int, int);
        MouseButton button;
        int x, y;
    };
    const Case cases[] = {
        {&SniWatcher::activate, MouseButton::left, 10, 20},
        {&SniWatcher::secondary_activate, MouseButton::middle, 30, 40},
        {&SniWatcher::context_menu, MouseButton::right, -5, 7},
        {&SniWatcher::activate, MouseButton::left, 0, 0},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE((watcher.get()->*cases[i].call)(ref, cases[i].x, cases[i].y)) << watcher->last_error();
        // Waits for this call's click before making the next, so clicks[i] belongs to cases[i]. At
        // i = 2, for example, it needs three recorded clicks.
        ASSERT_TRUE(run_main_loop_until([&] { return recorder.clicks.size() > i; }));
        const TrayClick& click = recorder.clicks[i];
        EXPECT_EQ(click.id, item->id());
        EXPECT_EQ(click.button, cases[i].button);
        EXPECT_EQ(click.state, ButtonState::up);
        // Positions pass through unchanged, including the negative x of the third case.
        EXPECT_EQ(click.position.x, cases[i].x);
        EXPECT_EQ(click.position.y, cases[i].y);
    }
    // One report per call: no press was invented alongside the release.
    EXPECT_EQ(recorder.clicks.size(), std::size(cases));
    EXPECT_TRUE(recorder.menu_ids.empty());
}

TEST_F(TraySni, MenuLayoutAndChoices) {
    Recorder recorder;
    TraySpec spec;
    // Built apart from the others because it has to be disabled before the menu copies it.
    TrayMenuEntry off = TrayMenuEntry::item("off", "Not now");
    off.enabled = false;
    spec.menu =
        TrayMenu{TrayMenuEntry::item("show", "Show Zelk"), TrayMenuEntry::separator(),
                 TrayMenuEntry::item("quit", "Quit Zelk"), TrayMenuEntry::item("under", "Log_in"), off};
    auto item = create(spec, recorder);
    ASSERT_NE(item, nullptr);
    ASSERT_TRUE(watcher->wait_for_items(1));
    const SniItemRef ref = watcher->items().front();

    auto props = watcher->properties(ref);
    ASSERT_TRUE(props);
    EXPECT_TRUE(props->item_is_menu); // menu on a left click is the default
    EXPECT_EQ(props->menu_path, "/MenuBar");

    auto layout = watcher->menu_layout(ref);
    ASSERT_TRUE(layout) << watcher->last_error();
    const auto& entries = layout->root.children;
    // The separator counts as an entry, so Quit Zelk is at index 2 and the disabled entry at index
    // 4.
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[0].label, "Show Zelk");
    EXPECT_EQ(entries[1].type, "separator");
    EXPECT_EQ(entries[2].label, "Quit Zelk");
    EXPECT_EQ(entries[3].label, "Log__in"); // a literal underscore, not a mnemonic
    EXPECT_FALSE(entries[4].enabled);

    struct Case {
        int node;
        const char* event;
    };
    // Only "clicked" on an enabled entry is a choice; separators, other events and disabled entries are not.
    const Case cases[] = {{entries[0].id, "clicked"}, {entries[1].id, "clicked"}, {entries[2].id, "hovered"},
                          {entries[4].id, "clicked"}, {entries[2].id, "clicked"}, {entries[3].id, "clicked"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.node) + " " + c.event);
        // The call itself succeeds for a separator, a hover or a disabled entry too; such an event
        // is accepted and then reported to no one.
        ASSERT_TRUE(watcher->menu_event(ref, c.node, c.event)) << watcher->last_error();
    }
    // Of the six events, the first, fifth and sixth are choices. The comparison below then also
    // catches an ignored event that was reported, since it would add an id or change the order.
    ASSERT_TRUE(run_main_loop_until([&] { return recorder.menu_ids.size() >= 3; }));
    EXPECT_EQ(recorder.menu_ids, (std::vector<std::string>{"show", "quit", "under"}));
    EXPECT_TRUE(recorder.clicks.empty());
    // An id the layout never had is refused.
    EXPECT_FALSE(watcher->menu_event(ref, 9999));
}

TEST_F(TraySni, ReplacedMenuRefusesChoicesFromTheOldLayout) {
    Recorder recorder;
    TraySpec spec;
    spec.menu = TrayMenu{TrayMenuEntry::item("old", "Old")};
    auto item = create(spec, recorder);
    ASSERT_NE(item, nullptr);
    ASSERT_TRUE(watcher->wait_for_items(1));
    const SniItemRef ref = watcher->items().front();
    auto before = watcher->menu_layout(ref);
    ASSERT_TRUE(before);
    ASSERT_EQ(before->root.children.size(), 1u);

    // The item stays registered under the same reference; only its menu changes, so ref can be
    // used again.
    item->set_menu(TrayMenu{TrayMenuEntry::item("new", "New")});
    auto after = watcher->menu_layout(ref);
    ASSERT_TRUE(after);
    // A panel compares revisions to notice that its copy is old, so the number must grow with each
    // replacement.
    EXPECT_GT(after->revision, before->revision);
    ASSERT_EQ(after->root.children.size(), 1u);
    EXPECT_EQ(after->root.children[0].label, "New");

    // The new entry must not take over the old one's node id. If it did, a click on a menu still
    // drawn from the old layout would choose New while the user saw Old.
    EXPECT_FALSE(watcher->menu_event(ref, before->root.children[0].id));
    ASSERT_TRUE(watcher->menu_event(ref, after->root.children[0].id)) << watcher->last_error();
    ASSERT_TRUE(run_main_loop_until([&] { return !recorder.menu_ids.empty(); }));
    // Exactly one id also shows that the refused event left nothing behind to be delivered later.
    EXPECT_EQ(recorder.menu_ids, std::vector<std::string>{"new"});

    // Taking the menu away must also withdraw its path and the menu flag, so that the item looks
    // as if it had been created without one.
    item->set_menu(std::nullopt);
    auto props = watcher->properties(ref);
    ASSERT_TRUE(props);
    EXPECT_FALSE(props->item_is_menu);
    EXPECT_NE(props->menu_path, "/MenuBar");
}

// A template icon is offered twice: as a symbolic icon in a folder of the item's own, which panels fill
// with their own colour, and as the pixmap for the others. A changed shape gets a new name; the files go
// with the item.
TEST_F(TraySni, ATemplateIconIsAlsoASymbolicIconInAFolderOfItsOwn) {
    namespace fs = std::filesystem;
    // Reads the file as raw bytes to its end. A file that cannot be opened gives an empty string.
    auto read = [](const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    TrayIcon shape = two_pixel_icon();
    shape.symbolic_svg = shell::make_symbolic_svg(2, 1, shape.rgba.data(), shape.rgba.size());
    // One opaque black pixel, so this shape differs from the first in both size and content.
    TrayIcon other_shape{1, 1, {0, 0, 0, 255}, true};
    other_shape.symbolic_svg = shell::make_symbolic_svg(1, 1, other_shape.rgba.data(), 4);

    Recorder recorder;
    TraySpec spec;
    spec.id = "zelk-tray";
    spec.icon = shape;
    auto item = create(spec, recorder);
    ASSERT_NE(item, nullptr);
    ASSERT_TRUE(watcher->wait_for_items(1));
    const SniItemRef ref = watcher->items().front();
    auto props = watcher->properties(ref);
    ASSERT_TRUE(props) << watcher->last_error();
    EXPECT_TRUE(props->icon_name.ends_with("-symbolic")) << props->icon_name;
    // The folder is learned from the item's property, as a panel would learn it; the test does not
    // assume where it lies.
    const fs::path folder = props->icon_theme_path;
    ASSERT_FALSE(folder.empty());
    // An icon theme looks icons up by name without the extension, so the file is the published
    // name plus .svg.
    const fs::path first = folder / (props->icon_name + ".svg");
    EXPECT_EQ(read(first), shape.symbolic_svg);
    // Masking with all and comparing for equality demands exactly the owner's three bits; one bit
    // for the group or others would fail.
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(props->icon_pixmaps.size(), 1u);

    ASSERT_TRUE(item->set_icon(other_shape).ok());
    props = watcher->properties(ref);
    ASSERT_TRUE(props) << watcher->last_error();
    // The folder stays the same for the life of the item; a new shape changes only the file inside
    // it.
    EXPECT_EQ(props->icon_theme_path, folder.string());
    // The stem is the old file name without .svg, that is, the name published before. A panel that
    // remembers icons by name would keep drawing the old shape if the name were reused.
    EXPECT_NE(props->icon_name, first.stem().string());
    EXPECT_EQ(read(folder / (props->icon_name + ".svg")), other_shape.symbolic_svg);
    EXPECT_FALSE(fs::exists(first));

    // A plain picture, or no icon, is offered as pixels alone.
    for (const std::optional<TrayIcon>& pixels_only :
         {std::optional<TrayIcon>(TrayIcon{1, 1, {1, 2, 3, 4}, false, other_shape.symbolic_svg}),
          std::optional<TrayIcon>()}) {
        // The first round passes a valid SVG with the template flag off, so the flag decides and
        // the SVG alone is not enough. The second passes no icon.
        ASSERT_TRUE(item->set_icon(pixels_only).ok());
        props = watcher->properties(ref);
        ASSERT_TRUE(props) << watcher->last_error();
        EXPECT_EQ(props->icon_name, "");
        EXPECT_EQ(props->icon_theme_path, "");
        // is_empty throws for a path that does not exist, so this also shows that the folder
        // outlives its last file and can be filled again.
        EXPECT_TRUE(fs::is_empty(folder));
    }

    // Puts a file back in the folder first, so that destroying the item has to remove a folder
    // that is not empty.
    ASSERT_TRUE(item->set_icon(shape).ok());
    item.reset();
    EXPECT_FALSE(fs::exists(folder));
}

TEST_F(TraySni, ChangesShowInTheProperties) {
    Recorder recorder;
    TraySpec spec;
    spec.icon = two_pixel_icon();
    auto item = create(spec, recorder);
    ASSERT_NE(item, nullptr);
    ASSERT_TRUE(watcher->wait_for_items(1));
    const SniItemRef ref = watcher->items().front();

    item->set_title("Zelk AI");
    item->set_tooltip("Zelk AI Assistant");
    item->set_visible(false);
    // A 3x3 icon needs 3 x 3 x 4 = 36 bytes, so 35 is one short. The error must name the size, and
    // the valid icon set next must still be accepted.
    auto invalid = item->set_icon(TrayIcon{3, 3, std::vector<std::uint8_t>(35), false});
    EXPECT_FALSE(invalid.ok());
    EXPECT_NE(invalid.error().find("3x3"), std::string::npos) << invalid.error();
    ASSERT_TRUE(item->set_icon(TrayIcon{1, 1, {1, 2, 3, 4}, false}).ok());

    // The properties are read once after the whole series, so no setter may undo what an earlier
    // one changed.
    auto props = watcher->properties(ref);
    ASSERT_TRUE(props);
    EXPECT_EQ(props->title, "Zelk AI");
    EXPECT_EQ(props->label, "Zelk AI");
    EXPECT_EQ(props->tooltip_title, "Zelk AI Assistant");
    // A hidden item stays registered and says Passive, so the panel decides to leave it out;
    // showing it again needs no new registration.
    EXPECT_EQ(props->status, "Passive");
    ASSERT_EQ(props->icon_pixmaps.size(), 1u);
    // Alpha comes first again: 1 2 3 4 is published as 4 1 2 3.
    EXPECT_EQ(props->icon_pixmaps[0].argb, (std::vector<std::uint8_t>{4, 1, 2, 3}));

    item->set_visible(true);
    item->set_title(std::nullopt);
    ASSERT_TRUE(item->set_icon(std::nullopt).ok());
    props = watcher->properties(ref);
    ASSERT_TRUE(props);
    EXPECT_EQ(props->status, "Active");
    // The property remains readable without a title and holds an empty string.
    EXPECT_EQ(props->title, "");
    EXPECT_TRUE(props->icon_pixmaps.empty());
}

TEST_F(TraySni, TwoItemsAtOnceEachReportTheirOwnClicks) {
    Recorder first_events;
    Recorder second_events;
    TraySpec first_spec;
    first_spec.id = "zelk-tray";
    first_spec.title = "Zelk AI";
    auto first = create(first_spec, first_events);
    auto second = create(TraySpec{}, second_events); // no id: one is given
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_FALSE(second->id().empty());
    EXPECT_NE(second->id(), first->id());

    ASSERT_TRUE(watcher->wait_for_items(2));
    auto first_ref = find("zelk-tray");
    auto second_ref = find(second->id());
    ASSERT_TRUE(first_ref && second_ref);
    // Each item has a bus name of its own, which is how the watcher can tell them apart and lose
    // one while the other stays.
    EXPECT_NE(first_ref->bus_name, second_ref->bus_name);

    // Calls the item created second, so a click sent to whichever item came first would show up in
    // first_events.
    ASSERT_TRUE(watcher->activate(*second_ref, 1, 2));
    ASSERT_TRUE(run_main_loop_until([&] { return !second_events.clicks.empty(); }));
    EXPECT_TRUE(first_events.clicks.empty());
    EXPECT_EQ(second_events.clicks[0].id, second->id());

    // Gone from the bus, gone from the watcher; the other stays.
    first.reset();
    // Waits for the count to fall below two, because the watcher hears of the vanished name over
    // the bus and not at the moment of the reset.
    ASSERT_TRUE(watcher->wait_for_fewer_items(2));
    ASSERT_EQ(watcher->items().size(), 1u);
    EXPECT_EQ(watcher->items()[0].bus_name, second_ref->bus_name);
}

TEST_F(TraySni, IdOfALiveItemIsRefused) {
    Recorder recorder;
    TraySpec spec;
    spec.id = "zelk-tray";
    auto first = create(spec, recorder);
    ASSERT_NE(first, nullptr);
    // Calls the function directly, because the fixture's create would record the expected refusal
    // as a failure.
    auto duplicate = shell::create_tray_item(spec, recorder.handlers());
    ASSERT_FALSE(duplicate.ok());
    EXPECT_EQ(duplicate.error(), "A status-bar item with the id zelk-tray already exists");

    // The id is held by the living item, so destroying the item is what makes the same spec
    // acceptable again.
    first.reset();
    auto again = shell::create_tray_item(spec, recorder.handlers());
    EXPECT_TRUE(again.ok()) << (again.ok() ? "" : again.error());
}

TEST_F(TraySni, RegistersAgainWithAWatcherThatComesBack) {
    Recorder recorder;
    auto item = create(TraySpec{}, recorder);
    ASSERT_NE(item, nullptr);
    ASSERT_TRUE(watcher->wait_for_items(1));

    // The old watcher must be gone before the new one starts, since a bus name has one owner at a
    // time.
    watcher.reset();
    std::string why;
    // The old watcher's connection is closed, so its name is free again.
    watcher = SniWatcher::start(&why);
    ASSERT_NE(watcher, nullptr) << why;
    // The item was not created again, so its appearance here means it registered itself with the
    // new watcher. The click that follows shows that its handlers survived too.
    ASSERT_TRUE(watcher->wait_for_items(1));
    ASSERT_TRUE(watcher->activate(watcher->items().front(), 3, 4));
    ASSERT_TRUE(run_main_loop_until([&] { return !recorder.clicks.empty(); }));
}

// The platform's items wait for the loop to be idle, so that the first windows are not held up by the bus.
TEST_F(TraySni, AnItemShownWhenIdleHasItsLatestSpecAndItsIdAtOnce) {
    Recorder recorder;
    TraySpec spec;
    spec.id = "zelk-tray";
    spec.title = "Before";
    auto made = shell::create_tray_item_when_idle(spec, recorder.handlers());
    ASSERT_TRUE(made.ok()) << made.error();
    // From here on the caller holds an ordinary item, though nothing of it is on the bus yet.
    std::unique_ptr<shell::TrayItem> item = std::move(made).value();

    // The id is held from the start; an invalid icon is refused before the item shows, as after.
    auto duplicate = shell::create_tray_item_when_idle(spec, recorder.handlers());
    ASSERT_FALSE(duplicate.ok());
    EXPECT_EQ(duplicate.error(), "A status-bar item with the id zelk-tray already exists");
    // A 2x2 icon needs 16 bytes and gets 3. The check cannot wait until the item shows, because by
    // then there would be no caller to return the error to.
    EXPECT_FALSE(item->set_icon(TrayIcon{2, 2, {1, 2, 3}, false}).ok());
    item->set_title("After");
    item->set_tooltip("Tip");

    // Dropped before it showed: it never reaches the bus and gives its id back.
    TraySpec dropped_spec;
    dropped_spec.id = "dropped";
    auto dropped = shell::create_tray_item_when_idle(dropped_spec, recorder.handlers());
    ASSERT_TRUE(dropped.ok());
    // Destroys the pending item before the loop has had a chance to show it.
    dropped.value().reset();
    auto again = shell::create_tray_item_when_idle(dropped_spec, recorder.handlers());
    ASSERT_TRUE(again.ok()) << again.error();
    again.value().reset();

    // Nothing has registered up to this point. Then one item arrives, where a dropped one that
    // still showed itself would make more.
    EXPECT_TRUE(watcher->items().empty());
    ASSERT_TRUE(watcher->wait_for_items(1));
    auto ref = find("zelk-tray");
    ASSERT_TRUE(ref);
    auto props = watcher->properties(*ref);
    ASSERT_TRUE(props) << watcher->last_error();
    // The spec said Before; the setters called while the item was pending must have changed what
    // it registers with.
    EXPECT_EQ(props->title, "After");
    EXPECT_EQ(props->tooltip_title, "Tip");
    ASSERT_TRUE(watcher->activate(*ref, 5, 6));
    ASSERT_TRUE(run_main_loop_until([&] { return !recorder.clicks.empty(); }));
    EXPECT_EQ(recorder.clicks[0].id, "zelk-tray");

    // Asking how it shows shows it at once.
    auto second = shell::create_tray_item_when_idle(TraySpec{}, recorder.handlers());
    ASSERT_TRUE(second.ok());
    // The protocol is known only once the item has been shown, so the question cannot be answered
    // while it waits for an idle loop.
    EXPECT_EQ(second.value()->protocol(), shell::TrayProtocol::status_notifier);
    ASSERT_TRUE(watcher->wait_for_items(2));
    EXPECT_TRUE(find(second.value()->id()));
    // Exactly two, so neither of the dropped items turned up late.
    EXPECT_EQ(watcher->items().size(), 2u);
}

} // namespace
