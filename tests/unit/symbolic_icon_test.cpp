// Template icons as symbolic SVGs: the shape drawn back from the SVG's paths is the image's alpha where the
// alpha holds a shape, and an opaque picture's figure where it does not, for made-up images and for the
// icons the build embeds.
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

TEST(SymbolicSvg, DrawsAShapedAlphaAsItIsWhateverTheColour) {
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
            // Colour plays no part where the alpha has a shape: a template is drawn in the host's colour.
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

// A picture drawn from a legend: '.' clear, 'd' dark (#3c2a8c, a deep violet), 'l' light (white), 'm' half
// way between them, 'D' the dark tone at half alpha.
std::vector<std::uint8_t> picture(const std::vector<std::string>& rows) {
    std::vector<std::uint8_t> rgba;
    for (const auto& row : rows) {
        for (char c : row) {
            switch (c) {
            case 'd':
                rgba.insert(rgba.end(), {0x3c, 0x2a, 0x8c, 255});
                break;
            case 'D':
                rgba.insert(rgba.end(), {0x3c, 0x2a, 0x8c, 128});
                break;
            case 'l':
                rgba.insert(rgba.end(), {255, 255, 255, 255});
                break;
            case 'm':
                rgba.insert(rgba.end(), {0x9e, 0x95, 0xc6, 255});
                break;
            default:
                rgba.insert(rgba.end(), {0, 0, 0, 0});
            }
        }
    }
    return rgba;
}

// The opacity each pixel should be drawn with, by legend: '.' none, '#' full, '+' partial (0 < a < 255).
void expect_form(const std::vector<int>& drawn, const std::vector<std::string>& rows) {
    std::size_t i = 0;
    for (std::size_t y = 0; y < rows.size(); ++y) {
        for (std::size_t x = 0; x < rows[y].size(); ++x, ++i) {
            const char want = rows[y][x];
            const int got = drawn[i];
            const bool ok = want == '#' ? got == 255 : want == '+' ? got > 0 && got < 255 : got == 0;
            EXPECT_TRUE(ok) << "pixel " << x << "," << y << " drawn at " << got << ", expected '" << want
                            << "'";
        }
    }
}

// An opaque picture whose outline is a plain badge has no shape in its alpha: its symbolic form is the
// figure, the tone the badge's edge does not have. Where the outline is a shape, or holds one tone, the
// form stays the alpha.
TEST(SymbolicSvg, AnOpaqueBadgeGivesItsFigure) {
    struct Case {
        const char* name;
        std::vector<std::string> pixels;
        std::vector<std::string> form;
    };
    const Case cases[] = {
        {"a light letter on a dark square",
         {"dddddd", "dlllld", "dddldd", "ddlddd", "dlllld", "dddddd"},
         {"......", ".####.", "...#..", "..#...", ".####.", "......"}},
        {"a dark letter on a light rounded square",
         {".llll.", "llddll", "lldlll", "lldlll", "llddll", ".llll."},
         {"......", "..##..", "..#...", "..#...", "..##..", "......"}},
        {"a soft edge is drawn in part",
         {"dddddd", "dmllmd", "dddddd", "dddddd", "dddddd", "dddddd"},
         {"......", ".+##+.", "......", "......", "......", "......"}},
        {"one tone: the outline itself", {"dddd", "dddd", "dDDd", "dddd"}, {"####", "####", "#++#", "####"}},
        {"an outline that is a shape of its own keeps it, light parts and all",
         {"dl....", "dl....", "dl....", "dl....", "dddlll", "dddlll"},
         {"##....", "##....", "##....", "##....", "######", "######"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto width = static_cast<std::uint32_t>(c.pixels[0].size());
        const auto height = static_cast<std::uint32_t>(c.pixels.size());
        std::vector<std::string> rows = c.pixels;
        std::vector<std::string> form = c.form;
        for (auto* grid : {&rows, &form}) {
            for (auto& row : *grid) {
                row.resize(width, '.');
            }
        }
        const auto rgba = picture(rows);
        const std::string svg = shell::make_symbolic_svg(width, height, rgba.data(), rgba.size());
        auto drawn = alpha_from_svg(svg, width, height);
        ASSERT_TRUE(drawn) << svg;
        expect_form(*drawn, form);
    }
}

// The build stores each embedded icon's shape beside its pixels, ready for the status-bar items; no icon's
// form is one plain shape: inside its outline it is drawn in some places and left clear in others.
TEST(SymbolicSvg, EveryEmbeddedIconCarriesAShapeThatShowsIt) {
    const auto icons = zelk::embedded_icons();
    ASSERT_FALSE(icons.empty());
    for (const auto& icon : icons) {
        SCOPED_TRACE(std::string(icon.path));
        const auto* rgba = reinterpret_cast<const std::uint8_t*>(icon.rgba.data());
        auto drawn = alpha_from_svg(std::string(icon.symbolic_svg), icon.width, icon.height);
        ASSERT_TRUE(drawn) << icon.symbolic_svg;
        EXPECT_EQ(icon.symbolic_svg,
                  shell::make_symbolic_svg(icon.width, icon.height, rgba, icon.rgba.size()));
        const auto alpha = alpha_of(rgba, std::size_t{icon.width} * icon.height);
        std::size_t outline = 0;
        std::size_t full = 0;
        std::size_t clear = 0;
        for (std::size_t i = 0; i < alpha.size(); ++i) {
            EXPECT_LE((*drawn)[i], alpha[i]) << "drawn outside the picture at pixel " << i;
            if (alpha[i] >= 128) {
                ++outline;
                full += (*drawn)[i] >= 200 ? 1 : 0;
                clear += (*drawn)[i] <= 55 ? 1 : 0;
            }
        }
        ASSERT_GT(outline, 0U);
        if (icon.path.find("tray-icon") != std::string_view::npos) {
            // A shape of its own: drawn as its alpha.
            EXPECT_EQ(*drawn, alpha);
        } else {
            // Opaque badges: the figure is a clear part of the outline, and not all of it.
            EXPECT_GE(full * 20, outline) << full << " of " << outline;
            EXPECT_GE(clear * 4, outline) << clear << " of " << outline;
        }
    }
}

} // namespace
