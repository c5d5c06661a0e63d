#include "frontend/app_context.hpp"

#include <cmath>
#include <string>

#include "platform/embedded_file.hpp"
#include "platform/panic.hpp"

namespace selvras::embedded {
std::span<const EmbeddedFile> frontend_files();
}

namespace selvras {

namespace {

class EmbeddedAssetStore final : public AssetStore {
public:
    std::optional<std::string> get(std::string_view path) const override {
        std::string wanted;
        if (!path.starts_with('/')) wanted.push_back('/');
        wanted.append(path);
        for (const EmbeddedFile& file : embedded::frontend_files()) {
            if (file.path == wanted) return std::string(file.bytes);
        }
        return std::nullopt;
    }
    // The entry page loads its script from the application's origin, which
    // "'self'" admits; it has no inline script to hash.
    std::vector<std::string> script_hashes(std::string_view) const override { return {}; }
};

}  // namespace

std::shared_ptr<const AssetStore> embedded_assets() { return std::make_shared<EmbeddedAssetStore>(); }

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
    });
    context.csp = {
        {"base-uri", "'none'"},
        {"connect-src", "'none'"},
        {"default-src", "'self'"},
        {"font-src", "'self' data:"},
        {"frame-src", "'none'"},
        {"img-src", "'self' asset: blob: data:"},
        {"media-src", "'self' asset: blob:"},
        {"object-src", "'none'"},
        {"style-src", "'self' 'unsafe-inline'"},
    };
    context.assets = std::move(assets);
    context.default_icon = default_window_icon();
    return context;
}

}  // namespace selvras
