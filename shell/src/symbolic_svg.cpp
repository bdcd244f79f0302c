// The shape of a template image as a symbolic SVG. Also compiled into the build's embedding tool, which
// stores the text beside each embedded image, so it depends on the standard library alone.

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <shell/tray.hpp>
#include <string>
#include <vector>

namespace shell {

namespace {

// Pixels at least this opaque make up the picture's outline.
constexpr std::uint8_t k_solid_alpha = 128;
// An outline that fills this share of its bounding box (a square, a rounded square, a disc: 0.785) is a plain
// badge, not a shape of its own.
constexpr double k_plain_fill = 0.75;
// Two tones that differ by this much luminance (of 255) are clearly different, and the smaller of them must
// cover this share of the outline to count as a figure rather than a stray detail.
constexpr int k_tone_gap = 64;
constexpr double k_figure_share = 0.03;

int luminance(const std::uint8_t* px) {
    return (2126 * px[0] + 7152 * px[1] + 722 * px[2] + 5000) / 10000;
}

// The threshold that splits the luminances into two groups of the least spread within each (Otsu's):
// values up to it form the dark group.
int split_tones(const std::array<std::size_t, 256>& histogram) {
    double total = 0;
    double sum = 0;
    for (int v = 0; v < 256; ++v) {
        total += static_cast<double>(histogram[v]);
        sum += static_cast<double>(v) * static_cast<double>(histogram[v]);
    }
    double dark_count = 0;
    double dark_sum = 0;
    double best = -1;
    int threshold = 0;
    for (int v = 0; v < 255; ++v) {
        dark_count += static_cast<double>(histogram[v]);
        dark_sum += static_cast<double>(v) * static_cast<double>(histogram[v]);
        const double light_count = total - dark_count;
        if (dark_count == 0 || light_count == 0) {
            continue;
        }
        const double difference = dark_sum / dark_count - (sum - dark_sum) / light_count;
        const double between = dark_count * light_count * difference * difference;
        if (between > best) {
            best = between;
            threshold = v;
        }
    }
    return threshold;
}

// How strongly each pixel belongs to the symbolic form. As a rule that is its alpha. An opaque picture whose
// outline is a plain badge (an application icon: a light letter on a coloured square) would give nothing but
// the badge, so where the outline holds two clearly different tones the form is the figure instead: the
// tone that the outline's edge does not have, each pixel weighted by how near its luminance comes to it.
std::vector<std::uint8_t> form_alpha(std::uint32_t width, std::uint32_t height, const std::uint8_t* rgba) {
    const std::size_t pixels = std::size_t{width} * height;
    std::vector<std::uint8_t> alpha(pixels);
    for (std::size_t i = 0; i < pixels; ++i) {
        alpha[i] = rgba[i * 4 + 3];
    }
    auto solid = [&](std::int64_t x, std::int64_t y) {
        return x >= 0 && y >= 0 && x < std::int64_t{width} && y < std::int64_t{height} &&
               alpha[static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x)] >= k_solid_alpha;
    };

    std::size_t count = 0;
    std::uint32_t left = width, top = height, right = 0, bottom = 0;
    std::array<std::size_t, 256> histogram{};
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            if (solid(x, y)) {
                ++count;
                left = std::min(left, x);
                top = std::min(top, y);
                right = std::max(right, x);
                bottom = std::max(bottom, y);
                ++histogram[luminance(rgba + (std::size_t{y} * width + x) * 4)];
            }
        }
    }
    if (count == 0) {
        return alpha;
    }
    const double box = static_cast<double>(right - left + 1) * static_cast<double>(bottom - top + 1);
    if (static_cast<double>(count) < k_plain_fill * box) {
        return alpha; // the outline is a shape of its own
    }

    const int threshold = split_tones(histogram);
    std::size_t dark = 0;
    double dark_sum = 0;
    double light_sum = 0;
    for (int v = 0; v < 256; ++v) {
        if (v <= threshold) {
            dark += histogram[v];
            dark_sum += static_cast<double>(v) * static_cast<double>(histogram[v]);
        } else {
            light_sum += static_cast<double>(v) * static_cast<double>(histogram[v]);
        }
    }
    const std::size_t light = count - dark;
    const double minimum = k_figure_share * static_cast<double>(count);
    if (dark == 0 || light == 0 || static_cast<double>(std::min(dark, light)) < minimum) {
        return alpha;
    }
    const double dark_mean = dark_sum / static_cast<double>(dark);
    const double light_mean = light_sum / static_cast<double>(light);
    if (light_mean - dark_mean < k_tone_gap) {
        return alpha;
    }

    // The ground is the tone along the outline's edge (solid pixels beside a clear one or the image's
    // border); the figure is the other.
    std::size_t dark_edge = 0;
    std::size_t light_edge = 0;
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            if (!solid(x, y)) {
                continue;
            }
            const std::int64_t sx = x;
            const std::int64_t sy = y;
            if (solid(sx - 1, sy) && solid(sx + 1, sy) && solid(sx, sy - 1) && solid(sx, sy + 1)) {
                continue;
            }
            (luminance(rgba + (std::size_t{y} * width + x) * 4) <= threshold ? dark_edge : light_edge) += 1;
        }
    }
    const bool light_figure = dark_edge != light_edge ? dark_edge > light_edge : light < dark;
    const double ground = light_figure ? dark_mean : light_mean;
    const double figure = light_figure ? light_mean : dark_mean;

    for (std::size_t i = 0; i < pixels; ++i) {
        // Near the ground counts as ground and near the figure as figure, so a shaded badge leaves no haze;
        // the edges of the figure keep their softness in between.
        const double toward = (luminance(rgba + i * 4) - ground) / (figure - ground);
        const double weight = std::clamp((toward - 0.2) / 0.6, 0.0, 1.0);
        alpha[i] = static_cast<std::uint8_t>(weight * rgba[i * 4 + 3] + 0.5);
    }
    return alpha;
}

} // namespace

std::string make_symbolic_svg(std::uint32_t width, std::uint32_t height, const std::uint8_t* rgba,
                              std::size_t size) {
    if (width == 0 || height == 0 || rgba == nullptr || size != std::size_t{width} * height * 4) {
        return {};
    }
    const std::vector<std::uint8_t> alpha = form_alpha(width, height, rgba);
    // Path data by alpha, most opaque first: a symbolic icon's paths all take the host's colour, so the
    // alpha can only come through as each path's opacity.
    std::map<std::uint8_t, std::string, std::greater<>> paths;
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint8_t* row = alpha.data() + std::size_t{y} * width;
        std::uint32_t x = 0;
        while (x < width) {
            const std::uint8_t value = row[x];
            std::uint32_t end = x + 1;
            while (end < width && row[end] == value) {
                ++end;
            }
            if (value != 0) {
                const std::uint32_t run = end - x;
                paths[value] += "M" + std::to_string(x) + " " + std::to_string(y) + "h" +
                                std::to_string(run) + "v1h-" + std::to_string(run) + "z";
            }
            x = end;
        }
    }
    const std::string w = std::to_string(width);
    const std::string h = std::to_string(height);
    std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + w + "\" height=\"" + h +
                      "\" viewBox=\"0 0 " + w + " " + h + "\">\n";
    for (const auto& [value, data] : paths) {
        svg += "<path";
        if (value != 255) {
            // Four decimals, written by hand: printf's decimal mark follows the locale.
            const unsigned ten_thousandths = (value * 20000u + 255u) / 510u;
            std::string digits = std::to_string(ten_thousandths);
            svg += " fill-opacity=\"0." + std::string(4 - digits.size(), '0') + digits + "\"";
        }
        svg += " d=\"" + data + "\"/>\n";
    }
    svg += "</svg>\n";
    return svg;
}

} // namespace shell
