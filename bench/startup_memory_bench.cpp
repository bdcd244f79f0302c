// Start-up time and idle memory of the agent against a bare WebKitGTK window showing the same login page.
//
//   product    the agent program (zelk-desktop-agent from this build folder), with a fresh home folder, so
//              it starts as on a first run: no configuration, the login window
//   reference  startup_reference from this build folder (bench/reference/startup_reference.cpp): a program
//              of its own that links GTK and WebKitGTK alone and runs no code of the product. A GtkWindow of
//              the login window's title and size holding one WebKitWebView (a web context of its own with
//              the web process sandbox on, as the agent's) that loads the login page's file from the source
//              tree through a custom scheme registered as secure, as the agent serves its pages
//
// Runs alternate between the two (and alternate which goes first), 5 a side by default. For each run:
//   visible      from just before exec until the X server reports the login window mapped
//   first paint  from just before exec until the window's content is first something other than one
//                plain colour (the page drew), found by reading the window's pixels every few milliseconds
//   idle PSS     5 s after exec (or 2 s after the first paint, when that is later), the proportional set size
//                summed over the whole process tree (the UI process, the web and network processes and the
//                sandbox's helpers), from /proc/PID/smaps_rollup
// Each child's standard output and error go to /dev/null (the agent logs every record there too).
//
// Without a display the program runs itself again under tests/support/with-display.
#include "support/bench_support.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <spawn.h>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using zelk::bench::Figure;
using zelk::bench::process_tree;
using zelk::bench::tree_pss_mb;

constexpr int default_runs = 5;
constexpr const char* login_title = "Zelk Login";
constexpr auto idle_after = std::chrono::seconds(5);
constexpr auto settle_after_paint = std::chrono::seconds(2);
constexpr auto run_deadline = std::chrono::seconds(30);
constexpr auto poll_interval = std::chrono::milliseconds(2);

// ---- Process trees
// -----------------------------------------------------------------------------------------

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) {
        envp.push_back(const_cast<char*>(e.c_str()));
    }
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A process group of its own, so the whole tree can be ended at once.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, args[0], &actions, &attributes, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return rc == 0 ? pid : -1;
}

// Ends the child's tree: its group first, then any process of the tree outside it (the sandbox starts
// processes of its own sessions), and waits for the child.
void end_tree(pid_t root) {
    const auto tree = process_tree(root);
    kill(-root, SIGKILL);
    for (pid_t pid : tree) {
        kill(pid, SIGKILL);
    }
    int status = 0;
    waitpid(root, &status, 0);
}

// ---- Watching the X server
// ---------------------------------------------------------------------------------

class XWatch {
  public:
    XWatch() : m_display(XOpenDisplay(nullptr)) {
        if (m_display == nullptr) {
            throw std::runtime_error("cannot open the display");
        }
        XSelectInput(m_display, DefaultRootWindow(m_display), SubstructureNotifyMask);
        XSync(m_display, False);
        m_net_wm_name = XInternAtom(m_display, "_NET_WM_NAME", False);
        m_utf8 = XInternAtom(m_display, "UTF8_STRING", False);
    }
    ~XWatch() { XCloseDisplay(m_display); }
    XWatch(const XWatch&) = delete;
    XWatch& operator=(const XWatch&) = delete;

    // Drops what earlier runs left in the queue.
    void drain() {
        XSync(m_display, False);
        while (XPending(m_display) > 0) {
            XEvent event;
            XNextEvent(m_display, &event);
        }
    }

    // A top-level window of that title newly mapped, if the queue holds one.
    std::optional<Window> mapped_with_title(const char* title) {
        while (XPending(m_display) > 0) {
            XEvent event;
            XNextEvent(m_display, &event);
            if (event.type == MapNotify && !event.xmap.override_redirect &&
                title_of(event.xmap.window) == title) {
                return event.xmap.window;
            }
        }
        return std::nullopt;
    }

    // Whether the window shows anything but one plain colour.
    bool painted(Window window) {
        XWindowAttributes attributes;
        if (XGetWindowAttributes(m_display, window, &attributes) == 0 || attributes.map_state != IsViewable) {
            return false;
        }
        // A strip down the middle, where the page's card and fields are: a whole window read every few
        // milliseconds would keep the X server busy enough to slow the very drawing being waited for.
        const int strip = std::min(40, attributes.width);
        XImage* image =
            XGetImage(m_display, window, (attributes.width - strip) / 2, 0, static_cast<unsigned>(strip),
                      static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
        if (image == nullptr) {
            return false;
        }
        const unsigned long first = XGetPixel(image, 0, 0) & 0xFFFFFF;
        bool varied = false;
        for (int y = 0; y < image->height && !varied; ++y) {
            for (int x = 0; x < image->width; ++x) {
                if ((XGetPixel(image, x, y) & 0xFFFFFF) != first) {
                    varied = true;
                    break;
                }
            }
        }
        XDestroyImage(image);
        return varied;
    }

  private:
    std::string title_of(Window window) {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        std::string title;
        if (XGetWindowProperty(m_display, window, m_net_wm_name, 0, 1024, False, m_utf8, &type, &format,
                               &items, &after, &data) == Success &&
            data != nullptr) {
            title.assign(reinterpret_cast<const char*>(data), items);
        }
        if (data != nullptr) {
            XFree(data);
        }
        return title;
    }

    Display* m_display;
    Atom m_net_wm_name = 0;
    Atom m_utf8 = 0;
};

// ---- The runs
// ----------------------------------------------------------------------------------------------

enum Side { product = 0, reference = 1 };
constexpr const char* side_names[] = {"product", "reference"};

struct Sample {
    double visible_ms = 0;
    double painted_ms = 0;
    double idle_pss_mb = 0;
    int processes = 0;
};

std::vector<std::string> child_environment(const std::filesystem::path& home) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry = *e;
        if (entry.starts_with("HOME=") || entry.starts_with("XDG_CONFIG_HOME=") ||
            entry.starts_with("XDG_STATE_HOME=") || entry.starts_with("XDG_DATA_HOME=") ||
            entry.starts_with("XDG_CACHE_HOME=") || entry.starts_with("ZELK_BACKEND_HOST=")) {
            continue;
        }
        env.emplace_back(entry);
    }
    env.push_back("HOME=" + home.string());
    // Nothing is signed in, so nothing is sent; should anything be, it goes nowhere.
    env.push_back("ZELK_BACKEND_HOST=127.0.0.1:9");
    return env;
}

std::optional<Sample> run_once(XWatch& x, const std::vector<std::string>& argv,
                               const std::filesystem::path& home, std::string& failure) {
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home);
    const auto env = child_environment(home);
    x.drain();
    const auto start = Clock::now();
    const pid_t pid = spawn(argv, env);
    if (pid < 0) {
        failure = "cannot start " + argv[0];
        return std::nullopt;
    }
    Sample sample;
    std::optional<Window> window;
    bool painted = false;
    while (!painted) {
        if (Clock::now() - start > run_deadline) {
            failure = argv[0] + " showed no painted login window in time";
            end_tree(pid);
            return std::nullopt;
        }
        if (!window) {
            window = x.mapped_with_title(login_title);
            if (window) {
                sample.visible_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            }
        }
        if (window && x.painted(*window)) {
            sample.painted_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            painted = true;
            break;
        }
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            failure = argv[0] + " ended during start-up";
            return std::nullopt;
        }
        std::this_thread::sleep_for(poll_interval);
    }
    // Idle: 5 s after exec, and never less than a moment after the first paint, so that a start slowed
    // past 5 s is not measured half done.
    const auto painted_at = start + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double, std::milli>(sample.painted_ms));
    std::this_thread::sleep_until(std::max(start + idle_after, painted_at + settle_after_paint));
    std::tie(sample.idle_pss_mb, sample.processes) = tree_pss_mb(pid);
    end_tree(pid);
    return sample;
}

void print_spread(const char* what, const std::vector<double>& values, const char* unit) {
    const auto s = zelk::bench::spread(values);
    std::printf("%-32s n %3zu  min %8.1f  median %8.1f  max %8.1f %s\n", what, values.size(), s.min, s.median,
                s.max, unit);
}

int drive(int runs) {
    const std::filesystem::path self = zelk::bench::self_path();
    const std::filesystem::path agent = self.parent_path() / "zelk-desktop-agent";
    const std::filesystem::path bare = self.parent_path() / "startup_reference";
    const std::string page = std::string(ZELK_SOURCE_DIR) + "/src/login.html";
    for (const auto& program : {agent, bare}) {
        if (access(program.c_str(), X_OK) != 0) {
            std::fprintf(stderr, "bench: %s is not built\n", program.c_str());
            return 1;
        }
    }
    char folder_template[] = "/tmp/zelk-startup-bench-XXXXXX";
    if (mkdtemp(folder_template) == nullptr) {
        std::perror("bench: mkdtemp");
        return 1;
    }
    const std::filesystem::path work = folder_template;
    const std::vector<std::string> argvs[2] = {{agent.string()}, {bare.string(), page}};

    XWatch x;
    std::vector<Sample> samples[2];
    std::string failure;
    // One unrecorded run a side first: the page cache and the font cache are warm for both.
    for (int round = -1; round < runs && failure.empty(); ++round) {
        for (int i = 0; i < 2 && failure.empty(); ++i) {
            const int side = (i + (round < 0 ? 0 : round)) % 2;
            auto sample = run_once(x, argvs[side], work / "home", failure);
            if (sample && round >= 0) {
                samples[side].push_back(*sample);
            }
        }
    }
    std::filesystem::remove_all(work);
    if (!failure.empty()) {
        std::fprintf(stderr, "bench: %s\n", failure.c_str());
        return 1;
    }

    auto values = [&](Side side, double Sample::*field) {
        std::vector<double> out;
        for (const Sample& s : samples[side]) {
            out.push_back(s.*field);
        }
        return out;
    };
    for (Side side : {product, reference}) {
        const std::string name = side_names[side];
        print_spread((name + " exec to visible").c_str(), values(side, &Sample::visible_ms), "ms");
        print_spread((name + " exec to first paint").c_str(), values(side, &Sample::painted_ms), "ms");
        print_spread((name + " idle PSS of the tree").c_str(), values(side, &Sample::idle_pss_mb), "MB");
        std::printf("%-32s %d\n", (name + " processes in the tree").c_str(),
                    samples[side].empty() ? 0 : samples[side].back().processes);
    }
    const auto median = [&](Side side, double Sample::*field) {
        return zelk::bench::median(values(side, field));
    };
    zelk::bench::print_figures({
        {"startup_visible", median(product, &Sample::visible_ms), median(reference, &Sample::visible_ms),
         "ms"},
        {"startup_first_paint", median(product, &Sample::painted_ms), median(reference, &Sample::painted_ms),
         "ms"},
        {"idle_pss", median(product, &Sample::idle_pss_mb), median(reference, &Sample::idle_pss_mb), "MB"},
    });
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    zelk::bench::ensure_display(argc, argv);
    int runs = default_runs;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with("--runs=") && std::atoi(argv[i] + 7) > 0) {
            runs = std::atoi(argv[i] + 7);
        } else {
            std::fprintf(stderr, "usage: startup_memory_bench [--runs=N]\n");
            return 2;
        }
    }
    try {
        return drive(runs);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench: %s\n", e.what());
        return 1;
    }
}
