// The "allocator_state" system table: the allocator state a quick-repair
// commit stores, so that the open after a crash can load it instead of
// rebuilding it from every tree.
//
// Entries: one per region (key `AllocatorStateKey::for_region`, the region's
// buddy allocator), the region tracker, and the id of the transaction that
// stored them (8 bytes). The state is written in two steps because writing
// the table changes the allocators: first placeholders of the right lengths
// are inserted (allocating pages), then the final bytes overwrite them in
// place (allocating nothing), so what is stored is exactly the state after
// the table was written. Runs on the thread of the write transaction or of
// the open.
#pragma once

#include <cstdint>
#include <optional>

#include "tulm/btree/btree_writer.hpp"
#include "tulm/tables/table_tree_base.hpp"

namespace tulm {

// Inserts zero-filled placeholders under the region, region-tracker and
// transaction-id keys; answers the number of regions reserved for.
Result<uint32_t> reserve_allocator_state(PageManager& mem, BtreeWriter& table, TransactionId transaction_id);
// Overwrites the placeholders in place with the allocator state; false
// (nothing written) when the number of regions changed meanwhile.
Result<bool> save_allocator_state(PageManager& mem, BtreeWriter& table, uint32_t regions);

// Whether the table's state was stored by the latest commit.
Result<bool> is_valid_allocator_state(const PageManager& mem, const Btree& table);
// Quick repair: installs the allocators stored in the table, which must be
// valid. Stored bytes that do not decode or do not fit the file: `Corrupted`.
Result<void> load_allocator_state(PageManager& mem, const Btree& table);

}  // namespace tulm
