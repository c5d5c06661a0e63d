/*
 * Tests the bitmaps and the region allocator against hand-traced states and a random model.
 * free_blocks rebuilds the set of maximal free blocks from is_free_block, so that allocator states
 * can be compared as sets. ModelTest mixes alloc, alloc_lowest, free, resize and byte round trips,
 * and checks each result against page-level bookkeeping.
 */
#include "tulm/page_store/buddy_allocator.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <set>

#include "platform/panic.hpp"
#include "tulm/base/endian.hpp"
#include "tulm/page_store/bitmap.hpp"

namespace tulm {
namespace {

// ---- bitmaps ---------------------------------------------------------------

TEST(BitmapTree, LevelsFollowTheElementCount) {
    // Up to 64 leaf bits fit one level. 65 bits need a second level of 2 root bits, 4096 bits give
    // a root of exactly 64 bits, and 4097 bits need a third level. Zero bits still keep one level.
    struct Case {
        uint32_t elements;
        uint32_t levels;
    };
    for (auto c : {Case{64, 1}, Case{65, 2}, Case{4096, 2}, Case{4097, 3}, Case{0, 1}}) {
        EXPECT_EQ(BitmapTree(c.elements).get_height(), c.levels) << c.elements;
    }
    BitmapTree t(65);
    EXPECT_EQ(t.level(0).len(), 2u);
    EXPECT_EQ(t.level(1).len(), 65u);
}

TEST(BitmapTree, FindFirstUnsetWalksTheSummary) {
    BitmapTree t(100);
    EXPECT_FALSE(t.find_first_unset());
    EXPECT_FALSE(t.has_unset());
    t.clear(70);
    t.clear(3);
    // Clearing 3 and 70 clears root bits 0 and 1, one for each of leaf words 0 and 1.
    EXPECT_EQ(t.find_first_unset(), 3u);
    EXPECT_FALSE(t.level(0).get(0));
    EXPECT_FALSE(t.level(0).get(1));
    t.set(3);
    EXPECT_EQ(t.find_first_unset(), 70u);
    EXPECT_TRUE(t.level(0).get(0));  // word 0 is full again
    // Bit 100 is past the 100 leaf bits.
    EXPECT_THROW(t.clear(100), selvras::Panic);
}

TEST(BitmapTree, ByteFormRoundTripsAndRefusesDamage) {
    BitmapTree t(1048576);
    // 1048576 bits need levels of 16384, 256, 4 and 1 words, each taking 4 + 8·words bytes, 133176
    // in all. The other 20 bytes fit a u32 level count plus one u32 per level, which is where the
    // damage cases below write.
    EXPECT_EQ(t.serialized_len(), 133196u);
    t.clear(5);
    t.clear(1048575);
    auto bytes = t.to_bytes();
    auto back = BitmapTree::from_bytes(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, t);

    // Each of these damages must be refused, never read past the bytes.
    std::vector<std::vector<uint8_t>> damaged;
    damaged.push_back({});                                           // no level count
    damaged.push_back(std::vector<uint8_t>(bytes.begin(), bytes.end() - 8));  // last level cut
    auto wrong_levels = bytes;
    store_le32(wrong_levels.data(), 200);
    damaged.push_back(wrong_levels);
    auto wrong_end = bytes;
    store_le32(wrong_end.data() + 4, 0xFFFFFFF0);
    damaged.push_back(wrong_end);
    auto wrong_summary = bytes;
    // Offset 24 skips that 20-byte header and the root level's u32 length, landing on the low byte
    // of the root word.
    wrong_summary[4 + 4 * 4 + 4] ^= 0x01;  // root bit 0 no longer matches the level below
    damaged.push_back(wrong_summary);
    auto clear_spare = BitmapTree(100).to_bytes();
    // 100 leaf bits use 2 words, so the last byte holds only spare bits 120-127.
    clear_spare[clear_spare.size() - 1] = 0;  // spare bits of the leaf cleared
    damaged.push_back(clear_spare);
    for (size_t i = 0; i < damaged.size(); ++i) {
        auto r = BitmapTree::from_bytes(damaged[i]);
        EXPECT_FALSE(r) << i;
        if (!r) {
            EXPECT_EQ(r.error().kind(), StorageError::Kind::Corrupted);
        }
    }
}

TEST(FlatBitmap, ByteFormNeedsWholeWords) {
    auto b = FlatBitmap::new_empty(70);
    b.set(69);
    auto bytes = b.to_bytes();
    // 70 bits take two words, written after the 4-byte length.
    EXPECT_EQ(bytes.size(), 4u + 16u);
    EXPECT_EQ(*FlatBitmap::from_bytes(bytes), b);
    bytes.pop_back();
    EXPECT_FALSE(FlatBitmap::from_bytes(bytes));
    auto too_many_bits = b.to_bytes();
    // 129 bits would need a third word.
    store_le32(too_many_bits.data(), 129);
    EXPECT_FALSE(FlatBitmap::from_bytes(too_many_bits));
}

// ---- buddy allocator -------------------------------------------------------

// The free blocks as (order, index), read from the allocator's bitmaps.
std::set<std::pair<int, uint32_t>> free_blocks(const BuddyAllocator& a) {
    // is_free_block is also true inside a larger free block, so a block counts only when its
    // parent is not free. The bound keeps (i + 1) << o within the capacity.
    std::set<std::pair<int, uint32_t>> out;
    for (int o = 0; o <= a.get_max_order(); ++o) {
        for (uint32_t i = 0; (uint64_t{i} + 1) << o <= a.capacity(); ++i) {
            bool is_free = a.is_free_block(i, static_cast<uint8_t>(o));
            bool parent_free = o < a.get_max_order() && a.is_free_block(i / 2, static_cast<uint8_t>(o + 1));
            if (is_free && !parent_free) out.insert({o, i});
        }
    }
    return out;
}

TEST(BuddyAllocator, GreedyInitialSplit) {
    BuddyAllocator a(13, 16);
    EXPECT_EQ(a.get_max_order(), 4);
    // The greedy split of 13 pages gives pages 0-7, 8-11 and 12. All 13 pages trail the region,
    // and order 3 is the largest free block.
    EXPECT_EQ(free_blocks(a), (std::set<std::pair<int, uint32_t>>{{3, 0}, {2, 2}, {0, 12}}));
    EXPECT_EQ(a.trailing_free_pages(), 13u);
    EXPECT_EQ(a.highest_free_order(), 3);
}

TEST(BuddyAllocator, AllocSplitsAndFreeMerges) {
    BuddyAllocator a(8, 8);
    EXPECT_EQ(free_blocks(a), (std::set<std::pair<int, uint32_t>>{{3, 0}}));
    // The order-3 block splits three times, and the right halves 1/0, 1/1 and 1/2 stay free.
    EXPECT_EQ(a.alloc(0), 0u);
    EXPECT_EQ(free_blocks(a), (std::set<std::pair<int, uint32_t>>{{0, 1}, {1, 1}, {2, 1}}));
    EXPECT_TRUE(a.is_allocated(0, 0));
    ASSERT_TRUE(a.free(0, 0));
    // Freeing page 0 merges all the way back into one order-3 block.
    EXPECT_EQ(free_blocks(a), (std::set<std::pair<int, uint32_t>>{{3, 0}}));
}

TEST(BuddyAllocator, AllocLowestPrefersTheLowestAddress) {
    // Free blocks: page 6 (order 0) and pages 0-3 (order 2).
    BuddyAllocator a(8, 8);
    for (uint32_t p = 0; p < 8; ++p) ASSERT_EQ(a.alloc(0), p);
    // Pages 0-3 merge into 0/2; page 6 stays alone because page 7 is still taken.
    for (uint32_t p : {0u, 1u, 2u, 3u, 6u}) ASSERT_TRUE(a.free(p, 0));
    ASSERT_EQ(free_blocks(a), (std::set<std::pair<int, uint32_t>>{{0, 6}, {2, 0}}));

    BuddyAllocator b = a;
    // alloc takes 6, the only block of exactly order 0. alloc_lowest instead splits 0/2 because it
    // starts lower, leaving 1/0 and 1/1 free.
    EXPECT_EQ(b.alloc(0), 6u);
    EXPECT_EQ(a.alloc_lowest(0), 0u);
    EXPECT_EQ(free_blocks(a), (std::set<std::pair<int, uint32_t>>{{0, 1}, {1, 1}, {0, 6}}));
}

TEST(BuddyAllocator, RecordAllocSplitsFromTheTop) {
    BuddyAllocator a(8, 8);
    a.record_alloc(5, 0);
    EXPECT_EQ(free_blocks(a), (std::set<std::pair<int, uint32_t>>{{2, 0}, {1, 3}, {0, 4}}));
    EXPECT_TRUE(a.is_allocated(5, 0));
    // Page 5 no longer lies inside any free block, so record_alloc's assertion fires.
    EXPECT_THROW(a.record_alloc(5, 0), selvras::Panic);  // no longer free
}

TEST(BuddyAllocator, ResizeGrowsAndShrinks) {
    BuddyAllocator a(13, 16);
    BuddyAllocator original = a;
    // Growing adds 13/0 and 7/1, which merge with the rest into one order-4 block. Shrinking takes
    // the same blocks back, restoring the original bitmaps.
    a.resize(16);
    EXPECT_EQ(a.len(), 16u);
    EXPECT_EQ(free_blocks(a), (std::set<std::pair<int, uint32_t>>{{4, 0}}));
    a.resize(13);
    EXPECT_EQ(a, original);
    EXPECT_THROW(a.resize(17), selvras::Panic);
}

TEST(BuddyAllocator, TrailingFreePages) {
    BuddyAllocator a(13, 16);
    // Taking 0/3 leaves 2/2 and 12/0, so the walk back from page 12 stops at page 7.
    a.record_alloc(0, 3);
    EXPECT_EQ(a.trailing_free_pages(), 5u);  // pages 8-11 (order 2) and 12
    a.record_alloc(12, 0);
    // With page 12 taken the last page is not free, so nothing trails.
    EXPECT_EQ(a.trailing_free_pages(), 0u);
}

TEST(BuddyAllocator, DoubleFreeIsCorruption) {
    BuddyAllocator a(16, 16);
    // alloc returns a block index at the order, which is what free takes back.
    auto p = a.alloc(1);
    ASSERT_TRUE(p);
    ASSERT_TRUE(a.free(*p, 1));
    BuddyAllocator after_free = a;
    // The first free cleared the allocated_ bit, so the second is refused.
    auto again = a.free(*p, 1);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), StorageError::Kind::Corrupted);
    EXPECT_EQ(a, after_free);  // nothing changed
    // Never handed out, wrong order, outside the region.
    EXPECT_FALSE(a.free(3, 0));
    auto q = a.alloc(2);
    ASSERT_TRUE(q);
    // *q * 4 names the block's first page at order 0, where it was never handed out.
    EXPECT_FALSE(a.free(*q * 4, 0));
    // 16 is past the 16 order-0 bits, and order 9 is above the top order 4.
    EXPECT_FALSE(a.free(16, 0));
    EXPECT_FALSE(a.free(0, 9));
}

TEST(BuddyAllocator, StateSizesFixTheRegionHeaders) {
    // The size depends only on the capacity: 8 header bytes, 8 table bytes per order (176 for 21
    // orders), then bitmaps sized by the capacity. A region of 1000 pages below therefore stores
    // the same 529312 bytes.
    EXPECT_EQ(BuddyAllocator(1048576, 1048576).serialized_len(), 529312u);
    EXPECT_EQ(BuddyAllocator(65536, 65536).serialized_len(), 33696u);
    BuddyAllocator a(1000, 1048576);
    auto bytes = a.to_bytes();
    EXPECT_EQ(bytes.size(), 529312u);
    // The top order is 20, since 2^20 pages give bit_width − 1 = 20.
    EXPECT_EQ(bytes[0], 20);
    EXPECT_EQ(bytes[1] | bytes[2] | bytes[3], 0);
    EXPECT_EQ(load_le32(bytes.data() + 4), 1000u);
    auto back = BuddyAllocator::from_bytes(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, a);
}

TEST(BuddyAllocator, DamagedStateIsRefused) {
    // 12 of 16 pages free means blocks 0/3 and 2/2 are free; top order 4 gives five orders and ten
    // table entries.
    BuddyAllocator a(12, 16);
    auto good = a.to_bytes();
    const size_t orders = 5;
    std::vector<std::pair<const char*, std::vector<uint8_t>>> cases;
    cases.push_back({"too short", std::vector<uint8_t>(good.begin(), good.begin() + 7)});
    auto order = good;
    order[0] = 21;
    cases.push_back({"top order above 20", order});
    auto wrong_order = good;
    wrong_order[0] = 3;
    cases.push_back({"top order does not match capacity", wrong_order});
    auto end = good;
    // The first end offset lies one byte past the input.
    store_le32(end.data() + 8, static_cast<uint32_t>(good.size() + 1));
    cases.push_back({"offset past the end", end});
    auto backwards = good;
    // The second part would end at 10, before the first part's end.
    store_le32(backwards.data() + 8 + 4, 10);
    cases.push_back({"offset before the previous part", backwards});
    auto too_long = good;
    store_le32(too_long.data() + 4, 17);
    cases.push_back({"more pages than capacity", too_long});
    auto beyond = good;
    store_le32(beyond.data() + 4, 4);  // page 8-11 block stays free beyond 4 pages
    cases.push_back({"free block beyond the region's pages", beyond});
    // Cutting the last byte leaves the last end offset past the input.
    cases.push_back({"truncated", std::vector<uint8_t>(good.begin(), good.end() - 1)});
    (void)orders;
    for (auto& [what, bytes] : cases) {
        auto r = BuddyAllocator::from_bytes(bytes);
        EXPECT_FALSE(r) << what;
    }
}

// Random allocate, free and resize steps against a plain set of free pages.
TEST(BuddyAllocator, ModelTest) {
    // 1024 pages give top order 10, while the steps below draw orders 0-4.
    const uint32_t capacity = 1024;
    // TULM_SOAK in the environment lengthens the run; the fixed seed makes every run repeat the
    // same steps.
    const int steps = std::getenv("TULM_SOAK") ? 2'000'000 : 100'000;
    std::mt19937_64 rng(0xB0DD1);
    BuddyAllocator a(700, capacity);
    uint32_t len = 700;
    std::set<uint32_t> free_pages;
    for (uint32_t p = 0; p < len; ++p) free_pages.insert(p);
    std::map<uint32_t, uint8_t> handed_out;  // first page -> order

    auto block_free = [&](uint32_t first, uint8_t order) {
        for (uint32_t p = first; p < first + (1u << order); ++p) {
            if (!free_pages.contains(p)) return false;
        }
        return true;
    };
    // Finds the lowest aligned block of the order whose pages are all free within len. alloc and
    // alloc_lowest must succeed exactly when such a block exists, but only alloc_lowest must
    // return that block.
    auto lowest_fit = [&](uint8_t order) -> std::optional<uint32_t> {
        for (uint32_t first = 0; first + (1u << order) <= len; first += 1u << order) {
            if (block_free(first, order)) return first;
        }
        return std::nullopt;
    };

    for (int step = 0; step < steps; ++step) {
        // The split is 45% allocate, 45% free, 7% resize and 3% byte round trip.
        const unsigned what = rng() % 100;
        if (what < 45) {
            const uint8_t order = static_cast<uint8_t>(rng() % 5);
            const bool lowest = rng() % 2;
            auto expected = lowest_fit(order);
            auto got = lowest ? a.alloc_lowest(order) : a.alloc(order);
            ASSERT_EQ(got.has_value(), expected.has_value()) << "step " << step;
            if (!got) continue;
            // The allocator returns a block index; shifting it by the order gives the first page.
            const uint32_t first = *got << order;
            ASSERT_TRUE(block_free(first, order)) << "step " << step;
            if (lowest) {
                ASSERT_EQ(first, *expected) << "step " << step;
            }
            for (uint32_t p = first; p < first + (1u << order); ++p) free_pages.erase(p);
            handed_out[first] = order;
        } else if (what < 90) {
            if (handed_out.empty()) continue;
            auto it = handed_out.begin();
            std::advance(it, static_cast<long>(rng() % handed_out.size()));
            ASSERT_TRUE(a.free(it->first >> it->second, it->second)) << "step " << step;
            for (uint32_t p = it->first; p < it->first + (1u << it->second); ++p) free_pages.insert(p);
            handed_out.erase(it);
        } else if (what < 97) {
            // Shrink over free trailing pages only, or grow up to the capacity.
            uint32_t trailing = 0;
            while (trailing < len && free_pages.contains(len - 1 - trailing)) ++trailing;
            ASSERT_EQ(a.trailing_free_pages(), trailing) << "step " << step;
            uint32_t new_len;
            if (rng() % 2 && trailing > 0) {
                // Shrinks by 0 up to trailing pages, all of them free, so record_alloc_inner's
                // assertion holds.
                new_len = len - static_cast<uint32_t>(rng() % (trailing + 1));
                for (uint32_t p = new_len; p < len; ++p) free_pages.erase(p);
            } else {
                // Grows by 0 up to the pages left below the capacity.
                new_len = len + static_cast<uint32_t>(rng() % (capacity - len + 1));
                for (uint32_t p = len; p < new_len; ++p) free_pages.insert(p);
            }
            a.resize(new_len);
            len = new_len;
            ASSERT_EQ(a.len(), len);
        } else {
            auto bytes = a.to_bytes();
            auto back = BuddyAllocator::from_bytes(bytes);
            ASSERT_TRUE(back) << back.error().to_string();
            ASSERT_EQ(*back, a) << "step " << step;
            // Later steps run on the decoded copy, so it must behave exactly like the original.
            a = std::move(*back);
        }
        // Every 997th step, step 0 included, the pages of the free blocks must add up to the
        // model's free pages.
        if (step % 997 == 0) {
            uint32_t counted = 0;
            for (auto [o, i] : free_blocks(a)) counted += 1u << o;
            ASSERT_EQ(counted, free_pages.size()) << "step " << step;
        }
    }
}

}  // namespace
}  // namespace tulm
