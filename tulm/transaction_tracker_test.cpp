/*
 * Tests the tracker on its own, or with a fresh page manager over an in-memory file. It covers
 * write id numbering, a second writer blocking until the live guard is dropped, pin counts for
 * readers, non-durable commits and savepoints, and that a fake guard leaves the tracker untouched.
 * Misuse is checked by expecting selvras::Panic from SLV_ASSERT.
 */
#include "tulm/transaction_tracker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/panic.hpp"
#include "tulm/testing/in_memory_backend.hpp"
#include "tulm/page_store/page_manager.hpp"

namespace tulm {
namespace {

std::shared_ptr<PageManager> fresh_page_manager() {
    // 4096-byte pages, no value for the option after page_size, and 1 MiB for both cache limits.
    auto pm = PageManager::create(std::make_unique<InMemoryBackend>(), DatabaseOptions{4096, std::nullopt, 1 << 20, 1 << 20, true});
    EXPECT_TRUE(pm);
    return *pm;
}

TEST(TransactionTracker, WriteIdsFollowTheLatestCommit) {
    auto tracker = std::make_shared<TransactionTracker>(TransactionId(7));
    // The counter starts at 8 and is advanced before use, so the first id is 9.
    EXPECT_EQ(tracker->start_write_transaction(), TransactionId(9));
    tracker->end_write_transaction(TransactionId(9));
    EXPECT_EQ(tracker->start_write_transaction(), TransactionId(10));
    // Ending a write that is not the live one, here 3 while 10 lives, panics.
    EXPECT_THROW(tracker->end_write_transaction(TransactionId(3)), selvras::Panic);
}

TEST(TransactionTracker, WritersWaitForTheGuardOfTheLiveOne) {
    auto tracker = std::make_shared<TransactionTracker>(TransactionId(0));
    // Built at 0, the counter starts at 1, so the guard holds id 2 and the two waiters later get 3
    // and 4.
    auto guard = TransactionGuard::new_write(tracker->start_write_transaction(), tracker);
    std::atomic<int> started{0};
    std::vector<std::thread> waiters;
    std::mutex ids_lock;
    std::vector<TransactionId> ids;
    for (int i = 0; i < 2; ++i) {
        waiters.emplace_back([&] {
            ++started;
            auto id = tracker->start_write_transaction();
            {
                std::lock_guard l(ids_lock);
                ids.push_back(id);
            }
            tracker->end_write_transaction(id);
        });
    }
    while (started < 2) std::this_thread::yield();
    // Gives the waiters time to reach the wait; an empty `ids` afterwards shows that they blocked.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    {
        std::lock_guard l(ids_lock);
        EXPECT_TRUE(ids.empty());
    }
    // Dropping the guard ends write 2 and wakes one waiter, whose own end_write_transaction wakes
    // the other.
    guard.reset();
    for (auto& t : waiters) t.join();
    // The waiters may finish in either order, so the ids are sorted before comparing.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<TransactionId>{TransactionId(3), TransactionId(4)}));
}

TEST(TransactionTracker, ReadersPinTheLatestCommit) {
    auto pm = fresh_page_manager();
    auto tracker = std::make_shared<TransactionTracker>(TransactionId(0));
    // A fresh page manager's last committed id is 0, so both readers pin 0.
    auto a = TransactionGuard::new_read(*tracker->register_read_transaction(*pm), tracker);
    auto b = TransactionGuard::new_read(*tracker->register_read_transaction(*pm), tracker);
    EXPECT_EQ(tracker->reader_count(TransactionId(0)), 2u);
    EXPECT_EQ(tracker->oldest_live_read_transaction(), TransactionId(0));

    ASSERT_TRUE(pm->begin_writable());
    // Commits as id 5, so the reader registered next pins 5.
    ASSERT_TRUE(pm->commit(std::nullopt, std::nullopt, std::nullopt, TransactionId(5), false, false));
    auto c = TransactionGuard::new_read(*tracker->register_read_transaction(*pm), tracker);
    EXPECT_EQ(c->id(), TransactionId(5));

    a.reset();
    // Still 0 while b pins it.
    EXPECT_EQ(tracker->oldest_live_read_transaction(), TransactionId(0));
    b.reset();
    EXPECT_EQ(tracker->oldest_live_read_transaction(), TransactionId(5));
    c.reset();
    EXPECT_FALSE(tracker->oldest_live_read_transaction());
    // c held the only pin on 5, so releasing 5 again panics.
    EXPECT_THROW(tracker->deallocate_read_transaction(TransactionId(5)), selvras::Panic);
}

TEST(TransactionTracker, NonDurableCommitsPinTheirParent) {
    TransactionTracker tracker(TransactionId(10));
    tracker.register_non_durable_commit(TransactionId(12));
    tracker.register_non_durable_commit(TransactionId(0));  // no parent: recorded, pins nothing
    // 12 pins its parent 11 once, and oldest_live_read_transaction counts that pin.
    EXPECT_EQ(tracker.reader_count(TransactionId(11)), 1u);
    EXPECT_EQ(tracker.oldest_live_read_transaction(), TransactionId(11));
    tracker.release_non_durable_commits();
    EXPECT_EQ(tracker.reader_count(TransactionId(11)), 0u);
    EXPECT_FALSE(tracker.oldest_live_read_transaction());
}

TEST(TransactionTracker, Savepoints) {
    TransactionTracker tracker(TransactionId(3));
    // Restoring the counter is allowed only while no savepoint is registered; the last lines check
    // the failing case.
    tracker.restore_savepoint_counter(SavepointId(40));
    EXPECT_EQ(tracker.savepoint_counter(), SavepointId(40));
    // Two savepoints on the same transaction add two pins to it.
    tracker.register_persistent_savepoint(SavepointId(38), TransactionId(2));
    tracker.register_persistent_savepoint(SavepointId(39), TransactionId(2));
    EXPECT_TRUE(tracker.has_savepoints());
    EXPECT_EQ(tracker.reader_count(TransactionId(2)), 2u);
    tracker.deallocate_savepoint(SavepointId(38), TransactionId(2));
    EXPECT_EQ(tracker.oldest_live_read_transaction(), TransactionId(2));
    tracker.deallocate_savepoint(SavepointId(39), TransactionId(2));
    EXPECT_FALSE(tracker.has_savepoints());
    EXPECT_FALSE(tracker.oldest_live_read_transaction());

    tracker.register_persistent_savepoint(SavepointId(41), TransactionId(3));
    EXPECT_THROW(tracker.restore_savepoint_counter(SavepointId(1)), selvras::Panic);
}

TEST(TransactionTracker, InertGuardChangesNothing) {
    auto tracker = std::make_shared<TransactionTracker>(TransactionId(0));
    {
        // A fake guard has no id and is built without the tracker, so creating and dropping it
        // changes none of the tracker's state.
        auto g = TransactionGuard::fake();
        EXPECT_FALSE(g->id());
    }
    EXPECT_FALSE(tracker->live_write_transaction());
    EXPECT_FALSE(tracker->oldest_live_read_transaction());
}

}  // namespace
}  // namespace tulm
