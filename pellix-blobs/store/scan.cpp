/*
 * Turns the files under a folder into names inside the collection. FolderScan::next walks the
 * folder depth first, keeping one directory iterator per open folder on a stack. It skips
 * everything that is not a regular file, judging entries without following links. Each file's path
 * goes to named, which strips the root and checks the rest with path_to_parts, then joins the
 * prefix and the parts with '/'. Failures are returned as items rather than ending the walk, and
 * collect_scan_results drains a scan into a vector.
 */
#include "pellix-blobs/store/scan.hpp"

#include <fmt/format.h>

#include "pellix-blobs/store/types.hpp"

namespace pellix::blobs {

namespace fs = std::filesystem;

namespace {

// A name as a quoted string with quotes, backslashes and control characters
// escaped.
std::string debug_quoted(std::string_view name) {
    std::string out = "\"";
    for (const char c : name) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

// The message is "invalid path component " followed by the element's label or its quoted text.
IoError invalid_component(std::string_view debug) { return IoError::other(fmt::format("invalid path component {}", debug)); }

}  // namespace

// Iterating a path gives the root directory as its own "/" element, so an absolute path such as
// "/etc/passwd" fails on its first element. A path such as "a/../b" accepts "a" and then fails on
// "..".
std::expected<std::vector<std::string>, IoError> path_to_parts(const fs::path& relative) {
    std::vector<std::string> parts;
    for (const auto& part : relative) {
        const std::string& text = part.native();
        if (text.empty()) continue;  // after a trailing separator
        if (text == "/") return std::unexpected(invalid_component("RootDir"));
        if (text == ".") return std::unexpected(invalid_component("CurDir"));
        if (text == "..") return std::unexpected(invalid_component("ParentDir"));
        if (!is_utf8_path(part)) return std::unexpected(IoError::other("invalid character in path"));
        // On POSIX a backslash is an ordinary character inside an element, so "a\\b.mp3" arrives
        // as one element and is rejected, with its text shown through debug_quoted.
        if (text.find_first_of("/\\") != std::string::npos) return std::unexpected(invalid_component(debug_quoted(text)));
        parts.push_back(text);
    }
    return parts;
}

FolderScan::FolderScan(fs::path root, std::optional<std::string> prefix)
    : root_(std::move(root)), prefix_(std::move(prefix)) {}

std::optional<std::expected<ScannedFile, IoError>> FolderScan::named(const fs::path& path) const {
    // The path below the root, part by part.
    auto at = path.begin();
    // Compares the root element by element with the start of path, so the match is by whole
    // elements: "/music/cratesX/a" does not lie in "/music/crates". Empty root elements from a
    // trailing separator are skipped, so "/music/crates" and "/music/crates/" behave the same.
    for (const auto& part : root_) {
        if (part.empty()) continue;
        if (at == path.end() || *at != part) {
            return std::unexpected(IoError::other(fmt::format("{} does not lie in {}", path.string(), root_.string())));
        }
        ++at;
    }
    fs::path relative;
    for (; at != path.end(); ++at) relative /= *at;
    auto parts = path_to_parts(relative);
    if (!parts) return std::unexpected(parts.error());
    // With root "/music/crates", prefix "crates" and path "/music/crates/house/a.mp3", the parts
    // are {"house", "a.mp3"} and the name is "crates/house/a.mp3". With no prefix, or an empty
    // one, no leading '/' is added.
    std::string name = prefix_ ? *prefix_ : std::string();
    for (const auto& part : *parts) {
        if (!name.empty()) name += '/';
        name += part;
    }
    return ScannedFile{std::move(name), path};
}

std::optional<std::expected<ScannedFile, IoError>> FolderScan::next() {
    std::error_code ec;
    // Only the first call opens the root. If that fails (a missing root, for example), the one
    // error is returned, and because open_ stays empty the next call returns nullopt.
    if (!started_) {
        started_ = true;
        fs::directory_iterator top(root_, ec);
        if (ec) return std::unexpected(IoError::from_code(ec, root_.string()));
        open_.push_back(std::move(top));
    }
    while (!open_.empty()) {
        auto& folder = open_.back();
        // An exhausted iterator compares equal to a default-constructed one; popping it resumes
        // the folder above.
        if (folder == fs::directory_iterator()) {
            open_.pop_back();
            continue;
        }
        // The entry is copied before increment, because increment moves the iterator on to the
        // next entry.
        const fs::directory_entry entry = *folder;
        folder.increment(ec);
        if (ec) {
            // The rest of this folder cannot be read; the walk goes on above.
            open_.pop_back();
            return std::unexpected(IoError::from_code(ec, entry.path().parent_path().string()));
        }
        // symlink_status describes the link itself, not its target. Links to folders are therefore
        // never descended, and links to files fail the regular-file check below.
        const auto status = entry.symlink_status(ec);
        if (ec) return std::unexpected(IoError::from_code(ec, entry.path().string()));
        if (fs::is_directory(status)) {
            // A subfolder that cannot be opened yields an error and is not pushed, so the next
            // call carries on in its parent.
            fs::directory_iterator inner(entry.path(), ec);
            if (ec) return std::unexpected(IoError::from_code(ec, entry.path().string()));
            open_.push_back(std::move(inner));
            continue;
        }
        if (!fs::is_regular_file(status)) continue;
        return named(entry.path());
    }
    return std::nullopt;
}

std::vector<std::expected<ScannedFile, IoError>> collect_scan_results(FolderScan& scan) {
    std::vector<std::expected<ScannedFile, IoError>> out;
    while (auto item = scan.next()) out.push_back(std::move(*item));
    return out;
}

}  // namespace pellix::blobs
