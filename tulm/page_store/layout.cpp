/*
 * Sizes the region header from the allocator state it must hold, and builds and adjusts
 * `DatabaseLayout` values: the header page, then full regions, then an optional shorter trailing
 * region. `calculate` plans a layout for a wanted number of usable bytes, and `recalculate`
 * derives one from an existing file length. `reduce_last_region` trims pages off the end, and the
 * address methods map region indices to file offsets using the invariant that every region before
 * the last has the full geometry.
 */
#include "tulm/page_store/layout.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>

#include "platform/panic.hpp"
#include "tulm/page_store/buddy_allocator.hpp"

namespace tulm {

namespace {

// Rounds a bit count up to 64-bit words; `flat_len` adds a 4-byte count. For example, 100 bits
// take 2 words, so 20 bytes.
uint64_t words_for(uint64_t bits) { return (bits + 63) / 64; }
uint64_t flat_len(uint64_t bits) { return 4 + 8 * words_for(bits); }

// Each level is a flat bitmap over the words of the level below, repeated until one word suffices.
// For 4096 bits: 516 bytes, then 12 bytes for 64 bits, giving 2 levels, and 4 + 8 + 528 = 540.
uint64_t tree_len(uint64_t bits) {
    uint64_t levels = 0;
    uint64_t total = 0;
    uint64_t n = bits;
    while (true) {
        ++levels;
        total += flat_len(n);
        if (n <= 64) break;
        n = words_for(n);
    }
    return 4 + 4 * levels + total;
}

}  // namespace

// ---- RegionHeader ----------------------------------------------------------

uint64_t RegionHeader::allocator_state_len(uint32_t pages_per_region) {
    SLV_ASSERT(pages_per_region != 0, "a region needs pages");
    // The highest order is floor(log2(pages)), capped at `MAX_MAX_ORDER`; 1048576 pages give bit
    // width 21, hence order 20 before the cap.
    const int max_order = std::min<int>(std::bit_width(pages_per_region) - 1, MAX_MAX_ORDER);
    // 8 bytes plus one 8-byte entry per order, before the per-order bitmaps.
    uint64_t len = 8 + 8 * uint64_t(max_order + 1);
    uint64_t c = pages_per_region;
    // Each order tracks half as many blocks as the one below (integer halving), and each gets a
    // tree bitmap and a flat bitmap.
    for (int o = 0; o <= max_order; ++o, c /= 2) len += tree_len(c) + flat_len(c);
    return len;
}

uint32_t RegionHeader::header_pages(uint32_t page_size, uint32_t pages_per_region) {
    const uint64_t bytes = allocator_state_len(pages_per_region) + REGION_HEADER_PREFIX;
    // Rounds up, so even one byte over a page boundary costs a whole extra header page.
    const uint64_t pages = (bytes + page_size - 1) / page_size;
    SLV_ASSERT(pages <= UINT32_MAX, "region header pages do not fit in 32 bits");
    return static_cast<uint32_t>(pages);
}

namespace {

uint32_t to_u32(uint64_t v, const char* what) {
    SLV_ASSERT(v <= UINT32_MAX, fmt::format("{} {} does not fit in 32 bits", what, v));
    return static_cast<uint32_t>(v);
}

uint64_t round_up_to_page(uint64_t value, uint32_t page_size) {
    uint64_t rem = value % page_size;
    // An exact multiple is returned as is. For example, 10000 rounds to 12288 with 4096-byte
    // pages.
    return rem == 0 ? value : value + page_size - rem;
}

}  // namespace

RegionLayout::RegionLayout(uint32_t num_pages, uint32_t header_pages, uint32_t page_size)
    : num_pages_(num_pages), header_pages_(header_pages), page_size_(page_size) {
    SLV_ASSERT(num_pages > 0, "a region layout needs data pages");
}

std::string RegionLayout::debug_string() const {
    return fmt::format("RegionLayout {{ num_pages: {}, header_pages: {}, page_size: {} }}", num_pages_,
                       header_pages_, page_size_);
}

DatabaseLayout::DatabaseLayout(RegionLayout full_region_layout, uint32_t num_full_regions,
                               std::optional<RegionLayout> trailing_partial_region)
    : full_(full_region_layout), num_full_regions_(num_full_regions), trailing_(trailing_partial_region) {
    if (trailing_) {
        SLV_ASSERT(trailing_->header_pages() == full_.header_pages() &&
                       trailing_->page_size() == full_.page_size(),
                   "trailing region must share the full regions' header pages and page size");
    }
}

DatabaseLayout DatabaseLayout::calculate(uint64_t desired_usable_bytes, uint32_t page_capacity,
                                         uint32_t page_size) {
    const uint32_t header_pages = RegionHeader::header_pages(page_size, page_capacity);
    const RegionLayout full(page_capacity, header_pages, page_size);
    const uint64_t full_usable = full.usable_bytes();
    // A size that fits one region becomes zero full regions plus a single trailing region, rounded
    // up to whole pages. For example, 10000 bytes become 3 pages of 4096.
    if (desired_usable_bytes <= full_usable) {
        uint32_t pages = to_u32(round_up_to_page(desired_usable_bytes, page_size) / page_size, "page count");
        return DatabaseLayout(full, 0, RegionLayout(pages, header_pages, page_size));
    }
    // Whole full regions first, then any remainder goes into a trailing region. For example, 2.5
    // full regions' worth gives 2 full regions and a trailing region of half a region.
    const uint64_t full_regions = desired_usable_bytes / full_usable;
    const uint64_t remaining = desired_usable_bytes - full_regions * full_usable;
    std::optional<RegionLayout> trailing;
    if (remaining > 0) {
        SLV_ASSERT(remaining <= full_usable, "trailing region larger than a full one");
        uint32_t pages = to_u32(round_up_to_page(remaining, page_size) / page_size, "page count");
        // The trailing region uses the same header size as a full one, because the header is sized
        // from `page_capacity`, not from its own page count.
        uint32_t trailing_header = RegionHeader::header_pages(page_size, page_capacity);
        SLV_ASSERT(trailing_header == header_pages, "trailing region header pages differ");
        trailing.emplace(pages, trailing_header, page_size);
    }
    return DatabaseLayout(full, to_u32(full_regions, "full region count"), trailing);
}

DatabaseLayout DatabaseLayout::recalculate(uint64_t file_len, uint32_t region_header_pages,
                                           uint32_t region_max_data_pages, uint32_t page_size) {
    const uint64_t region_len = (uint64_t{region_header_pages} + region_max_data_pages) * page_size;
    SLV_ASSERT(file_len >= page_size && region_len > 0, "file too short for its header page");
    // The first page of the file is the database header, so regions start after it.
    uint64_t remaining = file_len - page_size;
    const uint64_t full_regions = remaining / region_len;
    remaining %= region_len;
    std::optional<RegionLayout> trailing;
    // A leftover becomes a trailing region only if it holds its header pages plus at least one
    // data page; anything shorter is ignored.
    if (remaining >= (uint64_t{region_header_pages} + 1) * page_size) {
        remaining -= uint64_t{region_header_pages} * page_size;
        // Rounds down, so a partial last page is not counted.
        uint32_t data_pages = to_u32(remaining / page_size, "trailing data pages");
        SLV_ASSERT(data_pages < region_max_data_pages, "trailing region as large as a full one");
        trailing.emplace(data_pages, region_header_pages, page_size);
    }
    return DatabaseLayout(RegionLayout(region_max_data_pages, region_header_pages, page_size),
                          to_u32(full_regions, "full region count"), trailing);
}

void DatabaseLayout::reduce_last_region(uint32_t pages) {
    // A trailing region shrinks in place and disappears entirely when no pages are left.
    if (trailing_) {
        SLV_ASSERT(pages <= trailing_->num_pages(), "shrinking a trailing region below zero pages");
        uint32_t left = trailing_->num_pages() - pages;
        if (left == 0) {
            trailing_.reset();
        } else {
            trailing_.emplace(left, trailing_->header_pages(), trailing_->page_size());
        }
        return;
    }
    SLV_ASSERT(num_full_regions_ > 0, "shrinking a layout without regions");
    SLV_ASSERT(pages <= full_.num_pages(), "shrinking a full region below zero pages");
    // Without a trailing region the last full region is dropped and re-added as a trailing region
    // with the remaining pages, or not at all if none remain.
    --num_full_regions_;
    if (full_.num_pages() > pages) {
        trailing_.emplace(full_.num_pages() - pages, full_.header_pages(), full_.page_size());
    }
}

uint64_t DatabaseLayout::region_base_address(uint32_t region) const {
    SLV_ASSERT(region < num_regions(), fmt::format("region {} of a layout with {}", region, num_regions()));
    // The header page comes first, then regions at multiples of the full-region length; the
    // trailing region's index `num_full_regions_` lands right after the last full region.
    return uint64_t{full_.page_size()} + uint64_t{region} * full_.len();
}

RegionLayout DatabaseLayout::region_layout(uint32_t region) const {
    SLV_ASSERT(region < num_regions(), fmt::format("region {} of a layout with {}", region, num_regions()));
    // Only the index just past the full regions can be the trailing region.
    if (region == num_full_regions_ && trailing_) return *trailing_;
    return full_;
}

uint64_t DatabaseLayout::len() const {
    SLV_ASSERT(num_regions() > 0, "a layout without regions has no length");
    uint32_t last = num_regions() - 1;
    // The file ends where the last region ends, whether that region is full or trailing.
    return region_base_address(last) + region_layout(last).len();
}

uint64_t DatabaseLayout::usable_bytes() const {
    return uint64_t{num_full_regions_} * full_.usable_bytes() + (trailing_ ? trailing_->usable_bytes() : 0);
}

std::string DatabaseLayout::debug_string() const {
    return fmt::format("DatabaseLayout {{ full_region_layout: {}, num_full_regions: {}, "
                       "trailing_partial_region: {} }}",
                       full_.debug_string(), num_full_regions_,
                       trailing_ ? "Some(" + trailing_->debug_string() + ")" : std::string("None"));
}

}  // namespace tulm
