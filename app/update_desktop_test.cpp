// The update's whole road on a virtual desktop: a page calls
// `install_app_update` through the real bridge and command table, the
// installer (a script) is downloaded from a loopback release bucket, verified,
// stored and started, and the application's event loop ends by itself with
// exit code 0 after the delay.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/desktop_test_support.hpp"
#include "app/service_settings.hpp"
#include "app/startup.hpp"
#include "frontend/app_context.hpp"
#include "platform/http/testing/loopback_server.hpp"
#include "platform/http/testing/test_certificates.hpp"
#include "platform/sha256/sha256.hpp"
#include "platform/shell/gtk_shell.hpp"

namespace selvras {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* script = R"js(
const bridge = window.__SELVRAS__;
(async () => {
  const release = await bridge.invoke('test_release');
  await bridge.invoke('install_app_update', { release });
})();
)js";

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(UpdateDesktop, AVerifiedInstallerStartsAndTheApplicationExitsByItself) {
    ASSERT_NE(getenv("DISPLAY"), nullptr) << "run through scripts/with-desktop";
    char pattern[] = "/tmp/selvras-update-desktop-XXXXXX";
    fs::path root = ::mkdtemp(pattern);
    // The shell finds its data folder through XDG_DATA_HOME.
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    fs::path marker = root / "installer-ran";
    std::string installer = "#!/bin/sh\nprintf '%s|' \"$@\" > '" + marker.string() + ".part'\nmv '" +
                            marker.string() + ".part' '" + marker.string() + "'\n";

    http::testing::LoopbackServer bucket([&](const http::testing::FixtureRequest&) {
        return http::testing::FixtureReply::text(200, installer, "application/octet-stream");
    });
    auto services = ServiceSettings::from_build_settings();
    services->updates.backend_url = bucket.base_url();
    services->trust_only(http::testing::test_certificates().ca_pem);
    nlohmann::json release = {
        {"platform", "linux-x86_64"},
        {"version", "2.0.1"},
        {"downloadUrl", bucket.base_url() + "/storage/v1/object/public/app-releases/selvras-2.0.1.sh"},
        {"sha256", sha256::to_hex(sha256::digest(installer))},
    };

    // The command's own answer, noted before it reaches the page (the
    // application may be gone before the page could report anything).
    std::promise<std::pair<bool, std::string>> answer_promise;
    auto answer_future = answer_promise.get_future();
    std::atomic<std::chrono::steady_clock::time_point> answered_at{};
    std::promise<GtkShell*> shell_promise;
    auto shell_future = shell_promise.get_future();
    std::atomic<bool> loop_ended{false};

    RunOptions options;
    options.services = services;
    options.assets = [] { return std::make_shared<testing::ScriptedPage>(script); };
    options.on_built = [&](GtkShell& shell) { shell_promise.set_value(&shell); };
    options.wrap_invoke = [&](InvokeHandler inner) -> InvokeHandler {
        return [&, inner](AppHandle& app, IpcCall& call) {
            if (call.command == "test_release") {
                call.resolver.resolve(release.dump());
                return true;
            }
            if (call.command == "install_app_update") {
                auto page = std::make_shared<IpcResolver>(std::move(call.resolver));
                call.resolver = IpcResolver([page, &answered_at, &answer_promise](bool ok, std::string text) {
                    answered_at = std::chrono::steady_clock::now();
                    answer_promise.set_value({ok, text});
                    if (ok) page->resolve(std::move(text));
                    else page->reject(std::move(text));
                });
            }
            return inner(app, call);
        };
    };

    // Ends the loop only when the application does not end it by itself.
    std::thread watchdog([&] {
        GtkShell* shell = shell_future.get();
        if (answer_future.wait_for(120s) != std::future_status::ready) {
            ADD_FAILURE() << "install_app_update never answered";
            shell->quit();
            return;
        }
        if (!testing::wait_until([&] { return loop_ended.load(); }, 20s)) {
            ADD_FAILURE() << "the application did not exit after the installer started";
            shell->quit();
        }
    });

    auto started = std::chrono::steady_clock::now();
    int code = run({"selvras"}, std::move(options));
    auto ended = std::chrono::steady_clock::now();
    loop_ended = true;
    watchdog.join();

    ASSERT_EQ(answer_future.wait_for(0s), std::future_status::ready);
    auto [ok, text] = answer_future.get();
    EXPECT_TRUE(ok) << text;
    EXPECT_EQ(text, "null");
    EXPECT_EQ(code, 0);
    // The exit waits 350 ms from just before the answer.
    EXPECT_GE(ended - answered_at.load(), 250ms);
    EXPECT_GE(ended - started, 350ms);

    fs::path stored = root / "data" / "com.selvra.desktop" / "updates" / "2.0.1" / "selvra-update.exe";
    EXPECT_EQ(slurp(stored), installer);
    struct stat st {};
    ASSERT_EQ(::stat(stored.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    for (int i = 0; i < 200 && !fs::exists(marker); ++i) std::this_thread::sleep_for(25ms);
    EXPECT_EQ(slurp(marker), "/S|");
    fs::remove_all(root);
}

}  // namespace
}  // namespace selvras
