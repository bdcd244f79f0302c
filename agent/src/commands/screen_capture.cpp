#include "commands/screen_capture.hpp"

#include "log_targets.hpp"
#include "text/base64.hpp"

#include <bit>
#include <csetjmp>
#include <cstdio>
#include <memory>
#include <mutex>
#include <png.h>
#include <set>
#include <shell/log.hpp>
#include <string>
#include <string_view>

// Xlib defines macros such as None, Bool and Status that collide with names in C++ headers, so its
// headers come last.
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
// clang-format on

namespace zelk {

namespace {

// Xlib's default error handler ends the process. Errors on the connections opened here are expected
// (a monitor rectangle the root window no longer covers makes XGetImage fail with BadMatch) and are
// answered through the request's result instead, so they are swallowed. The handler is process-wide and
// installed once; errors on every other connection (GDK's) go on to the handler that was there before.
std::mutex g_error_mutex;
// A multiset, since a connection closed on one thread may free an address that a connection opened on
// another thread receives before the first has taken its own entry out.
std::multiset<Display*> g_capture_displays;
XErrorHandler g_previous_error_handler = nullptr;

int on_x_error(Display* display, XErrorEvent* event) {
    XErrorHandler previous = nullptr;
    {
        std::lock_guard lock(g_error_mutex);
        if (g_capture_displays.count(display) != 0) {
            return 0;
        }
        previous = g_previous_error_handler;
    }
    return previous != nullptr ? previous(display, event) : 0;
}

void install_error_handler() {
    static std::once_flag once;
    std::call_once(once, [] {
        std::lock_guard lock(g_error_mutex);
        g_previous_error_handler = XSetErrorHandler(on_x_error);
    });
}

// One X connection for one capture, registered with the error handler for its lifetime.
class Connection {
  public:
    Connection() {
        install_error_handler();
        m_display = XOpenDisplay(nullptr);
        if (m_display != nullptr) {
            std::lock_guard lock(g_error_mutex);
            g_capture_displays.insert(m_display);
        }
    }
    ~Connection() {
        if (m_display == nullptr) {
            return;
        }
        XCloseDisplay(m_display);
        std::lock_guard lock(g_error_mutex);
        g_capture_displays.erase(g_capture_displays.find(m_display));
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Display* get() const { return m_display; }

  private:
    Display* m_display = nullptr;
};

struct Monitor {
    int x = 0;
    int y = 0;
    unsigned width = 0;
    unsigned height = 0;
};

struct Picture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba; // width * height * 4 bytes, top row first, alpha always 255
};

// The active monitors, the primary one first and the others in the server's order. A server without
// RandR, or one that refuses the listing, gives the empty list.
std::vector<Monitor> list_monitors(Display* display) {
    std::vector<Monitor> monitors;
    int event_base = 0;
    int error_base = 0;
    if (!XRRQueryExtension(display, &event_base, &error_base)) {
        return monitors;
    }
    int count = 0;
    XRRMonitorInfo* infos = XRRGetMonitors(display, DefaultRootWindow(display), True, &count);
    if (infos == nullptr) {
        return monitors;
    }
    for (int i = 0; i < count; ++i) {
        Monitor monitor{infos[i].x, infos[i].y, static_cast<unsigned>(infos[i].width),
                        static_cast<unsigned>(infos[i].height)};
        if (infos[i].primary) {
            monitors.insert(monitors.begin(), monitor);
        } else {
            monitors.push_back(monitor);
        }
    }
    XRRFreeMonitors(infos);
    return monitors;
}

// One colour channel of a pixel value, as the image's mask describes it, scaled to 8 bits.
class Channel {
  public:
    explicit Channel(unsigned long mask)
        : m_mask(mask), m_shift(mask == 0 ? 0 : std::countr_zero(mask)), m_bits(std::popcount(mask)) {}

    std::uint8_t sample(unsigned long pixel) const {
        if (m_bits == 0) {
            return 0;
        }
        unsigned long value = (pixel & m_mask) >> m_shift;
        if (m_bits >= 8) {
            return static_cast<std::uint8_t>(value >> (m_bits - 8));
        }
        unsigned long top = (1UL << m_bits) - 1;
        return static_cast<std::uint8_t>((value * 255 + top / 2) / top);
    }

  private:
    unsigned long m_mask;
    int m_shift;
    int m_bits;
};

struct ImageDeleter {
    void operator()(XImage* image) const { XDestroyImage(image); }
};

std::optional<Picture> capture_monitor(Display* display, const Monitor& monitor) {
    if (monitor.width == 0 || monitor.height == 0) {
        return std::nullopt;
    }
    std::unique_ptr<XImage, ImageDeleter> image(XGetImage(display, DefaultRootWindow(display), monitor.x,
                                                          monitor.y, monitor.width, monitor.height, AllPlanes,
                                                          ZPixmap));
    if (!image || image->width <= 0 || image->height <= 0) {
        return std::nullopt;
    }

    Picture picture;
    picture.width = static_cast<std::uint32_t>(image->width);
    picture.height = static_cast<std::uint32_t>(image->height);
    picture.rgba.resize(std::size_t{picture.width} * picture.height * 4);
    const Channel red(image->red_mask);
    const Channel green(image->green_mask);
    const Channel blue(image->blue_mask);
    // 32 bits per pixel is what every true-colour server delivers; its pixels are read directly, in the
    // image's byte order. Anything else goes through Xlib's per-pixel reader.
    const bool direct = image->bits_per_pixel == 32;
    std::uint8_t* out = picture.rgba.data();
    for (int y = 0; y < image->height; ++y) {
        const auto* row = reinterpret_cast<const std::uint8_t*>(image->data) +
                          static_cast<std::size_t>(y) * static_cast<std::size_t>(image->bytes_per_line);
        for (int x = 0; x < image->width; ++x) {
            unsigned long pixel = 0;
            if (direct) {
                const std::uint8_t* p = row + static_cast<std::size_t>(x) * 4;
                pixel = image->byte_order == LSBFirst
                            ? (p[0] | p[1] << 8 | p[2] << 16 | static_cast<unsigned long>(p[3]) << 24)
                            : (p[3] | p[2] << 8 | p[1] << 16 | static_cast<unsigned long>(p[0]) << 24);
            } else {
                pixel = XGetPixel(image.get(), x, y);
            }
            *out++ = red.sample(pixel);
            *out++ = green.sample(pixel);
            *out++ = blue.sample(pixel);
            *out++ = 255;
        }
    }
    return picture;
}

// libpng reports failures by longjmp; the text is kept in a fixed buffer so that nothing in the error
// path can throw.
struct PngSink {
    std::vector<std::uint8_t> bytes;
    char error[256] = {};
};

void on_png_error(png_structp png, png_const_charp message) {
    auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
    std::snprintf(sink->error, sizeof sink->error, "%s", message);
    png_longjmp(png, 1);
}

void on_png_warning(png_structp, png_const_charp) {}

void on_png_write(png_structp png, png_bytep data, png_size_t length) {
    auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
    bool failed = false;
    try {
        sink->bytes.insert(sink->bytes.end(), data, data + length);
    } catch (const std::bad_alloc&) {
        failed = true;
    }
    if (failed) {
        png_error(png, "out of memory");
    }
}

void on_png_flush(png_structp) {}

// Kept free of objects with destructors, since an error leaves it by longjmp.
bool write_png(png_structp png, png_infop info, const Picture& picture, png_bytepp rows) {
    if (setjmp(png_jmpbuf(png))) {
        return false;
    }
    png_set_IHDR(png, info, picture.width, picture.height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    return true;
}

shell::Result<std::vector<std::uint8_t>> encode_png(const Picture& picture) {
    std::vector<png_bytep> rows(picture.height);
    for (std::uint32_t y = 0; y < picture.height; ++y) {
        rows[y] = const_cast<png_bytep>(picture.rgba.data()) + std::size_t{y} * picture.width * 4;
    }
    PngSink sink;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, on_png_error, on_png_warning);
    if (png == nullptr) {
        return shell::Error{"Failed to create the PNG writer"};
    }
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        return shell::Error{"Failed to create the PNG writer"};
    }
    png_set_write_fn(png, &sink, on_png_write, on_png_flush);
    bool written = write_png(png, info, picture, rows.data());
    png_destroy_write_struct(&png, &info);
    if (!written) {
        return shell::Error{sink.error};
    }
    return std::move(sink.bytes);
}

} // namespace

shell::Result<std::vector<std::uint8_t>> capture_screen_png() {
    shell::log::info(log_target::screen_capture, "Capturing screen");

    Connection connection;
    std::vector<Monitor> monitors;
    if (connection.get() != nullptr) {
        monitors = list_monitors(connection.get());
    }
    if (monitors.empty()) {
        return shell::Error{"No screens found"};
    }
    std::optional<Picture> picture = capture_monitor(connection.get(), monitors.front());
    if (!picture) {
        return shell::Error{"Failed to capture screen"};
    }
    auto png = encode_png(*picture);
    if (!png) {
        return png;
    }
    shell::log::info(log_target::screen_capture, "Screen captured: " + std::to_string(picture->width) + "x" +
                                                     std::to_string(picture->height) + " pixels, " +
                                                     std::to_string(png->size()) + " bytes");
    return png;
}

shell::Result<nlohmann::json> capture_screen(const ScreenCaptureState&) {
    auto png = capture_screen_png();
    if (!png) {
        return shell::Error{"Failed to capture screen: " + png.error()};
    }
    return nlohmann::json(
        base64_encode(std::string_view(reinterpret_cast<const char*>(png->data()), png->size())));
}

} // namespace zelk
