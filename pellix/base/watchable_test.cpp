/*
 * Tests of Watchable and Watcher: counting epochs, refusing equal values, folding several changes
 * into one result, watchers made late or marked unseen, waking on a change and on disconnection,
 * and a queue that still works after a thousand cancelled waits.
 */
#include "pellix/base/watchable.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/test_util.hpp"

namespace pellix {
namespace {

namespace rt = selvras::rt;

// Epochs start at 1 and each accepted set adds one. After 6, 7 and 8 the epoch is 4, and one
// try_updated moves the watcher's seen epoch straight from 1 to 4.
TEST(Watchable, EpochsAndEqualValues) {
    Watchable<int> w(5);
    EXPECT_EQ(w.epoch(), 1u);
    auto watcher = w.watch();
    EXPECT_FALSE(watcher.try_updated().has_value());  // pending until a change

    auto same = w.set(5);
    ASSERT_FALSE(same.has_value());
    EXPECT_EQ(same.error(), 5);
    EXPECT_EQ(w.epoch(), 1u);

    EXPECT_EQ(w.set(6).value(), 5);
    EXPECT_EQ(w.set(7).value(), 6);
    EXPECT_EQ(w.set(8).value(), 7);
    auto got = watcher.try_updated();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(**got, 8);  // three changes, one result with the last value
    EXPECT_EQ(watcher.epoch(), 4u);

    auto late = w.watch();  // made after the changes: does not report them
    EXPECT_FALSE(late.try_updated().has_value());
    // Drops the seen epoch from 4 to 3, so epoch 4 counts as newer and 8 is reported again.
    late.mark_current_unseen();
    EXPECT_EQ(**late.try_updated(), 8);
}

TEST(Watchable, WaitersWakeOnChangeAndOnDisconnect) {
    auto runtime = rt::Runtime::current_thread();
    runtime.block_on([&]() -> rt::awaitable<void> {
        std::optional<Watchable<int>> w(std::in_place, 1);
        auto first = w->watch();
        auto second = w->watch();
        auto change = rt::spawn([&]() -> rt::awaitable<std::expected<int, Disconnected>> {
            co_return co_await first.updated();
        });
        auto gone = rt::spawn([&]() -> rt::awaitable<std::expected<int, Disconnected>> {
            auto v = co_await second.updated();
            EXPECT_EQ(*v, 2);
            co_return co_await second.updated();  // parked when the value goes away
        });
        // Lets both tasks park inside updated() first, so the change reaches them by a wake-up
        // rather than by the immediate check.
        co_await rt::testing::settle();
        w->set(2);
        auto changed = co_await change.join();
        EXPECT_EQ(**changed, 2);
        co_await rt::testing::settle();
        // Destroys the only Watchable copy. The owner's destructor sets gone and wakes the parked
        // second task, whose wait then answers Disconnected.
        w.reset();
        auto disconnected = co_await gone.join();
        EXPECT_TRUE(disconnected.has_value() && !disconnected->has_value());
        // Once the owner has expired, get() answers Disconnected as well, even for a watcher that
        // was not waiting.
        EXPECT_FALSE(first.get().has_value());
    });
}

TEST(Watchable, CancelledWaitsLeaveNoWaiterBehind) {
    auto runtime = rt::Runtime::current_thread();
    runtime.block_on([&]() -> rt::awaitable<void> {
        Watchable<int> w(0);
        auto watcher = w.watch();
        for (int i = 0; i < 1000; ++i) {
            // Each wait times out after a microsecond while the value stays 0, which cancels a
            // parked waiter. The later change must still wake a fresh one.
            auto r = co_await rt::timeout(std::chrono::microseconds(1), watcher.updated());
            EXPECT_FALSE(r.has_value());
        }
        // A thousand abandoned waits: the next change still reaches a new one.
        auto waiting = rt::spawn([&]() -> rt::awaitable<int> { auto v = co_await watcher.updated();
            co_return *v; });
        co_await rt::testing::settle();
        w.set(3);
        EXPECT_EQ(*(co_await waiting.join()), 3);
    });
}

}  // namespace
}  // namespace pellix
