#pragma once

// What a window shows on the X server's screen: its rectangle of the root window read back as pixels, to
// wait for a page to be drawn and to keep a picture of each stage of a test. Uses a connection of its own.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zelk::test {

struct Picture {
    unsigned width = 0;
    unsigned height = 0;
    std::vector<std::uint8_t> rgb; // width * height pixels, 3 bytes each, rows top to bottom

    // How many pixels lie within `tolerance` of the colour in each channel.
    std::size_t count(std::uint8_t r, std::uint8_t g, std::uint8_t b, int tolerance = 0) const;
};

// The window's on-screen area (clipped to the screen); nullopt with the reason in `why` when it cannot be
// read, e.g. once the window is gone.
std::optional<Picture> grab_window(unsigned long window, std::string* why = nullptr);

// Writes the picture as an 8-bit RGB PNG, creating the parent folders; false with the reason in `why`.
bool save_png(const Picture& picture, const std::filesystem::path& file, std::string* why = nullptr);

} // namespace zelk::test
