#include "pellix-blobs/downloader/progress.hpp"

#include <gtest/gtest.h>

#include "pellix-blobs/downloader/testing/co_assert.hpp"
#include "pellix-blobs/downloader/testing/fakes.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/runtime.hpp"

namespace pellix::blobs::downloader {
namespace {

namespace rt = selvras::rt;
using testing::Listener;
using testing::test_hash;

FetchProgress found(uint64_t id, uint64_t size) {
    return fetch_progress::FoundBlob{test_hash(1), id, 0, size};
}
FetchProgress offset(uint64_t id, uint64_t at) {
    return fetch_progress::Progress{id, at};
}

class ProgressTest : public ::testing::Test {
protected:
    template <class F>
    void run(F body) {
        runtime.block_on(std::move(body));
    }
    rt::Runtime runtime = rt::Runtime::current_thread();
    const DownloadKind kind = DownloadKind::raw(test_hash(1));
};

// A download without subscribers still keeps its state, so a late
// subscriber's snapshot shows everything so far; after it, the subscriber
// sees the same events as one that was there from the start.
TEST_F(ProgressTest, LateSubscriberStartsFromSnapshot) {
    run([&]() -> rt::awaitable<void> {
        ProgressSubscriberMap map(std::make_shared<rt::SystemClock>());
        auto sender = map.track(kind, {});
        co_await sender.send(found(0, 4096));
        sender.try_send(offset(0, 1024));

        Listener late;
        auto subscribed = co_await map.subscribe(kind, *late.subscriber);
        EXPECT_TRUE(subscribed.has_value());
        co_await sender.send(fetch_progress::Done{0});

        auto events = late.take();
        CO_ASSERT_EQ(events.size(), 2u);
        auto* snapshot = std::get_if<fetch_progress::Snapshot>(&events[0]);
        CO_ASSERT_TRUE(snapshot != nullptr);
        TransferProgressState expected(kind.hash());
        expected.on_progress(found(0, 4096));
        expected.on_progress(offset(0, 1024));
        EXPECT_EQ(*snapshot->state, expected);
        EXPECT_TRUE(std::holds_alternative<fetch_progress::Done>(events[1]));

        Listener missing;
        auto untracked =
            co_await map.subscribe(DownloadKind::hash_seq(test_hash(1)), *missing.subscriber);
        CO_ASSERT_TRUE(!(untracked.has_value()));
        EXPECT_EQ(untracked.error(), "state for download 0101010101:HashSeq not found");
        EXPECT_TRUE(missing.take().empty());
    });
}

TEST_F(ProgressTest, SubscribersAreDroppedAndSkippedAlone) {
    run([&]() -> rt::awaitable<void> {
        ProgressSubscriberMap map(std::make_shared<rt::SystemClock>());
        Listener gone1, gone2, kept, twice, full(1);
        auto sender = map.track(
            kind, {*gone1.subscriber, *kept.subscriber, *gone2.subscriber, *full.subscriber});
        co_await map.subscribe(kind, *twice.subscriber);
        co_await map.subscribe(kind, *twice.subscriber);  // the same channel: two entries
        full.take();
        twice.take();

        gone1.receiver.reset();
        gone2.receiver.reset();
        // `full` has room for one: the first offset fits, the second is
        // lost for it alone.
        sender.try_send(offset(0, 0));
        sender.try_send(offset(0, 1024));
        EXPECT_EQ(kept.take().size(), 2u);
        EXPECT_EQ(full.take().size(), 1u);
        EXPECT_EQ(twice.take().size(), 4u);

        map.unsubscribe(kind, *twice.subscriber);  // removes both entries
        auto result = co_await sender.send(fetch_progress::Done{0});
        EXPECT_TRUE(result.has_value());
        EXPECT_EQ(kept.take().size(), 1u);
        EXPECT_TRUE(twice.take().empty());

        // Ids are shared by every download of one map.
        auto other = map.track(DownloadKind::raw(test_hash(2)), {});
        EXPECT_EQ(sender.new_id(), 0u);
        EXPECT_EQ(other.new_id(), 1u);
        EXPECT_EQ(sender.new_id(), 2u);
    });
}

// `send` waits for a full subscriber; the others have the event meanwhile.
TEST_F(ProgressTest, SendWaitsForFullSubscriber) {
    run([&]() -> rt::awaitable<void> {
        ProgressSubscriberMap map(std::make_shared<rt::SystemClock>());
        Listener slow(1), quick;
        auto sender = map.track(kind, {*slow.subscriber, *quick.subscriber});
        co_await sender.send(found(0, 10));
        auto second = rt::spawn(sender.send(fetch_progress::Done{0}));
        co_await rt::yield_now();
        EXPECT_FALSE(second.is_finished());
        EXPECT_EQ(quick.take().size(), 2u);
        EXPECT_TRUE(slow.receiver->try_recv().has_value());  // makes room
        co_await second.join();
        EXPECT_EQ(slow.take().size(), 1u);
    });
}

}  // namespace
}  // namespace pellix::blobs::downloader
