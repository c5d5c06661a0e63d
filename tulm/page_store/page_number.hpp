// Address of a block of 2^order database pages inside one region.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>

namespace tulm {

// Regions and page indexes each take 20 bits of the packed form.
inline constexpr uint32_t MAX_PAGE_INDEX_BITS = 20;

struct PageNumber {
    uint32_t region = 0;
    uint32_t page_index = 0;
    uint8_t page_order = 0;

    static constexpr size_t serialized_size = 8;

    // Packed u64: page_index in bits 0-19, region in bits 20-39, bits 40-58
    // zero, page_order in bits 59-63. Only the low bits of each field survive.
    constexpr uint64_t to_u64() const {
        return (uint64_t{page_index} & 0xFFFFF) | ((uint64_t{region} & 0xFFFFF) << 20) |
               ((uint64_t{page_order} & 0x1F) << 59);
    }
    static constexpr PageNumber from_u64(uint64_t packed) {
        return PageNumber{static_cast<uint32_t>((packed >> 20) & 0xFFFFF),
                          static_cast<uint32_t>(packed & 0xFFFFF),
                          static_cast<uint8_t>((packed >> 59) & 0x1F)};
    }

    std::array<uint8_t, 8> to_bytes() const;
    static PageNumber from_bytes(const uint8_t* bytes);  // reads 8 bytes

    uint64_t page_size_bytes(uint32_t page_size) const { return uint64_t{page_size} << page_order; }

    // Byte offset of the block in the file, from the layout's figures: the data
    // section's offset inside a region, a full region's length, the bytes of a
    // region's header pages and the page size. Region 0 starts after the file
    // header page.
    uint64_t file_offset(uint64_t region_size, uint64_t region_header_bytes,
                         uint32_t page_size) const {
        return uint64_t{page_size} + uint64_t{region} * region_size + region_header_bytes +
               uint64_t{page_index} * page_size_bytes(page_size);
    }

    // "r{region}.{page_index}/{page_order}", as corruption messages show it.
    std::string to_string() const;

    friend constexpr bool operator==(const PageNumber&, const PageNumber&) = default;
    // Orders by region, then index, then order: a stable order for sets and
    // sorted lists of pages; nothing on disk depends on it.
    friend constexpr auto operator<=>(const PageNumber&, const PageNumber&) = default;
};

struct PageNumberHash {
    size_t operator()(const PageNumber& p) const noexcept {
        uint64_t x = (uint64_t{p.region} << 32) ^ (uint64_t{p.page_index} << 5) ^ p.page_order;
        x ^= x >> 33;
        x *= 0xff51afd7ed558ccdULL;
        x ^= x >> 33;
        return static_cast<size_t>(x);
    }
};

}  // namespace tulm
