/*
 * Tests zelk::capture_screen against a live X server by comparing its answer with a screen whose
 * contents the test itself has drawn. The fixture opens its own X connection, paints the root
 * window in known colours and may declare RandR monitors. It then runs the command, undoes the
 * base64, decodes the PNG and compares size, pixels and log records. The drawing helpers end with
 * XSync, because the command is handed nothing of the fixture's connection and must find the
 * drawing already done on the server. Further tests cover a refused image, X errors on another
 * connection, two calls at once and a missing display.
 */
#include "commands/screen_capture.hpp"
#include "log_capture.hpp"
#include "temp_dir.hpp"
#include "text/base64.hpp"

#include <array>
#include <gtest/gtest.h>
#include <png.h>
#include <string>
#include <thread>
#include <vector>

// Xlib defines macros such as None, Bool and Status that collide with names in C++ headers, so its
// headers come last.
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
// clang-format on

namespace {

using Rgb = std::array<std::uint8_t, 3>;

// Positions are signed and sizes unsigned, as in Xlib's drawing calls. It serves both as a place
// on the root window and as an expected picture size, where x and y are ignored.
struct Rect {
    int x;
    int y;
    unsigned width;
    unsigned height;
};

// A PNG as the page would get it after decoding the answer.
struct DecodedPng {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int bit_depth = 0;
    int colour_type = 0;
    // Chunk types in file order, so the first and last can be checked by position.
    std::vector<std::string> chunk_types;
    // Four bytes per pixel in the order R, G, B, A, rows from the top with no padding between
    // them.
    std::vector<std::uint8_t> rgba;
};

// PNG stores its integers with the high byte first: 00 00 02 80 reads as 640. Each char goes
// through uint8_t because a signed char of 0x80 or more would otherwise spread its sign over the
// higher bits. The caller must make sure that four bytes exist from `at` on.
std::uint32_t read_be32(const std::string& bytes, std::size_t at) {
    return std::uint32_t{static_cast<std::uint8_t>(bytes[at])} << 24 |
           std::uint32_t{static_cast<std::uint8_t>(bytes[at + 1])} << 16 |
           std::uint32_t{static_cast<std::uint8_t>(bytes[at + 2])} << 8 |
           static_cast<std::uint8_t>(bytes[at + 3]);
}

// Reads the header by hand and leaves the pixels to libpng. It returns void because the ASSERT
// macros leave a function with a plain return, so a caller has to check for a fatal failure before
// using `png`, which may be half filled.
void decode_png(const std::string& bytes, DecodedPng& png) {
    // 33 bytes are the 8 of the signature plus a whole IHDR chunk: 4 length, 4 type, 13 data and 4
    // checksum. The fixed offsets read below stay within that.
    ASSERT_GE(bytes.size(), 33u);
    ASSERT_EQ(bytes.substr(0, 8), "\x89PNG\r\n\x1A\n");
    for (std::size_t at = 8; at + 8 <= bytes.size();) {
        std::uint32_t length = read_be32(bytes, at);
        png.chunk_types.push_back(bytes.substr(at + 4, 4));
        // The stored length counts the data alone; the other 12 bytes are length, type and
        // checksum. IHDR with 13 bytes of data moves `at` from 8 to 33.
        at += 12 + length;
    }
    ASSERT_EQ(png.chunk_types.front(), "IHDR");
    // The IHDR data begins at 16, after signature, length and type: width at 16, height at 20, bit
    // depth at 24, colour type at 25.
    png.width = read_be32(bytes, 16);
    png.height = read_be32(bytes, 20);
    png.bit_depth = static_cast<std::uint8_t>(bytes[24]);
    png.colour_type = static_cast<std::uint8_t>(bytes[25]);

    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) << image.message;
    // Set after the begin call, which fills in the file's own format, to ask libpng to convert to
    // 8-bit RGBA. The conversion would hide a file of another kind, which is why depth and colour
    // type were taken from the raw header above.
    image.format = PNG_FORMAT_RGBA;
    png.rgba.resize(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, png.rgba.data(), 0, nullptr)) << image.message;
}

// Every record written to standard output while it lives, the date and time stripped.
class LogCapture {
  public:
    LogCapture() { zelk::test::start_stdout_capture(); }
    std::vector<std::string> records() {
        std::string out = zelk::test::captured_stdout();
        std::vector<std::string> lines;
        // A last line without a newline is kept, as substr clamps the oversized count that npos
        // gives; a closing newline adds no empty record.
        for (std::size_t start = 0; start < out.size();) {
            std::size_t end = out.find('\n', start);
            std::string line = out.substr(start, end - start);
            // "[date][time][target][LEVEL] message": keep from the target on.
            std::size_t target = line.find("][", line.find("][") + 2);
            // The second "][" stands between time and target, so one character further is the
            // target's opening bracket. A line with fewer separators is kept whole, so stray
            // output still shows up in a comparison.
            lines.push_back(target == std::string::npos ? line : line.substr(target + 1));
            start = end == std::string::npos ? out.size() : end + 1;
        }
        return lines;
    }
};

// Written before the outcome is known: failed captures are expected to leave this record alone,
// successful ones to follow it with a second.
const std::string capturing = "[zelk_desktop_agent_lib::screen_capture][INFO] Capturing screen";

class ScreenCapture : public ::testing::Test {
  protected:
    void SetUp() override {
        m_display = XOpenDisplay(nullptr);
        ASSERT_NE(m_display, nullptr) << "the GUI tests run under a private X server";
        m_root = DefaultRootWindow(m_display);
        m_screen = {0, 0, static_cast<unsigned>(DisplayWidth(m_display, DefaultScreen(m_display))),
                    static_cast<unsigned>(DisplayHeight(m_display, DefaultScreen(m_display)))};
    }

    void TearDown() override {
        // GoogleTest runs TearDown even after a fatal failure in SetUp, so the display may never
        // have been opened.
        if (m_display == nullptr) {
            return;
        }
        clear_monitors();
        XCloseDisplay(m_display);
    }

    // Monitors set through RandR belong to the server and outlast the connection, so any left
    // behind would change what later tests capture. Emptying the list lets a test call this early
    // and TearDown call it again.
    void clear_monitors() {
        for (Atom name : m_monitors) {
            XRRDeleteMonitor(m_display, m_root, name);
        }
        m_monitors.clear();
        XSync(m_display, False);
    }

    // Builds a pixel value by shifting each component to the lowest set bit of its mask. With
    // masks FF0000, FF00 and FF, {0x12, 0xA4, 0xF6} becomes 0x12A4F6. This relies on a visual with
    // non-zero masks of 8 bits each; a narrower mask would cut off the high bits.
    unsigned long pixel(const Rgb& rgb) const {
        Visual* visual = DefaultVisual(m_display, DefaultScreen(m_display));
        const auto place = [](std::uint8_t value, unsigned long mask) {
            return (static_cast<unsigned long>(value) << __builtin_ctzl(mask)) & mask;
        };
        return place(rgb[0], visual->red_mask) | place(rgb[1], visual->green_mask) |
               place(rgb[2], visual->blue_mask);
    }

    void paint_root(const Rgb& rgb) {
        XSetWindowBackground(m_display, m_root, pixel(rgb));
        // Changing the background attribute repaints nothing by itself; the clear does, and it
        // also wipes earlier fills, so paint_root has to come before fill.
        XClearWindow(m_display, m_root);
        XSync(m_display, False);
    }

    void fill(const Rect& rect, const Rgb& rgb) {
        GC gc = XCreateGC(m_display, m_root, 0, nullptr);
        XSetForeground(m_display, gc, pixel(rgb));
        XFillRectangle(m_display, m_root, gc, rect.x, rect.y, rect.width, rect.height);
        XFreeGC(m_display, gc);
        XSync(m_display, False);
    }

    void add_monitor(const char* name, const Rect& rect, bool primary) {
        // Zero outputs: the monitor is just a named rectangle tied to no hardware, which lets a
        // test lay out several on one virtual screen.
        XRRMonitorInfo* monitor = XRRAllocateMonitor(m_display, 0);
        monitor->name = XInternAtom(m_display, name, False);
        monitor->primary = primary;
        monitor->x = rect.x;
        monitor->y = rect.y;
        monitor->width = static_cast<int>(rect.width);
        monitor->height = static_cast<int>(rect.height);
        // The physical size is in millimetres, here at four pixels each: 640 pixels give 160 mm.
        monitor->mwidth = monitor->width / 4;
        monitor->mheight = monitor->height / 4;
        XRRSetMonitor(m_display, m_root, monitor);
        m_monitors.push_back(monitor->name);
        XFree(monitor);
        XSync(m_display, False);
    }

    // Captures through the command, checks the answer's form and the two records, and decodes it.
    void capture(DecodedPng& png) {
        LogCapture log;
        auto answer = zelk::capture_screen(zelk::ScreenCaptureState{});
        // Read before the assertions, since a failing ASSERT leaves the function at once.
        auto records = log.records();
        ASSERT_TRUE(answer.ok()) << answer.error();
        ASSERT_TRUE(answer.value().is_string());
        const std::string text = answer.value().get<std::string>();
        auto bytes = zelk::base64_decode(text);
        ASSERT_TRUE(bytes.ok()) << bytes.error();
        const std::size_t n = bytes.value().size();
        // Base64 writes 4 characters for every 3 bytes begun. 10 bytes give 16 characters ending
        // in "==", 11 give 16 ending in one "=", and 12 give 16 with no padding. The last check
        // uses n % 3 != 0 because "==" also ends with "=".
        EXPECT_EQ(text.size(), 4 * ((n + 2) / 3));
        EXPECT_EQ(text.ends_with("=="), n % 3 == 1);
        EXPECT_EQ(text.ends_with("="), n % 3 != 0);
        ASSERT_NO_FATAL_FAILURE(decode_png(bytes.value(), png));
        EXPECT_EQ(records, (std::vector<std::string>{
                               capturing, "[zelk_desktop_agent_lib::screen_capture][INFO] "
                                          "Screen captured: " +
                                              std::to_string(png.width) + "x" + std::to_string(png.height) +
                                              " pixels, " + std::to_string(n) + " bytes"}));
    }

    static void expect_picture(const DecodedPng& png, const Rect& size, const Rgb& rgb) {
        EXPECT_EQ(png.width, size.width);
        EXPECT_EQ(png.height, size.height);
        EXPECT_EQ(png.bit_depth, 8);
        // Colour type 6 is truecolour with alpha.
        EXPECT_EQ(png.colour_type, 6);
        // Fatal, because the loop below reads four bytes at a time and relies on this size.
        ASSERT_EQ(png.rgba.size(), std::size_t{size.width} * size.height * 4);
        // Mismatches are counted so that a wrong picture gives one failure rather than one per
        // pixel.
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < png.rgba.size(); i += 4) {
            if (png.rgba[i] != rgb[0] || png.rgba[i + 1] != rgb[1] || png.rgba[i + 2] != rgb[2] ||
                png.rgba[i + 3] != 255) {
                ++wrong;
            }
        }
        EXPECT_EQ(wrong, 0u) << "first pixel " << int{png.rgba[0]} << "," << int{png.rgba[1]} << ","
                             << int{png.rgba[2]} << "," << int{png.rgba[3]};
    }

    Display* m_display = nullptr;
    Window m_root = 0;
    Rect m_screen{};
    std::vector<Atom> m_monitors;
};

TEST_F(ScreenCapture, WholeScreenAsOpaqueRgbaPng) {
    // Three different components, so swapped red and blue channels would be noticed.
    const Rgb colour = {0x12, 0xA4, 0xF6};
    paint_root(colour);
    DecodedPng png;
    ASSERT_NO_FATAL_FAILURE(capture(png));
    expect_picture(png, m_screen, colour);
    // No colour profile, text or other metadata chunk.
    for (const auto& type : png.chunk_types) {
        EXPECT_TRUE(type == "IHDR" || type == "IDAT" || type == "IEND") << type;
    }
    EXPECT_EQ(png.chunk_types.back(), "IEND");
}

TEST_F(ScreenCapture, CapturesTheFirstMonitorAlone) {
    const Rgb background = {0x20, 0x20, 0x20};
    const Rgb red = {0xF0, 0x10, 0x30};
    const Rgb green = {0x10, 0xE0, 0x40};
    const Rect left = {0, 0, 640, 512};
    // Offset on both axes and different in size from `left`, so a capture that ignored the
    // monitor's position or size would not match.
    const Rect corner = {640, 512, 320, 256};
    const struct {
        const char* name;
        bool corner_primary;
        Rect expected;
        Rgb colour;
    } cases[] = {
        {"the primary monitor first", true, corner, green},
        {"else the first the server lists", false, left, red},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        paint_root(background);
        fill(left, red);
        fill(corner, green);
        add_monitor("ZELK-LEFT", left, false);
        add_monitor("ZELK-CORNER", corner, c.corner_primary);
        DecodedPng png;
        ASSERT_NO_FATAL_FAILURE(capture(png));
        expect_picture(png, c.expected, c.colour);
        // Both cases run within one test, so the monitors must go before the next round adds its
        // own.
        clear_monitors();
    }
}

TEST_F(ScreenCapture, RefusedImageIsAnsweredAndTheProcessLives) {
    // A monitor that reaches past the root window makes the server refuse the image with an X error,
    // which by Xlib's default would end the process.
    add_monitor("ZELK-OUTSIDE", {static_cast<int>(m_screen.width) - 100, 0, 400, 300}, true);
    {
        LogCapture log;
        auto answer = zelk::capture_screen(zelk::ScreenCaptureState{});
        auto records = log.records();
        ASSERT_FALSE(answer.ok());
        // The text is a general prefix followed by the cause, and here both use the same words;
        // compare the "No screens found" answer further down.
        EXPECT_EQ(answer.error(), "Failed to capture screen: Failed to capture screen");
        EXPECT_EQ(records, std::vector<std::string>{capturing});
    }
    // With the monitor gone, a full capture must work again, which shows that the refusal left
    // nothing broken behind.
    clear_monitors();
    const Rgb colour = {0x01, 0x02, 0x03};
    paint_root(colour);
    DecodedPng png;
    ASSERT_NO_FATAL_FAILURE(capture(png));
    expect_picture(png, m_screen, colour);
}

TEST_F(ScreenCapture, ErrorsOnOtherConnectionsStillReachTheirHandler) {
    // Static because a lambda used as a C callback cannot capture. The assignment below resets it
    // when the test is repeated in one process, as the initialiser runs just once.
    static int seen = 0;
    seen = 0;
    XErrorHandler before = XSetErrorHandler([](Display*, XErrorEvent*) {
        ++seen;
        return 0;
    });
    // The first capture installs the module's handler on top of the one set above.
    paint_root({0, 0, 0});
    auto answer = zelk::capture_screen(zelk::ScreenCaptureState{});
    ASSERT_TRUE(answer.ok()) << answer.error();
    XMapWindow(m_display, 0x7FFFFFF); // no such window: BadWindow on this test's own connection
    // Xlib buffers requests and reports errors later; the round trip makes the BadWindow error
    // arrive before the count is checked.
    XSync(m_display, False);
    EXPECT_EQ(seen, 1);
    XSetErrorHandler(before);
}

TEST_F(ScreenCapture, CallsSideBySide) {
    const Rgb colour = {0x80, 0x40, 0xC0};
    paint_root(colour);
    // Both start as errors, so a call that never stored its result fails the test.
    shell::Result<nlohmann::json> first = shell::Error{"not run"};
    shell::Result<nlohmann::json> second = shell::Error{"not run"};
    std::thread other([&] { first = zelk::capture_screen(zelk::ScreenCaptureState{}); });
    second = zelk::capture_screen(zelk::ScreenCaptureState{});
    // The join must precede any read of `first`, which the other thread writes.
    other.join();
    ASSERT_TRUE(first.ok()) << first.error();
    ASSERT_TRUE(second.ok()) << second.error();
    // The same unchanged screen must give the identical base64 text, so the encoding has to be
    // repeatable too.
    EXPECT_EQ(first.value(), second.value());
}

// A plain TEST, since the fixture's SetUp would fail without a display. An unset variable and an
// unreachable server must give the same answer.
TEST(ScreenCaptureWithoutDisplay, NoScreensFound) {
    const struct {
        const char* name;
        std::optional<std::string> display;
    } cases[] = {
        {"DISPLAY unset", std::nullopt},
        {"no server behind DISPLAY", "unix:65000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zelk::test::EnvGuard guard("DISPLAY", c.display);
        LogCapture log;
        auto answer = zelk::capture_screen(zelk::ScreenCaptureState{});
        auto records = log.records();
        ASSERT_FALSE(answer.ok());
        EXPECT_EQ(answer.error(), "Failed to capture screen: No screens found");
        EXPECT_EQ(records, std::vector<std::string>{capturing});
    }
}

} // namespace
