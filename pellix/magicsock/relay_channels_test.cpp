/*
 * Exercises the bounded send channel that carries datagrams from writers to the relay actor, the
 * queue that carries relay datagrams back, and the runtime's WakeSignal. The item and datagram
 * helpers build one-datagram entries tagged by a single byte, so the order in which things come
 * out can be checked. CountingWaker counts wake calls through a shared atomic, so every copy of
 * its waker that a channel stores adds to one counter. The send-channel tests fill the channel to
 * 256 and check that a receive wakes each listed writer once and clears the list, and that the end
 * of either side wakes writers. The queue tests fill it to 512 and tell Full, Closed and the
 * queue's end apart.
 */
#include "pellix/magicsock/relay_channels.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/runtime/runtime.hpp"

namespace pellix {
namespace {

namespace rt = selvras::rt;

// Each item gets a freshly generated key, the same relay URL and one datagram holding the tag, so
// datagrams.front() tells which item came out.
RelaySendItem item(uint8_t tag) {
    RelaySendItem out{SecretKey::generate().public_key(), *RelayUrl::parse("https://relay.test./"), {}};
    out.datagrams.push_back({tag});
    return out;
}

RelayRecvDatagram datagram(uint8_t tag) {
    return {*RelayUrl::parse("https://relay.test./"), SecretKey::generate().public_key(), {tag}};
}

struct CountingWaker {
    // The counter sits behind a shared_ptr that the lambda captures, so every copy of the waker
    // the channel keeps bumps this same count.
    std::shared_ptr<std::atomic<int>> wakes = std::make_shared<std::atomic<int>>(0);
    rt::Waker waker{[w = wakes] { w->fetch_add(1); }};
    int count() const { return wakes->load(); }
};

TEST(RelaySendChannel, RefusesTheItemPastCapacityAndEveryReceiveWakesTheListedWriters) {
    auto [tx, rx] = new_relay_datagram_send_channel();
    // Exactly 256 sends succeed; i stays below 256, so each tag fits its byte unchanged.
    for (int i = 0; i < 256; ++i) {
        ASSERT_TRUE(tx.try_send(item(static_cast<uint8_t>(i))));
    }
    EXPECT_FALSE(tx.has_room());
    // The refused item comes back inside the error, which the test checks by its tag 7, so the
    // caller still owns it and can retry.
    auto refused = tx.try_send(item(7));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is_full());
    EXPECT_EQ(refused.error().value.datagrams.front(), std::vector<uint8_t>{7});

    CountingWaker a, b;
    tx.register_waker(a.waker);
    tx.register_waker(a.waker);  // the same writer again: listed once
    // The copy shares the original's waker list: b registered through it counts in tx, giving 2 (a
    // once, b once).
    auto copy = tx;
    copy.register_waker(b.waker);
    EXPECT_EQ(tx.waker_count(), 2u);

    // Receives are first in, first out, so tag 0 comes first; this one receive wakes a and b once
    // each and empties the list.
    auto first = rx.try_recv();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->datagrams.front(), std::vector<uint8_t>{0});
    EXPECT_EQ(a.count(), 1);
    EXPECT_EQ(b.count(), 1);
    EXPECT_EQ(tx.waker_count(), 0u);
    EXPECT_TRUE(tx.has_room());

    // The list is empty now: the next receive wakes nobody twice.
    ASSERT_TRUE(rx.try_recv());
    // Still 1 after the second receive, because a was dropped from the list by the first.
    EXPECT_EQ(a.count(), 1);
}

TEST(RelaySendChannel, TheEndOfEitherSideWakesTheWriters) {
    // A runtime is needed only for the coroutine recv in the second block.
    rt::Runtime runtime = rt::Runtime::current_thread();
    {
        // The relay actor goes: the channel is closed for every writer.
        auto [tx, rx] = new_relay_datagram_send_channel();
        CountingWaker w;
        tx.register_waker(w.waker);
        { auto gone = std::move(rx); }
        EXPECT_EQ(w.count(), 1);
        EXPECT_TRUE(tx.is_closed());
        EXPECT_FALSE(tx.has_room());
        // A closed channel refuses with is_closed rather than is_full, even though it is not full.
        auto refused = tx.try_send(item(1));
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().is_closed());
    }
    {
        // Every writer goes: the relay actor sees the end, which wakes too.
        auto [tx, rx] = new_relay_datagram_send_channel();
        CountingWaker w;
        tx.register_waker(w.waker);
        ASSERT_TRUE(tx.try_send(item(3)));
        { auto gone = std::move(tx); }
        auto got = runtime.block_on([&]() -> rt::awaitable<std::vector<bool>> {
            std::vector<bool> out;
            for (int i = 0; i < 2; ++i) {
                auto next = co_await rx.recv();
                out.push_back(next.has_value());
            }
            co_return out;
        });
        EXPECT_EQ(got, (std::vector<bool>{true, false}));
        // w is woken exactly once across the sender's end and both receives.
        EXPECT_EQ(w.count(), 1);
    }
}

TEST(RelayRecvQueue, HoldsFiveHundredTwelveAndTellsFullFromClosed) {
    RelayDatagramRecvQueue queue;
    for (int i = 0; i < 512; ++i) {
        ASSERT_TRUE(queue.try_send(datagram(static_cast<uint8_t>(i))));
    }
    auto full = queue.try_send(datagram(9));
    ASSERT_FALSE(full);
    // The error message is what tells a full queue from a closed one; the refused datagram comes
    // back in the error.
    EXPECT_EQ(full.error().message(), "Full");
    EXPECT_EQ(full.error().datagram.buf, std::vector<uint8_t>{9});

    // Closing refuses new datagrams but keeps those already queued.
    queue.close();
    auto closed = queue.try_send(datagram(9));
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().message(), "Closed");
    // What was queued still comes out in order, then the end.
    for (int i = 0; i < 512; ++i) {
        auto next = queue.try_recv();
        // The outer check is the expected's success; the inner one is the optional that holds a
        // datagram.
        ASSERT_TRUE(next && *next);
        ASSERT_EQ((*next)->buf.front(), static_cast<uint8_t>(i));
    }
    // Only once a closed queue is drained does try_recv fail, with "Queue closed".
    auto end = queue.try_recv();
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().message(), "Queue closed");
}

TEST(RelayRecvQueue, AReaderThatFoundItEmptyIsWokenByTheNextPushOrTheClose) {
    RelayDatagramRecvQueue queue;
    CountingWaker reader;
    // On an empty queue, poll_recv succeeds with an empty optional and keeps the waker for the
    // next push.
    auto empty = queue.poll_recv(reader.waker);
    ASSERT_TRUE(empty);
    EXPECT_FALSE(*empty);
    ASSERT_TRUE(queue.try_send(datagram(1)));
    EXPECT_EQ(reader.count(), 1);
    ASSERT_TRUE(queue.try_send(datagram(2)));
    EXPECT_EQ(reader.count(), 1);  // the slot was taken by the first push

    // A datagram waiting is taken without touching the slot.
    auto one = queue.poll_recv(reader.waker);
    ASSERT_TRUE(one && *one);
    EXPECT_EQ((*one)->buf, std::vector<uint8_t>{1});
    // Takes datagram 2 and leaves the queue empty.
    ASSERT_TRUE(queue.poll_recv(reader.waker));
    ASSERT_TRUE(queue.poll_recv(reader.waker));  // empty: registers
    queue.close();
    // The close wakes the reader registered by the last poll, raising the count to 2.
    EXPECT_EQ(reader.count(), 2);
    // A closed, drained queue makes poll_recv fail instead of registering.
    EXPECT_FALSE(queue.poll_recv(reader.waker));
}

TEST(WakeSignal, AWakeBeforeTheWaitIsKeptAndWakesLaterAreCollapsed) {
    rt::Runtime runtime = rt::Runtime::current_thread();
    rt::WakeSignal signal;
    // Two wakes before any wait leave one stored permit.
    signal.waker().wake();
    signal.waker().wake();
    // The kept permit lets this wait return at once.
    runtime.block_on([&]() -> rt::awaitable<void> { co_await signal.wait(); });
    // The two wakes were one permit: the next wait parks until a new wake.
    auto waiting = runtime.spawn([&]() -> rt::awaitable<void> { co_await signal.wait(); });
    // Ten yields give the spawned task time to run and park on the signal.
    runtime.block_on([]() -> rt::awaitable<void> {
        for (int i = 0; i < 10; ++i) co_await rt::yield_now();
    });
    EXPECT_FALSE(waiting.is_finished());
    rt::Waker copy = signal.waker();
    // Wakers taken from the same signal compare equal; a waker built from an unrelated lambda does
    // not.
    EXPECT_TRUE(copy == signal.waker());
    EXPECT_FALSE(copy == rt::Waker([] {}));
    // Waking through the copy releases the parked task, so the join completes.
    copy.wake();
    runtime.block_on([&]() -> rt::awaitable<void> { co_await waiting.join(); });
    EXPECT_TRUE(waiting.is_finished());
}

}  // namespace
}  // namespace pellix
