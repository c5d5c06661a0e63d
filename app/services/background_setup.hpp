// The setup hook that runs once when the shell's event loop is ready, after
// the window "main" exists: it builds the tray icon and hides the window when
// the process was started by the autostart entry.
//
// A desktop without a tray (no session bus, no tray host) does not stop the
// application: the hook says so on standard error and goes on, and the window
// stays reachable through the desktop's own window list.
//
// Event-loop thread only.
#pragma once

#include "platform/shell/app_handle.hpp"

namespace selvras {

inline constexpr const char* tray_icon_id = "selvra-background";
inline constexpr const char* tray_idle_tooltip = "Selvras activo en segundo plano";
inline constexpr const char* autostart_flag = "--autostart";

// `on_tray_event` is the handler the tray icon calls for each of its events.
ShellResult setup_background(AppHandle& app, TrayEventHandler on_tray_event);

}  // namespace selvras
