/*
 * Opens the store's four tables inside one transaction, write or read, and bundles them into one
 * value. The tables are opened one after another, and the first one that fails ends the call with
 * its table error.
 */
#include "pellix-blobs/store/tables.hpp"

namespace pellix::blobs {

std::expected<Tables, tulm::TableError> Tables::new_(tulm::WriteTransaction& txn, DeleteSet& deletes,
                                                     std::set<std::filesystem::path>& dirs_to_sync) {
    auto blobs = txn.open_table(BLOBS_TABLE);
    if (!blobs) return std::unexpected(blobs.error());
    auto tags = txn.open_table(TAGS_TABLE);
    if (!tags) return std::unexpected(tags.error());
    auto data = txn.open_table(INLINE_DATA_TABLE);
    if (!data) return std::unexpected(data.error());
    auto outboard = txn.open_table(INLINE_OUTBOARD_TABLE);
    if (!outboard) return std::unexpected(outboard.error());
    // The delete set and the folder set are stored by reference, not copied, so the caller must
    // keep both alive for as long as this Tables value is used.
    return Tables{std::move(*blobs), std::move(*tags), std::move(*data), std::move(*outboard), deletes, dirs_to_sync};
}

std::expected<ReadOnlyTables, tulm::TableError> ReadOnlyTables::new_(const tulm::ReadTransaction& txn) {
    auto blobs = txn.open_table(BLOBS_TABLE);
    if (!blobs) return std::unexpected(blobs.error());
    auto tags = txn.open_table(TAGS_TABLE);
    if (!tags) return std::unexpected(tags.error());
    auto data = txn.open_table(INLINE_DATA_TABLE);
    if (!data) return std::unexpected(data.error());
    auto outboard = txn.open_table(INLINE_OUTBOARD_TABLE);
    if (!outboard) return std::unexpected(outboard.error());
    return ReadOnlyTables{std::move(*blobs), std::move(*tags), std::move(*data), std::move(*outboard)};
}

}  // namespace pellix::blobs
