#include "tulm/page_store/cached_file.hpp"

#include <gtest/gtest.h>

#include "platform/panic.hpp"
#include "tulm/testing/fault_injection_backend.hpp"
#include "tulm/page_store/second_chance_cache.hpp"

namespace tulm {
namespace {

// ---- second-chance LRU map -------------------------------------------------

TEST(SecondChanceCache, SecondChanceOrder) {
    SecondChanceCache<int> c;
    c.insert(1, 10);
    c.insert(2, 20);
    c.insert(3, 30);
    EXPECT_EQ(*c.get(1), 10);
    EXPECT_EQ(c.pop_victim()->first, 2u);
    EXPECT_EQ(c.pop_victim()->first, 3u);
    EXPECT_EQ(c.pop_victim()->first, 1u);
    EXPECT_FALSE(c.pop_victim());
}

TEST(SecondChanceCache, ReinsertKeepsThePlaceAndClearsTheFlag) {
    SecondChanceCache<int> c;
    c.insert(1, 10);
    c.insert(2, 20);
    c.get(1);
    EXPECT_EQ(c.insert(1, 11), 10);
    EXPECT_EQ(c.queue_len(), 2u);
    auto v = c.pop_victim();
    EXPECT_EQ(v->first, 1u);
    EXPECT_EQ(v->second, 11);
}

TEST(SecondChanceCache, StaleOffsetsAreDropped) {
    SecondChanceCache<int> c;
    for (uint64_t k = 0; k < 6; ++k) c.insert(k, int(k));
    // Removing entries leaves stale offsets until the queue is more than twice
    // as long as the map; then each removal cleans up to two from the front.
    c.remove(5);
    c.remove(4);
    c.remove(3);
    EXPECT_EQ(c.queue_len(), 6u);
    c.get(0);
    c.remove(2);  // 6 > 2 * 2: front offsets 0 and 1 are live and move back
    EXPECT_EQ(c.queue_len(), 6u);
    EXPECT_EQ(c.pop_victim()->first, 0u);  // flag cleared by the move
    c.remove(1);
    EXPECT_FALSE(c.pop_victim());
    EXPECT_EQ(c.queue_len(), 0u);  // an empty map empties its queue
}

TEST(SecondChanceCache, PassedOverOnceThenEvicted) {
    SecondChanceCache<int> c;
    c.insert(1, 1);
    c.insert(2, 2);
    c.get(1);
    c.get(2);
    EXPECT_EQ(c.pop_victim()->first, 1u);  // both passed over once, then 1 is first again
    c.get(2);
    EXPECT_EQ(c.pop_victim()->first, 2u);
}

// ---- page cache ------------------------------------------------------------

constexpr uint64_t P = 4096;

struct Fixture {
    std::shared_ptr<SimulatedDisk> disk = SimulatedDisk::create(std::vector<uint8_t>(256 * P, 0));
    std::unique_ptr<CachedFile> file;

    Fixture(uint64_t read_budget = 1 << 20, uint64_t write_budget = 1 << 20) {
        file = std::make_unique<CachedFile>(disk->backend(), P, read_budget, write_budget);
    }
    void put(uint64_t offset, uint8_t value, size_t len = P) {
        auto page = file->write(offset, len, true);
        ASSERT_TRUE(page);
        std::fill(page->mem_mut().begin(), page->mem_mut().end(), value);
    }
    uint8_t on_disk(uint64_t offset) { return disk->current_image()[offset]; }
};

TEST(CachedFile, DirtyPagesAreSeenByNormalReadsOnly) {
    Fixture f;
    f.put(P, 0x11);
    auto normal = f.file->read(P, P, PageHint::Normal);
    ASSERT_TRUE(normal);
    EXPECT_EQ(normal->data()[0], 0x11);
    auto clean = f.file->read(P, P, PageHint::Clean);
    ASSERT_TRUE(clean);
    EXPECT_EQ(clean->data()[0], 0x00);
    EXPECT_TRUE(f.file->read_cache_contains(P));
    EXPECT_EQ(f.on_disk(P), 0x00);

    normal = {};
    ASSERT_TRUE(f.file->flush_write_buffer());
    EXPECT_EQ(f.on_disk(P), 0x11);
    EXPECT_EQ(f.file->write_buffer_pages(), 0u);
    EXPECT_EQ(f.file->read(P, P, PageHint::Clean)->data()[0], 0x11);
}

TEST(CachedFile, ReadersShareOneBufferThatOutlivesTheCache) {
    Fixture f;
    auto a = f.file->read(2 * P, P, PageHint::Clean);
    auto b = f.file->read(2 * P, P, PageHint::Clean);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(a->same_buffer(*b));
    f.file->clear_read_cache();
    EXPECT_EQ(f.file->read_cache_bytes(), 0u);
    EXPECT_EQ(a->size(), P);  // still readable
}

TEST(CachedFile, WritingAPageAReaderHoldsGivesTheWriterItsOwnCopy) {
    Fixture f;
    auto reader = f.file->read(3 * P, P, PageHint::Clean);
    ASSERT_TRUE(reader);
    {
        auto page = f.file->write(3 * P, P, false);
        ASSERT_TRUE(page);
        page->mem_mut()[0] = 0x77;
    }
    EXPECT_EQ(reader->data()[0], 0x00);
    EXPECT_EQ(f.file->read(3 * P, P, PageHint::Normal)->data()[0], 0x77);
}

TEST(CachedFile, AReaderKeepsItsImageOfADirtyPage) {
    Fixture f;
    f.put(4 * P, 0x01);
    auto reader = f.file->read(4 * P, P, PageHint::Normal);
    ASSERT_TRUE(reader);
    {
        auto page = f.file->write(4 * P, P, false);
        ASSERT_TRUE(page);
        std::fill(page->mem_mut().begin(), page->mem_mut().end(), 0x02);
    }
    EXPECT_EQ(reader->span()[0], 0x01);
    auto again = f.file->read(4 * P, P, PageHint::Normal);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->span()[0], 0x02);
}

TEST(CachedFile, ReadBudgetIsEnforcedPerStripe) {
    // A page larger than the whole budget is returned but not kept.
    Fixture big(P / 2);
    auto page = big.file->read(0, P, PageHint::Clean);
    ASSERT_TRUE(page);
    EXPECT_FALSE(big.file->read_cache_contains(0));

    // Budget 0: nothing stays, every read goes to the backend.
    Fixture none(0);
    uint64_t ops = none.disk->operation_count();
    ASSERT_TRUE(none.file->read(P, P, PageHint::Clean));
    ASSERT_TRUE(none.file->read(P, P, PageHint::Clean));
    EXPECT_EQ(none.disk->operation_count(), ops + 2);

    // Eviction only touches the stripe of the page being inserted, even when
    // the total stays over the budget.
    Fixture two(2 * P);
    ASSERT_TRUE(two.file->read(0, P, PageHint::Clean));        // stripe 0
    ASSERT_TRUE(two.file->read(P, P, PageHint::Clean));        // stripe 35
    ASSERT_TRUE(two.file->read(2 * P, P, PageHint::Clean));    // stripe 70: evicts itself
    EXPECT_TRUE(two.file->read_cache_contains(0));
    EXPECT_TRUE(two.file->read_cache_contains(P));
    EXPECT_FALSE(two.file->read_cache_contains(2 * P));
    ASSERT_TRUE(two.file->read(131 * P, P, PageHint::Clean));  // stripe 0 again
    EXPECT_FALSE(two.file->read_cache_contains(0));
    EXPECT_TRUE(two.file->read_cache_contains(131 * P));
    EXPECT_TRUE(two.file->read_cache_contains(P));
}

TEST(CachedFile, FlushBeyondTheReadBudgetWritesEverything) {
    Fixture f(2 * P);
    for (uint64_t i = 1; i <= 4; ++i) f.put(i * P, static_cast<uint8_t>(i));
    ASSERT_TRUE(f.file->flush_write_buffer());
    for (uint64_t i = 1; i <= 4; ++i) EXPECT_EQ(f.on_disk(i * P), i);
    EXPECT_EQ(f.file->write_buffer_pages(), 0u);
    EXPECT_EQ(f.file->read_cache_pages(), 2u);
    EXPECT_EQ(f.file->write_buffer_bytes(), 0u);

    // A full read cache takes the pages just written in place of its oldest
    // ones: the next transaction reads them without going to the file.
    Fixture full(2 * P);
    ASSERT_TRUE(full.file->read(0, P, PageHint::Clean));        // stripe 0
    ASSERT_TRUE(full.file->read(P, P, PageHint::Clean));        // stripe 35
    full.put(131 * P, 7);                                       // stripe 0
    ASSERT_TRUE(full.file->flush_write_buffer());
    EXPECT_TRUE(full.file->read_cache_contains(131 * P));
    EXPECT_FALSE(full.file->read_cache_contains(0));
    EXPECT_EQ(full.file->read_cache_pages(), 2u);
    const uint64_t ops = full.disk->operation_count();
    EXPECT_EQ(full.file->read(131 * P, P, PageHint::Clean)->data()[0], 7);
    EXPECT_EQ(full.disk->operation_count(), ops);
}

TEST(CachedFile, WriteBufferOverflowWritesOldPagesEarly) {
    Fixture f(1 << 20, 2 * P);
    f.put(P, 1);
    f.put(2 * P, 2);
    f.put(3 * P, 3);  // over budget: the oldest dirty page goes out
    EXPECT_EQ(f.on_disk(P), 1);
    EXPECT_EQ(f.file->write_buffer_pages(), 2u);
    EXPECT_EQ(f.file->read(P, P, PageHint::Normal)->data()[0], 1);

    // With every dirty page checked out nothing can be evicted, and the
    // check-out still succeeds.
    Fixture g(1 << 20, P);
    auto held = g.file->write(P, P, true);
    ASSERT_TRUE(held);
    auto second = g.file->write(2 * P, P, true);
    ASSERT_TRUE(second);
    EXPECT_EQ(g.file->write_buffer_pages(), 2u);
}

// An overflow writes a share of the budget at once, coldest pages first,
// passing over a page that is checked out; a failed write keeps them all
// dirty and readable.
TEST(CachedFile, OverflowWritesTheColdestShareTogether) {
    Fixture f(1 << 20, 32 * P);
    auto held = f.file->write(100 * P, P, true);
    ASSERT_TRUE(held);
    std::fill(held->mem_mut().begin(), held->mem_mut().end(), 0xEE);
    for (uint64_t i = 0; i < 31; ++i) f.put((80 - i) * P, static_cast<uint8_t>(i + 1));
    f.put(10 * P, 0x77);  // over budget: the two coldest free pages go out
    EXPECT_EQ(f.on_disk(100 * P), 0);
    EXPECT_EQ(f.on_disk(80 * P), 1);
    EXPECT_EQ(f.on_disk(79 * P), 2);
    EXPECT_EQ(f.on_disk(78 * P), 0);
    EXPECT_EQ(f.file->write_buffer_pages(), 31u);
    EXPECT_EQ(f.file->write_buffer_bytes(), 31 * P);
    EXPECT_TRUE(f.file->read_cache_contains(80 * P));
    for (uint64_t i = 0; i < 31; ++i) {
        EXPECT_EQ(f.file->read((80 - i) * P, P, PageHint::Normal)->data()[0], i + 1) << i;
    }
    held = std::unexpected(StorageError::previous_io());
    ASSERT_TRUE(f.file->flush_write_buffer());
    EXPECT_EQ(f.on_disk(100 * P), 0xEE);
    EXPECT_EQ(f.on_disk(10 * P), 0x77);

    Fixture g(1 << 20, 4 * P);
    for (uint64_t i = 0; i < 4; ++i) g.put(i * P, static_cast<uint8_t>(i + 1));
    g.disk->fail_nth_operation(1, false);
    auto refused = g.file->write(9 * P, P, true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), StorageError::Kind::Io);
    EXPECT_EQ(g.file->write_buffer_pages(), 4u);
    EXPECT_EQ(g.file->write_buffer_bytes(), 4 * P);
    for (uint64_t i = 0; i < 4; ++i) EXPECT_EQ(g.file->read(i * P, P, PageHint::Normal)->data()[0], i + 1);
}

TEST(CachedFile, CancelledWritesNeverReachTheFile) {
    Fixture f;
    f.put(5 * P, 0x55);
    f.file->cancel_pending_write(5 * P);
    ASSERT_TRUE(f.file->flush(false));
    EXPECT_EQ(f.on_disk(5 * P), 0);
    EXPECT_EQ(f.file->write_buffer_bytes(), 0u);
}

TEST(CachedFile, StickyIoFailure) {
    Fixture f;
    ASSERT_TRUE(f.file->read(P, P, PageHint::Clean));  // cached
    f.put(2 * P, 2);
    f.disk->fail_nth_operation(1, false);
    auto flushed = f.file->flush_write_buffer();
    ASSERT_FALSE(flushed);
    EXPECT_EQ(flushed.error().kind(), StorageError::Kind::Io);
    EXPECT_TRUE(f.file->io_failed());
    EXPECT_EQ(f.file->write_buffer_pages(), 1u);  // unchanged by the failure

    // Hits still succeed, misses fail without touching the backend.
    EXPECT_TRUE(f.file->read(P, P, PageHint::Clean));
    EXPECT_TRUE(f.file->read(2 * P, P, PageHint::Normal));
    uint64_t ops = f.disk->operation_count();
    auto miss = f.file->read(9 * P, P, PageHint::Clean);
    ASSERT_FALSE(miss);
    EXPECT_EQ(miss.error().to_string(), "Previous I/O error occurred. Please close and re-open the database.");
    EXPECT_EQ(f.disk->operation_count(), ops);
    EXPECT_FALSE(f.file->raw_file_len());
    EXPECT_FALSE(f.file->resize(0));

    f.file->cancel_pending_write(2 * P);
    EXPECT_TRUE(f.file->flush_write_buffer());  // empty: nothing to write
    EXPECT_EQ(f.file->flush(false).error(), StorageError::previous_io());
}

TEST(CachedFile, ReadPastTheEndIsAnIoError) {
    Fixture f;
    auto r = f.file->read(256 * P, P, PageHint::Clean);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), StorageError::Kind::Io);
}

TEST(CachedFile, LengthMismatchIsCorruptionNotACrash) {
    Fixture f;
    ASSERT_TRUE(f.file->read(6 * P, P, PageHint::Clean));
    // Damaged data can name an overlapping page of another order at the same offset.
    auto r = f.file->read(6 * P, 2 * P, PageHint::Clean);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), StorageError::Kind::Corrupted);
    // A check-out of the longer page drops the mismatched clean image.
    auto page = f.file->write(6 * P, 2 * P, true);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->mem().size(), 2 * P);
}

TEST(CachedFile, UnalignedWritesAreBugs) {
    Fixture f;
    EXPECT_THROW((void)f.file->write(100, P, true), selvras::Panic);
    EXPECT_THROW(f.file->cancel_pending_write(100), selvras::Panic);
}

}  // namespace
}  // namespace tulm
