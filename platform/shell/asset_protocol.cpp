/*
 * Implements both URL schemes as pure functions. serve_app_asset trims the query, fragment and one
 * trailing slash, then decodes the path. It tries a fixed list of candidates in the asset store
 * and attaches a content type, plus a policy for HTML pages. resolve_asset_file decodes an asset
 * URL into one absolute path and lets the PathScope accept or refuse it. It then requires a
 * regular file.
 */
#include "platform/shell/asset_protocol.hpp"

#include <array>
#include <system_error>

namespace selvras {

namespace fs = std::filesystem;

namespace {

// Value of one hex digit in either case, or -1 so that the caller refuses the escape.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // An escape needs two characters after the '%': for "a%0" (size 3, i = 1), i + 2 is 3,
        // which is not below the size, so decoding fails.
        if (i + 2 >= text.size()) return std::nullopt;
        int high = hex_value(text[i + 1]);
        int low = hex_value(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        // E.g. "%2F": high 2, low 15, 2 * 16 + 15 = 47, which is '/'.
        char decoded = static_cast<char>(high * 16 + low);
        // An encoded NUL is refused, so a decoded text never holds a NUL byte.
        if (decoded == '\0') return std::nullopt;
        out.push_back(decoded);
        // Skips the two hex digits; the loop's ++i then steps past the escape.
        i += 2;
    }
    return out;
}

std::string content_type_for(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> types{{
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".mp3", "audio/mpeg"},
        {".flac", "audio/flac"},
        {".wav", "audio/wav"},
        {".ogg", "audio/ogg"},
        {".m4a", "audio/mp4"},
        {".aac", "audio/aac"},
        {".aiff", "audio/aiff"},
        {".mp4", "video/mp4"},
        {".webm", "video/webm"},
    }};
    // Matching is on an ASCII-lowercased copy, so "/x/Track.MP3" gets audio/mpeg; a name with no
    // listed suffix falls back to application/octet-stream.
    std::string lower(path);
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    for (const auto& [extension, type] : types) {
        if (ends_with(lower, extension)) return std::string(type);
    }
    return "application/octet-stream";
}

std::string content_security_policy(const AppContext& context, std::string_view page_path) {
    std::string policy;
    for (const auto& [directive, sources] : context.csp) {
        // Any configured script-src is dropped for the shell's own. With default-src, script-src
        // and object-src configured, the result starts "default-src 'self'; object-src 'none'; "
        // in the order context.csp yields them.
        if (directive == "script-src") continue;
        policy += directive + " " + sources + "; ";
    }
    policy += "script-src 'self'";
    // Without an asset store, the policy allows only 'self' scripts.
    if (context.assets) {
        for (const std::string& hash : context.assets->script_hashes(page_path)) policy += " " + hash;
    }
    return policy;
}

std::optional<ServedAsset> serve_app_asset(const AppContext& context, std::string_view request_path) {
    // With no asset store nothing can be served, not even the entry page.
    if (!context.assets) return std::nullopt;
    std::string_view trimmed = request_path;
    if (auto query = trimmed.find_first_of("?#"); query != std::string_view::npos) trimmed = trimmed.substr(0, query);
    // Exactly one trailing slash is dropped, so "/app.js/" looks up app.js.
    if (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    // A malformed escape is not an error here: the undecoded text is used as the name instead.
    std::string path = percent_decode(trimmed).value_or(std::string(trimmed));
    // An empty path and "/" mean the entry page; otherwise the leading slash goes, since each
    // candidate below is looked up with one added back.
    if (path.empty() || path == "/") path = "index.html";
    else if (path.front() == '/') path.erase(0, 1);

    // Lookup order: the exact name, then with .html ("/about" gives about.html), then as a folder
    // ("/docs" gives docs/index.html), then the entry page. So any unknown path,
    // "/../../etc/passwd" included, yields index.html rather than nothing.
    for (const std::string& candidate : {path, path + ".html", path + "/index.html", std::string("index.html")}) {
        if (auto bytes = context.assets->get("/" + candidate)) {
            // The served path is the candidate without its leading slash, while the store and the
            // script hashes are asked with it.
            ServedAsset served{candidate, std::move(*bytes), content_type_for(candidate), std::nullopt};
            if (ends_with(candidate, ".html")) served.content_security_policy = content_security_policy(context, "/" + candidate);
            return served;
        }
    }
    return std::nullopt;
}

std::expected<fs::path, std::string> resolve_asset_file(const PathScope& scope, std::string_view url_path) {
    // Query and fragment are cut before decoding, so an encoded '?' (%3F) stays part of the file
    // name.
    if (auto query = url_path.find_first_of("?#"); query != std::string_view::npos) url_path = url_path.substr(0, query);
    auto decoded = percent_decode(url_path);
    if (!decoded) return std::unexpected(std::string("malformed asset path"));
    // One leading slash, however many the URL carried.
    std::size_t slashes = decoded->find_first_not_of('/');
    // A path of slashes only, such as "/", has no file name to serve.
    if (slashes == std::string::npos) return std::unexpected(std::string("empty asset path"));
    // "/%2Fhome%2Fdj%2Ftrack.mp3" decodes to "//home/dj/track.mp3", whose first non-slash is at
    // index 2. Dropping those two slashes and prefixing one gives "/home/dj/track.mp3", the same
    // result as the plain form.
    fs::path absolute("/");
    absolute += std::string_view(*decoded).substr(slashes);
    auto file = scope.resolve(absolute);
    // The scope's refusal text is passed on unchanged.
    if (!file) return file;
    std::error_code error;
    // A folder inside the scope is refused here; a failed status query also reads as not a file,
    // since error is not inspected.
    if (!fs::is_regular_file(*file, error)) return std::unexpected("not a file: " + file->string());
    return file;
}

}  // namespace selvras
