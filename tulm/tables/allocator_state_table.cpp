/*
 * Stores and reloads the page manager's allocator state in the allocator_state table.
 * reserve_allocator_state sizes zero-filled placeholders from the page manager's current shape and
 * returns the region count it reserved for. save_allocator_state must then be given that count,
 * and overwrites the placeholders in place with the state the page manager reports. At open,
 * is_valid_allocator_state matches the stored transaction id against the last committed one.
 * load_allocator_state, which requires a valid table, decodes the regions in key order and the
 * tracker, and hands both to the page manager.
 */
#include "tulm/tables/allocator_state_table.hpp"

#include <fmt/format.h>

#include "platform/panic.hpp"
#include "tulm/base/endian.hpp"
#include "tulm/base/keys.hpp"
#include "tulm/btree/btree_iters.hpp"

namespace tulm {

namespace {

// A table can hold no more regions than a page number can name.
constexpr uint64_t MAX_REGIONS = uint64_t{1} << MAX_PAGE_INDEX_BITS;

}  // namespace

Result<uint32_t> reserve_allocator_state(PageManager& mem, BtreeWriter& table, TransactionId transaction_id) {
    // The shape is read before any insert. The inserts below allocate pages and may change it, so
    // the caller passes the returned count back to save_allocator_state to detect that.
    const auto [regions, tracker_len] = mem.allocator_state_shape();
    const std::vector<uint8_t> region_placeholder(mem.region_header_bytes(), 0);
    for (uint32_t i = 0; i < regions; ++i) {
        auto key = AllocatorStateKey::for_region(i).to_bytes();
        if (auto r = table.insert(key, region_placeholder); !r) return std::unexpected(r.error());
    }
    {
        const std::vector<uint8_t> tracker_placeholder(tracker_len, 0);
        auto key = AllocatorStateKey::region_tracker().to_bytes();
        if (auto r = table.insert(key, tracker_placeholder); !r) return std::unexpected(r.error());
    }
    // The id is stored as 8 little-endian bytes; is_valid_allocator_state treats any other width
    // as not a quick-repair table.
    uint8_t id[8];
    store_le64(id, transaction_id.value);
    auto key = AllocatorStateKey::transaction_id().to_bytes();
    if (auto r = table.insert(key, Bytes(id, 8)); !r) return std::unexpected(r.error());
    return regions;
}

Result<bool> save_allocator_state(PageManager& mem, BtreeWriter& table, uint32_t regions) {
    auto state = mem.allocator_state_to_store(regions);
    if (!state) return std::unexpected(state.error());
    // No state for this region count: the placeholders are left untouched and false is returned.
    if (!*state) return false;
    for (uint32_t i = 0; i < regions; ++i) {
        auto key = AllocatorStateKey::for_region(i).to_bytes();
        // Overwriting in place keeps every key and its length, so the state captured above stays
        // the state of the file after this write.
        if (auto r = table.insert_inplace(key, (*state)->regions[i]); !r) return std::unexpected(r.error());
    }
    auto key = AllocatorStateKey::region_tracker().to_bytes();
    if (auto r = table.insert_inplace(key, (*state)->tracker); !r) return std::unexpected(r.error());
    return true;
}

Result<bool> is_valid_allocator_state(const PageManager& mem, const Btree& table) {
    auto key = AllocatorStateKey::transaction_id().to_bytes();
    auto value = table.get(key);
    if (!value) return std::unexpected(value.error());
    // A table without its transaction id, or with one of another width, was
    // not written by a quick-repair commit: it is not used, and the open
    // takes the full repair instead.
    if (!*value || (*value)->bytes().size() != 8) return false;
    const TransactionId stored(load_le64((*value)->bytes().data()));
    auto latest = mem.get_last_committed_transaction_id();
    if (!latest) return std::unexpected(latest.error());
    // A table kept by a later commit without being refreshed carries an older id. For example,
    // stored 3 against latest 4 is rejected.
    return stored == *latest;
}

Result<void> load_allocator_state(PageManager& mem, const Btree& table) {
    auto valid = is_valid_allocator_state(mem, table);
    if (!valid) return std::unexpected(valid.error());
    SLV_ASSERT(*valid, "allocator state loaded that does not belong to the latest commit");

    // The regions are stored under consecutive keys from region 0 on.
    std::vector<BuddyAllocator> regions;
    const auto first = AllocatorStateKey::for_region(0).to_bytes();
    // The range spans every region key. The check below still demands that entry i be exactly
    // region i.
    const auto last = AllocatorStateKey::for_region(UINT32_MAX).to_bytes();
    auto entries = view_range(table, RawBound::included(first), RawBound::included(last));
    if (!entries) return std::unexpected(entries.error());
    while (true) {
        auto entry = entries->next();
        if (!entry) return std::unexpected(entry.error());
        if (!*entry) break;
        const uint64_t i = regions.size();
        auto key = AllocatorStateKey::from_bytes((*entry)->key());
        // A gap, a repeat or a non-region tag ends the load as Corrupted. For example, regions 0,
        // 1, 3 fail when i is 2, reporting no region 2 after region 1. The count is also capped at
        // MAX_REGIONS.
        if (!key || key->tag != AllocatorStateKey::Tag::Region || key->region != i || i >= MAX_REGIONS) {
            return std::unexpected(StorageError::corrupted(
                fmt::format("allocator_state holds no region {} where it should follow on region {}", i, i - 1)));
        }
        auto allocator = BuddyAllocator::from_bytes((*entry)->value());
        if (!allocator) {
            return std::unexpected(StorageError::corrupted(
                fmt::format("allocator_state region {}: {}", i, allocator.error().corruption_message())));
        }
        regions.push_back(std::move(*allocator));
    }

    auto key = AllocatorStateKey::region_tracker().to_bytes();
    auto value = table.get(key);
    if (!value) return std::unexpected(value.error());
    if (!*value) return std::unexpected(StorageError::corrupted("allocator_state holds no region tracker"));
    auto tracker = RegionTracker::from_bytes((*value)->bytes());
    if (!tracker) return std::unexpected(tracker.error());
    // The page manager checks whether the decoded allocators fit the file. The test with a region
    // of another capacity shows this ending in Corrupted.
    return mem.load_allocator_state(std::move(*tracker), std::move(regions));
}

}  // namespace tulm
