// The embedded front end in the real WebKitGTK window, on a virtual desktop
// and against a private local backend: the bundle loads under its policy, the
// owner signs in through the sign-in page, the shell opens and a command
// round-trips. Runs in a network namespace of its own (see CMakeLists.txt),
// where the backend address the bundle was built with is free.
#include <array>
#include <cstdio>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "app/config/build_settings.hpp"
#include "app/desktop_test_support.hpp"
#include "app/startup.hpp"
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

// The backend of the test, on the address the bundle was built with.
struct LocalBackend {
    fs::path dir;
    std::string script = std::string(SELVRAS_REPO) + "/scripts/backend";
    bool started = false;

    LocalBackend() : dir(fs::temp_directory_path() / ("selvras-smoke-backend-" + std::to_string(getpid()))) {
        std::string url(build_settings::backend_url);
        std::string port = url.substr(url.rfind(':') + 1);
        std::string out = run_command(script + " start --dir " + dir.string() + " --port " + port + " 2>&1");
        started = out.rfind("FAILED", 0) != 0;
        if (!started) ADD_FAILURE() << out;
    }
    ~LocalBackend() {
        run_command(script + " stop --dir " + dir.string() + " 2>&1");
        fs::remove_all(dir);
    }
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
    std::string owner = run_command(backend.script + " create-owner --dir " + backend.dir.string() +
                                    " --email owner@selvras.test --password 'a long owner pass phrase' --name 'DJ Dueño' 2>&1");
    ASSERT_NE(owner.rfind("FAILED", 0), 0u) << owner;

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
        struct QuitAtEnd {
            GtkShell* shell;
            ~QuitAtEnd() { shell->quit(); }
        } quit_at_end{shell};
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

}  // namespace
}  // namespace selvras
