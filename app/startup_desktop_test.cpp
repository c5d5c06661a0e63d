// Runs the application's start-up in this process on a virtual desktop, with
// a test page in place of the entry page: the page calls commands through the
// real bridge and command table, and the test closes the window and clicks the
// tray icon from outside, as a desktop would.
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "app/desktop_test_support.hpp"
#include "app/startup.hpp"
#include "frontend/app_context.hpp"
#include "platform/shell/gtk_shell.hpp"

namespace selvras {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* test_page = R"(<!doctype html>
<html><head><meta charset="utf-8"><script type="module" src="/test.js"></script></head><body>test</body></html>)";

constexpr const char* test_script = R"js(
const bridge = window.__SELVRAS__;
const order = [];
const report = {};
bridge.listen('slv-test-event', (event) => order.push('event:' + event.payload.n));
const attempt = async (run) => { try { return { ok: await run() }; } catch (error) { return { error: String(error) }; } };
const load = async (url) => { const response = await fetch(url); return await response.text(); };
(async () => {
  report.platform = await bridge.invoke('get_runtime_platform');
  order.push('answer');
  report.order = order;
  report.unknown = await attempt(() => bridge.invoke('Get_Runtime_Platform'));
  report.badge = await attempt(() => bridge.invoke('set_transfer_badge', { count: -1 }));
  report.bytes = await attempt(() => bridge.invoke('p2p_share_file', new Uint8Array([1, 2, 3])));
  report.shellVersion = await attempt(() => bridge.invoke('plugin:app|version'));
  report.shellUnknown = await attempt(() => bridge.invoke('plugin:nothing|here'));
  report.frozen = Object.isFrozen(bridge);
  const paths = await bridge.invoke('test_paths');
  report.inside = await attempt(() => load(bridge.convertFileSrc(paths.inside)));
  report.outside = await attempt(() => load(bridge.convertFileSrc(paths.outside)));
  report.escape = await attempt(() => load(bridge.convertFileSrc(paths.escape)));
  report.readFile = await attempt(async () => {
    const bytes = await bridge.invoke('plugin:fs|read_file', { path: paths.bytes });
    return { isBytes: bytes instanceof Uint8Array, length: bytes.length, exact: bytes.every((b, i) => b === i % 256) };
  });
  report.readOutside = await attempt(() => bridge.invoke('plugin:fs|read_file', { path: paths.outside }));
  await bridge.invoke('test_report', report);
})().catch((error) => bridge.invoke('test_report', { failed: String(error) }));
)js";

class TestAssets final : public AssetStore {
public:
    std::optional<std::string> get(std::string_view path) const override {
        if (path == "/index.html") return test_page;
        if (path == "/test.js") return test_script;
        return std::nullopt;
    }
    std::vector<std::string> script_hashes(std::string_view) const override { return {}; }
};

TEST(DesktopStartup, PageCallsCommandsAndTheWindowHidesAndReturns) {
    ASSERT_NE(getenv("DISPLAY"), nullptr) << "run through scripts/with-desktop";
    fs::path root = fs::canonical(fs::temp_directory_path()) / ("selvras-desktop-" + std::to_string(getpid()));
    fs::create_directories(root / "allowed");
    fs::create_directories(root / "private");
    std::ofstream(root / "allowed" / "track.txt") << "inside the scope";
    std::ofstream(root / "private" / "secret.txt") << "secret";
    {
        std::ofstream bytes(root / "allowed" / "bytes.bin", std::ios::binary);
        for (int i = 0; i < 1000; ++i) bytes.put(static_cast<char>(i % 256));
    }
    fs::create_symlink(root / "private" / "secret.txt", root / "allowed" / "link.txt");

    std::promise<nlohmann::json> report_promise;
    auto report_future = report_promise.get_future();
    std::promise<GtkShell*> shell_promise;
    auto shell_future = shell_promise.get_future();
    std::atomic<bool> reported{false};

    RunOptions options;
    options.assets = [] { return std::make_shared<TestAssets>(); };
    options.build_context = [](std::shared_ptr<const AssetStore> assets) {
        AppContext context = build_app_context(std::move(assets));
        for (auto& [directive, sources] : context.csp) {
            if (directive == "connect-src") sources = "asset:";
        }
        return context;
    };
    options.on_built = [&](GtkShell& shell) {
        shell.asset_scope().replace_folders({root / "allowed"});
        shell.fs_scope().replace_folders({root / "allowed"});
        shell_promise.set_value(&shell);
    };
    options.wrap_invoke = [&](InvokeHandler inner) -> InvokeHandler {
        return [&, inner](AppHandle& app, IpcCall& call) {
            if (call.command == "get_runtime_platform") {
                // Sent before the answer exists, so it must reach the page first.
                EXPECT_TRUE(app.emit("slv-test-event", R"({"n":1})"));
                EXPECT_FALSE(app.emit("bad name!", "null"));
            }
            if (call.command == "test_paths") {
                call.resolver.resolve(nlohmann::json{{"inside", (root / "allowed" / "track.txt").string()},
                                                     {"outside", (root / "private" / "secret.txt").string()},
                                                     {"escape", (root / "allowed" / "link.txt").string()},
                                                     {"bytes", (root / "allowed" / "bytes.bin").string()}}
                                          .dump());
                return true;
            }
            if (call.command == "test_report") {
                if (!reported.exchange(true)) report_promise.set_value(nlohmann::json::parse(std::get<IpcJson>(call.payload).text));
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

        if (report_future.wait_for(90s) != std::future_status::ready) {
            ADD_FAILURE() << "the page never reported";
            return;
        }
        nlohmann::json report = report_future.get();
        SCOPED_TRACE(report.dump(2));
        EXPECT_FALSE(report.contains("failed"));
        EXPECT_EQ(report["platform"], "linux-x86_64");
        EXPECT_EQ(report["order"], nlohmann::json({"event:1", "answer"}));
        EXPECT_EQ(report["unknown"]["error"], "Command Get_Runtime_Platform not found");
        EXPECT_EQ(report["badge"].value("error", "").rfind("invalid args `count` for command `set_transfer_badge`: ", 0), 0u);
        EXPECT_EQ(report["bytes"]["error"],
                  "invalid args `path` for command `p2p_share_file`: command p2p_share_file expected a value for key "
                  "path but the IPC call used a bytes payload");
        EXPECT_EQ(report["shellVersion"]["ok"], "0.2.33");
        EXPECT_EQ(report["shellUnknown"]["error"], "Command plugin:nothing|here not found");
        EXPECT_EQ(report["frozen"], true);
        EXPECT_EQ(report["inside"]["ok"], "inside the scope");
        EXPECT_TRUE(report["outside"].contains("error"));
        EXPECT_TRUE(report["escape"].contains("error"));
        // A file read answers bytes, compactly, on the blocking pool.
        EXPECT_EQ(report["readFile"]["ok"], nlohmann::json({{"isBytes", true}, {"length", 1000}, {"exact", true}}));
        EXPECT_EQ(report["readOutside"].value("error", "").rfind("forbidden path: ", 0), 0u);

        testing::X11Probe x11;
        const std::string window = app_identifier;
        ASSERT_TRUE(testing::wait_until([&] { return x11.is_viewable(window); }, 10s));
        for (int round = 0; round < 2; ++round) {
            x11.request_close(window);
            EXPECT_TRUE(testing::wait_until([&] { return !x11.is_viewable(window); }, 10s)) << "round " << round;
            // A right click does nothing; a primary activation brings it back.
            std::string bus = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
            EXPECT_TRUE(testing::call_tray(bus, "ContextMenu"));
            std::this_thread::sleep_for(300ms);
            EXPECT_FALSE(x11.is_viewable(window));
            EXPECT_TRUE(testing::call_tray(bus, "Activate"));
            EXPECT_TRUE(testing::wait_until([&] { return x11.is_viewable(window); }, 10s)) << "round " << round;
        }
    });

    int code = run({"selvras"}, std::move(options));
    driver.join();
    EXPECT_EQ(code, 0);
    fs::remove_all(root);
}

}  // namespace
}  // namespace selvras
