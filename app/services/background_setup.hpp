// The application's life in the background: the setup hook that runs once
// when the shell's event loop is ready (after the window "main" exists), and
// the transfer badge on the launcher and in the tray icon's tooltip.
//
// The hook, in this order: applies the member's autostart preference
// (autostart.hpp), builds the tray icon, and hides the window "main" when the
// process was started by the autostart entry ("--autostart").
//
// A desktop without a tray (no session bus) does not stop the application:
// the hook says so on standard error and goes on, and then leaves the window
// shown even at an autostart, since nothing could bring a hidden one back.
//
// Event-loop thread only.
#pragma once

#include <cstdint>

#include "app/services/autostart.hpp"
#include "platform/shell/app_handle.hpp"

namespace selvras {

inline constexpr const char* tray_icon_id = "selvra-background";
inline constexpr const char* tray_idle_tooltip = "Selvras activo en segundo plano";

// `on_tray_event` is the handler the tray icon calls for each of its events.
ShellResult setup_background(AppHandle& app, const Autostart& autostart, TrayEventHandler on_tray_event);

// The tray icon's tooltip for `count` finished downloads.
std::string transfer_tooltip(std::uint32_t count);

// The body of `set_transfer_badge`: the launcher badge of the window "main"
// (none for 0) and the tray icon's tooltip. Fails with "main window not found"
// or the shell's text; without a tray icon only the badge changes.
ShellResult set_transfer_badge(AppHandle& app, std::uint32_t count);

}  // namespace selvras
