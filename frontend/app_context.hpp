// The application context that start-up builds on its own thread: identity,
// the window "main", the content security policy, the embedded entry page and
// the default window icon. Read-only once built.
#pragma once

#include <memory>

#include "platform/shell/app_context.hpp"

namespace selvras {

inline constexpr const char* product_name = "Selvras";
inline constexpr const char* product_version = "0.2.33";
inline constexpr const char* app_identifier = "com.selvra.desktop";
inline constexpr const char* main_window_label = "main";

// The embedded front end: the files built into the executable.
std::shared_ptr<const AssetStore> embedded_assets();

// Builds the context from the asset table. Cannot fail; a broken invariant
// panics, which start-up turns into exit code 101.
AppContext build_app_context(std::shared_ptr<const AssetStore> assets);

// The 32 x 32 RGBA default icon of the window and the tray.
ShellIcon default_window_icon();

}  // namespace selvras
