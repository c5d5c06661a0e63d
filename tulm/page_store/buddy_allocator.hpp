// The page allocator of one region: blocks of 2^order pages, aligned to their
// size, split and merged with their buddies.
//
// For every order it keeps a `BitmapTree` of the blocks that are free at
// exactly that order (clear bit = free) and a `FlatBitmap` of the blocks
// handed out at that order. The capacity (pages of a full region) is a power
// of two, so every block below the top order has its buddy.
//
// No locks: the page manager's allocator lock serialises access.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "tulm/error.hpp"
#include "tulm/page_store/bitmap.hpp"

namespace tulm {

inline constexpr uint8_t MAX_MAX_ORDER = 20;

class BuddyAllocator {
public:
    // An allocator for `max_page_capacity` pages (a power of two) whose first
    // `num_pages` pages are free.
    BuddyAllocator(uint32_t num_pages, uint32_t max_page_capacity);

    // A block of the order, the lowest free one of that order, else split from
    // the smallest larger order; none when the region has no room.
    std::optional<uint32_t> alloc(uint8_t order);
    // The free block of at least that order with the lowest address, cut down.
    std::optional<uint32_t> alloc_lowest(uint8_t order);
    // Marks a block that the caller chose as handed out; it must be free.
    void record_alloc(uint32_t page_index, uint8_t order);
    // Returns a block. A block that is not handed out at that order (a double
    // free, or a page number that this region never gave out) is refused as
    // corruption and changes nothing.
    std::expected<void, StorageError> free(uint32_t page_index, uint8_t order);

    bool is_allocated(uint32_t page_index, uint8_t order) const;
    // Whether the block lies inside a free block (of its own or a larger order).
    bool is_free_block(uint32_t page_index, uint8_t order) const;

    void resize(uint32_t new_size);
    uint32_t trailing_free_pages() const;
    std::optional<uint8_t> highest_free_order() const;

    uint32_t len() const { return len_; }
    uint32_t capacity() const { return free_[0].len(); }
    uint8_t get_max_order() const { return max_order_; }

    size_t serialized_len() const;
    void write_to(uint8_t* out) const;
    std::vector<uint8_t> to_bytes() const;
    // Refuses state bytes that do not fit their own offsets, bitmaps of the
    // wrong sizes, and free blocks beyond the region's pages.
    static std::expected<BuddyAllocator, StorageError> from_bytes(std::span<const uint8_t> bytes);

    friend bool operator==(const BuddyAllocator&, const BuddyAllocator&) = default;

private:
    BuddyAllocator() = default;

    std::optional<uint32_t> alloc_inner(uint8_t order);
    void record_alloc_inner(uint32_t page_index, uint8_t order);
    void free_inner(uint32_t page_index, uint8_t order);

    std::vector<FlatBitmap> allocated_;
    std::vector<BitmapTree> free_;
    uint32_t len_ = 0;
    uint8_t max_order_ = 0;
};

}  // namespace tulm
