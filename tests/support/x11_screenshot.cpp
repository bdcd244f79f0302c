/*
 * Reads a window's pixels from the X screen into a packed RGB buffer, counts pixels near a colour,
 * and writes the buffer as PNG. grab_window() opens its own display connection, clips the window
 * to the screen, copies that part of the root window and converts it through channel(). Whatever
 * covers the window therefore appears in the picture.
 */
#include "x11_screenshot.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <png.h>

// Xlib's macros stay in this file.
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// clang-format on

namespace zelk::test {

namespace {

// Spreads a channel of `mask` to 8 bits.
std::uint8_t channel(unsigned long pixel, unsigned long mask) {
    // An empty mask would make the loop below run without end and the division fail.
    if (mask == 0) {
        return 0;
    }
    int shift = 0;
    while (((mask >> shift) & 1UL) == 0) {
        ++shift;
    }
    unsigned long max = mask >> shift;
    unsigned long value = (pixel & mask) >> shift;
    // For mask 0xF800 the shift is 11 and max is 31, so a value of 16 becomes 16 * 255 / 31 = 131,
    // and 31 becomes 255. The mask's bits must be contiguous.
    return static_cast<std::uint8_t>(value * 255 / max);
}

} // namespace

std::size_t Picture::count(std::uint8_t r, std::uint8_t g, std::uint8_t b, int tolerance) const {
    std::size_t n = 0;
    for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) {
        // The bytes are promoted to int before subtracting, so differences may be negative. With r
        // = 250 and tolerance 10, red values from 240 to 255 match.
        if (std::abs(rgb[i] - r) <= tolerance && std::abs(rgb[i + 1] - g) <= tolerance &&
            std::abs(rgb[i + 2] - b) <= tolerance) {
            ++n;
        }
    }
    return n;
}

std::optional<Picture> grab_window(unsigned long window, std::string* why) {
    auto fail = [&](const char* reason) -> std::optional<Picture> {
        if (why) {
            *why = reason;
        }
        return std::nullopt;
    };
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        return fail("no X display");
    }
    // Xlib's default handler ends the process on an error such as a window that has just gone. The
    // handler is process-wide, so the old one is put back below.
    XErrorHandler old = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    std::optional<Picture> out;
    XWindowAttributes attributes{};
    ::Window root = DefaultRootWindow(display);
    ::Window child = 0;
    int x = 0;
    int y = 0;
    if (XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable &&
        XTranslateCoordinates(display, window, root, 0, 0, &x, &y, &child)) {
        const int screen_w = DisplayWidth(display, DefaultScreen(display));
        const int screen_h = DisplayHeight(display, DefaultScreen(display));
        // A window at x = -20 with width 100 gives left 0 and right 80, so 80 columns are read.
        // XGetImage fails for a rectangle reaching beyond the root window.
        const int left = std::max(x, 0);
        const int top = std::max(y, 0);
        const int right = std::min(x + attributes.width, screen_w);
        const int bottom = std::min(y + attributes.height, screen_h);
        // A window wholly off the screen gives an empty or negative size, which would turn huge as
        // unsigned.
        if (right > left && bottom > top) {
            XImage* image = XGetImage(display, root, left, top, static_cast<unsigned>(right - left),
                                      static_cast<unsigned>(bottom - top), AllPlanes, ZPixmap);
            if (image) {
                Picture picture;
                picture.width = static_cast<unsigned>(image->width);
                picture.height = static_cast<unsigned>(image->height);
                picture.rgb.reserve(static_cast<std::size_t>(picture.width) * picture.height * 3);
                for (int row = 0; row < image->height; ++row) {
                    for (int col = 0; col < image->width; ++col) {
                        // XGetPixel deals with the image's byte order and depth; the masks then
                        // pick out the channels.
                        unsigned long pixel = XGetPixel(image, col, row);
                        picture.rgb.push_back(channel(pixel, image->red_mask));
                        picture.rgb.push_back(channel(pixel, image->green_mask));
                        picture.rgb.push_back(channel(pixel, image->blue_mask));
                    }
                }
                XDestroyImage(image);
                out = std::move(picture);
            }
        }
    }
    // Waits for outstanding errors while the quiet handler is still installed.
    XSync(display, False);
    XSetErrorHandler(old);
    XCloseDisplay(display);
    if (!out) {
        return fail("the window cannot be read (not viewable or gone)");
    }
    return out;
}

bool save_png(const Picture& picture, const std::filesystem::path& file, std::string* why) {
    // A failure to create the folder is not reported here; it shows when the file cannot be
    // written.
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = picture.width;
    image.height = picture.height;
    image.format = PNG_FORMAT_RGB;
    // The zero stride tells libpng the rows are tightly packed, as grab_window() stores them.
    if (!png_image_write_to_file(&image, file.c_str(), 0, picture.rgb.data(), 0, nullptr)) {
        if (why) {
            *why = std::string("cannot write ") + file.string() + ": " + image.message;
        }
        return false;
    }
    return true;
}

} // namespace zelk::test
