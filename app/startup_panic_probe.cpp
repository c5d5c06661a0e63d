// A start-up that breaks on purpose, for the process tests, by its first
// argument:
//   context  the context builder panics (before any window exists);
//   tray     a tray icon whose handler panics when it is activated;
//   raw      a main-loop callback outside the shell's handlers panics;
//   thread   a bare thread panics while the event loop runs.
// Each must end the process with exit code 101 and a line saying what broke.
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <glib.h>

#include "app/startup.hpp"
#include "platform/panic.hpp"
#include "platform/shell/gtk_shell.hpp"

int main(int argc, char** argv) {
    std::string_view mode = argc > 1 ? argv[1] : "context";
    selvras::RunOptions options;
    if (mode == "context") {
        options.build_context = [](std::shared_ptr<const selvras::AssetStore>) -> selvras::AppContext {
            SLV_ASSERT(false, "the context builder was told to fail");
            return {};
        };
    } else if (mode == "tray") {
        options.on_built = [](selvras::GtkShell& shell) {
            auto tray = shell.add_tray_icon(selvras::TrayIconSpec{
                .id = "probe",
                .tooltip = "probe",
                .icon = std::nullopt,
                .on_event = [](selvras::AppHandle&, const selvras::TrayEvent&) {
                    SLV_ASSERT(false, "the tray handler was told to fail");
                },
            });
            SLV_ASSERT(tray.has_value(), "the probe's tray icon could not be made");
        };
    } else if (mode == "raw") {
        options.on_built = [](selvras::GtkShell&) {
            g_timeout_add(500, [](gpointer) -> gboolean {
                SLV_ASSERT(false, "a bare main-loop callback was told to fail");
                return G_SOURCE_REMOVE;
            }, nullptr);
        };
    } else if (mode == "thread") {
        options.on_built = [](selvras::GtkShell&) {
            std::thread([] {
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                SLV_ASSERT(false, "a bare thread was told to fail");
            }).detach();
        };
    }
    return selvras::run(std::vector<std::string>(argv, argv + argc), std::move(options));
}
