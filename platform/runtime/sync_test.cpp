/*
 * Tests for RwLock, Mutex and Semaphore. The single-thread tests spawn waiters one at a time and
 * await settle after each spawn, so the queue order is fixed before they release or abort
 * anything. The multi-thread tests mix runtime tasks with a plain thread that uses the blocking
 * forms. Shared atomics count any overlap or torn read, and final counts check that no update was
 * lost.
 */
#include "platform/runtime/sync.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/test_util.hpp"

namespace rt = selvras::rt;
using namespace rt::testing;

namespace {

TEST(RwLock, ReadersShareWritersExclude) {
    rt::RwLock<int> lock(1);
    {
        auto a = lock.try_read();
        auto b = lock.try_read();
        ASSERT_TRUE(a && b);
        EXPECT_EQ(**a + **b, 2);
        // Two readers hold the lock, so a writer is refused.
        EXPECT_FALSE(lock.try_write());
    }
    {
        auto w = lock.try_write();
        ASSERT_TRUE(w);
        **w = 5;
        // A held writer shuts out both readers and other writers.
        EXPECT_FALSE(lock.try_read());
        EXPECT_FALSE(lock.try_write());
    }
    // Both earlier scopes dropped their guards, so the lock is free and shows the value written.
    EXPECT_EQ(**lock.try_read(), 5);
}

// Waiters are served in arrival order: a queued writer holds back readers
// that come after it, then the readers behind it go in together.
TEST(RwLock, QueuedWriterHoldsBackLaterReaders) {
    auto runtime = rt::Runtime::current_thread();
    runtime.block_on([]() -> rt::awaitable<void> {
        rt::RwLock<std::string> lock;
        std::vector<std::string> order;
        // The test keeps a read guard, so the writer spawned next has to queue.
        auto first_reader = co_await lock.read();
        auto writer = rt::spawn([&]() -> rt::awaitable<void> {
            auto w = co_await lock.write();
            order.push_back("writer");
            co_await rt::yield_now();  // held across a wait
            *w = "written";
        });
        co_await settle();
        EXPECT_FALSE(lock.try_read());  // someone waits first
        std::vector<rt::JoinHandle<void>> readers;
        for (int i = 0; i < 2; ++i) {
            readers.push_back(rt::spawn([&, i]() -> rt::awaitable<void> {
                auto r = co_await lock.read();
                order.push_back("reader " + std::to_string(i) + " saw " + *r);
                co_await rt::yield_now();
            }));
        }
        co_await settle();
        // The two readers queued behind the writer even though only a read is held, so nobody has
        // run yet.
        EXPECT_TRUE(order.empty());
        { auto release = std::move(first_reader); }
        co_await writer.join();
        for (auto& r : readers) {
            co_await r.join();
        }
        // Both readers see "written", because the writer kept them out across its yield until it
        // had set the string.
        EXPECT_EQ(order, (std::vector<std::string>{"writer", "reader 0 saw written",
                                                   "reader 1 saw written"}));
    });
}

// A writer that gives up while first in line lets the readers behind it in.
TEST(RwLock, CancelledWriterPassesTheTurnOn) {
    auto runtime = rt::Runtime::current_thread();
    runtime.block_on([]() -> rt::awaitable<void> {
        rt::RwLock<int> lock(0);
        auto held = co_await lock.read();
        // The writer queues behind the held read.
        auto writer = rt::spawn([&]() -> rt::awaitable<void> { (void)co_await lock.write(); });
        co_await settle();
        // This reader queues behind the writer although the lock is only shared.
        auto reader = rt::spawn([&]() -> rt::awaitable<int> { co_return *co_await lock.read(); });
        co_await settle();
        EXPECT_FALSE(reader.is_finished());
        // Aborting cancels the writer's wait, and the queue's cancel callback grants the reader
        // alongside held.
        writer.abort();
        EXPECT_TRUE((co_await writer.join()).error().is_cancelled());
        EXPECT_EQ((co_await reader.join()).value(), 0);  // while `held` still reads
        // The reader's guard is gone, but held still reads, so a write is refused.
        EXPECT_FALSE(lock.try_write());
    });
}

// Writers keep a pair of values equal under the lock; readers on tasks and
// plain threads must never see them apart.
TEST(RwLock, ReadersNeverSeeAHalfWrite) {
    struct Pair {
        long a = 0;
        long b = 0;
    };
    auto runtime = rt::Runtime::multi_thread({.worker_threads = 4});
    rt::RwLock<Pair> lock;
    std::atomic<int> torn = 0;
    std::vector<rt::JoinHandle<void>> tasks;
    for (int w = 0; w < 4; ++w) {
        tasks.push_back(runtime.spawn([&]() -> rt::awaitable<void> {
            for (int i = 0; i < 300; ++i) {
                auto g = co_await lock.write();
                ++g->a;
                // The yield between the two increments opens a window in which a reader would see
                // a != b if exclusion failed.
                co_await rt::yield_now();
                ++g->b;
            }
        }));
    }
    for (int r = 0; r < 4; ++r) {
        tasks.push_back(runtime.spawn([&]() -> rt::awaitable<void> {
            for (int i = 0; i < 300; ++i) {
                auto g = co_await lock.read();
                torn += g->a != g->b;
            }
        }));
    }
    std::thread plain([&] {
        for (int i = 0; i < 300; ++i) {
            // The plain thread alternates, giving 150 blocking reads and 150 blocking writes.
            if (i % 2 == 0) {
                auto g = lock.read_blocking();
                torn += g->a != g->b;
            } else {
                auto g = lock.write_blocking();
                ++g->a;
                ++g->b;
            }
        }
    });
    for (auto& t : tasks) {
        EXPECT_TRUE(t.join_blocking());
    }
    plain.join();
    EXPECT_EQ(torn.load(), 0);
    auto g = lock.try_read();
    ASSERT_TRUE(g);
    // 4 writer tasks × 300 + 150 plain writes = 1350.
    EXPECT_EQ((*g)->a, 4 * 300 + 150);
    EXPECT_EQ((*g)->b, (*g)->a);
}

TEST(Mutex, ExcludesAcrossTasksAndThreads) {
    auto runtime = rt::Runtime::multi_thread({.worker_threads = 4});
    rt::Mutex<long> counter(0);
    std::atomic<int> inside = 0;
    std::atomic<int> overlap = 0;
    std::vector<rt::JoinHandle<void>> tasks;
    for (int t = 0; t < 6; ++t) {
        tasks.push_back(runtime.spawn([&]() -> rt::awaitable<void> {
            for (int i = 0; i < 200; ++i) {
                auto g = co_await counter.lock();
                // Counts each time a second holder is inside at once.
                overlap += ++inside > 1;
                long seen = *g;
                // Yielding between the read and the write would lose an update if two holders ran
                // together.
                co_await rt::yield_now();
                *g = seen + 1;
                --inside;
            }
        }));
    }
    std::thread plain([&] {
        for (int i = 0; i < 200; ++i) {
            auto g = counter.lock_blocking();
            overlap += ++inside > 1;
            ++*g;
            --inside;
        }
    });
    for (auto& t : tasks) {
        EXPECT_TRUE(t.join_blocking());
    }
    plain.join();
    EXPECT_EQ(overlap.load(), 0);
    // 6 tasks × 200 + 200 from the plain thread = 1400.
    EXPECT_EQ(**counter.try_lock(), 7 * 200);
}

TEST(Semaphore, TryAcquireTable) {
    struct Case {
        const char* situation;
        std::size_t permits;
        std::size_t asked;
        bool close;
        std::optional<rt::TryAcquireError> expected;
    };
    // For example, "too few" has 1 permit and asks for 2, so it gets no_permits and 1 stays
    // available; "closed" has 3 permits but still gets closed.
    const Case cases[] = {
        {"enough", 3, 2, false, std::nullopt},
        {"exactly", 2, 2, false, std::nullopt},
        {"too few", 1, 2, false, rt::TryAcquireError::no_permits},
        {"none", 0, 1, false, rt::TryAcquireError::no_permits},
        {"closed", 3, 1, true, rt::TryAcquireError::closed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.situation);
        rt::Semaphore semaphore(c.permits);
        if (c.close) {
            semaphore.close();
        }
        auto r = semaphore.try_acquire(c.asked);
        if (c.expected) {
            EXPECT_EQ(r.error(), *c.expected);
            // A refused try takes nothing.
            EXPECT_EQ(semaphore.available_permits(), c.permits);
        } else {
            EXPECT_EQ(r->count(), c.asked);
            EXPECT_EQ(semaphore.available_permits(), c.permits - c.asked);
        }
    }
    EXPECT_EQ(rt::to_string(rt::TryAcquireError::no_permits), "no permits available");
    EXPECT_EQ(rt::to_string(rt::AcquireError::closed), "semaphore closed");
}

// First come, first served: a waiter that needs more permits holds back later
// waiters that need fewer; a cancelled head passes the turn on; closing fails
// every waiter.
TEST(Semaphore, WaitersAreServedInOrderAndReleasedByClose) {
    auto runtime = rt::Runtime::current_thread();
    runtime.block_on([]() -> rt::awaitable<void> {
        rt::Semaphore semaphore(1);
        std::vector<std::string> order;
        auto want = [&](std::string name, std::size_t n) {
            return rt::spawn(
                [&, name, n]() -> rt::awaitable<std::expected<std::size_t, rt::AcquireError>> {
                    auto p = co_await semaphore.acquire(n);
                    if (!p) {
                        co_return std::unexpected(p.error());
                    }
                    order.push_back(name);
                    co_return p->count();
                });
        };
        // Holding the only permit forces big to queue.
        std::optional<rt::SemaphorePermit> held(std::move(*semaphore.try_acquire(1)));
        auto big = want("big", 2);
        co_await settle();
        auto small = want("small", 1);
        co_await settle();
        EXPECT_FALSE(semaphore.try_acquire(1));  // waiters come first
        // Now 1 is free, but small is behind big, which needs 2, so grant_locked wakes nobody.
        semaphore.add_permits(1);                // 1 free, big needs 2
        co_await settle();
        EXPECT_TRUE(order.empty());
        // 2 free: big gets both and small waits until big's task ends and drops its permit, then
        // small takes 1 and returns it.
        held.reset();  // gives its permit back
        EXPECT_EQ((co_await big.join()).value(), 2u);
        EXPECT_EQ((co_await small.join()).value(), 1u);
        EXPECT_EQ(order, (std::vector<std::string>{"big", "small"}));
        EXPECT_EQ(semaphore.available_permits(), 2u);  // both permits came back

        // all takes both permits; stuck queues needing 2, and behind queues after it needing 1.
        auto all = semaphore.try_acquire(2);
        auto stuck = want("stuck", 2);
        co_await settle();
        auto behind = want("behind", 1);
        co_await settle();
        // The cancel callback re-grants, but behind, now at the head, still finds 0 free and keeps
        // waiting.
        stuck.abort();
        EXPECT_TRUE((co_await stuck.join()).error().is_cancelled());
        auto late = want("late", 1);
        co_await settle();
        // all still holds 2 permits; close fails only the queued behind and late.
        semaphore.close();
        EXPECT_EQ((co_await behind.join()).value(), std::unexpected(rt::AcquireError::closed));
        EXPECT_EQ((co_await late.join()).value(), std::unexpected(rt::AcquireError::closed));
        EXPECT_TRUE(semaphore.is_closed());
    });
}

TEST(Semaphore, PermitsOutliveTheSemaphoreAndBoundConcurrency) {
    std::optional<rt::SemaphorePermit> kept;
    {
        rt::Semaphore semaphore(1);
        // The permit outlives its semaphore; its reset below releases into the state it keeps
        // alive.
        kept.emplace(std::move(*semaphore.try_acquire()));
    }
    kept.reset();  // gives back to a state the permit kept alive

    auto runtime = rt::Runtime::multi_thread({.worker_threads = 4});
    rt::Semaphore semaphore(3);
    std::atomic<int> running = 0;
    std::atomic<int> peak = 0;
    std::vector<rt::JoinHandle<void>> tasks;
    for (int t = 0; t < 20; ++t) {
        tasks.push_back(runtime.spawn([&]() -> rt::awaitable<void> {
            auto permit = co_await semaphore.acquire();
            EXPECT_TRUE(permit);
            int now = ++running;
            int seen = peak.load();
            // Raises peak to now unless another task already set it higher; compare_exchange_weak
            // reloads seen each time it fails.
            while (now > seen && !peak.compare_exchange_weak(seen, now)) {
            }
            co_await rt::sleep(1ms);
            --running;
        }));
    }
    std::thread plain([&] {
        for (int i = 0; i < 20; ++i) {
            auto permit = semaphore.acquire_blocking();
            EXPECT_TRUE(permit);
            // The plain thread checks the bound of 3 while it holds its permit.
            EXPECT_LE(++running, 3);
            --running;
        }
    });
    for (auto& t : tasks) {
        EXPECT_TRUE(t.join_blocking());
    }
    plain.join();
    EXPECT_LE(peak.load(), 3);
    // Every permit came back after all 40 acquires.
    EXPECT_EQ(semaphore.available_permits(), 3u);
}

}  // namespace
