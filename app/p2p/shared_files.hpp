// The files this node has shared through `p2p_share_file`, by content hash:
// the provider serves a blob only when it is listed here and its file is
// still the one that was shared (same inode, length and modification time).
// Content the node merely downloaded, or a shared file edited since, is not
// served.
//
// The list outlives the process in "shared-files.json" in the node folder
// (rewritten whole, atomically, on each new share), so tickets handed out
// before a restart keep working. A missing or unreadable list starts empty.
//
// Any thread; members lock internally. `admits` touches the file system
// (one walk of the file's path), which is quick and done inline.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "app/p2p/share_checks.hpp"

namespace selvras::p2p {

inline constexpr std::string_view shared_files_name = "shared-files.json";

using ContentHash = std::array<std::uint8_t, 32>;

class SharedFiles {
public:
    // The list kept in `node_folder` (read now, blocking).
    static std::shared_ptr<SharedFiles> load(std::filesystem::path node_folder);

    // Records (or replaces) the share of `hash` and saves the list
    // (blocking). The failure is the operating system's error.
    std::error_code add(const ContentHash& hash, std::filesystem::path file, FileIdentity identity);

    // Whether a peer may fetch `hash`.
    bool admits(const ContentHash& hash) const;

    struct Entry {
        std::filesystem::path file;
        FileIdentity identity;
    };
    std::optional<Entry> find(const ContentHash& hash) const;

private:
    explicit SharedFiles(std::filesystem::path file) : file_(std::move(file)) {}
    std::string serialize_locked() const;

    std::filesystem::path file_;
    mutable std::mutex mutex_;
    std::map<ContentHash, Entry> entries_;
};

}  // namespace selvras::p2p
