// The page manager's side of the "allocator_state" system table: reserving
// and filling its entries at a quick-repair commit, and restoring the
// allocators from it after an unclean shutdown.
#include <mutex>

#include <fmt/format.h>

#include "platform/panic.hpp"
#include "tulm/endian.hpp"
#include "tulm/tree_store/btree.hpp"
#include "tulm/tree_store/btree_iters.hpp"
#include "tulm/tree_store/page_store/page_manager.hpp"
#include "tulm/types.hpp"

namespace tulm {

namespace {

// A table can hold no more regions than a page number can name.
constexpr uint64_t MAX_REGIONS = uint64_t{1} << MAX_PAGE_INDEX_BITS;

}  // namespace

// Writes zero-filled placeholders of the final lengths for every region, for the region tracker
// and for the transaction id, so that `save_allocator_state` can later fill them with
// `insert_inplace`, which allocates and frees nothing. The region count and tracker length are
// read under the state lock, which is released before the tree is changed. The returned count must
// be passed back to `save_allocator_state`.
std::expected<uint32_t, StorageError> PageManager::reserve_allocator_state(BtreeWriter& tree,
                                                                          TransactionId transaction_id) {
    uint32_t regions;
    size_t tracker_len;
    {
        std::lock_guard l(state_lock_);
        regions = state_.header.layout().num_regions();
        tracker_len = state_.allocators.region_tracker.serialized_len();
    }
    const std::vector<uint8_t> region_placeholder(region_header_size_, 0);
    for (uint32_t i = 0; i < regions; ++i) {
        auto key = AllocatorStateKey::for_region(i).to_bytes();
        if (auto r = tree.insert(key, region_placeholder); !r) return std::unexpected(r.error());
    }
    {
        const std::vector<uint8_t> tracker_placeholder(tracker_len, 0);
        auto key = AllocatorStateKey::region_tracker().to_bytes();
        if (auto r = tree.insert(key, tracker_placeholder); !r) return std::unexpected(r.error());
    }
    // The id is stored as 8 little-endian bytes; `is_valid_allocator_state` rejects a value of any
    // other width.
    uint8_t id[8];
    store_le64(id, transaction_id.value);
    auto key = AllocatorStateKey::transaction_id().to_bytes();
    if (auto r = tree.insert(key, Bytes(id, 8)); !r) return std::unexpected(r.error());
    return regions;
}

// Returns false without writing anything when the region count differs from the one reserved: for
// example, 4 regions reserved but a file now of 5 would have no entry for region 4. Otherwise it
// frees the tracker page, overwrites each reserved entry, then marks the tracker page allocated
// again, and returns true.
std::expected<bool, StorageError> PageManager::save_allocator_state(BtreeWriter& tree, uint32_t regions) {
    PageNumber tracker_page;
    {
        std::lock_guard l(state_lock_);
        if (regions != state_.header.layout().num_regions()) return false;
        tracker_page = state_.header.region_tracker;
    }
    // The saved state shows the tracker page free: the page that holds the
    // tracker after a quick repair is chosen again then. A tracker page that
    // this transaction allocated for a tree means the allocator state was
    // damaged; freeing it would pull the page from under that tree.
    if (uncommitted(tracker_page)) {
        return std::unexpected(StorageError::corrupted(fmt::format(
            "the region tracker page {} was handed out as a page of a tree", tracker_page.to_string())));
    }
    // The tracker page is freed before any allocator is serialized, so that the bytes written
    // below show it free.
    if (auto f = free(tracker_page); !f) return std::unexpected(f.error());

    // The lambda gathers every early return in one place, so the tracker page below is marked
    // allocated again whether the saving succeeded or failed.
    auto saved = [&]() -> std::expected<bool, StorageError> {
        for (uint32_t i = 0; i < regions; ++i) {
            std::vector<uint8_t> bytes;
            {
                // Each region is copied under its own short lock; the lock is not held across the
                // tree change that follows.
                std::lock_guard l(state_lock_);
                bytes = state_.allocators.region_allocators[i].to_bytes();
            }
            auto key = AllocatorStateKey::for_region(i).to_bytes();
            if (auto r = tree.insert_inplace(key, bytes); !r) return std::unexpected(r.error());
        }
        std::vector<uint8_t> bytes;
        {
            std::lock_guard l(state_lock_);
            bytes = state_.allocators.region_tracker.to_bytes();
        }
        auto key = AllocatorStateKey::region_tracker().to_bytes();
        if (auto r = tree.insert_inplace(key, bytes); !r) return std::unexpected(r.error());
        return true;
    }();

    // Marking fails only if the page was handed out between the free and this point; the assertion
    // treats that as a broken rule, not as a storage error.
    auto marked = mark_page_allocated(tracker_page);
    SLV_ASSERT(marked.has_value(), "the region tracker page was taken while the allocator state was saved");
    return saved;
}

// True only when the stored transaction id is present, is 8 bytes wide and equals the last
// committed id; a table left by an older commit gives false, not an error.
std::expected<bool, StorageError> PageManager::is_valid_allocator_state(const Btree& tree) const {
    auto key = AllocatorStateKey::transaction_id().to_bytes();
    auto value = tree.get(key);
    if (!value) return std::unexpected(value.error());
    // A table without its transaction id, or with one of another width, was
    // not written by a quick-repair commit: it is not used, and the open
    // takes the full repair instead.
    if (!*value || (*value)->bytes().size() != 8) return false;
    const TransactionId stored(load_le64((*value)->bytes().data()));
    auto latest = get_last_committed_transaction_id();
    if (!latest) return std::unexpected(latest.error());
    return stored == *latest;
}

// Replaces the allocators with the saved ones. The table must be valid: a lookup error is
// returned, but a valid answer of false fails the assertion.
std::expected<void, StorageError> PageManager::load_allocator_state(const Btree& tree) {
    auto valid = is_valid_allocator_state(tree);
    if (!valid) return std::unexpected(valid.error());
    SLV_ASSERT(*valid, "allocator state loaded that does not belong to the latest commit");

    // The regions are stored under consecutive keys from region 0 on.
    std::vector<BuddyAllocator> regions;
    const auto first = AllocatorStateKey::for_region(0).to_bytes();
    const auto last = AllocatorStateKey::for_region(UINT32_MAX).to_bytes();
    // The scan covers every region key. The loop requires them to be 0, 1, 2 and so on without a
    // gap: entries for regions 0, 1 and 3 fail at i = 2.
    auto entries = view_range(tree, RawBound::included(first), RawBound::included(last));
    if (!entries) return std::unexpected(entries.error());
    while (true) {
        auto entry = entries->next();
        if (!entry) return std::unexpected(entry.error());
        if (!*entry) break;
        const uint64_t i = regions.size();
        auto key = AllocatorStateKey::from_bytes((*entry)->key());
        if (!key || key->tag != AllocatorStateKey::Tag::Region || key->region != i || i >= MAX_REGIONS) {
            return std::unexpected(StorageError::corrupted(
                fmt::format("allocator_state holds no region {} where it should follow on region {}", i, i - 1)));
        }
        auto allocator = BuddyAllocator::from_bytes((*entry)->value());
        if (!allocator) {
            return std::unexpected(StorageError::corrupted(
                fmt::format("allocator_state region {}: {}", i, allocator.error().corruption_message())));
        }
        // Every saved region must have exactly the data-page capacity of this file's regions.
        if (allocator->capacity() != region_max_data_pages_) {
            return std::unexpected(StorageError::corrupted(fmt::format(
                "allocator_state region {} has a capacity of {} pages, the file {}", i, allocator->capacity(),
                region_max_data_pages_)));
        }
        regions.push_back(std::move(*allocator));
    }
    if (regions.empty()) return std::unexpected(StorageError::corrupted("allocator_state holds no regions"));

    auto key = AllocatorStateKey::region_tracker().to_bytes();
    auto value = tree.get(key);
    if (!value) return std::unexpected(value.error());
    if (!*value) return std::unexpected(StorageError::corrupted("allocator_state holds no region tracker"));
    auto tracker = RegionTracker::from_bytes((*value)->bytes());
    if (!tracker) return std::unexpected(tracker.error());
    // The tracker may cover more regions than were saved, never fewer: a tracker of 3 regions for
    // 4 saved regions is rejected.
    if (tracker->len() < regions.size()) {
        return std::unexpected(StorageError::corrupted(fmt::format(
            "allocator_state region tracker of {} regions for {} regions", tracker->len(), regions.size())));
    }

    {
        // The loaded allocators are checked and resized to the header's layout before
        // `state_.allocators` is replaced. A mismatch therefore leaves the current allocators as
        // they were.
        std::lock_guard l(state_lock_);
        Allocators loaded(std::move(*tracker), std::move(regions));
        const DatabaseLayout layout = state_.header.layout();
        if (!loaded.can_resize_to(layout)) {
            return std::unexpected(StorageError::corrupted(
                "allocator_state does not fit the file's regions: pages it would drop are in use"));
        }
        loaded.resize_to(layout);
        state_.allocators = std::move(loaded);
    }
    // The saved state shows the tracker page free, so a tracker page is allocated afresh here. On
    // failure the recovery flags below stay set.
    if (auto t = allocate_region_tracker_page(); !t) return t;
    {
        std::lock_guard l(state_lock_);
        // The recovery flags are cleared only after every step has succeeded; the atomic is stored
        // with release order after the header flag is cleared.
        state_.header.recovery_required = false;
    }
    needs_recovery_.store(false, std::memory_order_release);
    return {};
}

}  // namespace tulm
