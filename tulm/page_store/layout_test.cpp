/*
 * Pins the page-store layout arithmetic to fixed numbers: region header sizes, the file offsets of
 * regions and pages, how a wanted size or an existing file length splits into full and trailing
 * regions, and how cutting pages from the last region changes the layout. Most cases use 4096-byte
 * pages and regions of 1048576 data pages behind 130 header pages.
 */
#include "tulm/page_store/layout.hpp"

#include <gtest/gtest.h>

#include "platform/panic.hpp"
#include "tulm/page_store/region.hpp"

namespace tulm {
namespace {

constexpr uint32_t P = 4096;
constexpr uint32_t M = 1048576;

TEST(Layout, RegionHeaderPages) {
    EXPECT_EQ(RegionHeader::allocator_state_len(1048576), 529312u);
    EXPECT_EQ(RegionHeader::allocator_state_len(65536), 33696u);
    // The expected 130 pages hold 532480 bytes, which covers the 529312 bytes of allocator state
    // for 1048576 pages. With 65536-byte pages, the 33696 bytes for 65536 pages fit in one page.
    EXPECT_EQ(RegionHeader::header_pages(4096, 1048576), 130u);
    EXPECT_EQ(RegionHeader::header_pages(65536, 65536), 1u);
    for (uint32_t capacity : {1u, 2u, 64u, 128u, 4096u, 8192u}) {
        EXPECT_EQ(RegionHeader::allocator_state_len(capacity),
                  BuddyAllocator(capacity, capacity).serialized_len())
            << capacity;
    }
}

TEST(Layout, ReferenceOffsets) {
    const DatabaseLayout layout(RegionLayout(M, 130, P), 2, std::nullopt);
    // (130 + 1048576) pages of 4096 bytes. Region 0 starts right after the single header page.
    EXPECT_EQ(layout.full_region_layout().len(), 4295499776ull);
    EXPECT_EQ(layout.region_base_address(0), 4096u);
    EXPECT_EQ(layout.region_base_address(1), 4096u + 4295499776ull);
    auto r = address_range(PageNumber{1, 3, 2}, layout.full_region_layout().len(),
                           layout.full_region_layout().data_section_start(), P);
    // Region 1 starts at 4295503872. Adding 532480 header bytes and index 3 of order 2 at 3 * 4 *
    // 4096 = 49152 gives 4296085504, and the block is four pages long.
    EXPECT_EQ(r, (AddressRange{4296085504ull, 16384}));
    EXPECT_THROW(layout.region_base_address(2), selvras::Panic);
    EXPECT_THROW(RegionLayout(0, 130, P), selvras::Panic);
}

TEST(Layout, Calculate) {
    auto small = DatabaseLayout::calculate(1 << 20, M, P);
    EXPECT_EQ(small.num_full_regions(), 0u);
    ASSERT_TRUE(small.trailing_region_layout());
    EXPECT_EQ(small.trailing_region_layout()->num_pages(), 256u);
    EXPECT_EQ(small.trailing_region_layout()->header_pages(), 130u);

    const uint64_t full = uint64_t{M} * P;
    // Exactly one region's worth of data still comes back as a trailing region of 1048576 pages,
    // with no full regions.
    auto one = DatabaseLayout::calculate(full, M, P);
    EXPECT_EQ(one.num_full_regions(), 0u);
    EXPECT_EQ(one.trailing_region_layout()->num_pages(), M);

    auto two = DatabaseLayout::calculate(2 * full, M, P);
    EXPECT_EQ(two.num_full_regions(), 2u);
    EXPECT_FALSE(two.trailing_region_layout());

    // One byte past a full region needs a trailing region of one whole page, so the usable bytes
    // round up to full + 4096.
    auto partial = DatabaseLayout::calculate(full + 1, M, P);
    EXPECT_EQ(partial.num_full_regions(), 1u);
    EXPECT_EQ(partial.trailing_region_layout()->num_pages(), 1u);
    EXPECT_EQ(partial.num_regions(), 2u);
    EXPECT_EQ(partial.usable_bytes(), full + P);
}

TEST(Layout, Recalculate) {
    const uint64_t region = (130ull + M) * P;
    // Ten data pages after the trailing region's 130 header pages give 4096 + 4295499776 + 573440
    // = 4296077312 bytes.
    auto ten = DatabaseLayout::recalculate(P + region + 130ull * P + 10ull * P, 130, M, P);
    EXPECT_EQ(P + region + 140ull * P, 4296077312ull);
    EXPECT_EQ(ten.num_full_regions(), 1u);
    ASSERT_TRUE(ten.trailing_region_layout());
    EXPECT_EQ(ten.trailing_region_layout()->num_pages(), 10u);
    EXPECT_EQ(ten.len(), P + region + 140ull * P);

    // 100 bytes past the trailing region's header cannot hold a whole data page, so no trailing
    // region is recognised.
    auto tail = DatabaseLayout::recalculate(P + region + 130ull * P + 100, 130, M, P);
    EXPECT_EQ(tail.num_full_regions(), 1u);
    EXPECT_FALSE(tail.trailing_region_layout());
}

TEST(Layout, ReduceLastRegion) {
    DatabaseLayout with_trailing(RegionLayout(M, 130, P), 1, RegionLayout(10, 130, P));
    EXPECT_EQ(with_trailing.len(), P + (130ull + M) * P + 140ull * P);
    with_trailing.reduce_last_region(4);
    EXPECT_EQ(with_trailing.trailing_region_layout()->num_pages(), 6u);
    with_trailing.reduce_last_region(6);
    EXPECT_FALSE(with_trailing.trailing_region_layout());
    EXPECT_EQ(with_trailing.num_regions(), 1u);

    DatabaseLayout full_only(RegionLayout(M, 130, P), 2, std::nullopt);
    // Cutting pages from a layout without a trailing region turns its last full region into a
    // trailing one. Cutting all of that region's pages removes it.
    full_only.reduce_last_region(100);
    EXPECT_EQ(full_only.num_full_regions(), 1u);
    EXPECT_EQ(full_only.trailing_region_layout()->num_pages(), M - 100);
    DatabaseLayout gone(RegionLayout(M, 130, P), 2, std::nullopt);
    gone.reduce_last_region(M);
    EXPECT_EQ(gone.num_regions(), 1u);
    EXPECT_FALSE(gone.trailing_region_layout());
}

}  // namespace
}  // namespace tulm
