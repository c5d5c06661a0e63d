#include "app/services/background_setup.hpp"

#include <algorithm>
#include <cstdio>

namespace selvras {

ShellResult setup_background(AppHandle& app, TrayEventHandler on_tray_event) {
    auto tray = app.add_tray_icon(TrayIconSpec{
        .id = tray_icon_id,
        .tooltip = tray_idle_tooltip,
        .icon = app.default_window_icon(),
        .on_event = std::move(on_tray_event),
    });
    if (!tray) std::fprintf(stderr, "Selvras: running without a tray icon: %s\n", tray.error().c_str());

    const auto& args = app.args();
    if (std::ranges::find(args, autostart_flag) != args.end()) {
        if (ShellWindow* main = app.get_window("main")) (void)main->hide();
    }
    return {};
}

}  // namespace selvras
