// The allocator state of a whole database: one buddy allocator per region and
// the region tracker, which records for every block order the regions that
// may still have a free block of that order.
//
// Byte forms: the region header at the start of every region (its
// allocator's state after a clean close), the region tracker page, and the
// values of the "allocator_state" table. Plain values: they live inside the
// page manager's state and are touched only under its lock.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "tulm/error.hpp"
#include "tulm/page_store/bitmap.hpp"
#include "tulm/page_store/buddy_allocator.hpp"
#include "tulm/page_store/layout.hpp"
#include "tulm/page_store/page_number.hpp"

namespace tulm {

class CachedFile;
struct DatabaseHeader;

inline constexpr uint8_t TRACKER_ORDERS = MAX_MAX_ORDER + 1;

class RegionTracker {
public:
    explicit RegionTracker(uint32_t capacity, uint8_t orders = TRACKER_ORDERS);

    // Lowest region that may have a free block of the order.
    std::optional<uint32_t> find_free(uint8_t order) const;
    // The region may have free blocks of orders 0 to `order`.
    void mark_free(uint8_t order, uint32_t region);
    // The region has no free block of `order` or higher.
    void mark_full(uint8_t order, uint32_t region);
    void resize(uint32_t new_capacity);

    uint32_t len() const { return trackers_[0].len(); }
    uint32_t capacity() const { return trackers_[0].capacity(); }

    size_t serialized_len() const;
    std::vector<uint8_t> to_bytes() const;
    // Refuses bytes that do not hold 21 equally long, well-formed trees.
    static std::expected<RegionTracker, StorageError> from_bytes(std::span<const uint8_t> bytes);

    friend bool operator==(const RegionTracker&, const RegionTracker&) = default;

private:
    RegionTracker() = default;
    std::vector<BitmapTree> trackers_;
};

struct Allocators {
    RegionTracker region_tracker;
    std::vector<BuddyAllocator> region_allocators;

    // A file whose pages are all free.
    explicit Allocators(const DatabaseLayout& layout);
    Allocators(RegionTracker tracker, std::vector<BuddyAllocator> allocators)
        : region_tracker(std::move(tracker)), region_allocators(std::move(allocators)) {}

    // The state a clean close left in the region headers and the tracker page.
    static std::expected<Allocators, StorageError> from_bytes(const DatabaseHeader& header,
                                                              const CachedFile& storage);
    // Writes the state into the region headers and the region tracker page
    // (through the write buffer; the caller flushes).
    std::expected<void, StorageError> flush_to(PageNumber region_tracker_page, const DatabaseLayout& layout,
                                               CachedFile& storage) const;
    // Follows a grown or shrunk file.
    void resize_to(const DatabaseLayout& new_layout);
    // Whether `resize_to` can shrink to the layout: every page it drops must
    // be free. Allocator state read from a file may not allow it.
    bool can_resize_to(const DatabaseLayout& new_layout) const;

    friend bool operator==(const Allocators&, const Allocators&) = default;
};

}  // namespace tulm
