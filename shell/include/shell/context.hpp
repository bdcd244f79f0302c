#pragma once

// The application context: everything the shell reads from the application's manifest, built once at
// start-up and unchanged afterwards. The shell knows no application: the manifest text, the embedded pages,
// icons and scripts and the capability are handed in by the application (see ContextSources).
//
// The manifest is a JSON document:
//   {
//     "product": { "name", "version", "identifier", "description", "package_name", "authors" },
//     "build": { "pages_folder": "../src", "bundle_icons": ["icons/32x32.png", ...] },
//     "shell": { ... settings the build or other platforms use; not read here },
//     "capability": "capabilities/default.json",
//     "windows": [ { "label", "page", "title", "width", "height", "resizable", "centred", "decorations",
//                    "transparent", "always_on_top", "all_workspaces", "shadow", "visible", "focused",
//                    "skip_taskbar", "create_at_start" } ],
//     "status_bar_items": [ { "id", "icon", "icon_as_template", "title", "tooltip",
//                             "menu_on_left_click" } ]
//   }
// A window or status-bar item names only what differs from the shell's defaults; an unknown key is an
// error, so a misspelt setting cannot pass unnoticed. The default window icon is the first bundle icon.

#include <cstdint>
#include <optional>
#include <shell/assets.hpp>
#include <shell/capability.hpp>
#include <shell/result.hpp>
#include <shell/window.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// A semantic version (major.minor.patch, optional "-pre.release" and "+build" parts).
struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre_release; // without the '-'
    std::string build;       // without the '+'

    // Accepts exactly the semantic-version grammar: numbers without leading zeros, non-empty identifiers of
    // ASCII letters, digits and '-'. Error: "Invalid version \"<text>\": <reason>".
    //
    // Thread safety: any thread.
    static Result<SemanticVersion> parse(std::string_view text);
    std::string to_string() const;
    bool operator==(const SemanticVersion&) const = default;
};

// Decoded pixels, 4 bytes (R, G, B, A) a pixel, rows top to bottom: width * height * 4 bytes.
struct Icon {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
    std::string symbolic_svg; // the shape, for a status-bar item that shows the icon as a template image
};

struct PackageInfo {
    std::string product_name;
    SemanticVersion version;
    std::string authors;
    std::string description;
    std::string package_name;
};

// A window that the manifest configures. The shell builds those marked create_at_start, in manifest order,
// once the event loop runs.
struct ConfiguredWindow {
    WindowSpec spec;
    bool create_at_start = true;
};

// A status-bar item that the manifest configures; the shell creates it while it builds the application.
// It has no menu and no handlers: a click on it does nothing.
struct StatusBarItemSpec {
    std::string id;
    std::optional<Icon> icon;
    bool icon_as_template = false;
    std::optional<std::string> title;
    std::optional<std::string> tooltip;
    bool menu_on_left_click = true;
};

// What the application hands to Context::create. The views must outlive the context (they point at data
// compiled into the program).
struct ContextSources {
    std::string_view manifest_json;
    std::string_view capability_json;
    std::span<const EmbeddedImage> images; // decoded icons, by their manifest path
    AssetTable assets;
    std::vector<EmbeddedText> scripts; // injected into every page, in this order
};

struct Context {
    PackageInfo package;
    std::string identifier;
    std::vector<ConfiguredWindow> windows;
    std::vector<StatusBarItemSpec> status_bar_items;
    std::optional<Icon> default_window_icon;
    AssetTable assets;
    std::vector<EmbeddedText> scripts;
    Capability capability;

    // Reads the manifest and the capability and takes over the embedded data. Fails with a text naming the
    // fault: "Invalid manifest: ..." (malformed JSON, a missing or mistyped key, an icon that was not
    // embedded), "Invalid version ..." or "Invalid capability: ...".
    //
    // Thread safety: any thread.
    static Result<Context> create(const ContextSources& sources);
};

} // namespace shell
