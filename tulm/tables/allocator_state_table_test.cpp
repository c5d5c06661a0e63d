/*
 * Runs the allocator_state table against a page manager on a simulated disk. Db opens a fresh file
 * of three 128-page regions and builds writers for a tree in the allocator_state format. The tests
 * reserve and save state, and quick_repair_commit commits it as the system root. A new page
 * manager opened from the disk's durable image stands for the reopen after a crash. The cases
 * cover entry counts and lengths, the tracker page being free in the saved state, a changed region
 * count, the state of an older commit, and a stored allocator that does not fit.
 */
#include "tulm/tables/allocator_state_table.hpp"

#include <gtest/gtest.h>

#include "platform/panic.hpp"
#include "tulm/base/endian.hpp"
#include "tulm/btree/btree.hpp"
#include "tulm/testing/fault_injection_backend.hpp"
#include "tulm/page_store/page_manager.hpp"
#include "tulm/types.hpp"

namespace tulm {
namespace {

constexpr uint32_t P = 4096;
// Regions of 128 data pages: a fresh file has three of them.
constexpr uint64_t REGION = 128ull * P;
const TreeFormat ALLOCATOR_STATE{5, std::nullopt, KeyOrder::AllocatorStateKey};

struct Db {
    std::shared_ptr<SimulatedDisk> disk = SimulatedDisk::create();
    std::shared_ptr<PageManager> pm;
    // Writers here and the view built from db.guard run with no transaction guard.
    std::shared_ptr<TransactionGuard> guard = nullptr;

    Db() {
        auto created = PageManager::create(disk->backend(), DatabaseOptions{P, REGION, 1 << 24, 1 << 24, true});
        EXPECT_TRUE(created);
        pm = std::move(*created);
        EXPECT_TRUE(pm->begin_writable());
    }
    // Each call starts a writer on the given root, or an empty tree, with its own fresh freed-page
    // list.
    BtreeWriter writer(std::optional<TreeRoot> root = std::nullopt) {
        return BtreeWriter(root, ALLOCATOR_STATE, pm, guard, std::make_shared<FreedPageList>());
    }
};

// Copies the value out so the bytes outlive the view they were read through.
std::vector<uint8_t> value_of(const Btree& tree, AllocatorStateKey key) {
    auto bytes = key.to_bytes();
    auto v = tree.get(bytes);
    EXPECT_TRUE(v && *v);
    auto b = (*v)->bytes();
    return std::vector<uint8_t>(b.begin(), b.end());
}

TEST(AllocatorState, ReserveInsertsOneEntryPerRegionTrackerAndId) {
    Db db;
    ASSERT_EQ(db.pm->layout().num_regions(), 3u);
    auto tree = db.writer();
    auto regions = reserve_allocator_state(*db.pm, tree, TransactionId(12));
    ASSERT_TRUE(regions) << regions.error().to_string();
    EXPECT_EQ(*regions, 3u);
    // Three regions, plus the tracker entry and the transaction id.
    EXPECT_EQ(tree.len(), 5u);
    auto view = tree.view();
    ASSERT_TRUE(view);
    const uint64_t header_bytes = db.pm->layout().full_region_layout().data_section_start();
    // A region placeholder is as long as a full region's header, up to its data section, and all
    // zero.
    EXPECT_EQ(value_of(*view, AllocatorStateKey::for_region(2)), std::vector<uint8_t>(header_bytes, 0));
    EXPECT_EQ(value_of(*view, AllocatorStateKey::region_tracker()).size(), 3284u);
    auto id = value_of(*view, AllocatorStateKey::transaction_id());
    ASSERT_EQ(id.size(), 8u);
    EXPECT_EQ(load_le64(id.data()), 12u);
}

TEST(AllocatorState, SaveWritesTheStateWithTheTrackerPageFree) {
    Db db;
    auto tree = db.writer();
    auto regions = reserve_allocator_state(*db.pm, tree, TransactionId(1));
    ASSERT_TRUE(regions);
    const PageNumber tracker = db.pm->header().region_tracker;
    // The entry count after reserving; save must not change it, since it only overwrites in place.
    const uint64_t used = tree.len();

    auto saved = save_allocator_state(*db.pm, tree, *regions);
    ASSERT_TRUE(saved) << saved.error().to_string();
    EXPECT_TRUE(*saved);
    EXPECT_EQ(tree.len(), used);

    const Allocators now = db.pm->allocators();
    auto view = tree.view();
    ASSERT_TRUE(view);
    for (uint32_t r = 0; r < *regions; ++r) {
        auto bytes = value_of(*view, AllocatorStateKey::for_region(r));
        // The stored value keeps the placeholder's length, so only the allocator's own serialized
        // prefix is decoded.
        auto stored = BuddyAllocator::from_bytes(std::span(bytes).first(now.region_allocators[r].serialized_len()));
        ASSERT_TRUE(stored) << stored.error().to_string();
        if (r == tracker.region) {
            // Saved with the tracker page free, allocated again afterwards.
            EXPECT_FALSE(stored->is_allocated(tracker.page_index, tracker.page_order));
            EXPECT_TRUE(now.region_allocators[r].is_allocated(tracker.page_index, tracker.page_order));
        } else {
            EXPECT_EQ(*stored, now.region_allocators[r]);
        }
    }
}

TEST(AllocatorState, SaveAfterTheRegionCountChangedWritesNothing) {
    Db db;
    auto tree = db.writer();
    auto regions = reserve_allocator_state(*db.pm, tree, TransactionId(1));
    ASSERT_TRUE(regions);
    auto view_before = tree.view();
    const auto before = value_of(*view_before, AllocatorStateKey::for_region(0));
    // One region more than was reserved makes save decline. Region 0 keeps its zero placeholder,
    // and the tracker page stays allocated in the live allocators.
    auto saved = save_allocator_state(*db.pm, tree, *regions + 1);
    ASSERT_TRUE(saved);
    EXPECT_FALSE(*saved);
    auto view = tree.view();
    EXPECT_EQ(value_of(*view, AllocatorStateKey::for_region(0)), before);
    EXPECT_TRUE(db.pm->allocators().region_allocators[db.pm->header().region_tracker.region].is_allocated(
        db.pm->header().region_tracker.page_index, db.pm->header().region_tracker.page_order));
}

// Commits a tree that holds the saved state as the system root, as a
// quick-repair commit does; returns that root.
std::optional<TreeRoot> quick_repair_commit(Db& db, TransactionId id) {
    auto tree = db.writer();
    auto regions = reserve_allocator_state(*db.pm, tree, id);
    EXPECT_TRUE(regions);
    auto saved = save_allocator_state(*db.pm, tree, *regions);
    EXPECT_TRUE(saved && *saved);
    EXPECT_TRUE(db.pm->commit(std::nullopt, tree.get_root(), std::nullopt, id, false, true));
    return tree.get_root();
}

TEST(AllocatorState, QuickRepairRestoresTheSavedAllocators) {
    Db db;
    std::vector<PageNumber> kept;
    for (int i = 0; i < 40; ++i) {
        // Sizes cycle through 1, 2 and 4 pages, so all 40 allocations together use more than one
        // order.
        auto page = db.pm->allocate(P << (i % 3));
        ASSERT_TRUE(page);
        kept.push_back(page->get_page_number());
    }
    auto root = quick_repair_commit(db, TransactionId(3));
    ASSERT_TRUE(root);
    const Allocators at_commit = db.pm->allocators();
    const auto image = db.disk->durable_image();  // the process dies here

    // A second page manager on a copy of the durable image. It must see the unclean close and the
    // two-phase commit that a quick repair relies on.
    auto created = PageManager::create(SimulatedDisk::create(image)->backend(), DatabaseOptions{P, REGION, 1 << 24, 1 << 24, false});
    ASSERT_TRUE(created);
    std::shared_ptr<PageManager> pm = std::move(*created);
    ASSERT_TRUE(pm->closed_uncleanly());
    ASSERT_TRUE(pm->used_two_phase_commit());
    ASSERT_EQ(pm->get_system_root(), root);
    auto view = Btree::make(pm->get_system_root(), PageHint::Normal, nullptr, pm, ALLOCATOR_STATE);
    ASSERT_TRUE(view);
    // The reopened file's last commit is the one that stored id 3, so the table counts as valid.
    ASSERT_TRUE(is_valid_allocator_state(*pm, *view).value());
    auto loaded = load_allocator_state(*pm, *view);
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    // Loading the stored state stands in for the repair, so the reopened manager no longer reports
    // needing recovery or an unclean close.
    EXPECT_FALSE(pm->needs_recovery());
    EXPECT_FALSE(pm->closed_uncleanly());
    // The commit dropped the free last region, but the cut of the file was
    // not synced: the reopened file has it again, with all its pages free.
    const auto restored = pm->allocators().region_allocators;
    ASSERT_EQ(restored.size(), pm->layout().num_regions());
    ASSERT_GE(restored.size(), at_commit.region_allocators.size());
    for (size_t r = 0; r < restored.size(); ++r) {
        if (r < at_commit.region_allocators.size()) {
            EXPECT_EQ(restored[r], at_commit.region_allocators[r]) << r;
        } else {
            EXPECT_EQ(restored[r].trailing_free_pages(), restored[r].len()) << r;
        }
    }
    // Marking any page allocated before the commit fails, because each is already allocated in the
    // restored allocators.
    for (PageNumber p : kept) EXPECT_FALSE(pm->mark_page_allocated(p)) << p.to_string();
    ASSERT_TRUE(pm->begin_writable());
}

TEST(AllocatorState, StateOfAnOlderCommitIsNotValid) {
    Db db;
    auto root = quick_repair_commit(db, TransactionId(3));
    // A later commit keeps the table but does not refresh it.
    ASSERT_TRUE(db.pm->commit(std::nullopt, root, std::nullopt, TransactionId(4), false, true));
    auto view = Btree::make(db.pm->get_system_root(), PageHint::Normal, db.guard, db.pm, ALLOCATOR_STATE);
    ASSERT_TRUE(view);
    EXPECT_FALSE(is_valid_allocator_state(*db.pm, *view).value());
}

TEST(AllocatorState, StoredStateThatDoesNotFitIsCorruption) {
    Db db;
    auto tree = db.writer();
    auto regions = reserve_allocator_state(*db.pm, tree, TransactionId(5));
    ASSERT_TRUE(regions);
    ASSERT_TRUE(save_allocator_state(*db.pm, tree, *regions).value());
    // Region 1's state replaced by an allocator of another capacity.
    auto other = BuddyAllocator(16, 16).to_bytes();
    // Padded to the placeholder length, so the entry differs from a valid one only in what it
    // decodes to.
    other.resize(db.pm->layout().full_region_layout().data_section_start(), 0);
    auto key = AllocatorStateKey::for_region(1).to_bytes();
    // A plain insert replaces region 1's value. It is committed under id 5, the id stored in the
    // table, so validity passes and only the load can reject it.
    ASSERT_TRUE(tree.insert(key, other));
    ASSERT_TRUE(db.pm->commit(std::nullopt, tree.get_root(), std::nullopt, TransactionId(5), false, true));

    auto created = PageManager::create(SimulatedDisk::create(db.disk->durable_image())->backend(), DatabaseOptions{P, REGION, 1 << 24, 1 << 24, false});
    ASSERT_TRUE(created);
    std::shared_ptr<PageManager> pm = std::move(*created);
    auto view = Btree::make(pm->get_system_root(), PageHint::Normal, nullptr, pm, ALLOCATOR_STATE);
    ASSERT_TRUE(view);
    ASSERT_TRUE(is_valid_allocator_state(*pm, *view).value());
    auto loaded = load_allocator_state(*pm, *view);
    // The load fails on decoding or fitting region 1, not on validity, which the line above
    // already confirmed.
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind(), StorageError::Kind::Corrupted);
    EXPECT_TRUE(pm->needs_recovery());  // the open goes on to a full repair
}

}  // namespace
}  // namespace tulm
