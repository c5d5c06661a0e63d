// The application context that the shell is built from: identity, windows,
// content security policy, the embedded front end and the default icon. It is
// made once at start-up and read-only afterwards, so the shell's threads share
// it without locks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/shell/app_handle.hpp"

namespace selvras {

// The embedded front end. Implementations are immutable and thread-safe.
class AssetStore {
public:
    virtual ~AssetStore() = default;
    // The decoded bytes of the asset at `path` ("/index.html"), or nothing.
    virtual std::optional<std::string> get(std::string_view path) const = 0;
    // The hash sources ("'sha256-...'") of the scripts that the page may run.
    virtual std::vector<std::string> script_hashes(std::string_view page_path) const = 0;
};

struct WindowConfig {
    std::string label;
    std::string page = "index.html";
    std::string title;
    int width = 800;
    int height = 600;
    int min_width = 0;
    int min_height = 0;
    bool resizable = true;
    bool visible = true;
    // Whether the web engine may slow the page's timers while the window is
    // hidden or minimised, as it does by default.
    bool background_throttling = true;
};

struct AppContext {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowConfig> windows;
    // Content security policy directives and their sources, in sending order.
    // No "script-src": the shell adds it for each page it serves.
    std::vector<std::pair<std::string, std::string>> csp;
    std::shared_ptr<const AssetStore> assets;
    std::optional<ShellIcon> default_icon;
};

}  // namespace selvras
