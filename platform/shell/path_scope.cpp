/*
 * Checks paths against canonical folder and file entries, all guarded by one mutex. `resolve`
 * rejects relative paths, canonicalises the rest and then asks `contains`, which takes the lock
 * itself. Adding an entry that is already present changes nothing.
 */
#include "platform/shell/path_scope.hpp"

#include <algorithm>
#include <system_error>

namespace selvras {

namespace fs = std::filesystem;

// Walks the root's components in step with the path's. For root "/music/" the components are "/",
// "music" and "", and the empty last one accepts once "/music" has matched. Against "/music2",
// "music2" differs from "music", so the answer is false.
bool path_is_within(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        // A trailing separator leaves an empty last component on the root.
        if (r->empty() && std::next(r) == root.end()) return true;
        if (p == path.end() || p->native() != r->native()) return false;
    }
    return true;
}

void PathScope::replace_folders(std::vector<fs::path> folders) {
    std::lock_guard lock(mutex_);
    folders_ = std::move(folders);
    // Replacing the folders also drops every single-file entry.
    files_.clear();
}

void PathScope::allow_folder(const fs::path& folder) {
    std::lock_guard lock(mutex_);
    if (std::ranges::find(folders_, folder) == folders_.end()) folders_.push_back(folder);
}

void PathScope::allow_file(const fs::path& file) {
    std::lock_guard lock(mutex_);
    if (std::ranges::find(files_, file) == files_.end()) files_.push_back(file);
}

bool PathScope::contains(const fs::path& canonical) const {
    std::lock_guard lock(mutex_);
    if (std::ranges::find(files_, canonical) != files_.end()) return true;
    return std::ranges::any_of(folders_, [&](const fs::path& root) { return path_is_within(canonical, root); });
}

std::expected<fs::path, std::string> PathScope::resolve(const fs::path& path) const {
    // A relative path is rejected before `canonical` could resolve it against the working
    // directory.
    if (path.empty() || !path.is_absolute()) return std::unexpected("path is not absolute: " + path.string());
    std::error_code error;
    fs::path canonical = fs::canonical(path, error);
    // `canonical` fails on a path that does not exist, so a missing file comes back as an error
    // text.
    if (error) return std::unexpected(path.string() + ": " + error.message());
    if (!contains(canonical)) return std::unexpected("path is outside the allowed scope: " + path.string());
    return canonical;
}

std::vector<fs::path> PathScope::folders() const {
    std::lock_guard lock(mutex_);
    return folders_;
}

}  // namespace selvras
