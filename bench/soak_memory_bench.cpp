// Memory growth of the agent over a soak, against a bare WebKitGTK window showing the same page given the
// same stream of events, each in a process of its own.
//
//   product    the agent's App as the agent builds it (its context, plug-ins, setup step and command
//              dispatcher) on the Linux platform, in a child process with a fresh home folder holding a
//              stored access token, so the setup step opens the main window and its page. The page is the
//              agent's own main page with one more script (soak.js) that takes part in the soak:
//                10,000 invokes of get_access_token from the page, one after another
//                1,000 fetch_todays_activities from the page against the stand-in backend on loopback (TLS)
//                100,000 text frames relayed through the agent's stream event sink (as connect_all_ws
//                relays them) to the page, which counts them with a listener of its own
//   reference  soak_reference from this build folder (bench/reference/soak_reference.cpp), a program of its
//              own that links GTK and WebKitGTK alone and runs no code of the product: a GtkWindow of the
//              main window's size holding one sandboxed WebKitWebView in a web context of its own that
//              loads the same main page through a custom scheme, with a user script that takes part in the
//              same soak through the engine's own means: the 10,000 invokes and the 1,000 commands as as
//              many round trips, one after another, to a script message handler with reply, which answers
//              each with what the agent answers (the token; the stand-in backend's activities), then the
//              100,000 events as one webkit_web_view_evaluate_javascript call each, at most as many waiting
//              at once as the agent's sink lets wait.
//
// Each child sums Pss and its private pages (USS) from /proc/PID/smaps_rollup over its own process tree (its
// process, the web and network processes and the sandbox's helpers): idle, 5 s after the page has loaded,
// and settled, 5 s after the soak ended. Figures are the growth from idle to settled. Runs alternate between
// the two sides (and alternate which goes first), 5 a side by default (--runs=N). The stand-in backend runs
// in this (parent) process's tree, not in the measured ones.
//
// Without a display the program runs itself again under tests/support/with-display.
#include "app/dispatcher.hpp"
#include "app/embedded_context.hpp"
#include "app/runtime.hpp"
#include "app/startup.hpp"
#include "config/app_config.hpp"
#include "standin_backend.hpp"
#include "support/bench_support.hpp"
#include "support/page_compression.hpp"
#include "support/soak_plan.hpp"
#include "temp_dir.hpp"

#include <algorithm>
#include <atomic>
#include <brotli/decode.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtk/gtk.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <semaphore>
#include <shell/app.hpp>
#include <shell/context.hpp>
#include <shell/linux.hpp>
#include <signal.h>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>
#include <webkit2/webkit2.h>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using zelk::bench::Figure;

constexpr int default_runs = 5;
using namespace zelk::bench::soak;

// ---- The product: the agent's App with its main page
// ---------------------------------------------------------

// Takes part in the soak from the page: counts the relayed events and runs the invokes when told.
constexpr std::string_view soak_script = R"js('use strict';
(function () {
    const shell = window.__SHELL__;
    let events = 0;
    const counting = shell.event.listen('ws-activity', (e) => {
        events++;
        if (typeof e.payload === 'string' && e.payload.charCodeAt(0) === 122) {
            shell.event.emit('soak-events-done', { count: events });
        }
    });
    const going = shell.event.listen('soak-go', async (e) => {
        let failed = 0;
        let lastError = '';
        for (let i = 0; i < e.payload.invokes; i++) {
            try {
                await shell.core.invoke('get_access_token');
            } catch (error) {
                failed++;
                lastError = String(error);
            }
        }
        for (let i = 0; i < e.payload.commands; i++) {
            try {
                await shell.core.invoke('fetch_todays_activities');
            } catch (error) {
                failed++;
                lastError = String(error);
            }
        }
        shell.event.emit('soak-page-done', { failed: failed, lastError: lastError });
    });
    Promise.all([counting, going]).then(() => shell.event.emit('soak-ready', {}));
})();
)js";

std::string decompress(std::string_view compressed) {
    std::string out(16 * 1024 * 1024, '\0');
    size_t size = out.size();
    if (BrotliDecoderDecompress(compressed.size(), reinterpret_cast<const uint8_t*>(compressed.data()), &size,
                                reinterpret_cast<uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS) {
        throw std::runtime_error("cannot decompress the main page");
    }
    out.resize(size);
    return out;
}

// The agent's context with the soak script added to its main page (as a file of its own, so the page's
// inline-script hashes stay as the build worked them out).
std::shared_ptr<const shell::Context> soak_context() {
    auto built = zelk::build_context();
    if (!built) {
        throw std::runtime_error("the context: " + built.error());
    }
    // The table holds views; the new bytes live as long as the context.
    struct Stored {
        std::string page;
        std::string script;
    };
    auto stored = std::make_shared<Stored>();
    std::vector<shell::AssetEntry> entries;
    for (const shell::AssetEntry& entry : built->assets.entries()) {
        if (entry.key != "/index.html") {
            entries.push_back(entry);
            continue;
        }
        std::string page = decompress(entry.compressed);
        const auto body_end = page.rfind("</body>");
        if (body_end == std::string::npos) {
            throw std::runtime_error("the main page has no </body>");
        }
        page.insert(body_end, "<script src=\"soak.js\"></script>\n");
        stored->page = zelk::bench::compress_page(page);
        entries.push_back({entry.key, stored->page, entry.script_hashes});
    }
    stored->script = zelk::bench::compress_page(soak_script);
    entries.push_back({"/soak.js", stored->script, {}});
    std::sort(entries.begin(), entries.end(),
              [](const shell::AssetEntry& a, const shell::AssetEntry& b) { return a.key < b.key; });
    auto context = std::shared_ptr<shell::Context>(new shell::Context(std::move(built).value()),
                                                   [stored](shell::Context* c) { delete c; });
    context->assets = shell::AssetTable(std::move(entries));
    // The soak's own script reports back by emitting events, which the main page itself never does.
    context->capability.grants.push_back(shell::Grant{"event.emit", {"main"}, {}, true});
    return context;
}

int product_child(const fs::path& result_file) {
    auto saved = zelk::AppConfig::update([](zelk::AppConfig& c) { c.zelk_api.access_token = "bench-token"; });
    if (!saved) {
        std::fprintf(stderr, "bench: cannot store the token: %s\n", saved.error().c_str());
        return 1;
    }
    auto built = zelk::build_app(shell::make_linux_platform(), soak_context());
    if (!built) {
        std::fprintf(stderr, "bench: %s\n", built.error().c_str());
        return 1;
    }
    std::unique_ptr<shell::App> app = std::move(built).value();
    shell::App* raw = app.get();

    struct State {
        shell::App* app = nullptr;
        json extra = json::object();
        bool ready = false;
        std::thread pusher;
        int code = 1;
        fs::path result_file;
    };
    State state;
    state.app = raw;
    state.result_file = result_file;

    raw->listen("soak-ready", [&state](const std::string&, const json&) {
        if (state.ready) {
            return;
        }
        state.ready = true;
        g_timeout_add_seconds(
            idle_after_load_seconds,
            [](gpointer data) -> gboolean {
                auto* s = static_cast<State*>(data);
                s->extra["idle"] = measure();
                s->app->emit("soak-go", {{"invokes", page_invokes}, {"commands", backend_commands}});
                return G_SOURCE_REMOVE;
            },
            &state);
    });
    raw->listen("soak-page-done", [&state](const std::string&, const json& payload) {
        // Right after the invokes and commands, before the events, unsettled: where the growth comes from.
        state.extra["after_calls"] = measure();
        state.extra["page_failures"] = payload.value("failed", -1);
        state.extra["page_last_error"] = payload.value("lastError", "");
        // The frames come from a thread of their own, through the agent's event sink, and like a stream it
        // keeps at most a window of them undelivered: the plan's, the same as the reference's.
        state.pusher = std::thread([sink = zelk::stream_event_sink(state.app->handle())] {
            auto room =
                std::make_shared<std::counting_semaphore<>>(static_cast<std::ptrdiff_t>(events_in_flight));
            for (int i = 0; i < relayed_events; ++i) {
                room->acquire();
                // Released when reported, or when dropped unreported: either way exactly once.
                auto slot = std::shared_ptr<void>(nullptr, [room](void*) { room->release(); });
                shell::StringPayloads one;
                one.push_back(frame(i, i + 1 == relayed_events));
                sink("ws-activity", std::move(one), [slot] {});
            }
        });
    });
    raw->listen("soak-events-done", [&state](const std::string&, const json& payload) {
        state.extra["events_counted"] = payload.value("count", 0);
        g_timeout_add_seconds(
            settle_seconds,
            [](gpointer data) -> gboolean {
                auto* s = static_cast<State*>(data);
                write_result(s->result_file, s->extra);
                s->code = 0;
                s->app->exit(0);
                return G_SOURCE_REMOVE;
            },
            &state);
    });
    g_timeout_add_seconds(
        child_deadline_seconds,
        [](gpointer data) -> gboolean {
            std::fprintf(stderr, "bench: the soak did not finish in time\n");
            static_cast<State*>(data)->app->exit(1);
            return G_SOURCE_REMOVE;
        },
        &state);

    const auto ran = app->run();
    if (state.pusher.joinable()) {
        state.pusher.join();
    }
    zelk::shutdown_runtime(std::chrono::seconds(2));
    app.reset();
    if (!ran || *ran != 0) {
        std::fprintf(stderr, "bench: the product run failed: %s\n", !ran ? ran.error().c_str() : "exit code");
        return 1;
    }
    return state.code;
}

// ---- The driver
// ----------------------------------------------------------------------------------------------

// One run of one side: the measures it took (idle, after the calls, settled).
struct Sample {
    json result;
    double at(const char* measure, const char* figure) const {
        return result.contains(measure) ? result[measure].value(figure, 0.0) : 0.0;
    }
    double growth(const char* figure) const { return at("settled", figure) - at("idle", figure); }
};

// The processes of a measure that hold private memory, by name, with their USS and anonymous memory in MB.
std::string tree_text(const json& measure) {
    std::string out;
    for (const auto& process : measure.value("tree", json::array())) {
        if (process.value("uss_mb", 0L) > 0) {
            out += (out.empty() ? "" : ", ") + process.value("name", "") + " " +
                   std::to_string(process.value("uss_mb", 0L)) + "/" +
                   std::to_string(process.value("anon_mb", 0L));
        }
    }
    return out;
}

std::optional<Sample> run_side(const zelk::test::TempDir& work, zelk::test::StandinBackend& backend,
                               const std::string& side, int index) {
    backend.reset();
    const fs::path folder = work / (side + "-" + std::to_string(index));
    fs::create_directories(folder / "home");
    const fs::path result = folder / "result.json";
    zelk::test::EnvGuard home("HOME", (folder / "home").string());
    // The product is this program in a child process of its own; the reference a program of its own.
    const std::vector<std::string> argv =
        side == "product"
            ? std::vector<std::string>{zelk::bench::self_path().string(), "--product",
                                       "--result=" + result.string()}
            : std::vector<std::string>{(zelk::bench::self_path().parent_path() / "soak_reference").string(),
                                       "--result=" + result.string()};
    const int code = zelk::bench::run_and_wait(argv, folder / "output.log");
    std::ifstream in(result);
    const json parsed = json::parse(in, nullptr, false);
    if (code != 0 || parsed.is_discarded()) {
        std::fprintf(stderr, "bench: the %s run %d failed (exit %d); its output: %s\n", side.c_str(), index,
                     code, (folder / "output.log").c_str());
        return std::nullopt;
    }
    const Sample sample{parsed};
    std::printf("%-9s run %d: PSS idle %6.1f, settled %6.1f, growth %6.1f MB; USS growth %6.1f MB; anonymous "
                "growth %6.1f MB\n",
                side.c_str(), index, sample.at("idle", "pss_mb"), sample.at("settled", "pss_mb"),
                sample.growth("pss_mb"), sample.growth("uss_mb"), sample.growth("anon_mb"));
    std::printf("    USS/anonymous by process, idle: %s\n",
                tree_text(parsed.value("idle", json::object())).c_str());
    if (parsed.contains("after_calls")) {
        std::printf("    after calls: %s\n", tree_text(parsed["after_calls"]).c_str());
    }
    std::printf("    settled:     %s\n", tree_text(parsed.value("settled", json::object())).c_str());
    std::fflush(stdout);
    const int counted = parsed.value("events_counted", 0);
    const int failures = parsed.value("page_failures", 0);
    if (counted != relayed_events || failures != 0) {
        std::fprintf(stderr, "bench: the %s run %d counted %d events with %d failed calls (%s)\n",
                     side.c_str(), index, counted, failures, parsed.value("page_last_error", "").c_str());
        return std::nullopt;
    }
    if (side == "product") {
        // The commands reached the backend: every one of them made its own request.
        int fetches = 0;
        for (const auto& request : backend.recorded_requests()) {
            fetches += request.path == "/api/activities/" ? 1 : 0;
        }
        if (fetches < backend_commands) {
            std::fprintf(stderr, "bench: the backend saw %d activity requests, not %d\n", fetches,
                         backend_commands);
            return std::nullopt;
        }
    }
    return sample;
}

int drive(int runs) {
    zelk::test::TempDir work;
    zelk::test::EnvGuard config_home("XDG_CONFIG_HOME", std::nullopt);
    zelk::test::EnvGuard state_home("XDG_STATE_HOME", std::nullopt);
    zelk::test::EnvGuard data_home("XDG_DATA_HOME", std::nullopt);
    // The stand-in backend belongs to this process, so its memory is in neither side's tree.
    zelk::test::StandinBackend backend;
    std::vector<Sample> product;
    std::vector<Sample> reference;
    for (int i = 0; i < runs; ++i) {
        for (int k = 0; k < 2; ++k) {
            const bool product_turn = (i + k) % 2 == 0;
            auto sample = run_side(work, backend, product_turn ? "product" : "reference", i);
            if (!sample) {
                return 1;
            }
            (product_turn ? product : reference).push_back(*sample);
        }
    }
    const auto values = [](const std::vector<Sample>& samples,
                           const std::function<double(const Sample&)>& of) {
        std::vector<double> out;
        for (const Sample& s : samples) {
            out.push_back(of(s));
        }
        return out;
    };
    const auto idle_pss = [](const Sample& s) { return s.at("idle", "pss_mb"); };
    const auto pss_growth = [](const Sample& s) { return s.growth("pss_mb"); };
    const auto uss_growth = [](const Sample& s) { return s.growth("uss_mb"); };
    const auto anon_growth = [](const Sample& s) { return s.growth("anon_mb"); };
    const auto calls_uss = [](const Sample& s) {
        return s.at("after_calls", "uss_mb") - s.at("idle", "uss_mb");
    };
    const auto calls_anon = [](const Sample& s) {
        return s.at("after_calls", "anon_mb") - s.at("idle", "anon_mb");
    };
    const auto line = [](const char* what, const std::vector<double>& v) {
        const auto s = zelk::bench::spread(v);
        std::printf("%-40s min %7.1f  median %7.1f  max %7.1f MB\n", what, s.min, s.median, s.max);
    };
    std::printf("%d runs a side; the soak: %d page invokes, %d backend commands, %d relayed events\n", runs,
                page_invokes, backend_commands, relayed_events);
    line("product idle PSS", values(product, idle_pss));
    line("reference idle PSS", values(reference, idle_pss));
    line("product PSS growth", values(product, pss_growth));
    line("reference PSS growth", values(reference, pss_growth));
    line("product USS growth", values(product, uss_growth));
    line("reference USS growth", values(reference, uss_growth));
    line("product anonymous growth", values(product, anon_growth));
    line("reference anonymous growth", values(reference, anon_growth));
    line("product USS growth after the calls", values(product, calls_uss));
    line("reference USS growth after the calls", values(reference, calls_uss));
    line("product anonymous growth after the calls", values(product, calls_anon));
    line("reference anonymous growth after the calls", values(reference, calls_anon));
    const double product_pss = zelk::bench::median(values(product, pss_growth));
    const double reference_pss = zelk::bench::median(values(reference, pss_growth));
    const double product_uss = zelk::bench::median(values(product, uss_growth));
    const double reference_uss = zelk::bench::median(values(reference, uss_growth));
    const double product_anon = zelk::bench::median(values(product, anon_growth));
    const double reference_anon = zelk::bench::median(values(reference, anon_growth));
    const double product_calls = zelk::bench::median(values(product, calls_anon));
    const double reference_calls = zelk::bench::median(values(reference, calls_anon));
    std::printf(
        "growth beyond the reference's: PSS %.1f MB, USS %.1f MB, anonymous %.1f MB, anonymous after the "
        "calls %.1f MB (aim: at most 5 MB)\n",
        product_pss - reference_pss, product_uss - reference_uss, product_anon - reference_anon,
        product_calls - reference_calls);
    zelk::bench::print_figures({{"soak_pss_growth", product_pss, reference_pss, "MB"},
                                {"soak_uss_growth", product_uss, reference_uss, "MB"},
                                {"soak_anon_growth", product_anon, reference_anon, "MB"},
                                {"soak_calls_anon_growth", product_calls, reference_calls, "MB"}});
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    zelk::bench::ensure_display(argc, argv);
    signal(SIGPIPE, SIG_IGN);
    int runs = default_runs;
    std::string mode;
    fs::path result;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with("--runs=")) {
            runs = std::atoi(argv[i] + std::string_view("--runs=").size());
        } else if (arg == "--product") {
            mode = arg.substr(2);
        } else if (arg.starts_with("--result=")) {
            result = std::string(arg.substr(std::string_view("--result=").size()));
        } else {
            runs = 0;
        }
    }
    if (runs <= 0 || (!mode.empty() && result.empty())) {
        std::fprintf(stderr, "usage: soak_memory_bench [--runs=N]\n");
        return 2;
    }
    try {
        if (mode == "product") {
            return product_child(result);
        }
        return drive(runs);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench: %s\n", e.what());
        return 1;
    }
}
