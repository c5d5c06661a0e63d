// Where a store keeps its files, when bytes stay inside the database, how
// the actor batches its transactions, and the files a write batch deletes
// once it has committed.
//
// Layout of a store with root R:
//   R/blobs.db                    the database (the caller names it)
//   R/data/<hex>.data             a blob's bytes (complete or partial)
//   R/data/<hex>.olattin4         its pre-order outboard
//   R/data/<hex>.sizes4           the size slots of a partial blob
//   R/temp/<32 hex>.temp          a file being imported
// <hex> is the hash's 64 lower-case hex digits.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <utility>

#include "pellix-blobs/store/types.hpp"
#include "platform/file_system.hpp"

namespace pellix::blobs {

struct PathOptions {
    std::filesystem::path data_path;
    std::filesystem::path temp_path;

    static PathOptions new_(const std::filesystem::path& root) { return {root / "data", root / "temp"}; }
    std::filesystem::path owned_data_path(const Hash& hash) const { return data_path / (hash.to_hex() + ".data"); }
    std::filesystem::path owned_outboard_path(const Hash& hash) const {
        return data_path / (hash.to_hex() + ".olattin4");
    }
    std::filesystem::path owned_sizes_path(const Hash& hash) const { return data_path / (hash.to_hex() + ".sizes4"); }
    // A fresh name in the temporary folder (16 random bytes as hex, ".temp");
    // creates nothing.
    std::filesystem::path temp_file_name() const;
};

struct InlineOptions {
    uint64_t max_data_inlined = 16384;
    uint64_t max_outboard_inlined = 16384;
};

struct BatchOptions {
    uint64_t read_batch_messages = 10000;
    uint64_t write_batch_messages = 1000;
    std::chrono::nanoseconds read_batch_time = std::chrono::seconds(1);
    std::chrono::nanoseconds write_batch_time = std::chrono::milliseconds(500);
};

// Owned files of a hash, in the order the deletion pass visits them.
enum class OwnedFileKind : uint8_t { Outboard = 0, Data = 1, Sizes = 2 };

std::string_view to_string(OwnedFileKind kind);
std::filesystem::path owned_path(const PathOptions& paths, const Hash& hash, OwnedFileKind kind);

// Files a write batch no longer needs, deleted only after its commit: a
// failed commit deletes nothing, so no committed row can lose its file.
class DeleteSet {
public:
    void insert(const Hash& hash, OwnedFileKind kind) { set_.emplace(hash, kind); }
    void remove(const Hash& hash, OwnedFileKind kind) { set_.erase({hash, kind}); }
    bool contains(const Hash& hash, OwnedFileKind kind) const { return set_.contains({hash, kind}); }
    bool empty() const { return set_.empty(); }
    size_t size() const { return set_.size(); }
    const std::set<std::pair<Hash, OwnedFileKind>>& items() const { return set_; }

    // Deletes every file in hash order, then outboard, data, sizes; a missing
    // file is fine, other failures are logged. Never fails; empties the set.
    void apply_and_clear(const PathOptions& paths, selvras::fs::FileSystem& fs);

private:
    std::set<std::pair<Hash, OwnedFileKind>> set_;
};

}  // namespace pellix::blobs
