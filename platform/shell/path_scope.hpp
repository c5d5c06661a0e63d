// The set of folders (and single files) that the web view may read: the
// file-system facility and the asset protocol each keep one.
//
// Every entry is a canonical path. A folder admits itself and everything below
// it; a file admits only itself. `resolve` canonicalises the path it is asked
// about before it compares, so a link or ".." can never lead outside an entry.
// The folder settings replace the folder entries as a whole, so a folder the
// DJ no longer authorises stops being readable at once.
//
// Thread-safe: any thread may call any member.
#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace selvras {

// True when `path` is `root` or lies below it; both canonical. Components are
// compared one by one, byte for byte ("/music" does not contain "/music2").
bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& root);

class PathScope {
public:
    PathScope() = default;
    PathScope(const PathScope&) = delete;
    PathScope& operator=(const PathScope&) = delete;

    // Replaces every entry with these folders (canonical paths).
    void replace_folders(std::vector<std::filesystem::path> folders);
    // Adds a folder (canonical) with everything below it.
    void allow_folder(const std::filesystem::path& folder);
    // Adds one file (canonical).
    void allow_file(const std::filesystem::path& file);

    // Whether the canonical path lies inside an entry.
    bool contains(const std::filesystem::path& canonical) const;
    // Canonicalises `path` and answers it when it lies inside an entry; else a
    // text saying why it may not be read.
    std::expected<std::filesystem::path, std::string> resolve(const std::filesystem::path& path) const;

    std::vector<std::filesystem::path> folders() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::filesystem::path> folders_;
    std::vector<std::filesystem::path> files_;
};

}  // namespace selvras
