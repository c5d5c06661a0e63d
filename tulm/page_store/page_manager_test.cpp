/*
 * Tests the page manager on a simulated disk that can fail a chosen sync or operation and that
 * exposes both its current and its durable image. Each test opens a manager through `open_disk` or
 * the writable `Db` fixture, allocates and fills pages, then commits, rolls back, frees or
 * reopens, and checks the layout, header, allocators and the bytes on the image. Crash cases copy
 * the durable image into a new disk and open that. Fault cases check that the manager marks itself
 * as needing recovery and refuses later writes. Damaged-file cases patch header or region bytes
 * and expect a refused open rather than an assertion.
 */
#include "tulm/page_store/page_manager.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "platform/panic.hpp"
#include "tulm/base/endian.hpp"
#include "tulm/testing/fault_injection_backend.hpp"
#include "tulm/testing/in_memory_backend.hpp"

namespace tulm {
namespace {

// Page size of every file in these tests; byte offsets and expected sizes below are multiples of
// it.
constexpr uint32_t P = 4096;

std::expected<std::shared_ptr<PageManager>, DatabaseError> open_disk(
    const std::shared_ptr<SimulatedDisk>& disk, bool allow_initialize = true,
    std::optional<uint64_t> region_size = std::nullopt, uint64_t write_buffer = 1 << 24) {
    // Options are passed by position: page size P, the optional region size, a fixed 1 << 24 (16
    // MiB) and the write buffer size given by the caller.
    return PageManager::create(disk->backend(), DatabaseOptions{P, region_size, 1 << 24, write_buffer, allow_initialize});
}

std::shared_ptr<PageManager> must_open(const std::shared_ptr<SimulatedDisk>& disk,
                                       std::optional<uint64_t> region_size = std::nullopt) {
    auto pm = open_disk(disk, true, region_size);
    EXPECT_TRUE(pm) << (pm ? "" : pm.error().to_string());
    // On failure this records a non-fatal test failure and returns null, so callers that
    // ASSERT_TRUE the result stop there.
    return pm ? *pm : nullptr;
}

// A fresh, writable page manager on a simulated disk.
struct Db {
    std::shared_ptr<SimulatedDisk> disk = SimulatedDisk::create();
    std::shared_ptr<PageManager> pm;

    explicit Db(std::optional<uint64_t> region_size = std::nullopt) {
        pm = must_open(disk, region_size);
        EXPECT_TRUE(pm->begin_writable());
    }
    PageNumber alloc(size_t bytes, uint8_t fill) {
        auto page = pm->allocate(bytes);
        EXPECT_TRUE(page) << (page ? "" : page.error().to_string());
        // Filling every byte with a test-chosen value lets `byte_on_disk` tell later whether this
        // page's buffered write reached the file.
        std::fill(page->memory_mut().begin(), page->memory_mut().end(), fill);
        return page->get_page_number();
    }
    uint8_t byte_on_disk(PageNumber page) {
        // Maps the page number to its byte range using the full region length and data section
        // start, then reads the first byte from the current image, which includes writes not yet
        // synced.
        const auto r = address_range(page, pm->layout().full_region_layout().len(),
                                     pm->layout().full_region_layout().data_section_start(), P);
        return disk->current_image().at(r.start);
    }
    std::shared_ptr<PageManager> reopen() {
        // The old manager must be released first so that its close sequence runs (allocator state
        // written, file marked clean) before a second manager opens the same disk.
        pm.reset();
        pm = must_open(disk);
        return pm;
    }
};

TEST(PageManager, FreshFileFigures) {
    auto disk = SimulatedDisk::create();
    auto pm = must_open(disk);
    ASSERT_TRUE(pm);
    // Expected byte size of a freshly initialised file with the default region size.
    EXPECT_EQ(disk->current_image().size(), 1589248u);
    const DatabaseHeader h = pm->header();
    EXPECT_TRUE(h.two_phase_commit);
    EXPECT_FALSE(h.recovery_required);
    EXPECT_EQ(h.primary_slot, 0);
    for (const auto& slot : h.slots) {
        EXPECT_EQ(slot.transaction_id, TransactionId(0));
        EXPECT_FALSE(slot.user_root || slot.system_root || slot.freed_root);
    }
    EXPECT_EQ(h.region_tracker.region, 0u);
    EXPECT_EQ(h.region_header_pages, 130u);
    EXPECT_EQ(h.region_max_data_pages, 1048576u);
    EXPECT_EQ(h.num_full_regions, 0u);
    EXPECT_EQ(h.trailing_region_data_pages, 257u);
    // Usable bytes must be at least 1 MiB (256 pages of P).
    EXPECT_GE(pm->layout().usable_bytes(), 1u << 20);
    EXPECT_FALSE(pm->needs_recovery());
    // The durable image, not only the current one, must begin with the magic after `create`
    // returns.
    EXPECT_TRUE(std::equal(MAGICNUMBER.begin(), MAGICNUMBER.end(), disk->durable_image().begin()));
}

TEST(PageManager, TheMagicIsWrittenLast) {
    // Crash at the last sync of the initialisation: everything but the magic
    // is durable, and the file is refused as not a database.
    auto probe = SimulatedDisk::create();
    auto opened = open_disk(probe);
    ASSERT_TRUE(opened);
    const uint64_t syncs = probe->sync_count();
    // Initialisation of a fresh file makes exactly two syncs; the second disk fails the last of
    // them.
    ASSERT_EQ(syncs, 2u);
    // Overwriting the result drops the probe's manager, so it closes before the second disk is
    // used.
    opened = std::unexpected(DatabaseError::repair_aborted());

    auto disk = SimulatedDisk::create();
    disk->fail_nth_sync(syncs, true);
    EXPECT_FALSE(open_disk(disk));
    auto image = disk->durable_image();
    EXPECT_EQ(image.size(), 1589248u);
    EXPECT_TRUE(std::all_of(image.begin(), image.begin() + 9, [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(image[12], 0x00);  // the rest of the header is there
    // P = 4096 stored little-endian has a zero low byte, so the check above alone could pass on an
    // empty header; reading the whole field proves the page size was written.
    EXPECT_EQ(load_le32(&image[12]), P);

    auto after = open_disk(SimulatedDisk::create(image), true);
    ASSERT_FALSE(after);
    // A file without the magic is refused as invalid data even though initialisation is allowed,
    // since the file is not empty.
    EXPECT_EQ(after.error().storage().io_error().kind, IoError::Kind::InvalidData);
}

TEST(PageManager, FilesThatAreNotDatabases) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        bool allow_initialize;
    };
    std::vector<uint8_t> wrong_magic(4096, 0);
    std::memcpy(wrong_magic.data(), "tulmX", 5);
    const Case cases[] = {
        {"empty without initialisation", {}, false},
        {"five bytes", {1, 2, 3, 4, 5}, true},
        {"wrong magic", wrong_magic, true},
    };
    // All three inputs must fail the same way: a storage error of kind Io with InvalidData, not
    // corruption.
    for (const auto& c : cases) {
        auto r = open_disk(SimulatedDisk::create(c.bytes), c.allow_initialize);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().kind(), DatabaseError::Kind::Storage) << c.what;
        EXPECT_EQ(r.error().storage().kind(), StorageError::Kind::Io) << c.what;
        EXPECT_EQ(r.error().storage().io_error().kind, IoError::Kind::InvalidData) << c.what;
    }
}

TEST(PageManager, AllocationOrders) {
    Db db;
    struct Case {
        size_t bytes;
        uint8_t order;
    };
    // Byte counts round up to a power-of-two number of pages: 0, 1 and P give one page (order 0);
    // P + 1 gives two (order 1); 3P rounds to four (order 2); 5P rounds to eight (order 3).
    for (auto c : {Case{0, 0}, Case{1, 0}, Case{P, 0}, Case{P + 1, 1}, Case{3 * P, 2}, Case{5 * P, 3}}) {
        auto page = db.pm->allocate(c.bytes);
        ASSERT_TRUE(page);
        EXPECT_EQ(page->get_page_number().page_order, c.order) << c.bytes;
        EXPECT_EQ(page->get_page_number().region, 0u);
        // The page's memory spans the whole block, P shifted left by its order, not the requested
        // byte count.
        EXPECT_EQ(page->memory().size(), size_t{P} << c.order);
    }
}

TEST(PageManager, GrowthWithoutFullRegionsDoubles) {
    Db db;
    const uint64_t before = db.pm->layout().usable_bytes();
    // Fill region 0, then one more page makes the file grow.
    std::vector<PageNumber> pages;
    while (db.pm->layout().usable_bytes() == before) pages.push_back(db.alloc(P, 1));
    EXPECT_EQ(db.pm->layout().usable_bytes(), 2 * before);
    // After growth the backing file length must match the layout length exactly.
    EXPECT_EQ(db.disk->current_image().size(), db.pm->layout().len());

    // A request larger than half the usable bytes grows by twice the request.
    Db big;
    const uint64_t usable = big.pm->layout().usable_bytes();
    auto page = big.pm->allocate(usable);  // rounded to 512 pages, more than the file holds
    ASSERT_TRUE(page);
    // Doubling would add only `usable` bytes, too few for a 512-page block, so the growth is twice
    // the rounded request.
    EXPECT_EQ(big.pm->layout().usable_bytes(), usable + 2 * (512ull * P));
}

TEST(PageManager, GrowthWithFullRegions) {
    // Regions of 64 data pages: the first file already has full regions.
    Db db(64ull * P);
    DatabaseLayout layout = db.pm->layout();
    ASSERT_GT(layout.num_full_regions(), 0u);
    ASSERT_TRUE(layout.trailing_region_layout());
    const uint32_t full_regions = layout.num_full_regions();
    // Use every page, then a small request fills the trailing region out.
    while (db.pm->layout() == layout) db.alloc(P, 2);
    EXPECT_EQ(db.pm->layout().num_full_regions(), full_regions + 1);
    EXPECT_FALSE(db.pm->layout().trailing_region_layout());
    // Without a trailing region, growth adds one full region.
    layout = db.pm->layout();
    while (db.pm->layout() == layout) db.alloc(P, 3);
    EXPECT_EQ(db.pm->layout().num_full_regions(), full_regions + 2);
}

TEST(PageManager, RegionTrackerMovesToALargerPage) {
    // Regions of 2 data pages: allocations soon need more than 1000 regions,
    // the tracker doubles to 2048 regions and no longer fits its page.
    Db db(2ull * P);
    const PageNumber first_tracker = db.pm->header().region_tracker;
    for (int i = 0; i < 2100; ++i) db.alloc(P, 4);
    EXPECT_GT(db.pm->layout().num_regions(), 1000u);
    EXPECT_EQ(db.pm->allocators().region_tracker.len(), 2048u);
    // The commit makes the grown state durable before `reopen`, whose clean close writes the
    // tracker to its new page.
    ASSERT_TRUE(db.pm->commit(std::nullopt, std::nullopt, std::nullopt, TransactionId(1), false, false));
    auto pm = db.reopen();
    const PageNumber tracker = pm->header().region_tracker;
    EXPECT_NE(tracker, first_tracker);
    // The tracker of 2048 regions no longer fits one page, so its page has order 1 (two pages).
    EXPECT_EQ(tracker.page_order, 1);
    EXPECT_FALSE(pm->closed_uncleanly());
    EXPECT_EQ(pm->allocators().region_tracker.len(), 2048u);
}

TEST(PageManager, RegionFullForAnOrderIsSkippedUntilAFree) {
    Db db(64ull * P);
    // Take every page of region 0 one at a time.
    std::vector<PageNumber> region0;
    // Allocates until a page lands outside region 0; that page is not kept, and `region0` holds
    // every page region 0 gave out.
    while (true) {
        PageNumber p = db.alloc(P, 5);
        if (p.region != 0) break;
        region0.push_back(p);
    }
    auto tracker = db.pm->allocators().region_tracker;
    // `find_free(order)` returns the region index found for that order, so a nonzero result here
    // means region 0 is recorded as full for order 0.
    EXPECT_NE(tracker.find_free(0), 0u);
    ASSERT_TRUE(db.pm->free(region0[10]));
    tracker = db.pm->allocators().region_tracker;
    EXPECT_EQ(tracker.find_free(0), 0u);
    // Freeing one page reopens region 0 for order 0 only; its buddy is still allocated, so no
    // order-1 block exists there and the tracker still skips region 0 for order 1.
    EXPECT_NE(tracker.find_free(1), 0u);
    auto again = db.pm->allocate(P);
    // Region 0 is again the first region with room, and the freed page is its only free page, so
    // the next allocation reuses it.
    EXPECT_EQ(again->get_page_number(), region0[10]);
}

TEST(PageManager, FailedGrowthNeedsRecovery) {
    Db db;
    const DatabaseLayout layout = db.pm->layout();
    const Allocators allocators = db.pm->allocators();
    const uint64_t usable = layout.usable_bytes();
    db.disk->fail_nth_operation(1, false);  // the set-length of the growth
    // Requesting `usable` bytes forces growth, whose file operation is the one made to fail.
    auto page = db.pm->allocate(usable);
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().kind(), StorageError::Kind::Io);
    EXPECT_TRUE(db.pm->needs_recovery());
    EXPECT_EQ(db.pm->layout(), layout);
    // The region tracker learnt that no region had room; the allocators did not change.
    EXPECT_EQ(db.pm->allocators().region_allocators, allocators.region_allocators);
    auto later = db.pm->allocate(usable);
    ASSERT_FALSE(later);
    // After a failed file operation later allocations fail with the sticky previous-I/O error
    // instead of trying again.
    EXPECT_EQ(later.error(), StorageError::previous_io());
    // Once recovery is needed, a commit panics instead of using the half-changed allocator state.
    EXPECT_THROW((void)db.pm->commit(std::nullopt, std::nullopt, std::nullopt, TransactionId(1), false, false),
                 selvras::Panic);
}

TEST(PageManager, FreeingCommittedAndUncommittedPages) {
    Db db;
    PageNumber old = db.alloc(P, 6);
    ASSERT_TRUE(db.pm->commit(std::nullopt, std::nullopt, std::nullopt, TransactionId(1), false, false));
    const Allocators committed = db.pm->allocators();
    // The page belongs to an earlier commit, so `free_if_uncommitted` must refuse it and leave the
    // allocators exactly as committed.
    EXPECT_FALSE(db.pm->free_if_uncommitted(old));
    EXPECT_EQ(db.pm->allocators(), committed);
    ASSERT_TRUE(db.pm->free(old));
    // A second free of the same page finds it unallocated and reports corruption.
    auto twice = db.pm->free(old);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().kind(), StorageError::Kind::Corrupted);

    // A freed page with a buffered write never reaches the file.
    PageNumber fresh = db.alloc(P, 0x77);
    // The freed uncommitted page still has 0x77 in the write buffer; freeing must discard that
    // write so the commit does not flush it.
    EXPECT_TRUE(db.pm->free_if_uncommitted(fresh));
    ASSERT_TRUE(db.pm->commit(std::nullopt, std::nullopt, std::nullopt, TransactionId(2), false, false));
    EXPECT_NE(db.byte_on_disk(fresh), 0x77);
}

TEST(PageManager, MarkPageAllocatedRefusesPagesInUse) {
    Db db;
    PageNumber p = db.alloc(P, 1);
    // A page that is already allocated cannot be marked again; a tree referencing it twice must
    // show up as corruption.
    auto r = db.pm->mark_page_allocated(p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), StorageError::Kind::Corrupted);
    // These two numbers lie outside the fresh single-region file and must be refused as well.
    EXPECT_FALSE(db.pm->mark_page_allocated(PageNumber{7, 0, 0}));
    EXPECT_FALSE(db.pm->mark_page_allocated(PageNumber{0, 0, 25}));
}

TEST(PageManager, PagesOutsideTheFileAreCorruption) {
    Db db;
    // Each number breaks one bound of the fresh file (region, page index or order); all must give
    // Corrupted before any read.
    for (PageNumber bad : {PageNumber{3, 0, 0}, PageNumber{0, 100000, 0}, PageNumber{0, 0, 31},
                           PageNumber{0, 1048575, 1}}) {
        auto r = db.pm->get_page(bad);
        ASSERT_FALSE(r) << bad.to_string();
        EXPECT_EQ(r.error().kind(), StorageError::Kind::Corrupted);
    }
    EXPECT_FALSE(db.pm->storage().io_failed());  // no sticky failure from bad input
}

TEST(PageManager, DurableCommitFlipsTheSlots) {
    // Both commit modes must flip the primary slot from 0 to 1 and store the roots there.
    for (bool two_phase : {false, true}) {
        Db db;
        PageNumber p = db.alloc(P, 0x42);
        const TreeRoot root{p, 1234, 1};
        const uint64_t syncs = db.disk->sync_count();
        ASSERT_TRUE(db.pm->commit(root, std::nullopt, root, TransactionId(5), false, two_phase));
        // A two-phase commit syncs twice, a single-phase commit once.
        EXPECT_EQ(db.disk->sync_count() - syncs, two_phase ? 2u : 1u);
        const DatabaseHeader h = db.pm->header();
        EXPECT_EQ(h.primary_slot, 1);
        EXPECT_EQ(h.slots[1].user_root, root);
        EXPECT_EQ(h.slots[1].freed_root, root);
        EXPECT_EQ(h.slots[1].transaction_id, TransactionId(5));
        EXPECT_EQ(h.two_phase_commit, two_phase);
        EXPECT_FALSE(db.pm->reads_from_secondary());
        // A durable commit clears the uncommitted set.
        EXPECT_EQ(db.pm->uncommitted_count(), 0u);
        EXPECT_EQ(db.byte_on_disk(p), 0x42);

        // The durable image has the same header.
        auto image = db.disk->durable_image();
        auto parsed = DatabaseHeader::from_bytes(std::span<const uint8_t, DB_HEADER_SIZE>(image.data(), DB_HEADER_SIZE));
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->first.primary_slot, 1);
        EXPECT_EQ(parsed->first.slots[1].user_root, root);
        // The durable header keeps the recovery mark while the file is open for writing; only a
        // clean close clears it.
        EXPECT_TRUE(parsed->first.recovery_required);
    }
}

TEST(PageManager, NonDurableThenDurableCommit) {
    Db db;
    PageNumber a = db.alloc(P, 1);
    const TreeRoot ra{a, 1, 1};
    const uint64_t syncs = db.disk->sync_count();
    ASSERT_TRUE(db.pm->non_durable_commit(ra, std::nullopt, std::nullopt, TransactionId(3)));
    // A non-durable commit makes no sync at all.
    EXPECT_EQ(db.disk->sync_count(), syncs);
    EXPECT_EQ(db.pm->get_data_root(), ra);
    EXPECT_EQ(db.pm->get_last_committed_transaction_id().value(), TransactionId(3));
    // The non-durable commit lives in the secondary slot: readers use it while the primary slot
    // index stays 0.
    EXPECT_TRUE(db.pm->reads_from_secondary());
    EXPECT_EQ(db.pm->header().primary_slot, 0);
    EXPECT_FALSE(db.pm->uncommitted(a));

    PageNumber b = db.alloc(P, 2);
    const TreeRoot rb{b, 2, 2};
    ASSERT_TRUE(db.pm->commit(rb, std::nullopt, std::nullopt, TransactionId(4), false, false));
    // The next durable commit writes into that secondary slot and makes it primary, so reads leave
    // the secondary slot.
    EXPECT_EQ(db.pm->header().primary_slot, 1);  // the same secondary slot became primary
    EXPECT_EQ(db.pm->get_data_root(), rb);
    EXPECT_FALSE(db.pm->reads_from_secondary());
}

TEST(PageManager, FailedSyncNeedsRecoveryAndCloseWritesNothing) {
    Db db;
    db.alloc(P, 1);
    // Failing the first sync makes the commit fail before its header is durable.
    db.disk->fail_nth_sync(1, false);
    auto r = db.pm->commit(std::nullopt, std::nullopt, std::nullopt, TransactionId(1), false, false);
    ASSERT_FALSE(r);
    EXPECT_TRUE(db.pm->needs_recovery());
    // The failed commit is not visible: the last committed transaction is still the initial one.
    EXPECT_EQ(db.pm->get_last_committed_transaction_id().value(), TransactionId(0));
    EXPECT_THROW(db.pm->rollback_uncommitted_writes(), selvras::Panic);
    const uint64_t ops = db.disk->operation_count();
    db.pm.reset();
    // Releasing the manager after the failure must skip the close sequence entirely, so the disk
    // sees no further operation.
    EXPECT_EQ(db.disk->operation_count(), ops);
    db.disk->clear_faults();
    auto pm = must_open(db.disk);
    // Because nothing marked the file clean, the reopened file still reports an unclean close.
    EXPECT_TRUE(pm->closed_uncleanly());
}

TEST(PageManager, Rollback) {
    Db db;
    const Allocators before = db.pm->allocators();
    // The middle allocation has order 1; rollback must free blocks of every order.
    std::vector<PageNumber> pages = {db.alloc(P, 9), db.alloc(2 * P, 9), db.alloc(P, 9)};
    db.pm->rollback_uncommitted_writes();
    EXPECT_EQ(db.pm->uncommitted_count(), 0u);
    for (auto p : pages) EXPECT_FALSE(db.pm->uncommitted(p));
    EXPECT_EQ(db.pm->allocators().region_allocators, before.region_allocators);
    ASSERT_TRUE(db.pm->commit(std::nullopt, std::nullopt, std::nullopt, TransactionId(1), false, false));
    // Rolled-back pages had their buffered writes dropped, so the following commit never flushes
    // the 9s.
    for (auto p : pages) EXPECT_NE(db.byte_on_disk(p), 9);
}

// Grows a fresh file to 514 data pages with uncommitted pages and frees them
// again: 257 free pages at the end (the tracker page sits at page 256).
void grow_and_free(Db& db) {
    std::vector<PageNumber> pages;
    for (int i = 0; i < 300; ++i) pages.push_back(db.alloc(P, 0x31));
    // A fresh trailing region of 257 data pages cannot serve 300 pages and doubles to 514.
    ASSERT_EQ(db.pm->layout().trailing_region_layout()->num_pages(), 514u);
    // ASSERT in a void helper only returns from the helper; the calling test continues after a
    // failure here.
    for (auto p : pages) ASSERT_TRUE(db.pm->free_if_uncommitted(p));
    ASSERT_EQ(db.pm->allocators().region_allocators[0].trailing_free_pages(), 257u);
}

TEST(PageManager, ShrinkAtCommit) {
    Db db;
    grow_and_free(db);
    ASSERT_TRUE(db.pm->commit(std::nullopt, std::nullopt, std::nullopt, TransactionId(1), false, false));
    // A single region: half the free tail goes.
    EXPECT_EQ(db.pm->layout().trailing_region_layout()->num_pages(), 514u - 128u);
    EXPECT_EQ(db.pm->header().trailing_region_data_pages, 386u);
    EXPECT_EQ(db.disk->current_image().size(), db.pm->layout().len());
    // 129 free of 386: less than half, no more shrinking.
    ASSERT_TRUE(db.pm->commit(std::nullopt, std::nullopt, std::nullopt, TransactionId(2), false, false));
    EXPECT_EQ(db.pm->layout().trailing_region_layout()->num_pages(), 386u);
}

TEST(PageManager, FailedShrinkAfterTheHeaderIsDurableIsNotAFailedCommit) {
    const TreeRoot root{PageNumber{0, 1, 0}, 9, 1};
    // Learn how many operations the commit makes; its last one is the
    // set-length that shrinks the file.
    uint64_t commit_ops;
    {
        Db probe;
        grow_and_free(probe);
        const uint64_t before = probe.disk->operation_count();
        ASSERT_TRUE(probe.pm->commit(root, std::nullopt, std::nullopt, TransactionId(1), false, false));
        // The probe measures how many disk operations the commit makes, so the second file can
        // fail exactly its last one.
        commit_ops = probe.disk->operation_count() - before;
    }
    Db db;
    grow_and_free(db);
    const uint64_t full_len = db.disk->current_image().size();
    const uint64_t syncs = db.disk->sync_count();
    db.disk->fail_nth_operation(commit_ops, false);
    auto r = db.pm->commit(root, std::nullopt, std::nullopt, TransactionId(1), false, false);
    ASSERT_TRUE(r) << r.error().to_string();
    // The commit's one sync still happened, so the new header is durable even though the shrink
    // failed.
    EXPECT_EQ(db.disk->sync_count(), syncs + 1);
    EXPECT_EQ(db.disk->current_image().size(), full_len);  // not cut
    EXPECT_EQ(db.pm->get_data_root(), root);
    // The failed shrink still marks the manager as needing recovery, so nothing further is written
    // until the file is reopened.
    EXPECT_TRUE(db.pm->needs_recovery());  // nothing more is written until reopened
    db.pm.reset();
    db.disk->clear_faults();
    auto pm = must_open(db.disk);
    EXPECT_TRUE(pm->closed_uncleanly());
    EXPECT_EQ(pm->get_data_root(), root);
    EXPECT_EQ(pm->get_last_committed_transaction_id().value(), TransactionId(1));
    // After the reopen the layout covers the full uncut length, matching the file on disk.
    EXPECT_EQ(pm->layout().len(), full_len);
}

TEST(PageManager, CleanCloseAndReopen) {
    Db db;
    PageNumber p = db.alloc(3 * P, 0x5A);
    const TreeRoot root{p, 7, 3};
    ASSERT_TRUE(db.pm->commit(root, std::nullopt, std::nullopt, TransactionId(1), false, true));
    const Allocators allocators = db.pm->allocators();
    auto pm = db.reopen();
    EXPECT_FALSE(pm->closed_uncleanly());
    EXPECT_FALSE(pm->needs_recovery());
    EXPECT_EQ(pm->get_data_root(), root);
    EXPECT_EQ(pm->allocators(), allocators);
    auto page = pm->get_page(p);
    ASSERT_TRUE(page);
    // The 3P request is an order-2 block of four pages, so byte 3P is in its fourth page and was
    // filled with 0x5A.
    EXPECT_EQ(page->memory()[3 * P], 0x5A);
    ASSERT_TRUE(pm->begin_writable());
    // A second `begin_writable` on the same manager panics.
    EXPECT_THROW((void)pm->begin_writable(), selvras::Panic);
}

TEST(PageManager, UncleanShutdownNeedsRepair) {
    Db db;
    PageNumber p = db.alloc(P, 1);
    ASSERT_TRUE(db.pm->commit(TreeRoot{p, 1, 1}, std::nullopt, std::nullopt, TransactionId(1), false, true));
    // Copying the durable image discards buffered writes and skips the close, as a process death
    // would.
    auto image = db.disk->durable_image();  // as if the process died here
    auto crashed = SimulatedDisk::create(image);
    auto pm = must_open(crashed);
    EXPECT_TRUE(pm->closed_uncleanly());
    EXPECT_TRUE(pm->needs_recovery());
    EXPECT_EQ(pm->get_data_root(), (TreeRoot{p, 1, 1}));

    // The repair frame: empty allocators, reachable pages marked, state written.
    pm->begin_repair();
    ASSERT_TRUE(pm->mark_page_allocated(p));
    // `end_repair` clears both recovery marks, so the file counts as closed cleanly again.
    ASSERT_TRUE(pm->end_repair());
    EXPECT_FALSE(pm->needs_recovery());
    EXPECT_FALSE(pm->closed_uncleanly());
    ASSERT_TRUE(pm->begin_writable());
    auto next = pm->allocate(P);
    ASSERT_TRUE(next);
    // The repaired allocators know p is in use, so a new allocation cannot hand it out.
    EXPECT_NE(next->get_page_number(), p);
}

TEST(PageManager, CleanlyClosedFileWithTheWrongLengthTakesTheRepairPath) {
    Db db;
    PageNumber p = db.alloc(P, 1);
    ASSERT_TRUE(db.pm->commit(TreeRoot{p, 1, 1}, std::nullopt, std::nullopt, TransactionId(1), false, true));
    db.pm.reset();
    auto image = db.disk->durable_image();
    // The file is made 3P + 17 bytes longer than its layout while its header still says it closed
    // cleanly.
    image.resize(image.size() + 3 * P + 17, 0);  // longer than its layout, header says clean
    auto disk = SimulatedDisk::create(image);
    auto pm = must_open(disk);
    ASSERT_TRUE(pm);
    EXPECT_TRUE(pm->closed_uncleanly());
    EXPECT_TRUE(pm->needs_recovery());
    // Opening such a file cuts the image back to the layout length and then demands repair as for
    // an unclean close.
    EXPECT_EQ(disk->current_image().size(), pm->layout().len());
    pm->begin_repair();
    ASSERT_TRUE(pm->mark_page_allocated(p));
    ASSERT_TRUE(pm->end_repair());
    ASSERT_TRUE(pm->begin_writable());
    ASSERT_TRUE(pm->commit(TreeRoot{p, 1, 1}, std::nullopt, std::nullopt, TransactionId(2), false, true));
}

TEST(PageManager, DamagedHeadersAreRefusedNotAsserted) {
    Db db;
    db.pm.reset();
    const auto image = db.disk->durable_image();
    struct Case {
        const char* what;
        size_t offset;
        uint32_t value;
    };
    // Each case writes one little-endian 32-bit value at the given header offset; every open must
    // fail with a storage error.
    const Case cases[] = {
        {"page size", 12, 8192},
        {"region header pages", 16, 0},
        {"region data pages", 20, 0},
        {"trailing region larger than a full one", 28, 0xFFFFFFFF},
        {"no regions", 28, 0},
        {"tracker page outside the file", 32, 0xFFFFF},
    };
    for (const auto& c : cases) {
        auto bad = image;
        store_le32(&bad[c.offset], c.value);
        // Initialisation is off, so a refused header cannot be replaced by a fresh file.
        auto r = open_disk(SimulatedDisk::create(bad), false);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().kind(), DatabaseError::Kind::Storage) << c.what;
    }
    // A file cut shorter than its layout.
    auto short_image = image;
    short_image.resize(image.size() - P);
    EXPECT_FALSE(open_disk(SimulatedDisk::create(short_image), false));
}

TEST(PageManager, DamagedRegionHeaderIsCorruption) {
    Db db;
    db.pm.reset();
    auto image = db.disk->durable_image();
    // The region 0 header begins on page 1 of the file, hence the offsets from P.
    image[P + 4] = 0xFF;  // allocator state length of region 0
    image[P + 5] = 0xFF;
    auto r = open_disk(SimulatedDisk::create(image), false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().storage().kind(), StorageError::Kind::Corrupted);
    image = db.disk->durable_image();
    // One byte flipped inside the stored allocator state must be detected as corruption, not
    // loaded.
    image[P + 8 + 100] ^= 0xFF;  // inside the allocator state
    auto flipped = open_disk(SimulatedDisk::create(image), false);
    ASSERT_FALSE(flipped);
    EXPECT_EQ(flipped.error().storage().kind(), StorageError::Kind::Corrupted);

    // A damaged region tracker page names itself.
    image = db.disk->durable_image();
    auto header = DatabaseHeader::from_bytes(std::span<const uint8_t, DB_HEADER_SIZE>(image.data(), DB_HEADER_SIZE));
    ASSERT_TRUE(header);
    const PageNumber tracker = header->first.region_tracker;
    const auto layout = header->first.layout();
    const uint64_t at = address_range(tracker, layout.full_region_layout().len(),
                                      layout.full_region_layout().data_section_start(), P)
                            .start;
    store_le32(&image[at], 3);  // three order trackers instead of 21
    auto bad_tracker = open_disk(SimulatedDisk::create(image), false);
    ASSERT_FALSE(bad_tracker);
    // The error text must name the tracker page and give both order-tracker counts.
    EXPECT_EQ(bad_tracker.error().to_string(),
              "DB corrupted: page " + tracker.to_string() + ": region tracker: 3 order trackers instead of 21");
}

}  // namespace
}  // namespace tulm

namespace tulm {
namespace {

TEST(PageManager, TrackerHintForAMissingRegionIsIgnored) {
    Db db;
    db.pm.reset();
    auto image = db.disk->durable_image();
    auto pm = must_open(SimulatedDisk::create(image));
    const PageNumber tracker = pm->header().region_tracker;
    const uint64_t at = address_range(tracker, pm->layout().full_region_layout().len(),
                                      pm->layout().full_region_layout().data_section_start(), P)
                            .start;
    pm.reset();
    // Order-0 tracker: 8-byte prefix, then the tree (level count, two end
    // offsets, the 1-word root level, then the leaf level's length and words).
    image[at + 8 + 4 + 8 + 12 + 4] &= static_cast<uint8_t>(~(1u << 5));  // region 5 "may have room"
    auto disk = SimulatedDisk::create(image);
    pm = must_open(disk);
    ASSERT_TRUE(pm);
    auto hint = pm->allocators().region_tracker;
    // The copy is marked full for region 0 at order 0 only to show that the loaded tracker now
    // points at region 5.
    hint.mark_full(0, 0);
    ASSERT_EQ(hint.find_free(0), 5u);
    ASSERT_TRUE(pm->begin_writable());
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(pm->allocate(P));
    // Allocations ignore the hint for the absent region: 300 pages are served by growing region 0,
    // and the file keeps one region.
    EXPECT_EQ(pm->layout().num_regions(), 1u);
}

}  // namespace
}  // namespace tulm
