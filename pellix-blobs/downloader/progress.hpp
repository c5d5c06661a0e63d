// One download's progress, fanned out to every intent that waits on it.
//
// The getter of a download's transfer reports through a
// `SharedProgressSender`. Each event is applied once to the download's
// `TransferProgressState` and then handed to every subscriber (an intent's
// own progress sender). An intent that joins a running download first gets a
// `Snapshot` of that state, so it keeps the same picture as the others
// (events sent between its joining and the snapshot's delivery may reach it
// first). A subscriber whose receiver is gone is dropped from the list by the
// next event that finds it so; senders never report a failure to the getter.
//
// Each record sits behind its own mutex, held only for short work and never
// across a wait. The map is owned by the actor and not locked; the senders
// may be used from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "pellix-blobs/downloader/types.hpp"
#include "platform/runtime/awaitable.hpp"
#include "platform/runtime/clock.hpp"

namespace pellix::blobs::downloader {

struct SharedProgress {
    explicit SharedProgress(const Hash& root) : state(root) {}

    std::mutex mutex;
    std::vector<ProgressSubscriber> subscribers;  // in the order added
    TransferProgressState state;
    // When the getter last reported anything (steady ticks of the map's
    // clock); a transfer's watchdog reads it.
    std::atomic<std::chrono::steady_clock::rep> last_event{
        std::numeric_limits<std::chrono::steady_clock::rep>::min()};
};

class SharedProgressSender {
public:
    SharedProgressSender(std::shared_ptr<SharedProgress> record,
                         std::shared_ptr<std::atomic<uint64_t>> ids,
                         std::shared_ptr<selvras::rt::Clock> clock)
        : record_(std::move(record)), ids_(std::move(ids)), clock_(std::move(clock)) {}

    // Applies the event, then delivers it to every subscriber, waiting while
    // a subscriber's channel is full. Always succeeds.
    selvras::rt::awaitable<ProgressResult> send(FetchProgress event) const;
    // Applies the event and offers it to every subscriber without waiting; a
    // full subscriber misses it. Always succeeds.
    ProgressResult try_send(FetchProgress event) const;
    // `send` for a plain thread.
    ProgressResult blocking_send(FetchProgress event) const;
    // 0, 1, 2, ... across every download of one map.
    uint64_t new_id() const { return ids_->fetch_add(1, std::memory_order_relaxed); }
    // When the last event came; long ago when none has.
    std::chrono::steady_clock::time_point last_event() const {
        return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(
            record_->last_event.load(std::memory_order_relaxed)));
    }

private:
    std::vector<ProgressSubscriber> apply(const FetchProgress& event) const;
    void stamp() const;
    void drop(const std::vector<ProgressSubscriber>& gone) const;

    std::shared_ptr<SharedProgress> record_;
    std::shared_ptr<std::atomic<uint64_t>> ids_;
    std::shared_ptr<selvras::rt::Clock> clock_;
};

class ProgressSubscriberMap {
public:
    // Event times are read from `clock`.
    explicit ProgressSubscriberMap(std::shared_ptr<selvras::rt::Clock> clock)
        : clock_(std::move(clock)) {}

    // A fresh record for the kind (replacing and releasing an older one) with
    // `initial` as its subscribers.
    SharedProgressSender track(const DownloadKind& kind, std::vector<ProgressSubscriber> initial);
    // Adds the subscriber and delivers a snapshot of the state to it. Fails
    // with "state for download {} not found" for a kind not tracked, and with
    // "receiver dropped" when the snapshot found nobody listening (the
    // subscriber then stays in the list until an event finds it gone).
    selvras::rt::awaitable<std::expected<void, std::string>> subscribe(
        const DownloadKind& kind, ProgressSubscriber subscriber);
    // Removes every entry of the same subscriber.
    void unsubscribe(const DownloadKind& kind, const ProgressSubscriber& subscriber);
    // Forgets the kind; a transfer still holding a sender keeps the record.
    void remove(const DownloadKind& kind) { inner_.erase(kind); }

private:
    std::shared_ptr<selvras::rt::Clock> clock_;
    std::shared_ptr<std::atomic<uint64_t>> id_generator_ =
        std::make_shared<std::atomic<uint64_t>>(0);
    std::unordered_map<DownloadKind, std::shared_ptr<SharedProgress>> inner_;
};

}  // namespace pellix::blobs::downloader
