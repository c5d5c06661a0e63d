/*
 * Checks the bounded channel from both ends: try_send and try_recv tell a full or empty channel
 * from a closed one, awaited and blocking sends wait for room and keep order, and dropping or
 * closing an end ends the waits on the other side. A refused message must come back whole in the
 * error, which is why messages here are often move-only. Most tests run one current-thread runtime
 * and await settle() before checking a spawned task's progress. The last three mix plain threads
 * with runtime tasks and repeat many rounds so that racing drops meet waits in different orders.
 */
#include "platform/runtime/channel.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/test_util.hpp"

namespace rt = selvras::rt;
using namespace rt::testing;

namespace {

using Message = std::unique_ptr<int>;  // move-only, as actor messages often are

// Each call makes a distinct heap-owned message, so a test can check by value that the very
// message it sent comes back in an error.
Message msg(int v) {
    return std::make_unique<int>(v);
}

TEST(Channel, TrySendTellsFullFromClosedAndGivesTheMessageBack) {
    struct Case {
        const char* situation;
        // The receiver is passed as an optional so that a case can drop it with reset() as well as
        // close it.
        void (*prepare)(rt::Sender<Message>&, std::optional<rt::Receiver<Message>>&);
        bool delivered;
        bool full;
    };
    // With capacity 1, one earlier try_send fills the channel. In "full, then receiver closed" the
    // channel is both full and closed, and the case expects "channel closed", so closing outranks
    // a full buffer.
    const Case cases[] = {
        {"room", [](auto&, auto&) {}, true, false},
        {"full", [](auto& tx, auto&) { ASSERT_TRUE(tx.try_send(msg(0))); }, false, true},
        {"receiver dropped", [](auto&, auto& rx) { rx.reset(); }, false, false},
        {"receiver closed", [](auto&, auto& rx) { rx->close(); }, false, false},
        {"full, then receiver closed",
         [](auto& tx, auto& rx) {
             ASSERT_TRUE(tx.try_send(msg(0)));
             rx->close();
         },
         false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.situation);
        // A fresh channel per case, so no case sees another's buffered message or closed state.
        auto [tx, receiver] = rt::channel<Message>(1);
        std::optional<rt::Receiver<Message>> rx(std::move(receiver));
        c.prepare(tx, rx);
        auto r = tx.try_send(msg(42));
        EXPECT_EQ(r.has_value(), c.delivered);
        if (!r) {
            EXPECT_EQ(r.error().is_full(), c.full);
            EXPECT_EQ(r.error().message(), c.full ? "channel full" : "channel closed");
            ASSERT_NE(r.error().value, nullptr);
            EXPECT_EQ(*r.error().value, 42);
        }
        // The sender reports closed only when the message neither went in nor met a full buffer,
        // which is the last three cases.
        EXPECT_EQ(tx.is_closed(), !c.delivered && !c.full);
    }
}

TEST(Channel, TryRecvTellsEmptyFromClosedAndDrainsFirst) {
    auto [tx, rx] = rt::channel<int>(4);
    EXPECT_EQ(rx.try_recv(), std::unexpected(rt::TryRecvError::empty));
    ASSERT_TRUE(tx.try_send(1));
    ASSERT_TRUE(tx.try_send(2));
    {
        // The copy and the moved-to sender both die at the end of this block, and tx is left
        // moved-from, so no live sender remains.
        auto second = tx;  // a copy counts as a sender
        auto dropped = std::move(tx);
    }
    // Every sender is gone: what was sent still arrives, in order, then the end.
    EXPECT_EQ(rx.try_recv(), 1);
    EXPECT_EQ(rx.try_recv(), 2);
    // Closed, not empty, because the buffer is drained and no sender is left; recv_blocking
    // reports the same end as nullopt.
    EXPECT_EQ(rx.try_recv(), std::unexpected(rt::TryRecvError::closed));
    EXPECT_EQ(rx.recv_blocking(), std::nullopt);
}

TEST(Channel, SendWaitsForRoomAndKeepsOrder) {
    auto runtime = rt::Runtime::current_thread();
    runtime.block_on([]() -> rt::awaitable<void> {
        // Capacity 2 with five sends forces the producer to wait at its third send until the loop
        // below receives.
        auto [tx, rx] = rt::channel<int>(2);
        // The lambda holds the only sender, so the channel ends when the producer's task is done
        // with it.
        auto producer = rt::spawn([tx = std::move(tx)]() -> rt::awaitable<int> {
            int sent = 0;
            for (int i = 0; i < 5; ++i) {
                EXPECT_TRUE(co_await tx.send(i));
                ++sent;
            }
            co_return sent;
        });
        co_await settle();
        EXPECT_FALSE(producer.is_finished());  // two buffered, the third waits
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(co_await rx.recv(), i);
        }
        EXPECT_EQ(co_await rx.recv(), std::nullopt);  // the producer ended
        EXPECT_EQ((co_await producer.join()).value(), 5);
    });
}

// Dropping the receiver refuses waiting senders (their messages come back)
// and destroys buffered messages, whose reply senders answer with an error.
TEST(Channel, DroppingTheReceiverRefusesSendersAndAnswersBufferedReplies) {
    auto runtime = rt::Runtime::current_thread();
    runtime.block_on([]() -> rt::awaitable<void> {
        struct Request {
            int id;
            rt::OneShotSender<int> reply;
        };
        // Capacity 1: the first request fills the buffer, so the spawned task's send must wait.
        auto [tx, receiver] = rt::channel<Request>(1);
        std::optional<rt::Receiver<Request>> rx(std::move(receiver));
        auto [reply, answer] = rt::oneshot<int>();
        Request buffered{1, std::move(reply)};
        EXPECT_TRUE(co_await tx.send(std::move(buffered)));

        auto [reply2, answer2] = rt::oneshot<int>();
        // The spawned tasks copy tx, so senders remain after the receiver goes and the refusal
        // comes from the dropped receiver alone.
        auto waiting = rt::spawn([tx, reply2 = std::move(reply2)]() mutable -> rt::awaitable<int> {
            Request second{2, std::move(reply2)};
            auto r = co_await tx.send(std::move(second));
            EXPECT_FALSE(r);
            if (!r) {
                EXPECT_EQ(r.error().message(), "channel closed");
                // The message came back whole, reply sender included.
                r.error().value.reply.send(20);
                co_return r.error().value.id;
            }
            co_return 0;
        });
        auto closed_watch = rt::spawn([tx]() -> rt::awaitable<void> { co_await tx.closed(); });
        co_await settle();
        EXPECT_FALSE(waiting.is_finished());
        // Dropping the receiver both refuses the parked send and destroys the buffered request
        // together with its reply sender.
        rx.reset();
        EXPECT_EQ((co_await waiting.join()).value(), 2);
        // The buffered request's reply sender was destroyed without sending, so its receiver
        // reports closed rather than a value.
        EXPECT_EQ(co_await answer.recv(), std::unexpected(rt::RecvError::closed));
        // The refused request came back, and the waiting task answered through its reply sender
        // with 20.
        EXPECT_EQ((co_await answer2.recv()).value(), 20);
        EXPECT_TRUE((co_await closed_watch.join()).has_value());
        EXPECT_TRUE(tx.is_closed());
        // The reply sender's receiving half is discarded at once; this request only checks that
        // later sends are refused too.
        Request late{3, rt::oneshot<int>().first};
        EXPECT_FALSE(co_await tx.send(std::move(late)));
    });
}

TEST(Channel, ClosingTheReceiverStillDrainsWhatWasBuffered) {
    auto [tx, rx] = rt::channel<int>(3);
    ASSERT_TRUE(tx.try_send(1));
    ASSERT_TRUE(tx.try_send(2));
    // Closing keeps the two buffered values for the receiver but refuses any new send.
    rx.close();
    EXPECT_TRUE(tx.try_send(3).error().is_closed());
    // The blocking send is refused as well and hands back 4.
    EXPECT_EQ(tx.send_blocking(4).error().value, 4);
    EXPECT_EQ(rx.recv_blocking(), 1);
    EXPECT_EQ(rx.recv_blocking(), 2);
    // After the drained buffer the receiver sees the end, even though tx is still alive.
    EXPECT_EQ(rx.recv_blocking(), std::nullopt);
}

// A cancelled send has not delivered; a cancelled receive has lost nothing;
// neither costs the channel capacity.
TEST(Channel, CancelledWaitsLoseNothing) {
    auto runtime = rt::Runtime::current_thread();
    runtime.block_on([]() -> rt::awaitable<void> {
        auto [tx, rx] = rt::channel<int>(1);
        // The timeout cancels a receive on an empty channel; nothing is taken or lost.
        EXPECT_FALSE(co_await rt::timeout(1ms, rx.recv()));
        EXPECT_TRUE(tx.try_send(1));
        EXPECT_FALSE(co_await rt::timeout(1ms, tx.send(2)));  // full: cancelled
        EXPECT_EQ(co_await rx.recv(), 1);
        EXPECT_EQ(rx.try_recv(), std::unexpected(rt::TryRecvError::empty));  // 2 never went in
        EXPECT_TRUE(tx.try_send(3));
        // Capacity 1 now holds 3, so 4 is refused as full: the cancelled send of 2 left behind
        // neither a value nor a reserved place.
        EXPECT_TRUE(tx.try_send(4).error().is_full());
        EXPECT_EQ(co_await rx.recv(), 3);

        // A send parked behind a cancelled one still goes through.
        EXPECT_TRUE(tx.try_send(5));
        // With 5 buffered, both sends park in spawn order: 6 first, then 7.
        auto first = rt::spawn(
            [tx]() -> rt::awaitable<bool> { co_return (co_await tx.send(6)).has_value(); });
        auto second = rt::spawn(
            [tx]() -> rt::awaitable<bool> { co_return (co_await tx.send(7)).has_value(); });
        co_await settle();
        // Aborting the first sender unlinks its wait, so the room freed by receiving 5 goes to the
        // second sender, and 6 never arrives.
        first.abort();
        EXPECT_TRUE((co_await first.join()).error().is_cancelled());
        EXPECT_EQ(co_await rx.recv(), 5);
        EXPECT_EQ(co_await rx.recv(), 7);
        EXPECT_TRUE((co_await second.join()).value());
    });
}

// Plain threads and tasks on both sides, many producers: every message
// arrives exactly once, each producer's in its own order.
TEST(Channel, ManyProducersOnThreadsAndTasks) {
    // Two producers on plain threads and two on runtime tasks each send 2000 pairs of producer id
    // and sequence number. Capacity 8 keeps most sends waiting for room.
    constexpr int per_producer = 2000;
    auto runtime = rt::Runtime::multi_thread({.worker_threads = 3});
    auto [tx, rx] = rt::channel<std::pair<int, int>>(8);
    std::vector<std::thread> threads;
    for (int p = 0; p < 2; ++p) {
        threads.emplace_back([tx, p] {
            for (int i = 0; i < per_producer; ++i) {
                ASSERT_TRUE(tx.send_blocking({p, i}));
            }
        });
    }
    for (int p = 2; p < 4; ++p) {
        runtime.spawn([tx, p]() -> rt::awaitable<void> {
            for (int i = 0; i < per_producer; ++i) {
                EXPECT_TRUE(co_await tx.send({p, i}));
            }
        });
    }
    { auto drop = std::move(tx); }
    auto consumer = runtime.spawn([rx = std::move(rx)]() mutable -> rt::awaitable<int> {
        std::map<int, int> next;
        int total = 0;
        while (auto m = co_await rx.recv()) {
            // next[p] starts at 0 by map default, and each message from producer p must carry the
            // count already seen from it, so a lost, repeated or reordered message fails here.
            EXPECT_EQ(m->second, next[m->first]++);
            ++total;
        }
        co_return total;
    });
    // 4 producers × 2000 = 8000 messages.
    EXPECT_EQ(consumer.join_blocking().value(), 4 * per_producer);
    for (auto& t : threads) {
        t.join();
    }
}

// The last sender going away while the receiver waits on another thread ends
// the wait; repeated to catch the interleavings.
TEST(Channel, SenderDroppedWhileReceiverWaits) {
    auto runtime = rt::Runtime::multi_thread({.worker_threads = 2});
    for (int round = 0; round < 200; ++round) {
        // A new channel each round; the receiver task and the dropper thread race over its only
        // sender.
        auto [tx, rx] = rt::channel<int>(1);
        auto receiver = runtime.spawn([rx = std::move(rx)]() mutable -> rt::awaitable<bool> {
            co_return (co_await rx.recv()).has_value();
        });
        std::thread dropper([tx = std::move(tx), round]() mutable {
            // Yielding on even rounds shifts the drop before or after the receiver parks.
            if (round % 2 == 0) {
                std::this_thread::yield();
            }
            auto gone = std::move(tx);
        });
        // Either order must end the receive without a value.
        EXPECT_FALSE(receiver.join_blocking().value());
        dropper.join();
    }
}

TEST(Channel, ReceiverDroppedWhileSendersWaitOnThreads) {
    for (int round = 0; round < 100; ++round) {
        auto [tx, rx] = rt::channel<int>(1);
        // The buffer is full with 0, so all three blocking senders park.
        ASSERT_TRUE(tx.try_send(0));
        std::atomic<int> refused = 0;
        std::vector<std::thread> senders;
        for (int i = 0; i < 3; ++i) {
            senders.emplace_back([tx, &refused, i] {
                auto r = tx.send_blocking(i + 1);
                if (!r) {
                    EXPECT_EQ(r.error().value, i + 1);
                    ++refused;
                }
            });
        }
        if (round % 2 == 0) {
            std::this_thread::yield();
        }
        // Taking the 0 frees one place that one sender may fill before the receiver is dropped.
        int received = rx.try_recv() ? 1 : 0;  // maybe frees one place
        { auto gone = std::move(rx); }
        for (auto& t : senders) {
            t.join();
        }
        // With received 0 all three are refused; with 1, at least 2 are, since one sender may have
        // filled the freed place.
        EXPECT_GE(refused.load(), 3 - received);
    }
}

}  // namespace
