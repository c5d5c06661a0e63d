/*
 * Checks the token tree and its waits: cancellation goes down but never up, links survive parents
 * and children dropped in any order, drop guards, waking across threads, run_until_cancelled
 * against a channel receive, Asio's || operator, and a cancel racing an actor loop on several
 * workers.
 */
#include "platform/runtime/cancellation.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/runtime/channel.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/test_util.hpp"

namespace rt = selvras::rt;
using namespace rt::testing;

namespace {

TEST(CancellationToken, CancellingAParentReachesEveryDescendantOnly) {
    rt::CancellationToken root;
    auto child = root.child_token();
    auto grandchild = child.child_token();
    auto sibling = root.child_token();
    auto copy = child;  // copies share one state

    // Cancelling a leaf must not climb: grandchild has a parent link, but cancel only walks
    // children_.
    grandchild.cancel();
    EXPECT_TRUE(grandchild.is_cancelled());
    EXPECT_FALSE(child.is_cancelled());
    EXPECT_FALSE(root.is_cancelled());

    child.cancel();
    EXPECT_TRUE(copy.is_cancelled());
    EXPECT_FALSE(sibling.is_cancelled());
    EXPECT_FALSE(root.is_cancelled());

    root.cancel();
    EXPECT_TRUE(sibling.is_cancelled());
    EXPECT_TRUE(root.child_token().is_cancelled());  // born cancelled
    root.cancel();                                   // again: nothing changes
}

TEST(CancellationToken, ChildrenMayGoBeforeOrAfterTheirParent) {
    std::optional<rt::CancellationToken> parent(std::in_place);
    std::vector<rt::CancellationToken> kept;
    // Each `dropped` child dies at the end of its iteration and unlinks itself from the parent's
    // list; every hundredth iteration keeps a second child, ten in all (i = 0, 100, ..., 900).
    for (int i = 0; i < 1000; ++i) {
        auto dropped = parent->child_token();
        if (i % 100 == 0) {
            kept.push_back(parent->child_token());
        }
    }
    auto orphan = kept.back().child_token();
    parent->cancel();
    for (const auto& k : kept) {
        EXPECT_TRUE(k.is_cancelled());
    }
    EXPECT_TRUE(orphan.is_cancelled());
    parent.reset();  // children keep what they need alive
    // Every kept state but the last dies here and unlinks itself from the root state; the last is
    // still owned by orphan's parent_, and it owns the root state in turn.
    kept.clear();
    EXPECT_TRUE(orphan.is_cancelled());
}

TEST(CancellationToken, DropGuardCancelsUnlessDisarmed) {
    rt::CancellationToken a;
    { auto guard = a.drop_guard(); }
    EXPECT_TRUE(a.is_cancelled());

    rt::CancellationToken b;
    {
        auto guard = b.drop_guard();
        // disarm empties the guard's optional, so its destructor at the end of the scope cancels
        // nothing.
        auto back = std::move(guard).disarm();
        EXPECT_FALSE(back.is_cancelled());
    }
    EXPECT_FALSE(b.is_cancelled());
}

TEST(CancellationToken, WaitersWakeWhenAnyThreadCancels) {
    auto runtime = rt::Runtime::multi_thread({.worker_threads = 2});
    rt::CancellationToken root;
    auto child = root.child_token();
    // The task parks in the async queue and the plain thread in park_blocking on the same state; a
    // cancel of root from a third thread must wake both.
    auto task = runtime.spawn([child]() -> rt::awaitable<void> { co_await child.cancelled(); });
    std::thread blocked([child] { child.wait_blocking(); });
    std::thread([root] { root.cancel(); }).join();
    EXPECT_TRUE(task.join_blocking());
    blocked.join();
    // Awaiting a token already cancelled returns at once.
    EXPECT_TRUE(runtime.spawn(child.cancelled()).join_blocking());
}

TEST(CancellationToken, RunUntilCancelledStopsTheBodyOrKeepsItsValue) {
    auto runtime = rt::Runtime::current_thread();
    // The test reads *live as 1 while a receive body is suspended and 0 once its frame has
    // unwound.
    auto live = make_count();
    runtime.block_on([live]() -> rt::awaitable<void> {
        rt::CancellationToken token;
        auto [tx, rx] = rt::channel<int>(1);
        auto receive = [&rx, live]() -> rt::awaitable<std::optional<int>> {
            LiveCounter local(live);
            co_return co_await rx.recv();
        };
        EXPECT_TRUE(tx.try_send(1));
        // The channel already holds 1, so the body finishes before any cancel and its value is
        // returned.
        auto first = co_await token.run_until_cancelled(receive());
        EXPECT_TRUE(first && *first == 1);

        auto canceller = rt::spawn([token]() -> rt::awaitable<void> {
            co_await rt::yield_now();
            token.cancel();
        });
        // Now the channel is empty: the body parks, the canceller yields once and then cancels,
        // and the race ends with Cancelled.
        auto r = co_await token.run_until_cancelled(receive());
        EXPECT_FALSE(r.has_value());
        EXPECT_EQ(*live, 0);  // the body was cancelled and has unwound
        co_await canceller.join();

        // Nothing was lost from the channel by the cancelled receive.
        EXPECT_TRUE(tx.try_send(2));
        EXPECT_EQ(co_await rx.recv(), 2);
        // Aborting the task that races: the race ends, the body unwinds.
        rt::CancellationToken other;
        auto racing = rt::spawn([&other, receive]() -> rt::awaitable<void> {
            (void)co_await other.run_until_cancelled(receive());
        });
        // settle lets the spawned task start and park in the receive, so its body is alive.
        co_await settle();
        EXPECT_EQ(*live, 1);
        racing.abort();
        EXPECT_TRUE((co_await racing.join()).error().is_cancelled());
        EXPECT_EQ(*live, 0);
        EXPECT_FALSE(other.is_cancelled());

        // An already cancelled token does not start the body.
        auto untouched = co_await token.run_until_cancelled(receive());
        // token is already cancelled, so run_until_cancelled skips the race and returns Cancelled
        // at once.
        EXPECT_FALSE(untouched.has_value());
        EXPECT_EQ(rx.try_recv(), std::unexpected(rt::TryRecvError::empty));
    });
}

// The kit's waits also take part in Asio's own racing operators: the loser
// is cancelled and loses nothing.
TEST(CancellationToken, RacesWithAsioAwaitableOperators) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto runtime = rt::Runtime::current_thread();
    runtime.block_on([]() -> rt::awaitable<void> {
        rt::CancellationToken token;
        auto [tx, rx] = rt::channel<int>(1);
        EXPECT_TRUE(tx.try_send(1));
        auto first = co_await (rx.recv() || token.cancelled());
        // With 1 buffered, recv completes first and the variant holds alternative 0.
        EXPECT_EQ(first.index(), 0u);
        auto canceller = rt::spawn([token]() -> rt::awaitable<void> {
            co_await rt::yield_now();
            token.cancel();
        });
        auto second = co_await (rx.recv() || token.cancelled());
        // The channel is empty, so the cancel wins and recv is the one cancelled.
        EXPECT_EQ(second.index(), 1u);
        co_await canceller.join();
        // The cancelled recv took nothing: the one place is free and 2 comes straight back.
        EXPECT_TRUE(tx.try_send(2));
        EXPECT_EQ(co_await rx.recv(), 2);
    });
}

// An actor loop that stops on its token, with cancellation arriving from
// another thread while messages flow: it ends every time, having handled a
// prefix of the messages in order.
TEST(CancellationToken, CancellationRacingAnActorLoop) {
    auto runtime = rt::Runtime::multi_thread({.worker_threads = 3});
    for (int round = 0; round < 100; ++round) {
        rt::CancellationToken token;
        auto [tx, rx] = rt::channel<int>(4);
        auto actor = runtime.spawn([token, rx = std::move(rx)]() mutable -> rt::awaitable<int> {
            int handled = 0;
            while (true) {
                auto next = co_await token.run_until_cancelled(rx.recv());
                // !next is Cancelled from the token; !*next is the channel's end.
                if (!next || !*next) {
                    break;
                }
                // Messages are sent as 0, 1, 2, ..., so the n-th handled must equal n.
                EXPECT_EQ(**next, handled);
                ++handled;
            }
            co_return handled;
        });
        std::thread producer([tx] {
            for (int i = 0; i < 50; ++i) {
                if (!tx.send_blocking(i)) {
                    return;
                }
            }
        });
        if (round % 2 == 0) {
            std::this_thread::yield();
        }
        token.cancel();
        auto handled = actor.join_blocking();
        ASSERT_TRUE(handled);
        // The actor may stop anywhere from zero messages to all 50 the producer sends.
        EXPECT_LE(*handled, 50);
        { auto drop = std::move(tx); }
        // The producer returns at its first failed send_blocking, which the channel gives once its
        // receiver is closed or dropped.
        producer.join();
    }
}

}  // namespace
