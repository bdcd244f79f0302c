/*
 * Checks the application context that the build embeds: version parsing, the values taken from the
 * manifest, the icons' pixels, the scripts, and the error texts for faulty input. Some tests call
 * build_context and compare its result with literals or with files under ZELK_SOURCE_DIR, while
 * the ManifestVariant tests edit the embedded manifest as JSON and pass it to Context::create with
 * the other embedded sources. Results carry either a value or an error text, so a test asserts
 * ok() before it reads the value. Most error checks compare only the start of the text, which
 * leaves the detail after it free to change.
 */
#include "app/embedded_context.hpp"

#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <png.h>
#include <shell/context.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Reads the bytes unchanged, with no newline translation, so the result can be compared with
// embedded text. A file that can't be opened gives an empty string and no error.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Decodes a PNG file here, independently of the build's embedder, to compare its pixels.
std::vector<std::uint8_t> decode_png(const std::filesystem::path& path, std::uint32_t& width,
                                     std::uint32_t& height) {
    // The zeroed struct and the version must both be in place before the first libpng call, which
    // rejects an image without them.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    // EXPECT is used because ASSERT returns without a value, which doesn't compile in a function
    // that returns pixels. After a failure the function therefore carries on.
    EXPECT_TRUE(png_image_begin_read_from_file(&image, path.c_str())) << image.message;
    // Set between the two reads: the first fills in the file's own format, and this asks the
    // second to convert to four bytes per pixel. PNG_IMAGE_SIZE below depends on it, so the buffer
    // would have the wrong size if the order were changed.
    image.format = PNG_FORMAT_RGBA;
    std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
    // A row stride of 0 means tightly packed rows, top row first, the layout that the icon
    // comparison expects.
    EXPECT_TRUE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) << image.message;
    width = image.width;
    height = image.height;
    return pixels;
}

TEST(SemanticVersion, ParsesValidVersions) {
    struct Case {
        const char* text;
        std::uint64_t major, minor, patch;
        const char* pre;
        const char* build;
    };
    // The edges matter here. "0A" may start with a zero because it is not purely numeric, build
    // parts such as "001" may have leading zeros, and 18446744073709551615 is the largest value of
    // 64 bits.
    const Case cases[] = {
        {"0.1.0", 0, 1, 0, "", ""},
        {"10.20.30", 10, 20, 30, "", ""},
        {"1.2.3-alpha.1+build.5", 1, 2, 3, "alpha.1", "build.5"},
        {"1.0.0-0A.is.legal", 1, 0, 0, "0A.is.legal", ""},
        {"1.0.0-x-y-z.--", 1, 0, 0, "x-y-z.--", ""},
        {"1.0.0+0.build.1-rc.10000aaa-kk-0.1", 1, 0, 0, "", "0.build.1-rc.10000aaa-kk-0.1"},
        {"1.0.0+001", 1, 0, 0, "", "001"},
        {"18446744073709551615.0.0", 18446744073709551615ull, 0, 0, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto v = shell::SemanticVersion::parse(c.text);
        ASSERT_TRUE(v.ok()) << v.error();
        EXPECT_EQ(v->major, c.major);
        EXPECT_EQ(v->minor, c.minor);
        EXPECT_EQ(v->patch, c.patch);
        EXPECT_EQ(v->pre_release, c.pre);
        EXPECT_EQ(v->build, c.build);
        // Printing must give back the exact input, so no part may be normalised: "1.0.0+001" keeps
        // both its zeros.
        EXPECT_EQ(v->to_string(), c.text);
    }
}

TEST(SemanticVersion, RejectsInvalidVersions) {
    // Several entries are near misses of accepted ones: "1.2.3-01" fails because a numeric
    // pre-release part may not start with a zero, though a build part may, and
    // 18446744073709551616 is one more than a 64-bit number can hold.
    const char* cases[] = {
        "",       "0.1",      "0.1.0.0",    "01.1.0",    "0.01.0",    "0.1.00",  "1.2.3-",
        "1.2.3+", "1.2.3-01", "1.2.3-a..b", "1.2.3-a_b", "1.2.3+a+b", "v1.2.3",  " 1.2.3",
        "1.2.3 ", "1.2.-3",   "-1.2.3",     "a.b.c",     "1..3",      "1.2.3-é", "18446744073709551616.0.0",
    };
    for (const char* text : cases) {
        // The added quotes keep the empty text and the leading or trailing blanks visible in a
        // failure message.
        SCOPED_TRACE(std::string("\"") + text + "\"");
        auto v = shell::SemanticVersion::parse(text);
        ASSERT_FALSE(v.ok());
        // rfind with position 0 can match only at the start, so this is a "starts with" test. The
        // rejected text must be quoted unchanged, and the reason after the colon is left open.
        EXPECT_EQ(v.error().rfind(std::string("Invalid version \"") + text + "\": ", 0), 0u) << v.error();
    }
}

TEST(AgentContext, CarriesTheManifestValues) {
    auto built = zelk::build_context();
    ASSERT_TRUE(built.ok()) << built.error();
    const shell::Context& ctx = *built;

    EXPECT_EQ(ctx.package.product_name, "Zelk Desktop Agent");
    // The extra parentheses keep the macro from splitting the braced list at its commas.
    EXPECT_EQ(ctx.package.version, (shell::SemanticVersion{0, 1, 0, "", ""}));
    EXPECT_EQ(ctx.package.description, "Zelk AI Desktop Agent - Autonomous AI Assistant");
    EXPECT_EQ(ctx.package.package_name, "zelk-desktop-agent");
    EXPECT_FALSE(ctx.package.authors.empty());
    EXPECT_EQ(ctx.identifier, "com.zelk.desktop-agent");

    // Asserted, not just expected, because the next line takes element 0 and would read past the
    // end of an empty list.
    ASSERT_EQ(ctx.windows.size(), 1u);
    const shell::ConfiguredWindow& login = ctx.windows[0];
    EXPECT_TRUE(login.create_at_start);
    EXPECT_EQ(login.spec.label, "login");
    EXPECT_EQ(login.spec.page, "login.html");
    EXPECT_EQ(login.spec.title, "Zelk Login");
    EXPECT_EQ(login.spec.width, 400);
    EXPECT_EQ(login.spec.height, 500);
    EXPECT_FALSE(login.spec.resizable);
    EXPECT_TRUE(login.spec.centred);
    // Every other setting keeps the shell's window default.
    shell::WindowSpec defaults;
    EXPECT_EQ(login.spec.decorations, defaults.decorations);
    EXPECT_EQ(login.spec.transparent, defaults.transparent);
    EXPECT_EQ(login.spec.always_on_top, defaults.always_on_top);
    EXPECT_EQ(login.spec.all_workspaces, defaults.all_workspaces);
    EXPECT_EQ(login.spec.shadow, defaults.shadow);
    EXPECT_EQ(login.spec.visible, defaults.visible);
    EXPECT_EQ(login.spec.focused, defaults.focused);
    EXPECT_EQ(login.spec.skip_taskbar, defaults.skip_taskbar);
    EXPECT_FALSE(login.spec.page_settings.has_value());

    ASSERT_EQ(ctx.status_bar_items.size(), 1u);
    const shell::StatusBarItemSpec& tray = ctx.status_bar_items[0];
    EXPECT_EQ(tray.id, "zelk-tray");
    EXPECT_EQ(tray.title, "Zelk AI");
    EXPECT_TRUE(tray.icon_as_template);
    EXPECT_FALSE(tray.tooltip.has_value());
    EXPECT_TRUE(tray.menu_on_left_click);

    ASSERT_TRUE(tray.icon.has_value());
    EXPECT_EQ(tray.icon->width, 22u);
    EXPECT_EQ(tray.icon->height, 22u);
    // Four bytes per pixel: 22 * 22 * 4 = 1936. The window icon below gives 32 * 32 * 4 = 4096 in
    // the same way.
    EXPECT_EQ(tray.icon->rgba.size(), 1936u);
    ASSERT_TRUE(ctx.default_window_icon.has_value());
    EXPECT_EQ(ctx.default_window_icon->width, 32u);
    EXPECT_EQ(ctx.default_window_icon->height, 32u);
    EXPECT_EQ(ctx.default_window_icon->rgba.size(), 4096u);

    EXPECT_EQ(ctx.capability.grants.size(), 6u);
    for (const char* page : {"/login.html", "/index.html", "/chat.html", "/notification.html"}) {
        SCOPED_TRACE(page);
        // Assets are looked up by a path with a leading slash, whereas the window's page setting
        // above is "login.html" without one.
        EXPECT_NE(ctx.assets.find(page), nullptr);
    }
}

// The icons are decoded by the build; their pixels must be the PNG files' pixels.
TEST(AgentContext, IconsAreThePixelsOfTheIconFiles) {
    auto built = zelk::build_context();
    ASSERT_TRUE(built.ok()) << built.error();
    const std::filesystem::path icons = std::filesystem::path(ZELK_SOURCE_DIR) / "agent" / "icons";
    // These pointers reach into the context held by built, which must stay alive and unchanged
    // while the loop uses them.
    const std::pair<const shell::Icon*, const char*> cases[] = {
        {&*built->default_window_icon, "32x32.png"},
        {&*built->status_bar_items.at(0).icon, "tray-icon.png"},
    };
    for (const auto& [icon, file] : cases) {
        SCOPED_TRACE(file);
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        auto pixels = decode_png(icons / file, width, height);
        EXPECT_EQ(icon->width, width);
        EXPECT_EQ(icon->height, height);
        EXPECT_EQ(icon->rgba, pixels);
        // A drawn mark, not an empty image: some pixels are opaque and some transparent.
        bool opaque = false;
        bool clear = false;
        // Alpha is the last of each pixel's four bytes, so the walk visits indexes 3, 7, 11 and so
        // on.
        for (std::size_t i = 3; i < pixels.size(); i += 4) {
            opaque = opaque || pixels[i] == 255;
            clear = clear || pixels[i] == 0;
        }
        EXPECT_TRUE(opaque && clear);
    }
}

TEST(AgentContext, ScriptsAreTheShellScriptsInFileNameOrder) {
    auto built = zelk::build_context();
    ASSERT_TRUE(built.ok()) << built.error();
    std::vector<std::filesystem::path> files;
    const auto js = std::filesystem::path(ZELK_SOURCE_DIR) / "shell" / "js";
    // Iterating over a directory that doesn't exist would throw. Without it the list stays empty,
    // and the context must then hold no scripts.
    if (std::filesystem::exists(js)) {
        for (const auto& entry : std::filesystem::directory_iterator(js)) {
            if (entry.path().extension() == ".js") {
                files.push_back(entry.path());
            }
        }
    }
    // directory_iterator gives no particular order. The paths share one parent, so sorting them
    // sorts by file name.
    std::sort(files.begin(), files.end());
    // Both lists are indexed together below, so unequal lengths must end the test here.
    ASSERT_EQ(built->scripts.size(), files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i].string());
        EXPECT_EQ(built->scripts[i].name, files[i].filename().string());
        EXPECT_EQ(built->scripts[i].text, read_file(files[i]));
    }
}

// Context::create on the real manifest with one change applied.
class ManifestVariant : public ::testing::Test {
  protected:
    // Parses the embedded manifest, lets the caller edit the JSON and builds a context from the
    // new text. An empty capability argument selects the embedded one, so an empty capability text
    // can't be tested through this helper.
    shell::Result<shell::Context> create(const std::function<void(nlohmann::json&)>& change,
                                         std::string_view capability = {}) {
        auto texts = zelk::embedded_manifest();
        nlohmann::json manifest = nlohmann::json::parse(texts[0].text);
        change(manifest);
        // Kept in a member so that the text outlives this call. The next create in the same test
        // replaces it, which would invalidate views into the earlier text.
        m_manifest = manifest.dump();
        return shell::Context::create(shell::ContextSources{
            .manifest_json = m_manifest,
            .capability_json = capability.empty() ? texts[1].text : capability,
            .images = zelk::embedded_icons(),
            .assets = zelk::embedded_pages(),
            .scripts = {},
        });
    }

    std::string m_manifest;
};

// The baseline for the fault cases: it shows that parsing and dumping the manifest again does no
// harm, so their errors come from the one change made.
TEST_F(ManifestVariant, UnchangedManifestBuilds) {
    auto ctx = create([](nlohmann::json&) {});
    ASSERT_TRUE(ctx.ok()) << ctx.error();
}

TEST_F(ManifestVariant, VersionIsParsedIntoTheContext) {
    auto ctx = create([](nlohmann::json& m) { m["product"]["version"] = "2.5.1-beta.2"; });
    ASSERT_TRUE(ctx.ok()) << ctx.error();
    EXPECT_EQ(ctx->package.version, (shell::SemanticVersion{2, 5, 1, "beta.2", ""}));
}

TEST_F(ManifestVariant, FaultsFailTheBuildWithATextNamingThem) {
    struct Case {
        const char* name;
        std::function<void(nlohmann::json&)> change;
        const char* error_start;
    };
    // Each change breaks one setting of a manifest that otherwise builds. The expected texts give
    // the full path to the setting, with the array index, as in "windows[0].width".
    const Case cases[] = {
        {"invalid version", [](nlohmann::json& m) { m["product"]["version"] = "0.1"; },
         "Invalid version \"0.1\": "},
        {"version not a text", [](nlohmann::json& m) { m["product"]["version"] = 1; },
         "Invalid manifest: \"product.version\" must be a text"},
        {"missing product name", [](nlohmann::json& m) { m["product"].erase("name"); },
         "Invalid manifest: \"product.name\" is missing"},
        {"negative width", [](nlohmann::json& m) { m["windows"][0]["width"] = -1; },
         "Invalid manifest: \"windows[0].width\" must be a positive whole number"},
        {"misspelt window setting", [](nlohmann::json& m) { m["windows"][0]["resizeable"] = true; },
         "Invalid manifest: unknown setting \"windows[0].resizeable\""},
        {"flag not a boolean", [](nlohmann::json& m) { m["windows"][0]["centred"] = "yes"; },
         "Invalid manifest: \"windows[0].centred\" must be true or false"},
        {"window without label", [](nlohmann::json& m) { m["windows"][0].erase("label"); },
         "Invalid manifest: \"windows[0].label\" is missing"},
        {"icon not embedded", [](nlohmann::json& m) { m["status_bar_items"][0]["icon"] = "icons/other.png"; },
         "Invalid manifest: icon \"icons/other.png\" of status-bar item \"zelk-tray\" was not embedded"},
        {"windows not an array", [](nlohmann::json& m) { m["windows"] = nlohmann::json::object(); },
         "Invalid manifest: \"windows\" must be an array"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ctx = create(c.change);
        ASSERT_FALSE(ctx.ok());
        EXPECT_EQ(ctx.error().rfind(c.error_start, 0), 0u) << ctx.error();
    }
}

TEST_F(ManifestVariant, InvalidCapabilityFailsTheBuild) {
    // The text is valid JSON with a wrong value type, and the manifest is unchanged, so the error
    // must come from reading the capability.
    auto ctx = create([](nlohmann::json&) {}, R"({"permissions": "all"})");
    ASSERT_FALSE(ctx.ok());
    EXPECT_EQ(ctx.error().rfind("Invalid capability: ", 0), 0u) << ctx.error();
}

TEST(ContextCreate, MalformedManifestText) {
    // The manifest stops right after a colon, while the capability is well-formed. The whole
    // message is compared here, so no parser detail may be added to it.
    auto ctx = shell::Context::create(shell::ContextSources{.manifest_json = "{\"product\":",
                                                            .capability_json = "{}",
                                                            .images = {},
                                                            .assets = {},
                                                            .scripts = {}});
    ASSERT_FALSE(ctx.ok());
    EXPECT_EQ(ctx.error(), "Invalid manifest: not valid JSON");
}

} // namespace
