// The shape of a template image as a symbolic SVG. Also compiled into the build's embedding tool, which
// stores the text beside each embedded image, so it depends on the standard library alone.

#include <functional>
#include <map>
#include <shell/tray.hpp>
#include <string>

namespace shell {

std::string make_symbolic_svg(std::uint32_t width, std::uint32_t height, const std::uint8_t* rgba,
                              std::size_t size) {
    if (width == 0 || height == 0 || rgba == nullptr || size != std::size_t{width} * height * 4) {
        return {};
    }
    // Path data by alpha, most opaque first: a symbolic icon's paths all take the host's colour, so the
    // alpha can only come through as each path's opacity.
    std::map<std::uint8_t, std::string, std::greater<>> paths;
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint8_t* row = rgba + std::size_t{y} * width * 4;
        std::uint32_t x = 0;
        while (x < width) {
            const std::uint8_t alpha = row[std::size_t{x} * 4 + 3];
            std::uint32_t end = x + 1;
            while (end < width && row[std::size_t{end} * 4 + 3] == alpha) {
                ++end;
            }
            if (alpha != 0) {
                const std::uint32_t run = end - x;
                paths[alpha] += "M" + std::to_string(x) + " " + std::to_string(y) + "h" +
                                std::to_string(run) + "v1h-" + std::to_string(run) + "z";
            }
            x = end;
        }
    }
    const std::string w = std::to_string(width);
    const std::string h = std::to_string(height);
    std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + w + "\" height=\"" + h +
                      "\" viewBox=\"0 0 " + w + " " + h + "\">\n";
    for (const auto& [alpha, data] : paths) {
        svg += "<path";
        if (alpha != 255) {
            // Four decimals, written by hand: printf's decimal mark follows the locale.
            const unsigned ten_thousandths = (alpha * 20000u + 255u) / 510u;
            std::string digits = std::to_string(ten_thousandths);
            svg += " fill-opacity=\"0." + std::string(4 - digits.size(), '0') + digits + "\"";
        }
        svg += " d=\"" + data + "\"/>\n";
    }
    svg += "</svg>\n";
    return svg;
}

} // namespace shell
