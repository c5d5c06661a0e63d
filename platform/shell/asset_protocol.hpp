// The two URL schemes that the web view loads from, as pure functions the GTK
// shell calls and tests can drive without a display:
// - the application's scheme serves the embedded front end from the context's
//   asset store (every unknown path yields the entry page);
// - the asset scheme serves local files, but only those that lie inside the
//   asset scope after canonicalisation.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell/app_context.hpp"

namespace selvras {

inline constexpr std::string_view app_scheme = "selvras";
inline constexpr std::string_view asset_scheme = "asset";
// The origin of the application's pages; only pages of it may call commands.
inline constexpr std::string_view app_origin = "selvras://localhost";

// Decodes %XX escapes; nothing for a malformed escape or an encoded NUL.
std::optional<std::string> percent_decode(std::string_view text);

std::string content_type_for(std::string_view path);

struct ServedAsset {
    std::string path;  // the asset actually served ("index.html")
    std::string bytes;
    std::string content_type;
    std::optional<std::string> content_security_policy;  // HTML pages only
};

// The policy header for a page: the configured directives plus "script-src"
// with 'self' and the page's script hashes.
std::string content_security_policy(const AppContext& context, std::string_view page_path);

// Serves a request path of the application's scheme; nothing only when even
// the entry page is missing.
std::optional<ServedAsset> serve_app_asset(const AppContext& context, std::string_view request_path);

// The file that an asset-scheme URL path names, canonical and inside `scope`,
// or the text of why it may not be served. The path is the percent-encoded
// absolute file path ("/%2Fhome%2Fdj%2Ftrack.mp3" or "/home/dj/track.mp3").
std::expected<std::filesystem::path, std::string> resolve_asset_file(const PathScope& scope,
                                                                     std::string_view url_path);

}  // namespace selvras
