/*
 * Keeps one region's free blocks and handed-out blocks in per-order bitmaps, and serves
 * allocation, freeing, resizing and a byte form from them. Block i/o (index i at order o) covers
 * pages i·2^o to (i+1)·2^o − 1, and its buddy is i ^ 1 at the same order. alloc_inner and
 * record_alloc_inner split blocks and free_inner merges them. allocated_ only records what alloc,
 * alloc_lowest and record_alloc handed out, so that free can refuse anything else.
 */
#include "tulm/page_store/buddy_allocator.hpp"

#include <bit>

#include <fmt/format.h>

#include "platform/panic.hpp"
#include "tulm/base/endian.hpp"

namespace tulm {

namespace {

// log2 of a power-of-two capacity, capped at MAX_MAX_ORDER: 16 gives 4, and 2^22 gives 20.
uint8_t max_order_for(uint32_t capacity) {
    return static_cast<uint8_t>(std::min<int>(std::bit_width(capacity) - 1, MAX_MAX_ORDER));
}

}  // namespace

BuddyAllocator::BuddyAllocator(uint32_t num_pages, uint32_t max_page_capacity) {
    SLV_ASSERT(max_page_capacity != 0, "a region allocator needs a capacity");
    SLV_ASSERT(std::has_single_bit(max_page_capacity),
               "a region's page capacity must be a power of two");
    SLV_ASSERT(num_pages <= max_page_capacity, "more free pages than the region can hold");
    // Order o gets capacity >> o bits (16, 8, 4, 2, 1 for 16 pages), and its tree starts all set,
    // so nothing is free until the pass below clears some bits.
    max_order_ = max_order_for(max_page_capacity);
    uint32_t c = max_page_capacity;
    for (uint8_t o = 0; o <= max_order_; ++o) {
        free_.emplace_back(c);
        allocated_.push_back(FlatBitmap::new_empty(c));
        c /= 2;
    }
    // Going from the top order down, a stays a multiple of the current block size, so each cleared
    // bit is an aligned block. For 13 of 16 pages the pass frees 0/3 (pages 0-7), 2/2 (pages 8-11)
    // and 12/0.
    uint64_t a = 0;
    for (int o = max_order_; o >= 0; --o) {
        uint64_t block = uint64_t{1} << o;
        while (a + block <= num_pages) {
            free_[o].clear(static_cast<uint32_t>(a >> o));
            a += block;
        }
    }
    SLV_ASSERT(a == num_pages, "greedy free-block split does not cover the region");
    len_ = num_pages;
}

// Takes a block of exactly this order and does not record it in allocated_. It is the lowest free
// block of this order; failing that, a block of the next order is taken recursively and split,
// returning its left half 2u and freeing its right half 2u+1. One free order-3 block in 8 pages,
// asked for order 0, leaves 1/2, 1/1 and 1/0 free.
std::optional<uint32_t> BuddyAllocator::alloc_inner(uint8_t order) {
    if (order > max_order_) return std::nullopt;
    if (auto b = free_[order].find_first_unset()) {
        free_[order].set(*b);
        return b;
    }
    auto upper = alloc_inner(static_cast<uint8_t>(order + 1));
    if (!upper) return std::nullopt;
    uint32_t lower = *upper * 2;
    free_[order].clear(lower + 1);
    return lower;
}

// Only the returned block is marked in allocated_; blocks split on the way stay unmarked.
std::optional<uint32_t> BuddyAllocator::alloc(uint8_t order) {
    auto b = alloc_inner(order);
    if (b) allocated_[order].set(*b);
    return b;
}

// Takes one candidate per order from order up to max_order_, keeps the one starting lowest (in
// units of 2^order pages) and hands the rest back through free_inner. With 6/0 and 0/2 free in 8
// pages, first is 6. Order 1 then splits 0/2 into 0/1, which starts lower, so 6 is freed. The
// winner 0/1 is finally cut down to 0/0.
std::optional<uint32_t> BuddyAllocator::alloc_lowest(uint8_t order) {
    auto first = alloc_inner(order);
    if (!first) return std::nullopt;
    uint32_t best = *first;
    uint8_t best_order = order;
    uint64_t start = best;  // in units of 2^order pages
    for (uint8_t o = order + 1; o <= max_order_; ++o) {
        auto q = alloc_inner(o);
        if (!q) continue;
        uint64_t q_start = uint64_t{*q} << (o - order);
        if (q_start < start) {
            free_inner(best, best_order);
            best = *q;
            best_order = o;
            start = q_start;
        } else {
            free_inner(*q, o);
        }
    }
    // Each cut keeps the left half and frees the right one, so best doubles until it equals start.
    while (best_order > order) {
        --best_order;
        best *= 2;
        free_[best_order].clear(best + 1);
    }
    SLV_ASSERT(best == start, "lowest block lost its address while being cut down");
    allocated_[order].set(best);
    return best;
}

// Walks up through the ancestors, using index >> (o - order) at order o. The first clear bit is an
// enclosing free block. Leaving a bitmap's range, or passing the top order, gives false.
bool BuddyAllocator::is_free_block(uint32_t page_index, uint8_t order) const {
    for (uint8_t o = order; o <= max_order_; ++o) {
        uint32_t i = page_index >> (o - order);
        if (i >= free_[o].len()) return false;
        if (!free_[o].get(i)) return true;
    }
    return false;
}

// When the block is not free at its own order, its parent is taken first, recursively, and only
// then its sibling is freed, so splits run from the top down. On a free 8-page region,
// record_alloc(5, 0) takes 0/3 and frees 0/2, 3/1 and 4/0.
void BuddyAllocator::record_alloc_inner(uint32_t page_index, uint8_t order) {
    if (!free_[order].get(page_index)) {
        free_[order].set(page_index);
        return;
    }
    SLV_ASSERT(order < max_order_, "recorded a block that is not free");
    record_alloc_inner(page_index / 2, static_cast<uint8_t>(order + 1));
    free_[order].clear(page_index ^ 1);
}

void BuddyAllocator::record_alloc(uint32_t page_index, uint8_t order) {
    SLV_ASSERT(order <= max_order_, fmt::format("order {} above the region's {}", order, max_order_));
    SLV_ASSERT(is_free_block(page_index, order),
               fmt::format("recorded block {}/{} is not free", page_index, order));
    allocated_[order].set(page_index);
    record_alloc_inner(page_index, order);
}

// While the buddy i ^ 1 is free at order k, it leaves free_[k] and the pair moves up as i / 2. The
// first buddy that is taken stops the walk, and the merged block is freed at that order. Top-order
// blocks have no buddy.
void BuddyAllocator::free_inner(uint32_t page_index, uint8_t order) {
    uint32_t i = page_index;
    uint8_t k = order;
    while (k < max_order_) {
        uint32_t buddy = i ^ 1;
        if (free_[k].get(buddy)) {
            free_[k].clear(i);
            return;
        }
        free_[k].set(buddy);
        i /= 2;
        ++k;
    }
    free_[max_order_].clear(i);
}

// A block is accepted only when allocated_ marks it at this order and free_ shows it taken; both
// checks run before any bit changes.
std::expected<void, StorageError> BuddyAllocator::free(uint32_t page_index, uint8_t order) {
    if (order > max_order_ || page_index >= allocated_[order].len()) {
        return std::unexpected(StorageError::corrupted(fmt::format(
            "freed block {}/{} lies outside a region of {} pages", page_index, order, capacity())));
    }
    if (!allocated_[order].get(page_index) || !free_[order].get(page_index)) {
        return std::unexpected(StorageError::corrupted(
            fmt::format("double free of block {}/{}: it is not allocated", page_index, order)));
    }
    allocated_[order].clear(page_index);
    free_inner(page_index, order);
    return {};
}

bool BuddyAllocator::is_allocated(uint32_t page_index, uint8_t order) const {
    if (order > max_order_ || page_index >= allocated_[order].len()) return false;
    return allocated_[order].get(page_index);
}

// Growing frees pages [len_, new_size); shrinking takes pages [new_size, len_), and
// record_alloc_inner asserts those are free. The cover first climbs, using blocks of a's alignment
// 2^countr_zero(a) below max_order_, then descends greedily from the top order. Going from 13 to
// 16 pages uses 13/0 then 7/1, and shrinking back takes the same two blocks.
void BuddyAllocator::resize(uint32_t new_size) {
    SLV_ASSERT(new_size <= capacity(), "region allocator resized beyond its capacity");
    const bool grow = new_size > len_;
    const uint64_t from = grow ? len_ : new_size;
    const uint64_t to = grow ? new_size : len_;
    auto step = [&](uint32_t index, uint8_t order) {
        if (grow) {
            free_inner(index, order);
        } else {
            record_alloc_inner(index, order);
        }
    };
    uint64_t a = from;
    while (a < to) {
        // Zero is aligned to every order; 32 ends the climb at once and leaves page 0 to the
        // descent.
        int t = a == 0 ? 32 : std::countr_zero(a);
        if (t >= max_order_ || a + (uint64_t{1} << t) > to) break;
        step(static_cast<uint32_t>(a >> t), static_cast<uint8_t>(t));
        a += uint64_t{1} << t;
    }
    // Here a is a multiple of the block size that stopped the climb (or of 2^max_order_), so each
    // block taken below is aligned.
    for (int o = max_order_; o >= 0; --o) {
        while (a + (uint64_t{1} << o) <= to) {
            step(static_cast<uint32_t>(a >> o), static_cast<uint8_t>(o));
            a += uint64_t{1} << o;
        }
    }
    SLV_ASSERT(a == to, "resize did not cover the pages it added or removed");
    len_ = new_size;
}

// Steps back from the last page. For each p, the smallest order whose block holding p is free adds
// its size, and p moves back by that size. With 13 pages and 0/3 taken, 12/0 adds 1; p = 11 lies
// in 2/2 and adds 4; p = 7 lies in no free block, so the result is 5.
uint32_t BuddyAllocator::trailing_free_pages() const {
    if (len_ == 0) return 0;
    uint64_t p = len_ - 1;
    uint32_t count = 0;
    while (true) {
        std::optional<uint8_t> found;
        for (uint8_t o = 0; o <= max_order_; ++o) {
            uint64_t i = p >> o;
            if (i < free_[o].len() && !free_[o].get(static_cast<uint32_t>(i))) {
                found = o;
                break;
            }
        }
        if (!found) break;
        uint64_t block = uint64_t{1} << *found;
        count += static_cast<uint32_t>(block);
        if (p < block) break;
        p -= block;
    }
    return count;
}

std::optional<uint8_t> BuddyAllocator::highest_free_order() const {
    for (int o = max_order_; o >= 0; --o) {
        if (free_[o].has_unset()) return static_cast<uint8_t>(o);
    }
    return std::nullopt;
}

// ---- byte form -------------------------------------------------------------

size_t BuddyAllocator::serialized_len() const {
    // Eight header bytes (top order, three zero bytes, u32 page count), then two u32 end offsets
    // per order, then the bitmaps. The size depends only on the capacity.
    size_t n = 8 + 8 * (size_t{max_order_} + 1);
    for (const auto& t : free_) n += t.serialized_len();
    for (const auto& a : allocated_) n += a.serialized_len();
    return n;
}

// Table entries hold absolute end offsets: the first orders entries end the free trees and the
// next orders entries end the allocated bitmaps, order 0 first in both. Each part starts where the
// previous one ends.
void BuddyAllocator::write_to(uint8_t* out) const {
    const size_t orders = size_t{max_order_} + 1;
    out[0] = max_order_;
    out[1] = out[2] = out[3] = 0;
    store_le32(out + 4, len_);
    size_t pos = 8 + 8 * orders;
    for (size_t o = 0; o < orders; ++o) {
        free_[o].write_to(out + pos);
        pos += free_[o].serialized_len();
        SLV_ASSERT(pos <= UINT32_MAX, "allocator state larger than 4 GiB");
        store_le32(out + 8 + 4 * o, static_cast<uint32_t>(pos));
    }
    for (size_t o = 0; o < orders; ++o) {
        allocated_[o].write_to(out + pos);
        pos += allocated_[o].serialized_len();
        SLV_ASSERT(pos <= UINT32_MAX, "allocator state larger than 4 GiB");
        store_le32(out + 8 + 4 * orders + 4 * o, static_cast<uint32_t>(pos));
    }
}

std::vector<uint8_t> BuddyAllocator::to_bytes() const {
    std::vector<uint8_t> out(serialized_len());
    write_to(out.data());
    return out;
}

std::expected<BuddyAllocator, StorageError> BuddyAllocator::from_bytes(std::span<const uint8_t> bytes) {
    auto bad = [](std::string what) {
        return std::unexpected(StorageError::corrupted("region allocator state: " + what));
    };
    if (bytes.size() < 8) return bad(fmt::format("{} bytes are too few", bytes.size()));
    BuddyAllocator a;
    a.max_order_ = bytes[0];
    if (a.max_order_ > MAX_MAX_ORDER) return bad(fmt::format("top order {}", a.max_order_));
    a.len_ = load_le32(bytes.data() + 4);
    const size_t orders = size_t{a.max_order_} + 1;
    size_t start = 8 + 8 * orders;
    if (start > bytes.size()) return bad("offset table runs past the end");

    for (size_t part = 0; part < 2 * orders; ++part) {
        size_t end = load_le32(bytes.data() + 8 + 4 * part);
        // Each end must lie between the previous end and the input's size, so no slice runs
        // backwards or past the bytes.
        if (end < start || end > bytes.size()) {
            return bad(fmt::format("part {} ends at {}, outside {}..{}", part, end, start, bytes.size()));
        }
        auto slice = bytes.subspan(start, end - start);
        if (part < orders) {
            auto tree = BitmapTree::from_bytes(slice);
            if (!tree) return std::unexpected(tree.error());
            a.free_.push_back(std::move(*tree));
        } else {
            auto flat = FlatBitmap::from_bytes(slice);
            if (!flat) return std::unexpected(flat.error());
            a.allocated_.push_back(std::move(*flat));
        }
        start = end;
    }

    // free_[0] has one bit per page, so its length is the capacity, which must agree with the
    // stored top order.
    const uint32_t capacity = a.free_[0].len();
    if (capacity == 0 || !std::has_single_bit(capacity) || max_order_for(capacity) != a.max_order_) {
        return bad(fmt::format("capacity {} with top order {}", capacity, a.max_order_));
    }
    if (a.len_ > capacity) return bad(fmt::format("{} pages in a region of {}", a.len_, capacity));
    uint32_t c = capacity;
    for (size_t o = 0; o < orders; ++o, c /= 2) {
        if (a.free_[o].len() != c || a.allocated_[o].len() != c) {
            return bad(fmt::format("bitmaps of order {} hold {} and {} bits, expected {}", o,
                                   a.free_[o].len(), a.allocated_[o].len(), c));
        }
        // A free block beyond the region's pages would hand out pages that
        // overlap the next region.
        const FlatBitmap& leaf = a.free_[o].level(a.free_[o].get_height() - 1);
        // countr_zero finds each clear leaf bit and clear &= clear - 1 drops it. Block i of order
        // o ends at page (i + 1) << o, which must not pass len_.
        for (size_t w = 0; w < leaf.word_count(); ++w) {
            uint64_t clear = ~leaf.word(w);
            while (clear != 0) {
                uint64_t i = w * 64 + static_cast<uint64_t>(std::countr_zero(clear));
                clear &= clear - 1;
                if (((i + 1) << o) > a.len_) {
                    return bad(fmt::format("free block {}/{} lies beyond the region's {} pages", i, o,
                                           a.len_));
                }
            }
        }
    }
    return a;
}

}  // namespace tulm
