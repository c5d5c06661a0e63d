/*
 * Fans one download's events out to its subscribers. Each sending path stamps the event time and
 * applies the event to the shared state under the record's mutex before delivering it. send and
 * blocking_send copy the subscriber list under the lock, deliver with the lock released, then
 * remove in one locked pass each subscriber whose delivery failed. try_send does all its work
 * under the lock. The map creates records, adds subscribers with a snapshot and removes them.
 */
#include "pellix-blobs/downloader/progress.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "platform/runtime/runtime.hpp"

namespace pellix::blobs::downloader {

namespace {

void erase_subscriber(std::vector<ProgressSubscriber>& list, const ProgressSubscriber& gone) {
    // Matches by same(), so every entry for that subscriber is removed, duplicates included.
    std::erase_if(list, [&](const ProgressSubscriber& s) { return s.same(gone); });
}

}  // namespace

void SharedProgressSender::stamp() const {
    // Stored without the lock, so the time can be read without taking the mutex.
    record_->last_event.store(clock_->now().time_since_epoch().count(), std::memory_order_relaxed);
}

std::vector<ProgressSubscriber> SharedProgressSender::apply(const FetchProgress& event) const {
    stamp();
    std::lock_guard lock(record_->mutex);
    record_->state.on_progress(event);
    // A copy, so callers can deliver after the lock is released.
    return record_->subscribers;
}

void SharedProgressSender::drop(const std::vector<ProgressSubscriber>& gone) const {
    if (gone.empty())
        return;
    std::lock_guard lock(record_->mutex);
    for (const auto& s : gone)
        erase_subscriber(record_->subscribers, s);
}

selvras::rt::awaitable<ProgressResult> SharedProgressSender::send(FetchProgress event) const {
    auto targets = apply(event);
    std::vector<ProgressSubscriber> gone;
    // A single subscriber is awaited directly, with no spawned task; zero subscribers take the
    // other branch and spawn nothing.
    if (targets.size() == 1) {
        auto delivered = co_await targets[0].sender().send(std::move(event));
        if (!delivered)
            gone.push_back(targets[0]);
    } else {
        // All deliveries at once, so one slow subscriber holds the getter up
        // only by its own wait. Cancelling this send aborts them.
        std::vector<selvras::rt::AbortOnDropHandle<ProgressResult>> deliveries;
        deliveries.reserve(targets.size());
        for (const auto& subscriber : targets) {
            deliveries.emplace_back(selvras::rt::spawn([subscriber, copy = event]() {
                return subscriber.sender().send(FetchProgress(copy));
            }));
        }
        for (std::size_t i = 0; i < deliveries.size(); ++i) {
            auto delivered = co_await deliveries[i].join();
            // A join with no value and a send that failed both put the subscriber in gone; with
            // three targets and only the second's receiver gone, gone holds just targets[1].
            if (!delivered || !*delivered)
                gone.push_back(targets[i]);
        }
    }
    // Subscribers added while deliveries ran are kept, since only entries matching a failed target
    // are removed.
    drop(gone);
    co_return ProgressResult();
}

ProgressResult SharedProgressSender::try_send(FetchProgress event) const {
    stamp();
    std::lock_guard lock(record_->mutex);
    record_->state.on_progress(event);
    std::erase_if(record_->subscribers, [&](const ProgressSubscriber& s) {
        return !s.sender().try_send(FetchProgress(event)).has_value();
    });
    return {};
}

ProgressResult SharedProgressSender::blocking_send(FetchProgress event) const {
    auto targets = apply(event);
    std::vector<ProgressSubscriber> gone;
    for (const auto& subscriber : targets) {
        // Deliveries run one after another on the calling thread, each blocking while that
        // subscriber's channel is full.
        if (!subscriber.sender().blocking_send(FetchProgress(event)))
            gone.push_back(subscriber);
    }
    drop(gone);
    return {};
}

SharedProgressSender ProgressSubscriberMap::track(const DownloadKind& kind,
                                                  std::vector<ProgressSubscriber> initial) {
    auto record = std::make_shared<SharedProgress>(kind.hash());
    record->subscribers = std::move(initial);
    // Replaces any record for the kind; senders holding the older record still update it, but
    // later subscribers join the new one.
    inner_.insert_or_assign(kind, record);
    return SharedProgressSender(std::move(record), id_generator_, clock_);
}

selvras::rt::awaitable<std::expected<void, std::string>> ProgressSubscriberMap::subscribe(
    const DownloadKind& kind, ProgressSubscriber subscriber) {
    auto it = inner_.find(kind);
    if (it == inner_.end())
        co_return std::unexpected(fmt::format("state for download {} not found", to_string(kind)));
    std::shared_ptr<const TransferProgressState> copy;
    {
        auto& record = *it->second;
        // The copy and the add happen under one lock, so every event applied after the snapshot
        // also goes to the new subscriber.
        std::lock_guard lock(record.mutex);
        copy = std::make_shared<const TransferProgressState>(record.state);
        record.subscribers.push_back(subscriber);
    }
    FetchProgress snapshot = fetch_progress::Snapshot{std::move(copy)};
    auto delivered = co_await subscriber.sender().send(std::move(snapshot));
    if (!delivered)
        co_return std::unexpected(std::string(to_string(delivered.error())));
    co_return std::expected<void, std::string>();
}

void ProgressSubscriberMap::unsubscribe(const DownloadKind& kind,
                                        const ProgressSubscriber& subscriber) {
    auto it = inner_.find(kind);
    // An unknown kind is ignored.
    if (it == inner_.end())
        return;
    std::lock_guard lock(it->second->mutex);
    erase_subscriber(it->second->subscribers, subscriber);
}

}  // namespace pellix::blobs::downloader
