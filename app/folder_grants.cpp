/*
 * Decides whether a folder may be authorised: fixed rules refuse the file-system root, the home
 * folder and its ancestors, and system trees, while folders inside home and media under /run/media
 * pass. FolderGrants holds the folders picked in the folder dialog and can persist them in an
 * optional store file as NUL-terminated paths, read once at construction and rewritten whole on
 * each new grant. refusal applies the fixed rules first and only then checks the grants.
 */
#include "app/folder_grants.hpp"

#include <algorithm>
#include <cstdint>
#include <span>

#include <fmt/format.h>

#include "platform/fs/file_io.hpp"
#include "platform/shell/path_scope.hpp"

namespace selvras {

namespace fs = std::filesystem;

namespace {

// The system's own trees. Removable drives mounted under /run/media stay
// open (that is where some desktops mount them).
constexpr const char* system_trees[] = {"/bin",  "/boot", "/dev",  "/etc", "/lib", "/lib32", "/lib64", "/libx32",
                                        "/proc", "/root", "/run",  "/sbin", "/snap", "/sys", "/usr",  "/var"};

// The arguments are swapped relative to path_is_within: true when `folder` is `of` or contains it.
bool is_ancestor_or_same(const fs::path& folder, const fs::path& of) { return path_is_within(of, folder); }

}  // namespace

// The home rules come before the system trees, so with home /root, /root/Documents passes. With
// home /home/u, /home is refused as holding it, /home/u/Music passes, and /var/lib is refused.
// /run/media itself falls through to /run and is refused, while /run/media/u/disk passes.
std::optional<std::string> never_authorised_reason(const fs::path& canonical, const fs::path& home) {
    const auto refused = [&](std::string_view why) {
        return fmt::format("folder {} cannot be authorized: {}", canonical.string(), why);
    };
    if (canonical == canonical.root_path()) return refused("it is the root of the file system");
    // An empty home skips both home rules.
    if (!home.empty()) {
        if (is_ancestor_or_same(canonical, home)) return refused("it is the home folder or holds it");
        // The member's own folders are theirs to share, also where the home
        // folder itself lies below a system tree (/root, /var/home).
        if (path_is_within(canonical, home)) return std::nullopt;
    }
    if (path_is_within(canonical, "/run/media") && canonical != "/run/media") return std::nullopt;
    for (const char* tree : system_trees) {
        if (path_is_within(canonical, tree)) return refused("it is a system folder");
    }
    return std::nullopt;
}

FolderGrants::FolderGrants(std::optional<fs::path> store, fs::path home)
    : store_(std::move(store)), home_(std::move(home)) {
    if (!store_) return;
    auto text = read_whole_file(store_->native());
    if (!text) return;
    std::string_view rest = *text;
    // Each path ends with a NUL; a torn last one is left out.
    for (auto end = rest.find('\0'); end != std::string_view::npos; end = rest.find('\0')) {
        fs::path folder(std::string(rest.substr(0, end)));
        if (folder.is_absolute()) granted_.push_back(std::move(folder));
        rest.remove_prefix(end + 1);
    }
}

// Duplicates are detected by exact path equality only, so a subfolder of an existing grant is
// still added. The in-memory grant stays even if the write result (ignored) was a failure.
void FolderGrants::grant(const fs::path& canonical) {
    std::lock_guard lock(mutex_);
    if (std::ranges::find(granted_, canonical) != granted_.end()) return;
    granted_.push_back(canonical);
    if (!store_) return;
    std::string text;
    for (const fs::path& folder : granted_) {
        text += folder.native();
        text += '\0';
    }
    std::error_code created;
    // Creates the store's folder first so the first grant can be written where that folder does
    // not yet exist.
    fs::create_directories(store_->parent_path(), created);
    (void)replace_file_contents(store_->native(),
                                std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// True when the path is a granted folder or lies inside one.
bool FolderGrants::covers(const fs::path& canonical) const {
    std::lock_guard lock(mutex_);
    return std::ranges::any_of(granted_, [&](const fs::path& folder) { return path_is_within(canonical, folder); });
}

// Because the fixed rules run first, a stored grant of, for example, /etc still does not cover
// /etc/x.
std::optional<std::string> FolderGrants::refusal(const fs::path& canonical) const {
    if (auto never = never_authorised_reason(canonical, home_)) return never;
    if (covers(canonical)) return std::nullopt;
    return fmt::format("folder {} cannot be authorized: it was not picked in the folder dialog", canonical.string());
}

}  // namespace selvras
