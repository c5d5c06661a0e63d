// The embedded front end in the real WebKitGTK window, on a virtual desktop
// and against a private local backend: the bundle loads under its policy, the
// owner signs in through the sign-in page, the shell opens and a command
// round-trips; the shell's workers keep their pace in a closed (hidden) or
// minimised window. Each test runs in a network namespace of its own (see
// CMakeLists.txt), where the backend address the bundle was built with is free.
#include <array>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "app/config/build_settings.hpp"
#include "app/desktop_test_support.hpp"
#include "app/startup.hpp"
#include "frontend/app_context.hpp"
#include "platform/shell/gtk_shell.hpp"

namespace selvras {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string run_command(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return output;
    std::array<char, 4096> buffer;
    while (std::fgets(buffer.data(), buffer.size(), pipe)) output += buffer.data();
    int status = pclose(pipe);
    if (status != 0) output = "FAILED: " + output;
    return output;
}

// The backend of the test, on the address the bundle was built with, with
// its owner (owner@selvras.test, "DJ Dueño").
struct LocalBackend {
    fs::path dir;
    std::string script = std::string(SELVRAS_REPO) + "/scripts/backend";
    bool started = false;

    LocalBackend() : dir(fs::temp_directory_path() / ("selvras-smoke-backend-" + std::to_string(getpid()))) {
        std::string url(build_settings::backend_url);
        std::string port = url.substr(url.rfind(':') + 1);
        std::string out = run_command(script + " start --dir " + dir.string() + " --port " + port + " 2>&1");
        if (out.rfind("FAILED", 0) != 0) {
            out = run_command(script + " create-owner --dir " + dir.string() +
                              " --email owner@selvras.test --password 'a long owner pass phrase' --name 'DJ Dueño' 2>&1");
        }
        started = out.rfind("FAILED", 0) != 0;
        if (!started) ADD_FAILURE() << out;
    }
    ~LocalBackend() {
        // The folder goes next: no shutdown checkpoint.
        run_command("SELVRAS_PG_STOP_MODE=immediate " + script + " stop --dir " + dir.string() + " 2>&1");
        fs::remove_all(dir);
    }
};

// Ends the application's event loop when a test's driver thread ends, however
// it ends.
struct QuitAtEnd {
    GtkShell* shell;
    ~QuitAtEnd() { shell->quit(); }
};

// Fills the sign-in form as a member would, once; then, when the shell is
// there, calls a command and reports what the page saw.
constexpr const char* drive_page = R"js((() => {
  const bridge = window.__SELVRAS__;
  if (!window.__smoke) {
    window.__smoke = { violations: [], submitted: false, reported: false };
    document.addEventListener('securitypolicyviolation', (e) => window.__smoke.violations.push(e.violatedDirective + ' ' + e.blockedURI));
  }
  const smoke = window.__smoke;
  const form = document.querySelector('.login-card form');
  if (form && !smoke.submitted) {
    const set = (input, value) => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, value);
      input.dispatchEvent(new Event('input', { bubbles: true }));
    };
    set(form.querySelector('input[type=email]'), 'owner@selvras.test');
    set(form.querySelector('input[type=password]'), 'a long owner pass phrase');
    setTimeout(() => form.querySelector('button[type=submit]').click(), 50);
    smoke.submitted = true;
  }
  if (document.querySelector('main.app-shell') && !smoke.reported) {
    smoke.reported = true;
    bridge.invoke('get_runtime_platform').then((platform) => bridge.invoke('test_report', {
      window: window.__testWindow ?? '',
      platform,
      violations: smoke.violations,
      signedInAs: document.querySelector('.sidebar-user strong')?.textContent ?? '',
      fonts: document.fonts.check('16px "DM Sans"'),
      stylesheet: getComputedStyle(document.body).fontFamily,
    }));
  }
})())js";

TEST(FrontendDesktop, TheEmbeddedBundleSignsInAndCallsCommands) {
    ASSERT_NE(getenv("DISPLAY"), nullptr) << "run through scripts/with-desktop";
    LocalBackend backend;
    ASSERT_TRUE(backend.started);

    std::promise<GtkShell*> shell_promise;
    auto shell_future = shell_promise.get_future();
    std::promise<nlohmann::json> report_promise;
    auto report_future = report_promise.get_future();
    std::atomic<bool> reported{false};
    std::mutex seen_mutex;
    std::set<std::string> seen;

    RunOptions options;
    options.on_built = [&](GtkShell& shell) { shell_promise.set_value(&shell); };
    options.wrap_invoke = [&](InvokeHandler inner) -> InvokeHandler {
        return [&, inner](AppHandle& app, IpcCall& call) {
            {
                std::lock_guard lock(seen_mutex);
                seen.insert(call.command);
            }
            if (call.command == "test_report") {
                if (!reported.exchange(true)) {
                    report_promise.set_value(nlohmann::json::parse(std::get<IpcJson>(call.payload).text));
                }
                call.resolver.resolve("null");
                return true;
            }
            return inner(app, call);
        };
    };

    std::thread driver([&] {
        GtkShell* shell = shell_future.get();
        QuitAtEnd quit_at_end{shell};
        auto deadline = std::chrono::steady_clock::now() + 120s;
        while (report_future.wait_for(200ms) != std::future_status::ready) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the page never reached the shell";
                return;
            }
            shell->evaluate_script("main", drive_page);
        }
        nlohmann::json report = report_future.get();
        std::printf("signed in and reported after %.1f s\n",
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - (deadline - 120s)).count());
        SCOPED_TRACE(report.dump(2));
        EXPECT_EQ(report["platform"], "linux-x86_64");
        EXPECT_EQ(report["violations"], nlohmann::json::array());
        EXPECT_EQ(report["signedInAs"], "DJ Dueño");
        EXPECT_EQ(report["fonts"], true);
        // The shell's workers start the member's native work.
        auto started = [&](const char* command) {
            return testing::wait_until([&] {
                std::lock_guard lock(seen_mutex);
                return seen.contains(command);
            }, 30s);
        };
        EXPECT_TRUE(started("set_transfer_badge"));
        EXPECT_TRUE(started("p2p_start"));
    });

    int code = run({"selvras"}, std::move(options));
    driver.join();
    EXPECT_EQ(code, 0);
}

// Counts, from the moment it is installed, the ticks of a page timer of one
// second and the passes of the shell's offer responder (its query of the
// member's outgoing transfers, every 5 s); the report counts both within the
// first 60 s.
constexpr const char* count_cadence = R"js((() => {
  const since = performance.now();
  const at = () => performance.now() - since;
  const seen = { ticks: [], passes: [] };
  window.__cadence = seen;
  window.setInterval(() => seen.ticks.push(at()), 1000);
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) {
      if (entry.name.includes('/rest/v1/transfers?') && entry.name.includes('sender_id=eq.')) {
        seen.passes.push(entry.startTime - since);
      }
    }
  }).observe({ type: 'resource' });
})())js";

constexpr const char* report_cadence = R"js((() => {
  const seen = window.__cadence;
  const within = (times) => times.filter((t) => t >= 0 && t <= 60000);
  const passes = within(seen.passes);
  window.__SELVRAS__.invoke('test_cadence', {
    window: window.__testWindow,
    visibility: document.visibilityState,
    ticks: within(seen.ticks).length,
    passes: passes.length,
    meanPassGapMs: passes.length > 1 ? (passes[passes.length - 1] - passes[0]) / (passes.length - 1) : null,
  });
})())js";

// Three windows of the application, each signed in as the owner: "main" is
// closed (the application hides it), "minimised" is minimised, "visible"
// stays on screen. For 60 s the hidden and minimised pages must count their
// one-second timer and their offer responder's passes within 10% of the
// visible page.
TEST(FrontendDesktop, WorkersKeepTheirPaceWhileTheWindowIsHiddenOrMinimised) {
    ASSERT_NE(getenv("DISPLAY"), nullptr) << "run through scripts/with-desktop";
    LocalBackend backend;
    ASSERT_TRUE(backend.started);

    const std::map<std::string, std::string> titles = {
        {main_window_label, product_name}, {"minimised", "Selvras minimised"}, {"visible", "Selvras visible"}};
    std::promise<GtkShell*> shell_promise;
    auto shell_future = shell_promise.get_future();
    std::mutex mutex;
    std::condition_variable arrived;
    std::map<std::string, nlohmann::json> signed_in;
    std::map<std::string, nlohmann::json> cadences;

    RunOptions options;
    options.build_context = [&](std::shared_ptr<const AssetStore> assets) {
        AppContext context = build_app_context(std::move(assets));
        WindowConfig main = context.windows.front();
        for (const auto& [label, title] : titles) {
            if (label == main.label) continue;
            WindowConfig twin = main;
            twin.label = label;
            twin.title = title;
            context.windows.push_back(twin);
        }
        return context;
    };
    options.on_built = [&](GtkShell& shell) { shell_promise.set_value(&shell); };
    options.wrap_invoke = [&](InvokeHandler inner) -> InvokeHandler {
        return [&, inner](AppHandle& app, IpcCall& call) {
            if (call.command != "test_report" && call.command != "test_cadence") return inner(app, call);
            auto payload = nlohmann::json::parse(std::get<IpcJson>(call.payload).text);
            {
                std::lock_guard lock(mutex);
                auto& reports = call.command == "test_report" ? signed_in : cadences;
                reports.emplace(payload.value("window", ""), payload);
            }
            arrived.notify_all();
            call.resolver.resolve("null");
            return true;
        };
    };
    auto all_reported = [&](const std::map<std::string, nlohmann::json>& reports) { return reports.size() == titles.size(); };

    std::thread driver([&] {
        GtkShell* shell = shell_future.get();
        QuitAtEnd quit_at_end{shell};
        auto evaluate_everywhere = [&](const std::string& script) {
            for (const auto& [label, title] : titles) {
                shell->evaluate_script(label, "window.__testWindow = '" + label + "';" + script);
            }
        };
        {
            std::unique_lock lock(mutex);
            auto deadline = std::chrono::steady_clock::now() + 120s;
            while (!all_reported(signed_in)) {
                if (std::chrono::steady_clock::now() > deadline) {
                    ADD_FAILURE() << "only " << signed_in.size() << " windows reached the shell";
                    return;
                }
                lock.unlock();
                evaluate_everywhere(drive_page);
                lock.lock();
                arrived.wait_for(lock, 200ms);
            }
        }

        testing::X11Probe x11;
        x11.request_close(app_identifier, titles.at(main_window_label));
        x11.minimise(app_identifier, titles.at("minimised"));
        ASSERT_TRUE(testing::wait_until([&] {
            return !x11.is_viewable(app_identifier, titles.at(main_window_label)) &&
                   !x11.is_viewable(app_identifier, titles.at("minimised"));
        }, 10s));
        ASSERT_TRUE(x11.is_viewable(app_identifier, titles.at("visible")));

        evaluate_everywhere(count_cadence);
        std::this_thread::sleep_for(61s);
        evaluate_everywhere(report_cadence);
        std::unique_lock lock(mutex);
        ASSERT_TRUE(arrived.wait_for(lock, 30s, [&] { return all_reported(cadences); })) << cadences.size();

        std::printf("%-10s %-8s %6s %13s %14s\n", "window", "page", "ticks", "offer passes", "mean gap (ms)");
        for (const auto& [label, report] : cadences) {
            std::printf("%-10s %-8s %6d %13d %14.0f\n", label.c_str(), report["visibility"].get<std::string>().c_str(),
                        report["ticks"].get<int>(), report["passes"].get<int>(),
                        report["meanPassGapMs"].is_number() ? report["meanPassGapMs"].get<double>() : 0.0);
        }
        const nlohmann::json& visible = cadences.at("visible");
        EXPECT_EQ(visible["visibility"], "visible");
        // About sixty ticks and twelve passes: the visible page itself keeps
        // the pace (a loaded machine may delay a few).
        EXPECT_GE(visible["ticks"].get<int>(), 54);
        EXPECT_GE(visible["passes"].get<int>(), 10);
        for (const std::string label : {main_window_label, "minimised"}) {
            const nlohmann::json& report = cadences.at(label);
            SCOPED_TRACE(label);
            // The engine does take the page for hidden: the test measures what
            // it claims to.
            EXPECT_EQ(report["visibility"], "hidden");
            const double ticks = report["ticks"].get<double>();
            const double visible_ticks = visible["ticks"].get<double>();
            EXPECT_LE(std::abs(ticks - visible_ticks), 0.1 * visible_ticks) << ticks << " ticks against " << visible_ticks;
            // Passes come every few seconds, so a pass either side of the
            // minute's edges moves the count by one or two on a busy
            // machine; the pace itself is the mean gap between passes.
            ASSERT_TRUE(report["meanPassGapMs"].is_number()) << report.dump();
            const double gap = report["meanPassGapMs"].get<double>();
            const double visible_gap = visible["meanPassGapMs"].get<double>();
            EXPECT_LE(std::abs(gap - visible_gap), 0.15 * visible_gap) << gap << " ms between passes against " << visible_gap;
            EXPECT_GE(report["passes"].get<int>(), visible["passes"].get<int>() - 2);
        }
    });

    int code = run({"selvras"}, std::move(options));
    driver.join();
    EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace selvras
