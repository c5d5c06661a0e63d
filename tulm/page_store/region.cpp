/*
 * Keeps and persists the database's allocator state: a buddy allocator per region, plus a region
 * tracker holding one bitmap tree per block order, where a clear bit means the region may still
 * have a free block of that order. Allocators::from_bytes rebuilds the state from the region
 * headers and the tracker page. flush_to writes the same byte layout back through the file's write
 * buffer. can_resize_to and resize_to follow a file whose region count or last region changes
 * size. mark_free and mark_full keep the rule that a region marked free at some order is also
 * marked free at every lower order.
 */
#include "tulm/page_store/region.hpp"

#include <algorithm>
#include <bit>

#include <fmt/format.h>

#include "platform/panic.hpp"
#include "tulm/base/endian.hpp"
#include "tulm/page_store/cached_file.hpp"
#include "tulm/page_store/header.hpp"

namespace tulm {

// ---- RegionTracker ---------------------------------------------------------

RegionTracker::RegionTracker(uint32_t capacity, uint8_t orders) {
    SLV_ASSERT(orders > 0, "a region tracker needs order trackers");
    // Every order gets its own tree of the same capacity, so len() and capacity() can read tree 0
    // for all of them.
    trackers_.assign(orders, BitmapTree(capacity));
}

std::optional<uint32_t> RegionTracker::find_free(uint8_t order) const {
    SLV_ASSERT(order < trackers_.size(), fmt::format("order {} beyond the region tracker", order));
    // The lowest unset bit of the order's tree is the answer; the result is empty when every bit
    // is set.
    return trackers_[order].find_first_unset();
}

void RegionTracker::mark_free(uint8_t order, uint32_t region) {
    // A free block can be split into smaller ones, so every lower order is cleared too; the top is
    // clamped to the last tree, so an order past the tracker does not index out of range, whereas
    // mark_full asserts instead.
    const size_t top = std::min<size_t>(order, trackers_.size() - 1);
    for (size_t o = 0; o <= top; ++o) trackers_[o].clear(region);
}

void RegionTracker::mark_full(uint8_t order, uint32_t region) {
    SLV_ASSERT(order < trackers_.size(), fmt::format("order {} beyond the region tracker", order));
    // No free block of this order implies none of any higher order, so every tree from this order
    // upward is set.
    for (size_t o = order; o < trackers_.size(); ++o) trackers_[o].set(region);
}

void RegionTracker::resize(uint32_t new_capacity) {
    for (auto& tree : trackers_) {
        // Each tree is rebuilt at the new capacity, and only the clear bits of the old leaf level
        // are copied, so regions keep their may-be-free marks while the rest take the new tree's
        // starting state.
        BitmapTree grown(new_capacity);
        const FlatBitmap& leaf = tree.level(tree.get_height() - 1);
        for (size_t w = 0; w < leaf.word_count(); ++w) {
            // Inverting the word turns clear bits into set ones; countr_zero finds the lowest, and
            // clear &= clear - 1 drops it. Example: word 0 ending in ...11111010 yields regions 0
            // and 2.
            uint64_t clear = ~leaf.word(w);
            while (clear != 0) {
                uint64_t bit = w * 64 + static_cast<uint64_t>(std::countr_zero(clear));
                clear &= clear - 1;
                // Bits past the old length in the last word, and regions past the new capacity,
                // are skipped.
                if (bit < tree.len() && bit < new_capacity) grown.clear(static_cast<uint32_t>(bit));
            }
        }
        tree = std::move(grown);
    }
}

// An 8-byte prefix, then one tree per order, each as long as tree 0: k trees of n bytes take 8 +
// k*n bytes.
size_t RegionTracker::serialized_len() const { return 8 + trackers_.size() * trackers_[0].serialized_len(); }

std::vector<uint8_t> RegionTracker::to_bytes() const {
    const size_t each = trackers_[0].serialized_len();
    // The per-tree length is stored in a 32-bit field.
    SLV_ASSERT(each <= UINT32_MAX, "region tracker tree larger than 4 GiB");
    std::vector<uint8_t> out(serialized_len());
    // Bytes 0-3 hold the tree count and bytes 4-7 each tree's length, both little-endian; the
    // trees follow back to back.
    store_le32(out.data(), static_cast<uint32_t>(trackers_.size()));
    store_le32(out.data() + 4, static_cast<uint32_t>(each));
    for (size_t i = 0; i < trackers_.size(); ++i) {
        SLV_ASSERT(trackers_[i].serialized_len() == each, "region tracker trees differ in length");
        trackers_[i].write_to(out.data() + 8 + i * each);
    }
    return out;
}

std::expected<RegionTracker, StorageError> RegionTracker::from_bytes(std::span<const uint8_t> bytes) {
    auto bad = [](std::string what) { return std::unexpected(StorageError::corrupted("region tracker: " + what)); };
    if (bytes.size() < 8) return bad(fmt::format("{} bytes are too few", bytes.size()));
    const uint32_t k = load_le32(bytes.data());
    const uint64_t each = load_le32(bytes.data() + 4);
    // The count is pinned to TRACKER_ORDERS before the size check, which is done in 64 bits.
    if (k != TRACKER_ORDERS) return bad(fmt::format("{} order trackers instead of {}", k, TRACKER_ORDERS));
    // Only a short buffer is refused; bytes after the last tree, such as the rest of a tracker
    // page, are ignored.
    if (8 + uint64_t{k} * each > bytes.size()) {
        return bad(fmt::format("{} trackers of {} bytes do not fit in {} bytes", k, each, bytes.size()));
    }
    RegionTracker t;
    for (uint32_t i = 0; i < k; ++i) {
        auto tree = BitmapTree::from_bytes(bytes.subspan(8 + i * each, each));
        if (!tree) return std::unexpected(tree.error());
        // Every tree must have the first tree's length, since len() and capacity() read tree 0
        // only.
        if (i > 0 && tree->len() != t.trackers_[0].len()) return bad("order trackers differ in length");
        t.trackers_.push_back(std::move(*tree));
    }
    return t;
}

// ---- Allocators ------------------------------------------------------------

Allocators::Allocators(const DatabaseLayout& layout)
    : region_tracker(std::max<uint32_t>(1000, layout.num_regions())) {
    // The tracker starts with room for at least 1000 regions. Each region's allocator gets its own
    // page count but the full region's capacity, and the region is marked free up to that
    // allocator's highest order.
    const uint32_t capacity = layout.full_region_layout().num_pages();
    for (uint32_t r = 0; r < layout.num_regions(); ++r) {
        region_allocators.emplace_back(layout.region_layout(r).num_pages(), capacity);
        region_tracker.mark_free(region_allocators.back().get_max_order(), r);
    }
}

std::expected<Allocators, StorageError> Allocators::from_bytes(const DatabaseHeader& header,
                                                               const CachedFile& storage) {
    const DatabaseLayout layout = header.layout();
    const uint32_t page_size = header.page_size;
    const uint64_t region_len = layout.full_region_layout().len();
    // The tracker page's block is addressed with the full region length and a header length from
    // header.region_header_pages.
    const uint64_t header_len = uint64_t{header.region_header_pages} * page_size;

    const PageNumber t = header.region_tracker;
    // The tracker page must lie in the file: its region must exist, its order must not exceed
    // MAX_MAX_ORDER, and the block's end must not pass the region's pages. Example: index 3 at
    // order 2 covers pages 12-15, so the region needs at least 16 pages.
    if (t.region >= layout.num_regions() || t.page_order > MAX_MAX_ORDER ||
        ((uint64_t{t.page_index} + 1) << t.page_order) > layout.region_layout(t.region).num_pages()) {
        return std::unexpected(StorageError::corrupted(
            fmt::format("region tracker page {} lies outside the file's regions", t.to_string())));
    }
    auto tracker_bytes =
        storage.read_direct(t.file_offset(region_len, header_len, page_size), t.page_size_bytes(page_size));
    // Read errors pass through unchanged; parse errors below are rewrapped as corruption naming
    // the region or page that failed.
    if (!tracker_bytes) return std::unexpected(tracker_bytes.error());

    std::vector<BuddyAllocator> allocators;
    for (uint32_t r = 0; r < layout.num_regions(); ++r) {
        const uint64_t base = layout.region_base_address(r);
        // Each region header starts with a fixed prefix: byte 0 is the format version, and bytes
        // 4-7 hold the little-endian length of the allocator state after the prefix, as flush_to
        // writes it.
        auto prefix = storage.read_direct(base, REGION_HEADER_PREFIX);
        if (!prefix) return std::unexpected(prefix.error());
        if ((*prefix)[0] != REGION_FORMAT_VERSION) {
            return std::unexpected(StorageError::corrupted(
                fmt::format("region {} header has format version {}", r, (*prefix)[0])));
        }
        const uint64_t n = load_le32(prefix->data() + 4);
        // The claimed state must fit in the header bytes after the prefix; this is checked before
        // reading that many bytes.
        if (n > header_len - REGION_HEADER_PREFIX) {
            return std::unexpected(StorageError::corrupted(
                fmt::format("region {} header claims {} bytes of allocator state in {} header bytes", r, n,
                            header_len)));
        }
        auto state = storage.read_direct(base + REGION_HEADER_PREFIX, n);
        if (!state) return std::unexpected(state.error());
        auto allocator = BuddyAllocator::from_bytes(*state);
        if (!allocator) {
            return std::unexpected(StorageError::corrupted(
                fmt::format("region {}: {}", r, allocator.error().corruption_message())));
        }
        // The parsed allocator must match the file: its capacity must equal the database header's
        // and its length must equal the layout's for this region.
        if (allocator->capacity() != header.region_max_data_pages ||
            allocator->len() != layout.region_layout(r).num_pages()) {
            return std::unexpected(StorageError::corrupted(fmt::format(
                "region {} allocator of {} pages (capacity {}) does not match its layout of {} pages", r,
                allocator->len(), allocator->capacity(), layout.region_layout(r).num_pages())));
        }
        allocators.push_back(std::move(*allocator));
    }

    // The tracker bytes were read before the region loop but are parsed only now, so a region
    // error is reported before a tracker error.
    auto tracker = RegionTracker::from_bytes(*tracker_bytes);
    if (!tracker) {
        return std::unexpected(StorageError::corrupted(
            fmt::format("page {}: {}", t.to_string(), tracker.error().corruption_message())));
    }
    // The tracker may cover more regions than the file has, but not fewer.
    if (tracker->len() < layout.num_regions()) {
        return std::unexpected(StorageError::corrupted(fmt::format(
            "region tracker of {} regions for a file of {}", tracker->len(), layout.num_regions())));
    }
    return Allocators(std::move(*tracker), std::move(allocators));
}

std::expected<void, StorageError> Allocators::flush_to(PageNumber region_tracker_page,
                                                       const DatabaseLayout& layout,
                                                       CachedFile& storage) const {
    // Offsets here come from the layout, with the data section's start as the header length,
    // rather than from a database header as in from_bytes.
    const uint32_t page_size = layout.full_region_layout().page_size();
    const uint64_t region_len = layout.full_region_layout().len();
    const uint64_t header_len = layout.full_region_layout().data_section_start();
    {
        // The enclosing block ends the tracker page handle's lifetime before any region header is
        // written.
        const std::vector<uint8_t> tracker = region_tracker.to_bytes();
        auto page = storage.write(region_tracker_page.file_offset(region_len, header_len, page_size),
                                  region_tracker_page.page_size_bytes(page_size), false);
        if (!page) return std::unexpected(page.error());
        auto mem = page->mem_mut();
        SLV_ASSERT(mem.size() >= tracker.size(), "region tracker page too short for the tracker");
        std::copy(tracker.begin(), tracker.end(), mem.begin());
    }
    SLV_ASSERT(region_allocators.size() == layout.num_regions(),
               "one region allocator per region of the layout");
    for (uint32_t r = 0; r < layout.num_regions(); ++r) {
        const BuddyAllocator& a = region_allocators[r];
        const size_t n = a.serialized_len();
        // Each region's whole header area is taken as one write, and the prefix written matches
        // what from_bytes checks.
        auto page = storage.write(layout.region_base_address(r), header_len, false);
        if (!page) return std::unexpected(page.error());
        auto mem = page->mem_mut();
        // The state must fit after the prefix within the header area.
        SLV_ASSERT(REGION_HEADER_PREFIX + n <= mem.size(), "allocator state larger than the region header");
        mem[0] = REGION_FORMAT_VERSION;
        store_le32(mem.data() + 4, static_cast<uint32_t>(n));
        a.write_to(mem.data() + REGION_HEADER_PREFIX);
    }
    return {};
}

namespace {

enum class Change { None, Grow, Shrink };

// Region count decides Grow or Shrink first; with equal counts, only the last region's page count
// decides. Example: three regions each, with the layout's last region at 500 pages against an
// allocator of 400, gives Grow.
Change compare_layouts(const Allocators& a, const DatabaseLayout& layout) {
    const size_t have = a.region_allocators.size();
    const size_t want = layout.num_regions();
    if (want > have) return Change::Grow;
    if (want < have) return Change::Shrink;
    const uint32_t last_pages = layout.region_layout(layout.num_regions() - 1).num_pages();
    const uint32_t last_len = a.region_allocators.back().len();
    if (last_pages > last_len) return Change::Grow;
    if (last_pages < last_len) return Change::Shrink;
    return Change::None;
}

}  // namespace

bool Allocators::can_resize_to(const DatabaseLayout& layout) const {
    // An empty allocator list or empty layout is never resizable, and every allocator's capacity
    // must equal the new full region's page count.
    if (region_allocators.empty() || layout.num_regions() == 0) return false;
    const uint32_t capacity = layout.full_region_layout().num_pages();
    for (const auto& a : region_allocators) {
        if (a.capacity() != capacity) return false;
    }
    switch (compare_layouts(*this, layout)) {
        case Change::None: return true;
        // Growing must not cut any existing region.
        case Change::Grow:
            for (uint32_t r = 0; r < region_allocators.size(); ++r) {
                if (layout.region_layout(r).num_pages() < region_allocators[r].len()) return false;
            }
            return true;
        case Change::Shrink: {
            const uint32_t last = layout.num_regions() - 1;
            const BuddyAllocator& a = region_allocators[last];
            const uint32_t pages = layout.region_layout(last).num_pages();
            // Shrinking checks the last region the layout keeps: either it loses nothing or its
            // trailing free pages cover the cut. Example: 1000 pages cut to 900 need at least 100
            // trailing free pages. The short-circuit keeps a.len() - pages from wrapping.
            return a.len() <= pages || a.trailing_free_pages() >= a.len() - pages;
        }
    }
    return false;
}

void Allocators::resize_to(const DatabaseLayout& layout) {
    const uint32_t capacity = layout.full_region_layout().num_pages();
    switch (compare_layouts(*this, layout)) {
        case Change::None: return;
        case Change::Grow:
            for (uint32_t r = 0; r < layout.num_regions(); ++r) {
                const uint32_t pages = layout.region_layout(r).num_pages();
                if (r < region_allocators.size()) {
                    BuddyAllocator& a = region_allocators[r];
                    // Existing regions may only grow; a region that grew gains a free block, and
                    // the tracker is cleared at its highest free order and every lower one.
                    SLV_ASSERT(pages >= a.len(), "a region would lose pages while the file grows");
                    if (pages != a.len()) {
                        a.resize(pages);
                        auto order = a.highest_free_order();
                        SLV_ASSERT(order.has_value(), "a grown region has no free block");
                        region_tracker.mark_free(*order, r);
                    }
                } else {
                    // A new region gets a fresh allocator; the tracker doubles its capacity until
                    // r is below its length, e.g. from 1000 to 2000 for region 1000.
                    BuddyAllocator a(pages, capacity);
                    while (r >= region_tracker.len()) region_tracker.resize(region_tracker.capacity() * 2);
                    auto order = a.highest_free_order();
                    SLV_ASSERT(order.has_value(), "a new region has no free block");
                    region_tracker.mark_free(*order, r);
                    region_allocators.push_back(std::move(a));
                }
            }
            return;
        case Change::Shrink: {
            for (uint32_t r = layout.num_regions(); r < region_allocators.size(); ++r) {
                // Marking dropped regions full at order 0 sets them in every tree, so find_free
                // never returns them; this is done before their allocators are erased.
                region_tracker.mark_full(0, r);
            }
            region_allocators.erase(region_allocators.begin() + layout.num_regions(), region_allocators.end());
            // After erasing, the last kept region is cut to its new page count if it is longer;
            // resize_to does not check here that the cut pages are free, while can_resize_to does.
            BuddyAllocator& last = region_allocators.back();
            const uint32_t pages = layout.region_layout(layout.num_regions() - 1).num_pages();
            if (last.len() > pages) last.resize(pages);
            return;
        }
    }
}

}  // namespace tulm
