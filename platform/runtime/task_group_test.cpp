/*
 * Tests for TaskGroup: results come back in the order tasks end, and a panic is reported as an
 * error. Dropping a group cancels its running tasks, while shutdown also waits for them to unwind.
 * A join_next cut short by a timeout leaves the group usable. Each test runs its body inside
 * block_on.
 */
#include "platform/runtime/task_group.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/test_util.hpp"

namespace rt = selvras::rt;
using namespace rt::testing;

namespace {

TEST(TaskGroup, ResultsComeInTheOrderTasksEnd) {
    auto runtime = rt::Runtime::current_thread();
    runtime.block_on([]() -> rt::awaitable<void> {
        rt::TaskGroup<int> group;
        // An empty group answers nullopt at once instead of waiting.
        EXPECT_FALSE((co_await group.join_next()).has_value());
        // The tasks yield 12, 4 and 8 times, so on the single-threaded runtime they end in the
        // order 1, 2, 3, not the order they were spawned.
        for (int delay : {3, 1, 2}) {
            group.spawn([delay]() -> rt::awaitable<int> {
                for (int i = 0; i < delay * 4; ++i) {
                    co_await rt::yield_now();
                }
                co_return delay;
            });
        }
        group.spawn([]() -> rt::awaitable<int> {
            co_await rt::yield_now();
            selvras::panic("one bad connection");
        });
        // size counts tasks still running plus ended ones not yet taken, so it is 4 whatever has
        // run so far.
        EXPECT_EQ(group.size(), 4u);
        std::vector<int> values;
        int panics = 0;
        // The loop stops at the first nullopt, which comes only after all four results were taken.
        while (auto r = co_await group.join_next()) {
            if (*r) {
                values.push_back(**r);
            } else {
                EXPECT_TRUE(r->error().is_panic());
                ++panics;
            }
        }
        EXPECT_EQ(values, (std::vector<int>{1, 2, 3}));
        EXPECT_EQ(panics, 1);
        EXPECT_TRUE(group.empty());
    });
}

// Dropping the group cancels what still runs; shutdown also awaits it.
TEST(TaskGroup, DroppedOrShutDownGroupsCancelTheirTasks) {
    // Two workers, so the spawned task runs apart from the owner.
    auto runtime = rt::Runtime::multi_thread({.worker_threads = 2});
    auto live = make_count();
    auto [reply, answer] = rt::oneshot<int>();
    runtime.block_on([&, reply = std::move(reply)]() mutable -> rt::awaitable<void> {
        {
            rt::TaskGroup<void> group;
            group.spawn([live, reply = std::move(reply)]() mutable -> rt::awaitable<void> {
                // Moving the reply into a local ties it to the task's frame: it is destroyed,
                // closing the oneshot, only when the task unwinds.
                auto owed = std::move(reply);
                LiveCounter local(live);
                co_await rt::sleep(forever);
            });
            // Gives the spawned task a chance to start before the group is dropped.
            co_await rt::yield_now();
        }
        // closed means the reply was destroyed without a value, which shows the dropped group
        // cancelled the sleeping task.
        EXPECT_EQ(co_await answer.recv(), std::unexpected(rt::RecvError::closed));

        rt::TaskGroup<void> group;
        for (int i = 0; i < 5; ++i) {
            group.spawn([live]() -> rt::awaitable<void> {
                LiveCounter local(live);
                co_await rt::sleep(forever);
            });
        }
        // A task that ends at once, so shutdown must also take a result that is already waiting.
        group.spawn([]() -> rt::awaitable<void> { co_return; });
        co_await group.shutdown();
        // Zero shows that every sleeper's LiveCounter was destroyed, so each cancelled task
        // unwound before shutdown returned.
        EXPECT_EQ(*live, 0);
        EXPECT_TRUE(group.empty());
    });
}

TEST(TaskGroup, CancellingTheOwnerWhileItWaitsLeavesTheGroupUsable) {
    auto runtime = rt::Runtime::current_thread();
    runtime.block_on([]() -> rt::awaitable<void> {
        rt::TaskGroup<int> group;
        group.spawn([]() -> rt::awaitable<int> {
            co_await rt::sleep(20ms);
            co_return 8;
        });
        // The 1ms timeout ends this join_next well before the 20ms task finishes.
        EXPECT_FALSE(co_await rt::timeout(1ms, group.join_next()));
        // The abandoned wait did not consume the result, so the next join_next still yields 8.
        auto r = co_await group.join_next();
        EXPECT_TRUE(r && *r && **r == 8);
    });
}

}  // namespace
