// Template icons as symbolic SVGs: the shape drawn back from the SVG's paths is the image's alpha, for
// made-up images and for the icons the build embeds.
#include "app/embedded_context.hpp"

#include <cstdint>
#include <gtest/gtest.h>
#include <optional>
#include <shell/tray.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Reads an unsigned number at `pos`, moving past it.
std::optional<std::uint32_t> number_at(const std::string& text, std::size_t& pos) {
    std::size_t end = pos;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') {
        ++end;
    }
    if (end == pos || end - pos > 6) {
        return std::nullopt;
    }
    std::uint32_t value = std::stoul(text.substr(pos, end - pos));
    pos = end;
    return value;
}

bool skip(const std::string& text, std::size_t& pos, std::string_view expected) {
    if (text.compare(pos, expected.size(), expected) != 0) {
        return false;
    }
    pos += expected.size();
    return true;
}

// The alpha grid the SVG's paths cover, each pixel's alpha taken back from its path's opacity; nullopt
// when the text is not the generator's shape of a width x height image, or when two paths cover a pixel.
// Read by hand: the paths of an icon are too long for std::regex's recursive matcher.
std::optional<std::vector<int>> alpha_from_svg(const std::string& svg, std::uint32_t width,
                                               std::uint32_t height) {
    const std::string w = std::to_string(width);
    const std::string h = std::to_string(height);
    std::size_t pos = 0;
    if (!skip(svg, pos,
              "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + w + "\" height=\"" + h +
                  "\" viewBox=\"0 0 " + w + " " + h + "\">\n")) {
        return std::nullopt;
    }
    std::vector<int> alpha(std::size_t{width} * height, 0);
    while (!skip(svg, pos, "</svg>\n")) {
        if (!skip(svg, pos, "<path ")) {
            return std::nullopt;
        }
        int value = 255;
        if (skip(svg, pos, "fill-opacity=\"0.")) {
            auto ten_thousandths = number_at(svg, pos);
            if (!ten_thousandths || !skip(svg, pos, "\" ")) {
                return std::nullopt;
            }
            value = static_cast<int>(*ten_thousandths * 255 / 10000.0 + 0.5);
        }
        if (!skip(svg, pos, "d=\"")) {
            return std::nullopt;
        }
        while (!skip(svg, pos, "\"/>\n")) {
            std::optional<std::uint32_t> x, y, n, back;
            if (!skip(svg, pos, "M") || !(x = number_at(svg, pos)) || !skip(svg, pos, " ") ||
                !(y = number_at(svg, pos)) || !skip(svg, pos, "h") || !(n = number_at(svg, pos)) ||
                !skip(svg, pos, "v1h-") || !(back = number_at(svg, pos)) || !skip(svg, pos, "z")) {
                return std::nullopt;
            }
            if (*back != *n || *y >= height || *n == 0 || *x + *n > width) {
                return std::nullopt;
            }
            for (std::uint32_t i = *x; i < *x + *n; ++i) {
                int& cell = alpha[std::size_t{*y} * width + i];
                if (cell != 0) {
                    return std::nullopt;
                }
                cell = value;
            }
        }
    }
    if (pos != svg.size()) {
        return std::nullopt;
    }
    return alpha;
}

std::vector<int> alpha_of(const std::uint8_t* rgba, std::size_t pixels) {
    std::vector<int> alpha;
    for (std::size_t i = 0; i < pixels; ++i) {
        alpha.push_back(rgba[i * 4 + 3]);
    }
    return alpha;
}

TEST(SymbolicSvg, DrawsEachPixelAtItsAlphaWhateverItsColour) {
    struct Case {
        const char* name;
        std::uint32_t width;
        std::uint32_t height;
        std::vector<int> alpha; // one a pixel; the colour channels get values of their own below
    };
    const Case cases[] = {
        {"one opaque pixel", 1, 1, {255}},
        {"fully transparent", 2, 2, {0, 0, 0, 0}},
        {"a row of runs", 6, 1, {255, 255, 0, 128, 128, 255}},
        {"every partial level at once", 4, 2, {1, 2, 127, 254, 254, 128, 1, 0}},
        {"a run that ends each row", 3, 3, {0, 9, 9, 9, 9, 9, 0, 0, 255}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> rgba;
        for (std::size_t i = 0; i < c.alpha.size(); ++i) {
            // Colour must play no part: a template is drawn in the host's colour.
            rgba.insert(rgba.end(),
                        {static_cast<std::uint8_t>(i * 40), 200, static_cast<std::uint8_t>(255 - i),
                         static_cast<std::uint8_t>(c.alpha[i])});
        }
        const std::string svg = shell::make_symbolic_svg(c.width, c.height, rgba.data(), rgba.size());
        EXPECT_EQ(svg.find("fill=\""), std::string::npos) << svg;
        auto drawn = alpha_from_svg(svg, c.width, c.height);
        ASSERT_TRUE(drawn) << svg;
        EXPECT_EQ(*drawn, c.alpha) << svg;
    }
    const std::uint8_t pixel[4] = {0, 0, 0, 255};
    EXPECT_EQ(shell::make_symbolic_svg(0, 1, pixel, 0), "");
    EXPECT_EQ(shell::make_symbolic_svg(1, 1, pixel, 3), "");
    EXPECT_EQ(shell::make_symbolic_svg(2, 1, pixel, 4), "");
}

// The build stores each embedded icon's shape beside its pixels, ready for the status-bar items.
TEST(SymbolicSvg, EveryEmbeddedIconCarriesItsShape) {
    const auto icons = zelk::embedded_icons();
    ASSERT_FALSE(icons.empty());
    for (const auto& icon : icons) {
        SCOPED_TRACE(std::string(icon.path));
        const auto* rgba = reinterpret_cast<const std::uint8_t*>(icon.rgba.data());
        auto drawn = alpha_from_svg(std::string(icon.symbolic_svg), icon.width, icon.height);
        ASSERT_TRUE(drawn) << icon.symbolic_svg;
        EXPECT_EQ(*drawn, alpha_of(rgba, std::size_t{icon.width} * icon.height));
    }
}

} // namespace
