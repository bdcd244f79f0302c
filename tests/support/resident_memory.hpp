#pragma once

// The test process's own resident memory, for tests that bound what an operation may hold: the size now,
// the peak since the last reset, and the reset (Linux's /proc/self/clear_refs).

#include <cstddef>
#include <fstream>
#include <string>

namespace zelk::test {

// Under the address sanitizer freed memory stays resident in its quarantine, so a peak shows the
// allocation churn of an operation rather than what it holds at once; such bounds are checked without it.
#ifdef __SANITIZE_ADDRESS__
inline constexpr bool resident_peak_is_meaningful = false;
#else
inline constexpr bool resident_peak_is_meaningful = true;
#endif

// A field of /proc/self/status given in kB ("VmRSS" now, "VmHWM" the peak), in bytes; 0 when missing.
inline std::size_t resident_bytes(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field + ":")) {
            return std::stoul(line.substr(field.size() + 1)) * 1024;
        }
    }
    return 0;
}

// Starts the peak ("VmHWM") anew from the present size. False when the system does not allow it.
inline bool reset_resident_peak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

} // namespace zelk::test
