// Situations that hang a store that gets its locking wrong; each must end
// within a time-out.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "pellix-blobs/store/store.hpp"
#include "pellix-blobs/store/testing/blobs.hpp"
#include "pellix-blobs/store/testing/sim_file_system.hpp"

namespace pellix::blobs {
namespace {

namespace rt = selvras::rt;
using testing::memory_import;
using testing::pattern;
using testing::SimFileSystem;
using testing::verified_blob;

constexpr auto TIME_OUT = std::chrono::seconds(60);

// Runs `body` on its own thread; a body that does not end in time fails the
// test and ends the process, which would otherwise hang.
void within_time_out(std::function<void()> body) {
    std::packaged_task<void()> task(std::move(body));
    auto done = task.get_future();
    std::thread t(std::move(task));
    if (done.wait_for(TIME_OUT) != std::future_status::ready) {
        ADD_FAILURE() << "deadlock: no progress within the time-out";
        std::fflush(nullptr);
        std::abort();
    }
    t.join();
    done.get();
}

// Holds the store actor inside a `Blobs` listing until released.
class ActorGate {
public:
    EntryFilter filter() {
        return [this](uint64_t, auto, auto) -> std::optional<std::pair<Hash, EntryState>> {
            std::unique_lock lock(mutex_);
            entered_ = true;
            cv_.notify_all();
            cv_.wait(lock, [&] { return open_; });
            return std::nullopt;
        };
    }
    void wait_entered() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return entered_; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool entered_ = false, open_ = false;
};

Store open_store(const std::shared_ptr<SimFileSystem>& disk) {
    auto options = StoreOptions::new_("/s");
    options.fs = disk;
    return *Store::open("/s/blobs.db", options, std::nullopt);
}

TEST(StoreDeadlock, AFullChannelWhileACompletionWaitsForItsEntry) {
    auto disk = SimFileSystem::create();
    Store store = open_store(disk);
    ASSERT_TRUE(store.import_blocking(memory_import(pattern(10))));  // a row for the gate's listing
    auto blob = verified_blob(pattern(60000, 1));
    auto handle = *store.get_or_create_blocking(blob.hash);
    ASSERT_TRUE(handle.write_batch(60000, std::span(blob.items).first(1)));  // in memory still

    ActorGate gate;
    auto [tx, rx] = rt::oneshot<ActorResult<BlobList>>();
    ASSERT_TRUE(store.sender().send_blocking(msg::Blobs{gate.filter(), std::move(tx)}));
    gate.wait_entered();
    // Behind the stalled actor: the completion of the entry, then as many
    // messages as the channel holds.
    ASSERT_TRUE(store.sender().try_send(msg::OnComplete{handle}));
    std::vector<rt::OneShotReceiver<std::monostate>> syncs;
    for (;;) {
        auto [stx, srx] = rt::oneshot<std::monostate>();
        if (!store.sender().try_send(msg::Sync{std::move(stx)})) break;
        syncs.push_back(std::move(srx));
    }
    EXPECT_EQ(syncs.size(), 1023u);

    within_time_out([&] {
        // The writer moves the entry to its files and must tell the actor
        // through the full channel, while the actor's next step is the
        // completion that needs the entry's lock.
        std::atomic<bool> written{false};
        std::thread writer([&] {
            auto moved = handle.write_batch(60000, blob.items);
            written = true;
            EXPECT_EQ(moved, WriteOutcome::MovedToFiles);
            EXPECT_TRUE(handle.notify_file_created().has_value());
        });
        while (!written) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // into the full channel
        gate.open();
        writer.join();
        for (auto& s : syncs) EXPECT_TRUE(s.recv_blocking().has_value());
        EXPECT_TRUE(rx.recv_blocking().has_value());
        EXPECT_TRUE(store.sync_blocking().has_value());
    });
}

TEST(StoreDeadlock, TheLastStoreHandleDroppedOnTheActorThread) {
    auto disk = SimFileSystem::create();
    disk->create_dir_all("/out");
    std::optional<Store> store = open_store(disk);
    auto import = store->import_blocking(memory_import(pattern(100)));
    ASSERT_TRUE(import.has_value());
    const Hash h = import->first.hash();

    ActorGate gate;
    auto [gtx, grx] = rt::oneshot<ActorResult<BlobList>>();
    ASSERT_TRUE(store->sender().send_blocking(msg::Blobs{gate.filter(), std::move(gtx)}));
    gate.wait_entered();
    // The export's progress callback holds the only other copy of the store;
    // the actor drops it when it has written the inline blob.
    auto [tx, rx] = rt::oneshot<ActorResult<std::monostate>>();
    ExportCommand cmd{store->temp_tag(HashAndFormat::raw(h)), "/out/x", ExportMode::Copy,
                      [keep = *store](uint64_t) -> std::expected<void, IoError> { return {}; }};
    ASSERT_TRUE(store->sender().send_blocking(msg::Export{std::move(cmd), std::move(tx)}));
    auto sender = store->sender();
    store.reset();

    within_time_out([&] {
        gate.open();
        auto reply = rx.recv_blocking();
        ASSERT_TRUE(reply.has_value());
        EXPECT_TRUE(reply->has_value());
        // The actor shuts down on its own: its channel closes.
        while (!sender.is_closed()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    EXPECT_EQ(disk->read_all("/out/x"), pattern(100));
}

TEST(StoreDeadlock, AConsistencyCheckWhoseListenerCallsTheStore) {
    auto disk = SimFileSystem::create();
    Store store = open_store(disk);
    for (uint32_t i = 0; i < 20; ++i) ASSERT_TRUE(store.import_blocking(memory_import(pattern(100 + i, i))));
    // One report fits the channel; the listener asks the store something
    // before it takes the next.
    auto channel = rt::channel<ConsistencyProgress>(1);
    auto sender = BoxedProgressSender<ConsistencyProgress>::wrap(
        AsyncChannelProgressSender<ConsistencyProgress>(std::move(channel.first)));
    within_time_out([&] {
        std::thread listener([&] {
            size_t n = 0;
            while (channel.second.recv_blocking()) {
                EXPECT_TRUE(store.sync_blocking().has_value());
                ++n;
            }
            EXPECT_GT(n, 40u);
        });
        EXPECT_TRUE(store.consistency_check_blocking(true, std::move(sender)).has_value());
        listener.join();  // the delivery drops the last sender when it is done
    });
}

}  // namespace
}  // namespace pellix::blobs
