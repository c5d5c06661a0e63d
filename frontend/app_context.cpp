#include "frontend/app_context.hpp"

#include <cmath>
#include <string>

#include "app/config/build_settings.hpp"
#include "frontend/asset_store.hpp"
#include "platform/panic.hpp"

namespace selvras {

std::shared_ptr<const AssetStore> embedded_assets() {
    auto hashes = embedded_frontend_script_hashes();
    return std::make_shared<CompressedAssetStore>(embedded_frontend_assets(),
                                                  std::vector<std::string>(hashes.begin(), hashes.end()));
}

std::string backend_realtime_origin(std::string_view backend_url) {
    if (backend_url.starts_with("https://")) return "wss://" + std::string(backend_url.substr(8));
    if (backend_url.starts_with("http://")) return "ws://" + std::string(backend_url.substr(7));
    SLV_ASSERT(false, "the backend URL must begin with http:// or https://");
    return {};
}

ShellIcon default_window_icon() {
    // A ring in the theme's accent colour on a transparent ground.
    ShellIcon icon{32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 0)};
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            double distance = std::hypot(x - 15.5, y - 15.5);
            if (distance > 15.5 || (distance < 9.0 && distance > 4.0)) continue;
            std::uint8_t* pixel = &icon.rgba[static_cast<std::size_t>(y * 32 + x) * 4];
            pixel[0] = 0x4f;
            pixel[1] = 0xd1;
            pixel[2] = 0xc5;
            pixel[3] = 0xff;
        }
    }
    return icon;
}

AppContext build_app_context(std::shared_ptr<const AssetStore> assets) {
    SLV_ASSERT(assets && assets->get("/index.html"), "the embedded front end has no entry page");
    AppContext context;
    context.product_name = product_name;
    context.version = product_version;
    context.identifier = app_identifier;
    context.windows.push_back(WindowConfig{
        .label = main_window_label,
        .page = "index.html",
        .title = product_name,
        .width = 1512,
        .height = 945,
        .min_width = 960,
        .min_height = 680,
        .resizable = true,
        .visible = true,
        // The window spends most of its life hidden in the tray, and the
        // page's workers (library sync, offer responder, download resumer,
        // presence) run on its timers.
        .background_throttling = false,
    });
    // The page talks to the backend (REST over http(s), realtime over
    // ws(s)) and to nothing else; native commands do not travel as requests.
    std::string backend(build_settings::backend_url);
    context.csp = {
        {"base-uri", "'none'"},
        {"connect-src", backend + " " + backend_realtime_origin(backend)},
        {"default-src", "'self'"},
        {"font-src", "'self' data:"},
        {"frame-src", "'none'"},
        {"img-src", "'self' asset: blob: data: " + backend},
        {"media-src", "'self' asset: blob:"},
        {"object-src", "'none'"},
        {"style-src", "'self' 'unsafe-inline'"},
    };
    context.assets = std::move(assets);
    context.default_icon = default_window_icon();
    return context;
}

}  // namespace selvras
