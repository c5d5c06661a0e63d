/*
 * Implements the shared path and name rules on plain byte strings. Only the stat in
 * join_relative_path, canonicalize and count_media_files touch the file system. A small lexical
 * component reader splits paths; last_name, path_lies_within, same_path and join_relative_path are
 * built on it. The extension and folder checks pair last_name with ASCII-only case folding. The
 * identity and download-name checks are character-class scans.
 */
#include "app/library/media_files.hpp"

#include <algorithm>
#include <filesystem>

#include "app/records/utf8.hpp"
#include "platform/fs/dir_walk.hpp"

namespace selvras::library {

namespace {

// The components of a path as a path parser sees them: a leading "/" is one
// component, empty parts and "." parts after the first are left out.
class Components {
public:
    // Holds only a view, so the text must outlive the reader.
    explicit Components(std::string_view path) : path_(path) {}

    std::optional<std::string_view> next() {
        // A leading run of "/" yields a single "/" component, so "//a" gives "/" then "a".
        if (at_ == 0 && !path_.empty() && path_[0] == '/') {
            while (at_ < path_.size() && path_[at_] == '/') ++at_;
            // Counting "/" as the first component means a "." right after it is dropped: "/./a"
            // gives "/" then "a".
            first_ = false;
            return path_.substr(0, 1);
        }
        for (;;) {
            while (at_ < path_.size() && path_[at_] == '/') ++at_;
            if (at_ >= path_.size()) return std::nullopt;
            std::size_t end = path_.find('/', at_);
            if (end == std::string_view::npos) end = path_.size();
            std::string_view part = path_.substr(at_, end - at_);
            at_ = end;
            // Only a leading "." is kept, so "./a" gives "." then "a", while "a/./b" gives "a"
            // then "b". ".." is always returned as it is and never resolved.
            bool leading = first_;
            first_ = false;
            if (part == "." && !leading) continue;
            return part;
        }
    }
    // What is left after the components read so far.
    std::string_view rest() const { return path_.substr(at_); }

private:
    std::string_view path_;
    std::size_t at_ = 0;
    // True until the first component has been returned.
    bool first_ = true;
};

// The last component, when it is a name (not "/", "." or "..").
std::optional<std::string_view> last_name(std::string_view path) {
    // Reads every component, so a trailing "/" does not hide the name: "dir.mp3/" gives "dir.mp3".
    Components parts(path);
    std::optional<std::string_view> last;
    while (auto part = parts.next()) last = part;
    // "/" alone, a lone "." and a path ending in ".." have no name.
    if (!last || *last == "/" || *last == "." || *last == "..") return std::nullopt;
    return last;
}

// Only A to Z are folded; bytes of other letters are compared as they are.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only `text` is folded, so `lower` must already be lower case, as both tables are.
bool equals_ascii_lower(std::string_view text, std::string_view lower) {
    return text.size() == lower.size() &&
           std::equal(text.begin(), text.end(), lower.begin(), [](char a, char b) { return ascii_lower(a) == b; });
}

}  // namespace

bool is_supported_media_file(std::string_view path) {
    auto name = last_name(path);
    if (!name) return false;
    // The last dot decides, so "x.tar.aiff" has the extension "aiff". A dot at 0 (".mp3") means no
    // extension; "track." gives an empty extension that matches nothing.
    std::size_t dot = name->rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    std::string_view extension = name->substr(dot + 1);
    // Every listed extension has at most 4 bytes, so a longer one such as "mp33" is rejected
    // before the table is searched.
    if (extension.size() > 4 || !json::is_valid_utf8(extension)) return false;
    return std::ranges::any_of(MEDIA_EXTENSIONS,
                               [&](std::string_view known) { return equals_ascii_lower(extension, known); });
}

bool is_skipped_system_folder(std::string_view path, std::string_view root) {
    // Compared by components, so "/m/$RECYCLE.BIN/" counts as the root "/m//$RECYCLE.BIN" and is
    // kept.
    if (same_path(path, root)) return false;
    auto name = last_name(path);
    // A path with no name, such as "/m/..", is skipped, and so is a name that is not valid UTF-8.
    if (!name || !json::is_valid_utf8(*name)) return true;
    return std::ranges::any_of(SKIPPED_SYSTEM_FOLDERS,
                               [&](std::string_view skipped) { return equals_ascii_lower(*name, skipped); });
}

bool is_valid_identity(std::string_view text) {
    // The length is counted in bytes; any non-ASCII byte fails the character test.
    return !text.empty() && text.size() <= 64 && std::ranges::all_of(text, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
}

bool is_valid_download_identity(std::string_view text) {
    // Lower-case base32: upper case and the digits 0, 1, 8 and 9 fail. There is no upper bound on
    // the length.
    return text.size() >= 12 &&
           std::ranges::all_of(text, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); });
}

bool is_valid_download_file_name(std::string_view name) {
    if (name.empty() || name.size() > 240 || !json::is_valid_utf8(name)) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        auto byte = static_cast<unsigned char>(name[i]);
        // C0 control characters and DEL.
        if (byte < 0x20 || byte == 0x7F) return false;
        // U+0080 to U+009F are C2 80 to C2 9F.
        if (byte == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9F) return false;
    }
    // A name with "/" (including "a.mp3/"), or one that is "." or "..", is not a single plain
    // name, even though is_supported_media_file alone would accept "a.mp3/".
    if (name.find('/') != std::string_view::npos || name == "." || name == "..") return false;
    return is_supported_media_file(name);
}

std::expected<std::string, std::string> download_file_name(std::string_view identity, std::string_view name) {
    if (!is_valid_download_file_name(name) || !is_valid_download_identity(identity)) {
        return std::unexpected(std::string("invalid download identity"));
    }
    // Example: "abcdefgh2345xyz" and "Intro.mp3" give "abcdefgh2345-Intro.mp3". The result is at
    // most 12 + 1 + 240 bytes.
    std::string out(identity.substr(0, 12));
    out += '-';
    out += name;
    return out;
}

json::u128 modified_at_ms(std::int64_t seconds, std::uint32_t nanos) {
    // Any negative time gives 0, whatever the nanoseconds. A u128 product cannot overflow for any
    // int64 seconds.
    if (seconds < 0) return 0;
    // The division drops the fraction: 123456789 ns adds 123 ms, and 999999 ns adds 0.
    return static_cast<json::u128>(seconds) * 1000 + nanos / 1'000'000;
}

std::string lossy_text(std::string_view bytes) {
    if (json::is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    // The extra 8 bytes leave room for a few replacements, each of which turns 1 ill-formed byte
    // into 3.
    out.reserve(bytes.size() + 8);
    while (!bytes.empty()) {
        // A positive length is a well-formed sequence that is copied. Otherwise its negation is
        // the length of the ill-formed part, which becomes one U+FFFD: "\xE2\x82" at the end gives
        // a single replacement.
        int length = json::utf8_sequence(bytes);
        if (length > 0) {
            out.append(bytes.substr(0, static_cast<std::size_t>(length)));
        } else {
            out += "\xEF\xBF\xBD";
            length = -length;
        }
        bytes.remove_prefix(static_cast<std::size_t>(length));
    }
    return out;
}

bool path_lies_within(std::string_view path, std::string_view root) {
    Components inner(path);
    Components outer(root);
    // Each root component must equal the next path component whole, so "/musical" is not within
    // "/music". The comparison is case-sensitive, and extra path components are allowed.
    while (auto part = outer.next()) {
        auto other = inner.next();
        if (!other || *other != *part) return false;
    }
    return true;
}

// Mutual containment means both paths have the same component list after the lexical clean-up.
bool same_path(std::string_view a, std::string_view b) { return path_lies_within(a, b) && path_lies_within(b, a); }

bool lies_within_any(std::string_view path, const std::vector<std::filesystem::path>& roots) {
    return std::ranges::any_of(roots, [&](const std::filesystem::path& root) { return path_lies_within(path, root.native()); });
}

std::optional<std::pair<std::string, LocalAudioFile>> join_relative_path(std::string_view root, std::string_view path) {
    // The second argument follows links, so a link is described by its target's size and time.
    auto stat = file_stat(std::string(path), true);
    if (!stat) return std::nullopt;
    return join_relative_path(root, path, *stat);
}

std::optional<std::pair<std::string, LocalAudioFile>> join_relative_path(std::string_view root, std::string_view path,
                                                                         const FileStat& stat) {
    Components inner(path);
    Components outer(root);
    // The same prefix match as path_lies_within, inlined so that `inner` then continues with the
    // components below the root.
    while (auto part = outer.next()) {
        auto other = inner.next();
        if (!other || *other != *part) return std::nullopt;
    }
    std::string relative;
    std::optional<std::string_view> last;
    while (auto part = inner.next()) {
        last = part;
        // "." (leading only), ".." and non-UTF-8 components are left out of the joined relative
        // path.
        if (*part == "." || *part == ".." || !json::is_valid_utf8(*part)) continue;
        if (!relative.empty()) relative += '/';
        relative += *part;
    }
    // A path that is the root itself has nothing below it and gives no record.
    if (relative.empty()) return std::nullopt;
    auto name = last_name(path);
    // The file name must be a plain UTF-8 name, so "bad\xff.mp3" gives nothing even though its
    // relative path would be non-empty.
    if (!name || !json::is_valid_utf8(*name)) return std::nullopt;

    LocalAudioFile file;
    // The full path is made lossy for the front end; the name is already known to be valid UTF-8
    // and is copied as it is.
    file.path = lossy_text(path);
    file.file_name = std::string(*name);
    file.bytes = stat.size;
    file.modified_at_ms = modified_at_ms(stat.modified_seconds, stat.modified_nanos);
    return std::pair{std::move(relative), std::move(file)};
}

std::expected<std::string, std::error_code> canonicalize(std::string_view path) {
    std::error_code error;
    // An empty path answers no_such_file_or_directory without calling canonical.
    if (path.empty()) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    std::filesystem::path canonical = std::filesystem::canonical(std::filesystem::path(path), error);
    if (error) return std::unexpected(error);
    return canonical.native();
}

std::uint64_t count_media_files(const std::string& root) {
    std::uint64_t count = 0;
    DirWalker walker(root);
    // The limit is tested before the next step, so the walk stops as soon as 1001 files are
    // counted. Only entries of the file kind count, so links are never followed or counted, and a
    // missing root gives 0.
    while (count < MEDIA_COUNT_LIMIT && walker.next()) {
        if (walker.kind() == WalkKind::file && is_supported_media_file(walker.name())) ++count;
    }
    return count;
}

}  // namespace selvras::library
