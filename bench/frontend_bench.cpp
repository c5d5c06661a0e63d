// The front end's benchmark:
//  - time from the window's creation to the sign-in screen in the real
//    WebKitGTK window (each sample a fresh process on a private virtual
//    desktop, with fresh web-view data);
//  - one library sync of N files (scan, publish, manifest, catalog) in the
//    browser against a private local backend, beside a plain psql COPY of the
//    same rows in the same run;
//  - searches over a community catalog of T tracks through the search page,
//    first page and the pages after it, beside the same procedure calls
//    through psql in the same run.
// Last line: the sync's time over the COPY's, and the search pages' time
// over psql's.
//
//   frontend_bench [--samples N] [--files N] [--tracks T] [--window-only]
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <time.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/startup.hpp"
#include "platform/shell/gtk_shell.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string capture(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return output;
    std::array<char, 4096> buffer;
    while (std::fgets(buffer.data(), buffer.size(), pipe)) output += buffer.data();
    pclose(pipe);
    return output;
}

// Polled until the application's page exists; there it watches the document
// and, the moment the sign-in form is inserted, notes the time, waits for the
// next frame (the one that draws the form) and hands the page's own timings
// (navigation, resources, paints, the app's marks) to the benchmark. The
// watch answers once when it is in place, so the polling (each poll is a
// script run in the loading page) stops early.
constexpr std::string_view ready_probe = R"js(
window.__SELVRAS__ && !window.__benchWatch && (window.__benchWatch = 1, (() => {
  const pick = (list) => list.map((e) => ({ name: e.name.split('/').pop(), start: Math.round(e.startTime),
                                           end: Math.round(e.responseEnd || e.startTime + e.duration || e.startTime) }));
  const report = (formMs) => requestAnimationFrame(() => {
    const frameMs = performance.now();
    const nav = performance.getEntriesByType('navigation')[0];
    window.__SELVRAS__.invoke('bench_ready', {
      origin: performance.timeOrigin, now: formMs, frame: frameMs,
      navigation: nav ? { responseEnd: nav.responseEnd, domInteractive: nav.domInteractive,
                          domContentLoaded: nav.domContentLoadedEventEnd, load: nav.loadEventEnd } : null,
      resources: pick(performance.getEntriesByType('resource')),
      paints: pick(performance.getEntriesByType('paint')),
      marks: pick(performance.getEntriesByType('mark')),
    });
  });
  const present = () => document.querySelector('.login-card form');
  if (present()) return report(performance.now());
  const watch = new MutationObserver(() => {
    if (!present()) return;
    watch.disconnect();
    report(performance.now());
  });
  watch.observe(document, { childList: true, subtree: true });
  window.__SELVRAS__.invoke('bench_watching', {});
})())
)js";

// Run once the sign-in form is up: one native call from the page carrying
// what the sync hands to the catalog index for 10,000 files, timed in the
// page.
constexpr std::string_view ipc_probe = R"js(
(async () => {
  const entries = Array.from({ length: 10000 }, (_, i) => ({
    folderId: '6f1c2b9e-0d4a-4c55-9a57-5b1f7c2d8e10', sourceRelativePath: `Set ${i >> 8}/track ${i}.mp3`,
    catalogState: 'cataloged',
    file: { path: `/home/dj/Music/Bench/Set ${i >> 8}/track ${i}.mp3`, fileName: `track ${i}.mp3`, bytes: 500 + i,
            modifiedAtMs: 1765000000000 + i,
            metadata: { title: null, artist: null, album: null, version: null, genre: null, year: null, bpm: null,
                        musicalKey: null, comment: null, metadataSource: 'filename' } },
  }));
  const args = { userId: '0b5d7f3e-1c2a-4e8b-9f60-2a7c4d1e3b59', entries };
  const bytes = JSON.stringify(args).length;
  const start = performance.now();
  await window.__SELVRAS__.invoke('bench_echo', args);
  await window.__SELVRAS__.invoke('bench_ipc', { ms: performance.now() - start, bytes });
})()
)js";

// CPU time (user + system) of this process and of its child processes (the
// web view's web and network processes), in milliseconds.
double process_tree_cpu_ms() {
    double ticks = 0;
    std::string self = std::to_string(getpid());
    auto add = [&](const std::string& stat_path, bool child_only) {
        std::ifstream in(stat_path);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto close = text.rfind(')');
        if (close == std::string::npos) return;
        std::istringstream fields(text.substr(close + 2));
        std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
        if (f.size() < 13) return;
        if (child_only && f[1] != self) return;  // field 4: parent id
        ticks += std::atof(f[11].c_str()) + std::atof(f[12].c_str());  // fields 14, 15: utime, stime
    };
    add("/proc/self/stat", false);
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::string name = entry.path().filename().string();
        if (!name.empty() && std::isdigit(static_cast<unsigned char>(name[0])) && name != self) add(entry.path() / "stat", true);
    }
    return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// When this process started (wall clock, milliseconds; to the kernel's tick):
// its start time since boot against the boot clock now.
double process_start_epoch_ms() {
    std::ifstream in("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
    if (f.size() < 20) return 0;
    double started_after_boot_ms = std::atof(f[19].c_str()) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));  // field 22
    timespec boot{};
    clock_gettime(CLOCK_BOOTTIME, &boot);
    double since_boot_ms = static_cast<double>(boot.tv_sec) * 1000.0 + static_cast<double>(boot.tv_nsec) / 1e6;
    double now_ms = std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
    return now_ms - (since_boot_ms - started_after_boot_ms);
}

// One sample, in this process: prints the milliseconds from the shell's
// creation (the window is made as the event loop starts, right after) to the
// sign-in form on the page, as the page's clock saw the form inserted.
int window_once() {
    std::promise<void> ready;
    auto ready_future = ready.get_future();
    std::atomic<bool> seen{false};
    std::atomic<bool> watching{false};
    double process_epoch_ms = process_start_epoch_ms();
    std::string report;
    double start_epoch_ms = 0;
    double cpu_ms = 0;
    std::promise<std::string> ipc;
    auto ipc_future = ipc.get_future();
    std::promise<selvras::GtkShell*> built;
    auto built_future = built.get_future();

    selvras::RunOptions options;
    options.on_built = [&](selvras::GtkShell& shell) {
        start_epoch_ms = std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
        built.set_value(&shell);
    };
    options.wrap_invoke = [&](selvras::InvokeHandler inner) -> selvras::InvokeHandler {
        return [&, inner](selvras::AppHandle& app, selvras::IpcCall& call) {
            if (call.command == "bench_ready") {
                if (!seen.exchange(true)) {
                    if (const auto* json = std::get_if<selvras::IpcJson>(&call.payload)) report = json->text;
                    cpu_ms = process_tree_cpu_ms();
                    ready.set_value();
                }
                call.resolver.resolve("null");
                return true;
            }
            if (call.command == "bench_watching") {
                watching = true;
                call.resolver.resolve("null");
                return true;
            }
            if (call.command == "bench_echo" || call.command == "bench_ipc") {
                // The echo reads its arguments as a command would.
                const auto* json = std::get_if<selvras::IpcJson>(&call.payload);
                auto parsed = nlohmann::json::parse(json ? json->text : std::string("{}"), nullptr, false);
                if (call.command == "bench_ipc") ipc.set_value(parsed.dump());
                call.resolver.resolve(parsed.is_discarded() ? "false" : "true");
                return true;
            }
            return inner(app, call);
        };
    };
    double elapsed = -1;
    std::thread driver([&] {
        selvras::GtkShell* shell = built_future.get();
        auto deadline = Clock::now() + 60s;
        while (ready_future.wait_for(20ms) != std::future_status::ready && Clock::now() < deadline) {
            if (!watching) shell->evaluate_script("main", std::string(ready_probe));
        }
        if (seen) {
            shell->evaluate_script("main", std::string(ipc_probe));
            if (ipc_future.wait_for(60s) == std::future_status::ready) std::printf("window-ipc: %s\n", ipc_future.get().c_str());
        }
        shell->quit();
    });
    selvras::run({"selvras"}, std::move(options));
    driver.join();
    auto probe = nlohmann::json::parse(report, nullptr, false);
    if (probe.is_object() && probe.contains("origin") && probe.contains("now")) {
        elapsed = probe["origin"].get<double>() + probe["now"].get<double>() - start_epoch_ms;
    }
    std::printf("window-ms: %.1f\n", elapsed);
    if (probe.is_object()) {
        probe["startEpochMs"] = start_epoch_ms;
        probe["processEpochMs"] = process_epoch_ms;
        probe["cpuMs"] = cpu_ms;
        std::printf("window-probe: %s\n", probe.dump().c_str());
    }
    return elapsed < 0 ? 1 : 0;
}

// Searches through the search page beside psql; prints their table and
// answers the page's total time over psql's (-1 when the run failed).
double search_section(const std::string& repo, int tracks) {
    std::string out = capture(fmt::format(
        "SELVRAS_BENCH_TRACKS={} SELVRAS_TEST_HOST={} unshare --net -- bash -c 'ip link set lo up && exec node {}/frontend/e2e/bench-search.mjs' 2>&1",
        tracks, FRONTEND_TEST_HOST, repo));
    auto at = out.rfind("\n{");
    auto result = nlohmann::json::parse(out.substr(at == std::string::npos ? 0 : at + 1), nullptr, false);
    if (result.is_discarded() || !result.contains("queries")) {
        std::printf("the search benchmark failed:\n%s\n", out.c_str());
        return -1;
    }
    std::printf("\nsearch over %d tracks (stored in %.0f s), medians; page = action to rows on screen, request = the\n"
                "page's call through the gateway, render = its answer to the rows on screen\n", tracks,
                result["seedMs"].get<double>() / 1000);
    std::printf("%-40s %5s %10s %10s %10s %10s %7s\n", "query (matches)", "page", "page ms", "request ms", "render ms",
                "psql ms", "ratio");
    double page_total = 0;
    double psql_total = 0;
    for (const auto& query : result["queries"]) {
        auto label = fmt::format("{} ({})", query["query"].get<std::string>(), query["matches"].get<long>());
        const auto& page = query["pageMs"];
        const auto& psql = query["psqlMs"];
        const auto& request = query["netMs"];
        const auto& render = query["postMs"];
        for (std::size_t n = 0; n < page.size() && n < psql.size(); ++n) {
            double p = page[n].get<double>();
            double q = psql[n].get<double>();
            page_total += p;
            psql_total += q;
            std::printf("%-40s %5zu %10.1f %10.1f %10.1f %10.1f %7.2f\n", n == 0 ? label.c_str() : "", n + 1, p,
                        request[n].get<double>(), render[n].get<double>(), q, p / q);
        }
    }
    return psql_total > 0 ? page_total / psql_total : -1;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "--window-once") return window_once();
    int samples = 5;
    int files = 10000;
    int tracks = 1000000;
    // --window-only: the sign-in part alone (the sync and the searches take
    // many minutes on a shared machine).
    bool window_only = std::ranges::find(args, "--window-only") != args.end();
    std::erase(args, "--window-only");
    for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
        if (args[i] == "--samples") samples = std::max(1, std::atoi(args[i + 1].c_str()));
        else if (args[i] == "--files") files = std::max(1, std::atoi(args[i + 1].c_str()));
        else if (args[i] == "--tracks") tracks = std::max(1000, std::atoi(args[i + 1].c_str()));
    }
    std::string repo = SELVRAS_REPO;

    std::string load = capture("cut -d' ' -f1-3 /proc/loadavg");
    std::vector<double> windows;
    std::vector<double> startups;  // window creation to the page's navigation start
    std::vector<double> pages;     // navigation start to the sign-in form on the page
    std::vector<double> frames;    // the form inserted to the frame that draws it
    std::vector<double> launches;  // process start to the sign-in form (what the member waits)
    std::vector<double> ipcs;      // one native call with a 10,000-entry catalog, in the web view
    double ipc_bytes = 0;
    for (int i = 0; i < samples; ++i) {
        std::string out = capture(repo + "/scripts/with-desktop " + argv[0] + " --window-once 2>/dev/null");
        auto at = out.find("window-ms: ");
        double value = at == std::string::npos ? -1 : std::atof(out.c_str() + at + 11);
        if (value > 0) windows.push_back(value);
        auto probe_at = out.find("window-probe: ");
        if (value <= 0 || probe_at == std::string::npos) continue;
        auto probe = nlohmann::json::parse(out.substr(probe_at + 14, out.find('\n', probe_at) - probe_at - 14), nullptr, false);
        if (!probe.is_object() || !probe.contains("origin") || !probe.contains("now")) continue;
        startups.push_back(probe["origin"].get<double>() - probe["startEpochMs"].get<double>());
        pages.push_back(probe["now"].get<double>());
        if (probe.contains("frame")) frames.push_back(probe["frame"].get<double>() - probe["now"].get<double>());
        if (probe.value("processEpochMs", 0.0) > 0) {
            launches.push_back(probe["origin"].get<double>() + probe["now"].get<double>() - probe["processEpochMs"].get<double>());
        }
        auto ipc_at = out.find("window-ipc: ");
        if (ipc_at == std::string::npos) continue;
        auto ipc = nlohmann::json::parse(out.substr(ipc_at + 12, out.find('\n', ipc_at) - ipc_at - 12), nullptr, false);
        if (!ipc.is_object() || !ipc.contains("ms")) continue;
        ipcs.push_back(ipc["ms"].get<double>());
        ipc_bytes = ipc.value("bytes", 0.0);
    }
    auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values.empty() ? -1.0 : values[values.size() / 2];
    };
    std::sort(windows.begin(), windows.end());
    auto print_window = [&] {
        std::printf("%-52s %9.1f ms\n", "window creation to sign-in screen (median)", windows[windows.size() / 2]);
        std::printf("%-52s %9.1f ms\n", "window creation to sign-in screen (best)", windows.front());
        std::printf("%-52s %9.1f ms\n", "window creation to sign-in screen (worst)", windows.back());
        std::printf("%-52s %9.1f ms\n", "  of it: web view start-up to navigation (median)", median(startups));
        std::printf("%-52s %9.1f ms\n", "  of it: navigation to sign-in form (median)", median(pages));
        std::printf("%-52s %9.1f ms\n", "then: the form to its first frame (median)", median(frames));
        std::printf("%-52s %9.1f ms\n", "process start to sign-in screen (median)", median(launches));
        std::printf("%-52s %9.1f ms\n",
                    fmt::format("web view: one native call of {:.1f} MB (10,000 entries)", ipc_bytes / 1e6).c_str(),
                    median(ipcs));
    };
    if (window_only) {
        std::printf("%-52s %12s\n", "measure", "value");
        std::printf("%-52s %12s\n", "load average at the start (shared machine)", load.substr(0, load.find('\n')).c_str());
        if (windows.empty()) {
            std::printf("window creation to sign-in screen: no sample\n");
            return 1;
        }
        print_window();
        std::printf("window creation to sign-in screen: %.1f ms (median of %zu)\n", windows[windows.size() / 2],
                    windows.size());
        return 0;
    }

    std::string sync_out = capture(fmt::format(
        "SELVRAS_BENCH_FILES={} SELVRAS_TEST_HOST={} unshare --net -- bash -c 'ip link set lo up && exec node {}/frontend/e2e/bench-sync.mjs' 2>&1",
        files, FRONTEND_TEST_HOST, repo));
    auto at = sync_out.rfind("{\"files\"");
    auto sync = nlohmann::json::parse(at == std::string::npos ? std::string() : sync_out.substr(at), nullptr, false);

    std::printf("%-52s %12s\n", "measure", "value");
    std::printf("%-52s %12s\n", "load average at the start (shared machine)", load.substr(0, load.find('\n')).c_str());
    if (!windows.empty()) {
        print_window();
    } else {
        std::printf("%-52s %12s\n", "window creation to sign-in screen", "no sample");
    }
    if (sync.is_discarded() || !sync.contains("syncMs")) {
        std::printf("the sync benchmark failed:\n%s\n", sync_out.c_str());
        return 1;
    }
    double sync_ms = sync["syncMs"].get<double>();
    double copy_ms = sync["copyMs"].get<double>();
    std::printf("%-52s %9.1f ms\n", fmt::format("library sync of {} files (scan, publish, manifest, catalog)", files).c_str(), sync_ms);
    std::printf("%-52s %9.1f ms\n", fmt::format("psql COPY of the same {} rows", files).c_str(), copy_ms);
    std::printf("%-52s %12s\n", "scan", sync.value("realScan", false) ? "native" : "stand-in");
    // Where the pass spends its time (calls may overlap: the scan runs beside
    // the publishing).
    for (const char* side : {"breakdown", "native"}) {
        if (!sync.contains(side)) continue;
        for (const auto& [name, entry] : sync[side].items()) {
            double ms = entry.value("ms", 0.0);
            if (ms < 100) continue;
            std::printf("%-52s %9.1f ms\n", fmt::format("  {} ({}x)", name, entry.value("count", 0)).c_str(), ms);
        }
    }

    auto search = search_section(repo, tracks);
    if (search < 0) return 1;
    std::printf("sync / COPY: %.2f · search pages / psql: %.2f\n", sync_ms / copy_ms, search);
    return 0;
}
