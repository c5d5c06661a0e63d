// The store's four tables and the two sets the actor opens them in.
//
//   "blobs-0"            Hash -> EntryState
//   "tags-0"             Tag -> HashAndFormat (33 bytes)
//   "inline-data-0"      Hash -> the data of a small complete blob
//   "inline-outboard-0"  Hash -> the outboard of a blob whose outboard is small
//
// `Tables` (write set) holds the batch's `DeleteSet` and what the batch must
// make durable before its commit (folders that gained names).
#pragma once

#include <expected>
#include <filesystem>
#include <set>

#include "pellix-blobs/store/options.hpp"
#include "pellix-blobs/store/types.hpp"
#include "tulm/db.hpp"

namespace pellix::blobs {

inline constexpr tulm::TableDefinition<Hash, EntryState> BLOBS_TABLE("blobs-0");
inline constexpr tulm::TableDefinition<Tag, HashAndFormat> TAGS_TABLE("tags-0");
inline constexpr tulm::TableDefinition<Hash, tulm::Bytes> INLINE_DATA_TABLE("inline-data-0");
inline constexpr tulm::TableDefinition<Hash, tulm::Bytes> INLINE_OUTBOARD_TABLE("inline-outboard-0");

struct Tables {
    tulm::Table<Hash, EntryState> blobs;
    tulm::Table<Tag, HashAndFormat> tags;
    tulm::Table<Hash, tulm::Bytes> inline_data;
    tulm::Table<Hash, tulm::Bytes> inline_outboard;
    DeleteSet& delete_after_commit;
    // Folders whose new names must reach the disk before the commit.
    std::set<std::filesystem::path>& dirs_to_sync;

    static std::expected<Tables, tulm::TableError> new_(tulm::WriteTransaction& txn, DeleteSet& deletes,
                                                        std::set<std::filesystem::path>& dirs_to_sync);
};

struct ReadOnlyTables {
    tulm::ReadOnlyTable<Hash, EntryState> blobs;
    tulm::ReadOnlyTable<Tag, HashAndFormat> tags;
    tulm::ReadOnlyTable<Hash, tulm::Bytes> inline_data;
    tulm::ReadOnlyTable<Hash, tulm::Bytes> inline_outboard;

    static std::expected<ReadOnlyTables, tulm::TableError> new_(const tulm::ReadTransaction& txn);
};

// Every key of "blobs-0", or the first storage error met.
template <class T>
std::expected<std::vector<Hash>, tulm::StorageError> collect_blob_hashes(const T& tables) {
    std::vector<Hash> out;
    auto range = tables.blobs.iter();
    if (!range) return std::unexpected(range.error());
    for (auto& item : *range) {
        if (!item) return std::unexpected(item.error());
        auto key = item->key();
        if (!key) return std::unexpected(key.error());
        out.push_back(*key);
    }
    return out;
}

}  // namespace pellix::blobs
