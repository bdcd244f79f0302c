/*
 * Turns samples into medians, spreads and ratio lines, starts helper programs, and reads memory
 * figures from /proc and instruction totals from callgrind dumps. The memory readers share no
 * state: each call reads /proc afresh, so a figure describes only the moment of the call. For a
 * tree's memory, one pass over /proc lists each process with its parent, the descendants are
 * picked out of that list, and their PSS is added up. ensure_display has to run before any work
 * worth keeping, since without a display it replaces the process image and the program begins
 * again from main.
 */
#include "bench_support.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zelk::bench {

// Takes a copy because it sorts, so the caller's order survives. For 4, 1, 3, 2 the sorted middle
// pair is 2 and 3, giving 2.5.
double median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

Spread spread(const std::vector<double>& values) {
    if (values.empty()) {
        return {};
    }
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    return {*low, median(values), *high};
}

void print_figures(const std::vector<Figure>& figures, std::FILE* out) {
    for (const Figure& figure : figures) {
        // A reference of 0 prints a ratio of 0 instead of dividing by zero, so a 0.000 can mean
        // there was nothing to compare with.
        const double ratio = figure.reference > 0 ? figure.product / figure.reference : 0;
        std::fprintf(out, "bench %s: ratio %.3f (product %.6g %s, reference %.6g %s)\n", figure.name.c_str(),
                     ratio, figure.product, figure.unit.c_str(), figure.reference, figure.unit.c_str());
    }
    std::fflush(out);
}

std::filesystem::path self_path() {
    return std::filesystem::read_symlink("/proc/self/exe");
}

std::optional<std::string> find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path != nullptr ? path : "/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        const std::filesystem::path candidate = std::filesystem::path(folder) / name;
        if (!folder.empty() && access(candidate.c_str(), X_OK) == 0) {
            return candidate.string();
        }
    }
    return std::nullopt;
}

int run_and_wait(const std::vector<std::string>& argv, const std::optional<std::filesystem::path>& output) {
    // The pointers lead into argv's own strings, which must outlive the spawn call. argv must not
    // be empty, as its first entry is the program to start.
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output) {
        // Appends, so several runs given the same file add to it. Standard error is then
        // duplicated from standard output, in that order, so both share one file offset and
        // neither overwrites the other.
        posix_spawn_file_actions_addopen(&actions, 1, output->c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    pid_t pid = 0;
    // Does no PATH search, and reports failure through its return value, not errno.
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        return -1;
    }
    int status = 0;
    // A signal handled here can interrupt the wait while the child still runs, so only other
    // errors give up.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::map<std::string, double> read_callgrind_dumps(const std::filesystem::path& folder) {
    std::map<std::string, double> totals;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        // rfind from position 0 can match only at the start, which makes it a prefix test.
        if (entry.path().filename().string().rfind("callgrind.out", 0) != 0) {
            continue;
        }
        std::ifstream in(entry.path());
        std::string line;
        std::string name = "exit";
        std::optional<double> total;
        const std::string trigger = "desc: Trigger: Client Request: ";
        while (std::getline(in, line)) {
            if (line.rfind(trigger, 0) == 0) {
                name = line.substr(trigger.size());
            } else if (line.rfind("summary: ", 0) == 0 || line.rfind("totals: ", 0) == 0) {
                // Reads the first number after the label: "totals: 1200 30" gives 1200. A later
                // summary or totals line in the same file replaces an earlier one.
                total = std::strtod(line.c_str() + line.find(' ') + 1, nullptr);
            }
        }
        // A dump without a total gets no entry, and two dumps of the same name leave only the one
        // read last.
        if (total) {
            totals[name] = *total;
        }
    }
    return totals;
}

void ensure_display(int argc, char** argv) {
    const char* display = std::getenv("DISPLAY");
    if (display != nullptr && *display != '\0') {
        return;
    }
    // The marker set below survives the exec, so a wrapper that provides no display ends in an
    // error here, not in an endless chain of restarts.
    if (std::getenv("ZELK_BENCH_UNDER_DISPLAY") != nullptr) {
        std::fprintf(stderr, "bench: no display even under with-display\n");
        std::exit(1);
    }
    setenv("ZELK_BENCH_UNDER_DISPLAY", "1", 1);
    const std::string wrapper = std::string(ZELK_SOURCE_DIR) + "/tests/support/with-display";
    const std::string self = self_path().string();
    std::vector<char*> args{const_cast<char*>(wrapper.c_str()), const_cast<char*>(self.c_str())};
    for (int i = 1; i < argc; ++i) {
        args.push_back(argv[i]);
    }
    args.push_back(nullptr);
    // Returns only on failure; on success the lines below are not reached.
    execv(wrapper.c_str(), args.data());
    std::perror("bench: cannot run tests/support/with-display");
    std::exit(1);
}

namespace {

long status_field_kb(const std::string& field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        // The colon keeps a longer field name with the same beginning from matching. "VmRSS:  2048
        // kB" yields 2048, and a missing field yields 0.
        if (line.rfind(field + ":", 0) == 0) {
            return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
        }
    }
    return 0;
}

} // namespace

long peak_rss_bytes() {
    return status_field_kb("VmHWM") * 1024;
}

long current_rss_bytes() {
    return status_field_kb("VmRSS") * 1024;
}

bool reset_peak_rss() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    // The write sits in the stream's buffer until here, so a refusal by the kernel shows in the
    // stream's state only after the flush.
    out.flush();
    return static_cast<bool>(out);
}

// The parent of every process, read from /proc.
static std::vector<std::pair<pid_t, pid_t>> process_parents() {
    std::vector<std::pair<pid_t, pid_t>> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        std::getline(in, stat);
        // The command name may hold spaces and parentheses; the fields after its last ')' are plain.
        const std::size_t close = stat.rfind(')');
        // A process that ended since the folder was listed leaves an empty line, and is passed
        // over.
        if (close == std::string::npos) {
            continue;
        }
        // Skips the parenthesis and the space after it: "42 (a) b) S 7" leaves "S 7", so the
        // parent is 7.
        std::istringstream fields(stat.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        fields >> state >> parent;
        out.emplace_back(static_cast<pid_t>(std::stol(name)), parent);
    }
    return out;
}

std::vector<pid_t> process_tree(pid_t root) {
    const auto parents = process_parents();
    std::vector<pid_t> tree{root};
    // The list grows while it is walked, so children of children are found too; an index is used
    // because push_back can invalidate iterators. With 11 a child of 10 and 12 a child of 11, root
    // 10 gives 10, 11, 12. A process whose parent has died hangs under another one and is missed.
    for (std::size_t i = 0; i < tree.size(); ++i) {
        for (const auto& [pid, parent] : parents) {
            if (parent == tree[i]) {
                tree.push_back(pid);
            }
        }
    }
    return tree;
}

// The summed PSS of the tree in MB, and how many processes it has.
std::pair<double, int> tree_pss_mb(pid_t root) {
    long kb = 0;
    int count = 0;
    for (pid_t pid : process_tree(root)) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
        std::string line;
        while (std::getline(in, line)) {
            // A process that is gone or unreadable has no such line and adds neither memory nor
            // count, so the count can be below the tree's size.
            if (line.rfind("Pss:", 0) == 0) {
                kb += std::strtol(line.c_str() + 4, nullptr, 10);
                ++count;
                break;
            }
        }
    }
    return {static_cast<double>(kb) / 1024.0, count};
}

std::string env_or_empty(const char* name) {
    const char* value = std::getenv(name);
    // Building a string from a null pointer is undefined, hence the test.
    return value != nullptr ? value : "";
}

std::string today() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[16];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d", &local);
    return std::string(text, length);
}

} // namespace zelk::bench
