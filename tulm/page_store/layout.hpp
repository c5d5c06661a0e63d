// How a database file is divided: the header page, then regions laid end to
// end, each with its header pages (its allocator state) and its data pages.
// All regions but the last have `region_max_data_pages` data pages; the last
// may be a shorter trailing partial region. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tulm/page_store/page_number.hpp"

namespace tulm {

// The header pages at the start of every region: the format version, 3 spare
// bytes, the length of the allocator state, then the state.
inline constexpr uint8_t REGION_FORMAT_VERSION = 1;
inline constexpr uint32_t REGION_HEADER_PREFIX = 8;  // version, 3 spare bytes, state length

struct RegionHeader {
    // Header pages every region needs to hold the state of an allocator for
    // `pages_per_region` pages, with its 8-byte prefix.
    static uint32_t header_pages(uint32_t page_size, uint32_t pages_per_region);
    // Length of the state bytes of a fresh allocator of that capacity.
    static uint64_t allocator_state_len(uint32_t pages_per_region);
};

class RegionLayout {
public:
    // A region must have data pages (fatal otherwise).
    RegionLayout(uint32_t num_pages, uint32_t header_pages, uint32_t page_size);

    uint32_t num_pages() const { return num_pages_; }
    uint32_t header_pages() const { return header_pages_; }
    uint32_t page_size() const { return page_size_; }

    uint64_t usable_bytes() const { return uint64_t{num_pages_} * page_size_; }
    uint64_t len() const { return (uint64_t{header_pages_} + num_pages_) * page_size_; }
    // Offsets of the data section relative to the region's start.
    uint64_t data_section_start() const { return uint64_t{header_pages_} * page_size_; }
    uint64_t data_section_end() const { return data_section_start() + usable_bytes(); }

    std::string debug_string() const;
    friend bool operator==(const RegionLayout&, const RegionLayout&) = default;

private:
    uint32_t num_pages_;
    uint32_t header_pages_;
    uint32_t page_size_;
};

class DatabaseLayout {
public:
    DatabaseLayout(RegionLayout full_region_layout, uint32_t num_full_regions,
                   std::optional<RegionLayout> trailing_partial_region);

    // A layout for a new or growing file holding at least `desired_usable_bytes`.
    static DatabaseLayout calculate(uint64_t desired_usable_bytes, uint32_t page_capacity,
                                    uint32_t page_size);
    // The layout that a file of `file_len` bytes has.
    static DatabaseLayout recalculate(uint64_t file_len, uint32_t region_header_pages,
                                      uint32_t region_max_data_pages, uint32_t page_size);

    // Removes `pages` data pages from the end of the last region.
    void reduce_last_region(uint32_t pages);

    uint32_t num_regions() const { return num_full_regions_ + (trailing_ ? 1 : 0); }
    uint32_t num_full_regions() const { return num_full_regions_; }
    const RegionLayout& full_region_layout() const { return full_; }
    const std::optional<RegionLayout>& trailing_region_layout() const { return trailing_; }

    uint64_t region_base_address(uint32_t region) const;
    RegionLayout region_layout(uint32_t region) const;
    uint64_t len() const;
    uint64_t usable_bytes() const;

    std::string debug_string() const;
    friend bool operator==(const DatabaseLayout&, const DatabaseLayout&) = default;

private:
    RegionLayout full_;
    uint32_t num_full_regions_;
    std::optional<RegionLayout> trailing_;
};

// Byte range of a page in the file.
struct AddressRange {
    uint64_t start = 0;
    uint64_t len = 0;
    friend bool operator==(const AddressRange&, const AddressRange&) = default;
};

// `PageNumber::address_range`: where a page lies, from the length of a full
// region, the bytes of a region's header pages and the page size.
inline AddressRange address_range(const PageNumber& page, uint64_t full_region_len,
                                  uint64_t region_header_bytes, uint32_t page_size) {
    return AddressRange{page.file_offset(full_region_len, region_header_bytes, page_size),
                        page.page_size_bytes(page_size)};
}

}  // namespace tulm
