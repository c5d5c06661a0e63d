/*
 * Implements the setup hook and the transfer badge on top of the shell's AppHandle.
 */
#include "app/services/background_setup.hpp"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

namespace selvras {

ShellResult setup_background(AppHandle& app, const Autostart& autostart, TrayEventHandler on_tray_event) {
    // The preference is applied before the tray is built, so it takes effect even when the tray
    // fails.
    autostart.apply_preference();

    auto tray = app.add_tray_icon(TrayIconSpec{
        .id = tray_icon_id,
        .tooltip = tray_idle_tooltip,
        .icon = app.default_window_icon(),
        .on_event = std::move(on_tray_event),
    });
    if (!tray) {
        std::fprintf(stderr, "Selvras: running without a tray icon: %s\n", tray.error().c_str());
        // Returning before the argument check leaves the window shown at an autostart and still
        // reports success.
        return {};
    }

    // Only the first "--autostart" counts, and only spelt exactly so.
    const auto& args = app.args();
    if (std::ranges::find(args, autostart_flag) != args.end()) {
        if (ShellWindow* main = app.get_window("main")) (void)main->hide();
    }
    return {};
}

std::string transfer_tooltip(std::uint32_t count) {
    if (count == 0) return tray_idle_tooltip;
    return fmt::format("Selvras activo \u00b7 {} descarga(s) terminada(s)", count);
}

ShellResult set_transfer_badge(AppHandle& app, std::uint32_t count) {
    ShellWindow* main = app.get_window("main");
    if (!main) return std::unexpected(std::string("main window not found"));
    // A count of 0 passes no value, which clears the badge. A badge failure returns before the
    // tooltip is touched.
    if (auto badge = main->set_badge_count(count > 0 ? std::optional<std::int64_t>(count) : std::nullopt); !badge) {
        return badge;
    }
    TrayIcon* tray = app.tray_by_id(tray_icon_id);
    if (!tray) return {};
    return tray->set_tooltip(transfer_tooltip(count));
}

}  // namespace selvras
