// The process's start-up: registers the managed states, the shell's
// facilities, the setup hook, the window-event listener and the command
// table, builds the application context on its own 8 MiB thread, builds the
// shell and runs its event loop on the main thread.
//
// Closing the window only hides it; a primary click on the tray icon brings it
// back. The process has no quit command of its own.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/shell/app_context.hpp"
#include "platform/shell/app_handle.hpp"

namespace selvras {

class GtkShell;
struct ServiceSettings;

// Exit code of a start-up that could not build the application.
inline constexpr int startup_failure_exit_code = 101;

struct RunOptions {
    // Builds the application context from the asset table; may panic.
    std::function<AppContext(std::shared_ptr<const AssetStore>)> build_context;
    std::function<std::shared_ptr<const AssetStore>()> assets;
    // Lets a test reach the shell once it is built (before the loop runs).
    std::function<void(GtkShell&)> on_built;
    // Lets a test see each call before the command table does.
    std::function<InvokeHandler(InvokeHandler)> wrap_invoke;
    // Where the online services are; nullptr: the build settings' addresses.
    std::shared_ptr<ServiceSettings> services;
};

// Runs the application; returns the process's exit code: the code of the
// exit request that ended the event loop (0 when it ended otherwise), 101
// when the application could not be built (after a line on standard error).
int run(std::vector<std::string> args, RunOptions options = {});

// The window-event listener: a close request hides the window instead.
void on_main_window_event(ShellWindow& window, WindowEvent& event);

// The tray icon's handler: a left-button release or double click shows the
// window "main" (show_main_window).
void on_tray_icon_event(AppHandle& app, const TrayEvent& event);

// A later launch of the program in this session: shows the window "main",
// unless that launch came from the autostart entry.
void on_second_launch(AppHandle& app, const std::vector<std::string>& arguments);

// Shows, unminimizes and focuses the window "main", ignoring each failure.
void show_main_window(AppHandle& app);

}  // namespace selvras
