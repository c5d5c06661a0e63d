// The front end's benchmark:
//  - time from the window's creation to the sign-in screen in the real
//    WebKitGTK window (each sample a fresh process on a private virtual
//    desktop, with fresh web-view data);
//  - one library sync of N files (scan, publish, manifest, catalog) in the
//    browser against a private local backend, beside a plain psql COPY of the
//    same rows in the same run.
// Last line: the sync's time over the COPY's.
//
//   frontend_bench [--samples N] [--files N]
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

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

// One sample, in this process: prints the milliseconds from the shell's
// creation to the sign-in form on the page.
int window_once() {
    std::promise<void> ready;
    auto ready_future = ready.get_future();
    std::atomic<bool> seen{false};
    std::promise<selvras::GtkShell*> built;
    auto built_future = built.get_future();
    Clock::time_point start;

    selvras::RunOptions options;
    options.on_built = [&](selvras::GtkShell& shell) {
        start = Clock::now();
        built.set_value(&shell);
    };
    options.wrap_invoke = [&](selvras::InvokeHandler inner) -> selvras::InvokeHandler {
        return [&, inner](selvras::AppHandle& app, selvras::IpcCall& call) {
            if (call.command == "bench_ready") {
                if (!seen.exchange(true)) ready.set_value();
                call.resolver.resolve("null");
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
            shell->evaluate_script("main",
                                   "document.querySelector('.login-card form') && !window.__bench && "
                                   "(window.__bench = 1, window.__SELVRAS__.invoke('bench_ready'))");
        }
        if (seen) elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        shell->quit();
    });
    selvras::run({"selvras"}, std::move(options));
    driver.join();
    std::printf("window-ms: %.1f\n", elapsed);
    return elapsed < 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "--window-once") return window_once();
    int samples = 5;
    int files = 10000;
    for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
        if (args[i] == "--samples") samples = std::max(1, std::atoi(args[i + 1].c_str()));
        else if (args[i] == "--files") files = std::max(1, std::atoi(args[i + 1].c_str()));
    }
    std::string repo = SELVRAS_REPO;

    std::vector<double> windows;
    for (int i = 0; i < samples; ++i) {
        std::string out = capture(repo + "/scripts/with-desktop " + argv[0] + " --window-once 2>/dev/null");
        auto at = out.find("window-ms: ");
        double value = at == std::string::npos ? -1 : std::atof(out.c_str() + at + 11);
        if (value > 0) windows.push_back(value);
    }
    std::sort(windows.begin(), windows.end());

    std::string sync_out = capture(fmt::format(
        "SELVRAS_BENCH_FILES={} SELVRAS_TEST_HOST={} unshare --net -- bash -c 'ip link set lo up && exec node {}/frontend/e2e/bench-sync.mjs' 2>&1",
        files, FRONTEND_TEST_HOST, repo));
    auto at = sync_out.rfind("{\"files\"");
    auto sync = nlohmann::json::parse(at == std::string::npos ? std::string() : sync_out.substr(at), nullptr, false);

    std::printf("%-52s %12s\n", "measure", "value");
    if (!windows.empty()) {
        std::printf("%-52s %9.1f ms\n", "window creation to sign-in screen (median)", windows[windows.size() / 2]);
        std::printf("%-52s %9.1f ms\n", "window creation to sign-in screen (best)", windows.front());
        std::printf("%-52s %9.1f ms\n", "window creation to sign-in screen (worst)", windows.back());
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
    std::printf("sync / COPY: %.2f\n", sync_ms / copy_ms);
    return 0;
}
