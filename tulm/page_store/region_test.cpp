/*
 * Tests RegionTracker, a per-order record of which regions may have free space, and Allocators,
 * which pairs that tracker with one BuddyAllocator per region of a DatabaseLayout, the trailing
 * region included. The cases cover the tracker's byte form and its refusal of damaged bytes, and
 * how resize_to keeps, adds and removes regions. They also cover a round trip in which flush_to
 * writes region headers through a CachedFile and from_bytes reads them back through a
 * DatabaseHeader.
 */
#include "tulm/page_store/region.hpp"

#include <gtest/gtest.h>

#include "platform/panic.hpp"
#include "tulm/base/endian.hpp"
#include "tulm/page_store/cached_file.hpp"
#include "tulm/page_store/header.hpp"
#include "tulm/testing/in_memory_backend.hpp"

namespace tulm {
namespace {

TEST(RegionTracker, ByteFormSizes) {
    // Two full regions of 64 pages plus a trailing region of 10, yet the tracker holds 1000
    // entries, far more than three regions need.
    DatabaseLayout three(RegionLayout(64, 1, 4096), 2, RegionLayout(10, 1, 4096));
    Allocators a(three);
    EXPECT_EQ(a.region_tracker.len(), 1000u);
    auto bytes = a.region_tracker.to_bytes();
    // 3284 = 8 + 21 × 156: the two 4-byte words checked below, then 21 × 156 bytes.
    EXPECT_EQ(bytes.size(), 3284u);
    EXPECT_EQ(load_le32(bytes.data()), 21u);
    EXPECT_EQ(load_le32(bytes.data() + 4), 156u);
    auto back = RegionTracker::from_bytes(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, a.region_tracker);
}

TEST(RegionTracker, MarksAreHintsPerOrder) {
    RegionTracker t(1000);
    const uint32_t r = 17;
    // One mark at order 20 makes region 17 the answer for every order from 0 to 20.
    t.mark_free(20, r);
    for (uint8_t o = 0; o <= 20; ++o) EXPECT_EQ(t.find_free(o), r);
    // A full mark at order 3 drops the hint at order 3 and above, while orders 0 to 2 keep it.
    t.mark_full(3, r);
    for (uint8_t o = 3; o <= 20; ++o) EXPECT_FALSE(t.find_free(o)) << int(o);
    for (uint8_t o = 0; o < 3; ++o) EXPECT_EQ(t.find_free(o), r);
    t.mark_free(5, r);
    for (uint8_t o = 0; o <= 5; ++o) EXPECT_EQ(t.find_free(o), r);
    EXPECT_FALSE(t.find_free(6));
    // Order 21 is above the highest order the tracker accepts, so this panics instead of
    // returning.
    EXPECT_THROW(t.mark_full(21, r), selvras::Panic);
}

TEST(RegionTracker, DamagedBytesAreRefused) {
    auto good = RegionTracker(1000).to_bytes();
    auto wrong_count = good;
    store_le32(wrong_count.data(), 5);
    auto wrong_len = good;
    store_le32(wrong_len.data() + 4, 157);
    // The four variants are too short for both header words, a changed first word, a changed
    // second word, and one byte missing at the end.
    for (const auto& bytes : {std::vector<uint8_t>(good.begin(), good.begin() + 7), wrong_count, wrong_len,
                              std::vector<uint8_t>(good.begin(), good.end() - 1)}) {
        EXPECT_FALSE(RegionTracker::from_bytes(bytes));
    }
}

TEST(Allocators, GrowingPastTheTrackerDoublesIt) {
    const RegionLayout full(64, 1, 4096);
    Allocators a(DatabaseLayout(full, 1000, std::nullopt));
    // Regions 0, 3, 6 and so on are full at order 0, so region 1 is the lowest region still free.
    for (uint32_t r = 0; r < 1000; r += 3) a.region_tracker.mark_full(0, r);
    // One region past the tracker's 1000 doubles it to 2048 entries, and the byte form grows to 8
    // + 21 × 284 = 5972 bytes.
    a.resize_to(DatabaseLayout(full, 1001, std::nullopt));
    EXPECT_EQ(a.region_tracker.len(), 2048u);
    EXPECT_EQ(a.region_tracker.to_bytes().size(), 5972u);
    EXPECT_EQ(a.region_allocators.size(), 1001u);
    EXPECT_EQ(a.region_tracker.find_free(0), 1u);  // region 0 keeps its mark
    EXPECT_EQ(a.region_tracker.find_free(6), 1u);
}

TEST(Allocators, ShrinkingMarksRemovedRegionsFull) {
    const RegionLayout full(64, 1, 4096);
    Allocators a(DatabaseLayout(full, 3, std::nullopt));
    for (uint32_t r = 0; r < 2; ++r) a.region_tracker.mark_full(0, r);
    // Regions 0 and 1 are full, so an empty find_free(0) shows the removed region 2 was not left
    // marked free.
    a.resize_to(DatabaseLayout(full, 2, std::nullopt));
    EXPECT_EQ(a.region_allocators.size(), 2u);
    EXPECT_EQ(a.region_tracker.len(), 1000u);
    EXPECT_FALSE(a.region_tracker.find_free(0));
}

TEST(Allocators, GrowingTheTrailingRegionOnly) {
    const RegionLayout full(64, 1, 4096);
    Allocators a(DatabaseLayout(full, 1, RegionLayout(8, 1, 4096)));
    const BuddyAllocator first = a.region_allocators[0];
    for (uint32_t r = 0; r < 2; ++r) a.region_tracker.mark_full(0, r);
    // Growing the trailing region from 8 to 32 pages leaves region 0's allocator untouched; region
    // 1 then offers order 5 (32 pages) but not order 6.
    a.resize_to(DatabaseLayout(full, 1, RegionLayout(32, 1, 4096)));
    EXPECT_EQ(a.region_allocators[1].len(), 32u);
    EXPECT_EQ(a.region_allocators[0], first);
    EXPECT_EQ(a.region_tracker.find_free(5), 1u);
    EXPECT_FALSE(a.region_tracker.find_free(6));

    a.resize_to(DatabaseLayout(full, 1, RegionLayout(8, 1, 4096)));
    EXPECT_EQ(a.region_allocators[1].len(), 8u);
}

TEST(Allocators, FlushToAndFromBytes) {
    const uint32_t page_size = 4096;
    const uint32_t capacity = 256;
    const uint32_t header_pages = RegionHeader::header_pages(page_size, capacity);
    DatabaseLayout layout(RegionLayout(capacity, header_pages, page_size), 1, RegionLayout(40, header_pages, page_size));
    Allocators a(layout);
    auto tracker_index = a.region_allocators[0].alloc(0);
    ASSERT_TRUE(tracker_index);
    const PageNumber tracker{0, *tracker_index, 0};
    ASSERT_TRUE(a.region_allocators[1].alloc(2));

    // The backend starts as 0xEE so bytes that flush_to skips stay visible.
    auto mem = std::make_unique<InMemoryBackend>(std::vector<uint8_t>(layout.len(), 0xEE));
    CachedFile file(std::move(mem), page_size, 1 << 20, 1 << 20);
    ASSERT_TRUE(a.flush_to(tracker, layout, file));
    ASSERT_TRUE(file.flush(false));

    // Region 1's header starts with format version 1 and holds that region's serialized allocator
    // length as a u32 at offset 4.
    auto header0 = *file.read_direct(layout.region_base_address(1), 8);
    EXPECT_EQ(header0[0], 1);
    EXPECT_EQ(header0[1], 0xEE);  // not written
    EXPECT_EQ(load_le32(header0.data() + 4), a.region_allocators[1].serialized_len());

    DatabaseHeader h(layout, tracker);
    auto back = Allocators::from_bytes(h, file);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, a);

    // A region header of another format version is corruption.
    {
        auto page = file.write(layout.region_base_address(1), uint64_t{header_pages} * page_size, false);
        ASSERT_TRUE(page);
        // Overwrites the version byte through a writable page whose handle ends with this block,
        // before the flush.
        page->mem_mut()[0] = 9;
    }
    ASSERT_TRUE(file.flush(false));
    auto bad = Allocators::from_bytes(h, file);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(), "DB corrupted: region 1 header has format version 9");

    // A tracker page outside the regions is refused before it is read.
    DatabaseHeader outside(layout, PageNumber{5, 0, 0});
    // The layout has only regions 0 and 1, so a tracker page in region 5 is refused.
    EXPECT_FALSE(Allocators::from_bytes(outside, file));
}

}  // namespace
}  // namespace tulm
