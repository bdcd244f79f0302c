#pragma once

// Small helpers the network benchmarks share: statistics, the result lines, child processes, callgrind
// dumps and the private display.

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace zelk::bench {

// The middle value (the mean of the two middle ones for an even count); 0 for no values.
double median(std::vector<double> values);

// One comparison figure: `bench NAME: ratio R (product P UNIT, reference Q UNIT)`, R = P / Q.
struct Figure {
    std::string name;
    double product = 0;
    double reference = 0;
    std::string unit;
};

// Prints the figures, one line each, in the form the result collector reads.
void print_figures(const std::vector<Figure>& figures, std::FILE* out = stdout);

// The smallest, middle and largest value; all 0 for no values.
struct Spread {
    double min = 0;
    double median = 0;
    double max = 0;
};
Spread spread(const std::vector<double>& values);

// The path of the running executable.
std::filesystem::path self_path();

// The environment variable's value, or an empty text when it is not set.
std::string env_or_empty(const char* name);

// Today's local date as YYYY-MM-DD, as the backend's activity queries take it.
std::string today();

// The full path of a program found on PATH, or nullopt.
std::optional<std::string> find_program(const std::string& name);

// Runs argv (argv[0] a path) with this process's environment and waits for it. Standard output and
// error go to `output` when given (else they stay ours). Answers the exit code, or -1 when it could not
// start or did not exit normally.
int run_and_wait(const std::vector<std::string>& argv,
                 const std::optional<std::filesystem::path>& output = {});

// The instruction total of each callgrind dump file in `folder`, by the name given to the dump
// (CALLGRIND_DUMP_STATS_AT) or, for a dump written at exit, by "exit".
std::map<std::string, double> read_callgrind_dumps(const std::filesystem::path& folder);

// Without a display, runs this program again under tests/support/with-display (a private Xvfb and D-Bus
// session) and never returns; with one, returns at once.
void ensure_display(int argc, char** argv);

// Peak resident memory of this process in bytes since the last reset, and the reset itself (Linux resets
// the peak to the current size). reset_peak_rss answers false when the kernel does not allow it.
long peak_rss_bytes();
long current_rss_bytes();
bool reset_peak_rss();

// The process and all its descendants, read from /proc: root first.
std::vector<pid_t> process_tree(pid_t root);

// The summed proportional set size of the process tree in MB (from /proc/PID/smaps_rollup), and how many of
// its processes were read.
std::pair<double, int> tree_pss_mb(pid_t root);

} // namespace zelk::bench
