// The application context that start-up builds on its own thread: identity,
// the window "main", the content security policy, the embedded front end and
// the default window icon. Read-only once built.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/shell/app_context.hpp"

namespace selvras {

inline constexpr const char* product_name = "Selvras";
inline constexpr const char* product_version = "0.2.33";
inline constexpr const char* app_identifier = "com.selvra.desktop";
inline constexpr const char* main_window_label = "main";

// The embedded front end: the web build, compressed into the executable.
std::shared_ptr<const AssetStore> embedded_assets();

// The realtime (WebSocket) origin of the backend: ws:// for http://, wss://
// for https://.
std::string backend_realtime_origin(std::string_view backend_url);

// Builds the context from the asset table. Cannot fail; a broken invariant
// panics, which start-up turns into exit code 101.
AppContext build_app_context(std::shared_ptr<const AssetStore> assets);

// The 32 x 32 RGBA default icon of the window and the tray.
ShellIcon default_window_icon();

}  // namespace selvras
