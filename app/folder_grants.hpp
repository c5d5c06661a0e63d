// Which folders the page may authorise. A script in the page could otherwise
// name "/" or a system folder to `p2p_configure_paths` and then read every
// file the process can read. So a folder becomes an authorised root (or the
// download folder) only when the member picked it, or a folder above it, in
// the native folder dialog, in this run or an earlier one; and the file-system
// root, the home folder itself (and any folder holding it) and the system's
// own folders are never accepted, picked or not.
//
// Picks are kept in the file "authorized-folders" in the application's
// configuration folder (canonical paths, each ended by a NUL byte), so a
// folder picked once stays granted when the application starts again.
//
// Thread-safe: the dialog grants on the event-loop thread while commands ask
// on the runtime.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace selvras {

inline constexpr const char* folder_grants_file = "authorized-folders";

// Why `canonical` may never be authorised, or nothing. `home` is the user's
// home folder (canonical; empty when unknown).
std::optional<std::string> never_authorised_reason(const std::filesystem::path& canonical,
                                                   const std::filesystem::path& home);

class FolderGrants {
public:
    // `store` is where picks are kept (nothing: in memory only); picks kept
    // there earlier are read back. `home` as above.
    FolderGrants(std::optional<std::filesystem::path> store, std::filesystem::path home);

    // A folder the member picked in the dialog (canonical). A failure to keep
    // it on disk leaves it granted for this run.
    void grant(const std::filesystem::path& canonical);

    // Whether `canonical` is a picked folder or lies below one.
    bool covers(const std::filesystem::path& canonical) const;

    // Nothing when `canonical` may be authorised, else the text to answer.
    std::optional<std::string> refusal(const std::filesystem::path& canonical) const;

    const std::filesystem::path& home() const { return home_; }

private:
    std::optional<std::filesystem::path> store_;
    std::filesystem::path home_;
    mutable std::mutex mutex_;
    std::vector<std::filesystem::path> granted_;
};

}  // namespace selvras
