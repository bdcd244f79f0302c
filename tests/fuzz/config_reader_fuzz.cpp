// Feeds arbitrary text to the configuration reader. Beyond not crashing, every record that loads must be
// written back into a file that loads again as the same text: a save never produces a file that the next
// load refuses.

#include "config/config_toml.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto config = zelk::config_toml::parse(text);
    if (!config.ok()) {
        if (config.error().empty()) {
            std::abort();
        }
        return 0;
    }
    auto written = zelk::config_toml::write(*config);
    if (!written.ok()) {
        // Only records built in code can hold what the writer refuses; a loaded one never does.
        std::abort();
    }
    auto again = zelk::config_toml::parse(*written);
    if (!again.ok()) {
        std::abort();
    }
    auto rewritten = zelk::config_toml::write(*again);
    if (!rewritten.ok() || *rewritten != *written) {
        std::abort();
    }
    return 0;
}
