// Runs the application's start-up in this process on a virtual desktop, with
// a test page in place of the entry page: the page calls commands through the
// real bridge and command table, and the test closes the window and clicks the
// tray icon from outside, as a desktop would, and plays the desktop's tray host
// and dock on the session bus.
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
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

constexpr const char* page_script = R"js(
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
  await bridge.invoke('test_checkpoint', { name: 'report', payload: report });
})().catch((error) => bridge.invoke('test_checkpoint', { name: 'report', payload: { failed: String(error) } }));
)js";

// A point where the page waits for the test: the page calls the command
// "test_checkpoint" with a name and whatever it wants to show; the call is
// answered when the test resolves it, so the page goes on only then.
struct Checkpoint {
    // Which checkpoint this is; the page picks it as the "name" field of its call, and it is empty
    // when the page sent none.
    std::string name;
    // What the page sent as "payload"; JSON null when it sent none.
    nlohmann::json payload;
    // The page's pending "test_checkpoint" call. It stays unanswered for as long as this is held,
    // which keeps the page's script waiting.
    std::unique_ptr<IpcResolver> resolver;
    // Answers the held call with null, so dropping a checkpoint (reset or deque destruction) is
    // what lets the page go on past it.
    ~Checkpoint() {
        if (resolver) resolver->resolve("null");
    }
};

// Runs the application in this process with a test page, and hands the
// page's checkpoints to a driver thread. The driver's end quits the app.
class InProcessApp {
public:
    // Fills four RunOptions hooks. run_with later moves options_ into run, so each InProcessApp
    // runs the application once.
    explicit InProcessApp(std::string script) {
        // Serves `script` as the page in place of the embedded assets.
        options_.assets = [script] { return std::make_shared<testing::ScriptedPage>(script); };
        // Builds the real context, then sets the "connect-src" sources to "asset:" alone; every
        // other directive stays as built.
        options_.build_context = [](std::shared_ptr<const AssetStore> assets) {
            AppContext context = build_app_context(std::move(assets));
            for (auto& [directive, sources] : context.csp) {
                if (directive == "connect-src") sources = "asset:";
            }
            return context;
        };
        // Calls the test's hook first, then releases the driver thread. The driver therefore only
        // starts once the test has adjusted the shell, e.g. replaced the scopes.
        options_.on_built = [this](GtkShell& shell) {
            if (on_built) on_built(shell);
            shell_promise_.set_value(&shell);
        };
        // Wraps the command table. on_call gets the first look at each call, and a true from it
        // ends handling. A "test_checkpoint" call is queued with its resolver, and true is
        // returned without answering it. Every other call goes to the real handler.
        options_.wrap_invoke = [this](InvokeHandler inner) -> InvokeHandler {
            return [this, inner](AppHandle& app, IpcCall& call) {
                if (on_call && on_call(app, call)) return true;
                if (call.command != "test_checkpoint") return inner(app, call);
                // Expects a JSON payload; std::get throws bad_variant_access if the page sent
                // bytes.
                auto payload = nlohmann::json::parse(std::get<IpcJson>(call.payload).text);
                // The bridge and the driver thread share the deque, so pushes and pops happen
                // under mutex_.
                std::lock_guard lock(mutex_);
                auto checkpoint = std::make_unique<Checkpoint>();
                checkpoint->name = payload.value("name", "");
                checkpoint->payload = payload.value("payload", nlohmann::json());
                checkpoint->resolver = std::make_unique<IpcResolver>(std::move(call.resolver));
                checkpoints_.push_back(std::move(checkpoint));
                // Wakes next_checkpoint, which may be waiting on the driver thread.
                arrived_.notify_all();
                return true;
            };
        };
    }

    // The next checkpoint of the page, or nothing when none came in time.
    std::unique_ptr<Checkpoint> next_checkpoint(std::chrono::seconds timeout = 90s) {
        // The predicate form re-checks after spurious wakeups. wait_for returns false only when
        // the timeout ends with the deque still empty.
        std::unique_lock lock(mutex_);
        if (!arrived_.wait_for(lock, timeout, [&] { return !checkpoints_.empty(); })) return nullptr;
        // Checkpoints come out in the order the page sent them.
        auto checkpoint = std::move(checkpoints_.front());
        checkpoints_.pop_front();
        return checkpoint;
    }

    // Runs the app on this thread and `driver` beside it; answers the exit code.
    int run_with(const std::function<void(GtkShell&)>& driver) {
        // The driver waits for on_built's pointer, runs, then quits the shell. Quitting ends the
        // event loop so run below returns.
        std::thread thread([&] {
            GtkShell* shell = shell_promise_.get_future().get();
            driver(*shell);
            shell->quit();
        });
        // Runs on the calling thread; the arguments lack the autostart flag.
        int code = run({"selvras"}, std::move(options_));
        thread.join();
        return code;
    }

    // Set before run_with; called with the built shell before the event loop starts.
    std::function<void(GtkShell&)> on_built;
    // Returns true when it handled the call itself, in which case it must answer the call through
    // its resolver.
    std::function<bool(AppHandle&, IpcCall&)> on_call;

private:
    RunOptions options_;
    std::promise<GtkShell*> shell_promise_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<std::unique_ptr<Checkpoint>> checkpoints_;
};

// The tray item's session-bus name, built from this process's id, which is the application's id
// too since it runs in-process.
std::string item_bus_name() { return "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1"; }

TEST(DesktopStartup, PageCallsCommandsAndTheWindowHidesAndReturns) {
    ASSERT_NE(getenv("DISPLAY"), nullptr) << "run through scripts/with-desktop";
    // Canonical so the paths handed to the page contain no symlink besides link.txt; the process
    // id keeps concurrent runs apart.
    fs::path root = fs::canonical(fs::temp_directory_path()) / ("selvras-desktop-" + std::to_string(getpid()));
    fs::create_directories(root / "allowed");
    fs::create_directories(root / "private");
    std::ofstream(root / "allowed" / "track.txt") << "inside the scope";
    std::ofstream(root / "private" / "secret.txt") << "secret";
    {
        std::ofstream bytes(root / "allowed" / "bytes.bin", std::ios::binary);
        // Byte i holds i % 256. At 1000 bytes the value wraps three times, which the page's `b ===
        // i % 256` check covers.
        for (int i = 0; i < 1000; ++i) bytes.put(static_cast<char>(i % 256));
    }
    // allowed/link.txt points into private, so reading it tests whether the scope follows links
    // out of the folder.
    fs::create_symlink(root / "private" / "secret.txt", root / "allowed" / "link.txt");

    InProcessApp app(page_script);
    app.on_built = [&](GtkShell& shell) {
        // Both the asset scope (convertFileSrc loads) and the fs scope (plugin:fs calls) allow
        // only the allowed folder.
        shell.asset_scope().replace_folders({root / "allowed"});
        shell.fs_scope().replace_folders({root / "allowed"});
    };
    app.on_call = [&](AppHandle& handle, IpcCall& call) {
        if (call.command == "get_runtime_platform") {
            // Sent before the answer exists, so it must reach the page first.
            EXPECT_TRUE(handle.emit("slv-test-event", R"({"n":1})"));
            // An event name with a space and "!" is refused, and emit reports it by returning
            // false.
            EXPECT_FALSE(handle.emit("bad name!", "null"));
        }
        if (call.command == "test_paths") {
            // Answered here with true, so neither the checkpoint handling nor the command table
            // sees "test_paths".
            call.resolver.resolve(nlohmann::json{{"inside", (root / "allowed" / "track.txt").string()},
                                                 {"outside", (root / "private" / "secret.txt").string()},
                                                 {"escape", (root / "allowed" / "link.txt").string()},
                                                 {"bytes", (root / "allowed" / "bytes.bin").string()}}
                                      .dump());
            return true;
        }
        // False passes the call on to checkpoint handling and then the command table.
        return false;
    };

    int code = app.run_with([&](GtkShell&) {
        // The page sends everything in one "report" checkpoint, or one with "failed" if its chain
        // threw.
        auto checkpoint = app.next_checkpoint();
        ASSERT_NE(checkpoint, nullptr) << "the page never reported";
        const nlohmann::json& report = checkpoint->payload;
        // Prints the whole report with any failure below.
        SCOPED_TRACE(report.dump(2));
        EXPECT_FALSE(report.contains("failed"));
        EXPECT_EQ(report["platform"], "linux-x86_64");
        // The event emitted inside get_runtime_platform was recorded before the page saw the
        // answer.
        EXPECT_EQ(report["order"], nlohmann::json({"event:1", "answer"}));
        EXPECT_EQ(report["unknown"]["error"], "Command Get_Runtime_Platform not found");
        // rfind(prefix, 0) == 0 is a starts-with test. A call that succeeded yields "" from
        // value("error", ""), so it fails the check.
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
        // Answers the page's last call, letting its script finish before the window tests.
        checkpoint.reset();

        // The window is looked up by app_identifier.
        testing::X11Probe x11;
        const std::string window = app_identifier;
        ASSERT_TRUE(testing::wait_until([&] { return x11.is_viewable(window); }, 10s));
        // Two rounds show that hiding and bringing back works more than once.
        for (int round = 0; round < 2; ++round) {
            x11.request_close(window);
            EXPECT_TRUE(testing::wait_until([&] { return !x11.is_viewable(window); }, 10s)) << "round " << round;
            // A right click does nothing; a primary activation brings it back.
            EXPECT_TRUE(testing::call_tray(item_bus_name(), "ContextMenu"));
            // Gives the ContextMenu call time to act before asserting the window is still hidden.
            std::this_thread::sleep_for(300ms);
            EXPECT_FALSE(x11.is_viewable(window));
            EXPECT_TRUE(testing::call_tray(item_bus_name(), "Activate"));
            EXPECT_TRUE(testing::wait_until([&] { return x11.is_viewable(window); }, 10s)) << "round " << round;
        }
    });
    // 0 because the driver ended the loop with quit rather than an exit request carrying a code.
    EXPECT_EQ(code, 0);
    fs::remove_all(root);
}

// What a desktop's panel and dock see: the tray item registers with the
// watcher, its tooltip and the launcher badge carry the count of finished
// downloads, the autostart switch writes and removes the session's entry,
// and activating the item brings a closed window back.
TEST(DesktopTray, RegistersCarriesTheBadgeAndComesBack) {
    ASSERT_NE(getenv("DISPLAY"), nullptr) << "run through scripts/with-desktop";
    // The entry and preference files live under this directory, so the test never touches the real
    // user's autostart.
    const char* config_home = getenv("XDG_CONFIG_HOME");
    ASSERT_NE(config_home, nullptr) << "run through scripts/with-desktop";
    const fs::path entry = fs::path(config_home) / "autostart" / "Selvras.desktop";
    const fs::path preference = fs::path(config_home) / app_identifier / "autostart.preference";
    // Reads a whole file; a missing file gives "".
    auto read = [](const fs::path& path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };

    // Plays the tray watcher and launcher listener on the session bus. It must be up before the
    // application starts so the tray item registers with it.
    testing::TrayHostStandIn host;
    ASSERT_TRUE(host.ready());
    // Each command's result goes into its own checkpoint. The page waits at each one until the
    // driver resets it, so the driver can inspect the desktop state between steps.
    InProcessApp app(R"js(
const bridge = window.__SELVRAS__;
const attempt = async (run) => { try { return { ok: await run() }; } catch (error) { return { error: String(error) }; } };
const checkpoint = (name, payload) => bridge.invoke('test_checkpoint', { name, payload });
(async () => {
  await checkpoint('badge-3', await attempt(() => bridge.invoke('set_transfer_badge', { count: 3 })));
  await checkpoint('badge-0', await attempt(() => bridge.invoke('set_transfer_badge', { count: 0 })));
  await checkpoint('autostart-off', await attempt(() => bridge.invoke('set_autostart_enabled', { enabled: false })));
  await checkpoint('autostart-on', await attempt(() => bridge.invoke('set_autostart_enabled', { enabled: true })));
})().catch((error) => checkpoint('failed', String(error)));
)js");

    int code = app.run_with([&](GtkShell&) {
        const std::string item = item_bus_name();
        // The launcher badge updates name the application by this URI.
        const std::string app_uri = std::string("application://") + app_identifier + ".desktop";

        // The start-up registered the session's autostart entry, valid for
        // the desktop's own checker, starting this very program hidden.
        ASSERT_TRUE(testing::wait_until([&] { return fs::exists(entry); }, 30s));
        // An empty string means the desktop's checker reported nothing.
        EXPECT_EQ(testing::validate_desktop_file(entry), "");
        // The test binary, since the application runs in this process. The entry must start it
        // with --autostart, which on_second_launch ignores when an instance already runs.
        auto program = fs::read_symlink("/proc/self/exe");
        EXPECT_NE(read(entry).find("\nExec=\"" + program.string() + "\" --autostart\n"), std::string::npos) << read(entry);
        EXPECT_EQ(read(preference), "enabled");

        // Arriving here means set_transfer_badge has already answered, so the tooltip is checked
        // at once. The launcher signal is polled because it arrives asynchronously.
        auto checkpoint = app.next_checkpoint();
        ASSERT_NE(checkpoint, nullptr);
        ASSERT_EQ(checkpoint->name, "badge-3") << checkpoint->payload.dump();
        EXPECT_EQ(checkpoint->payload, nlohmann::json({{"ok", nullptr}}));
        EXPECT_EQ(host.registered_items(), std::vector<std::string>{item});
        EXPECT_EQ(testing::tray_tooltip(item), "Selvras activo \u00b7 3 descarga(s) terminada(s)");
        auto updates = host.launcher_updates();
        // Waits for the first launcher update.
        ASSERT_TRUE(testing::wait_until([&] { return !(updates = host.launcher_updates()).empty(); }, 10s));
        EXPECT_EQ(updates.back().app_uri, app_uri);
        EXPECT_EQ(updates.back().count, 3);
        EXPECT_TRUE(updates.back().count_visible);
        checkpoint.reset();

        checkpoint = app.next_checkpoint();
        ASSERT_NE(checkpoint, nullptr);
        ASSERT_EQ(checkpoint->name, "badge-0") << checkpoint->payload.dump();
        EXPECT_EQ(testing::tray_tooltip(item), "Selvras activo en segundo plano");
        // The badge of 0 sends a second update, this one hiding the count.
        ASSERT_TRUE(testing::wait_until([&] { return (updates = host.launcher_updates()).size() == 2; }, 10s));
        EXPECT_FALSE(updates.back().count_visible);
        checkpoint.reset();

        checkpoint = app.next_checkpoint();
        ASSERT_NE(checkpoint, nullptr);
        ASSERT_EQ(checkpoint->name, "autostart-off") << checkpoint->payload.dump();
        EXPECT_EQ(checkpoint->payload, nlohmann::json({{"ok", nullptr}}));
        // Turning autostart off removes the entry and records "disabled" in the preference.
        EXPECT_FALSE(fs::exists(entry));
        EXPECT_EQ(read(preference), "disabled");
        checkpoint.reset();

        checkpoint = app.next_checkpoint();
        ASSERT_NE(checkpoint, nullptr);
        ASSERT_EQ(checkpoint->name, "autostart-on") << checkpoint->payload.dump();
        // Turning autostart back on writes the entry again.
        EXPECT_TRUE(fs::exists(entry));
        EXPECT_EQ(read(preference), "enabled");
        checkpoint.reset();

        testing::X11Probe x11;
        const std::string window = app_identifier;
        ASSERT_TRUE(testing::wait_until([&] { return x11.is_viewable(window); }, 10s));
        x11.request_close(window);
        ASSERT_TRUE(testing::wait_until([&] { return !x11.is_viewable(window); }, 10s));
        // Activates the item under the name the host actually saw register, rather than the
        // computed one.
        EXPECT_TRUE(testing::call_tray(host.registered_items().at(0), "Activate"));
        EXPECT_TRUE(testing::wait_until([&] { return x11.is_viewable(window); }, 10s));
    });
    // The driver ended the loop with quit, so run returns 0.
    EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace selvras
