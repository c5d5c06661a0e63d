// Where a user's library files live: the manifest under "library-manifests"
// and the catalog database under "local-index" in the application data
// folder, each named by the user identity the front end passes.
//
// Any thread; `catalog_database_path` creates its folder (blocking).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/shell/app_handle.hpp"

namespace selvras::library {

// <data>/library-manifests/<identity>.json; "invalid manifest identity" for
// an identity that breaks the rule. Nothing is created.
std::expected<std::filesystem::path, std::string> library_manifest_path(const AppHandle& app,
                                                                        std::string_view identity);

// <data>/local-index/<identity>.tulm, creating "local-index" with its
// parents; "invalid catalog identity" for an identity that breaks the rule.
std::expected<std::filesystem::path, std::string> catalog_database_path(const AppHandle& app,
                                                                        std::string_view identity);

}  // namespace selvras::library
