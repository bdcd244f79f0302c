#pragma once

// What both sides of soak_memory_bench do and how each measures itself: the soak's sizes, its relayed
// frames, and the memory of the measuring process's own tree. Header-only, so that the reference program
// (bench/reference/soak_reference.cpp) shares it without linking anything of the product.

#include "support/bench_support.hpp"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <glib.h>
#include <nlohmann/json.hpp>
#include <string>
#include <unistd.h>

namespace zelk::bench::soak {

constexpr int page_invokes = 10000;
constexpr int backend_commands = 1000;
constexpr int relayed_events = 100000;
// As many events as the agent's stream sink lets wait for the pages.
constexpr int events_in_flight = 2048;
// Idle is measured this long after the page has loaded: the agent's main page starts its own work (its
// notification sockets, the first WhatsApp poll, the day's summary) 5 s after loading, and that belongs to
// its start-up, not to the soak. Settled is measured this long after the soak ended.
constexpr guint idle_after_load_seconds = 10;
constexpr guint settle_seconds = 5;
// A safety deadline for a child whose page stops answering: generous for a loaded machine.
constexpr guint child_deadline_seconds = 900;

// One relayed frame: a notification of the size the activity stream sends. The last frame of the soak
// starts with 'z', so the counters can report it.
inline std::string frame(int i, bool last) {
    const nlohmann::json message = {
        {"type", "activity"},
        {"id", i},
        {"title", "Reminder"},
        {"message", "Call with the supplier about the delivery of order " + std::to_string(i)},
        {"created_at", "2026-12-17T10:00:00Z"}};
    return (last ? "z" : "") + message.dump();
}

// PSS, USS (the private pages: Private_Clean + Private_Dirty) and anonymous memory of each process of this
// program's tree and their sums, in MB. Shared pages count in PSS divided among every process that maps
// them, on the whole machine, so other programs' WebKit processes move it. USS still counts a library's
// pages as private while no other process maps them, so on a shared machine the engine's libraries move
// it by tens of MB too; anonymous memory (the heaps, the script engine's included) depends on neither.
inline nlohmann::json measure() {
    nlohmann::json tree = nlohmann::json::array();
    long pss = 0;
    long uss = 0;
    long anon = 0;
    for (pid_t pid : process_tree(getpid())) {
        std::string name;
        std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), name);
        std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
        std::string line;
        long process_pss = 0;
        long process_uss = 0;
        long process_anon = 0;
        while (std::getline(rollup, line)) {
            const auto field = [&line](const char* field_name) {
                const std::size_t length = std::strlen(field_name);
                return line.compare(0, length, field_name) == 0
                           ? std::strtol(line.c_str() + length, nullptr, 10)
                           : 0L;
            };
            process_pss += field("Pss:");
            process_uss += field("Private_Clean:") + field("Private_Dirty:");
            process_anon += field("Anonymous:");
        }
        pss += process_pss;
        uss += process_uss;
        anon += process_anon;
        tree.push_back({{"name", name},
                        {"pss_mb", process_pss / 1024},
                        {"uss_mb", process_uss / 1024},
                        {"anon_mb", process_anon / 1024}});
    }
    return {{"pss_mb", static_cast<double>(pss) / 1024.0},
            {"uss_mb", static_cast<double>(uss) / 1024.0},
            {"anon_mb", static_cast<double>(anon) / 1024.0},
            {"processes", tree.size()},
            {"tree", tree}};
}

inline void write_result(const std::filesystem::path& file, nlohmann::json result) {
    result["settled"] = measure();
    std::ofstream(file) << result.dump() << "\n";
}

} // namespace zelk::bench::soak
