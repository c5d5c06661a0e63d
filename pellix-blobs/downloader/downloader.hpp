// The downloader: fetches blobs and hash sequences from other nodes into the
// local store for the blob service's queued downloads, under limits on
// transfers, connections and dials, retrying failed nodes with a linear
// back-off, and reporting progress to every caller waiting on a download.
//
//   auto downloader = Downloader::spawn(parts, Config{}, pool.handle());
//   auto intent = co_await downloader.submit(std::move(request));
//   DownloadResult result = co_await intent.outcome();
//
// `Downloader` is a cheap handle: copies share one actor (actor.hpp), which
// runs on one thread of the blob worker pool and ends when the last copy is
// gone. Any task or thread may use a handle.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "pellix-blobs/downloader/actor.hpp"
#include "pellix-blobs/downloader/types.hpp"
#include "pellix-blobs/util/local_pool.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/oneshot.hpp"

namespace pellix::blobs::downloader {

// One caller's interest in a download.
class IntentHandle {
public:
    IntentHandle(IntentId id, DownloadKind kind,
                 selvras::rt::OneShotReceiver<DownloadResult> result)
        : id_(id), kind_(kind), result_(std::move(result)) {}

    IntentId id() const { return id_; }
    const DownloadKind& kind() const { return kind_; }
    // The download's outcome; `ActorClosed` when the actor went away first.
    selvras::rt::awaitable<DownloadResult> outcome();

private:
    IntentId id_;
    DownloadKind kind_;
    selvras::rt::OneShotReceiver<DownloadResult> result_;
};

class Downloader {
public:
    static constexpr std::size_t kInboxCapacity = 128;

    // Starts the actor on one thread of the pool.
    static Downloader spawn(ServiceParts parts, Config config, const LocalPoolHandle& pool);
    // Starts the actor as a task of `runtime`, which must run its tasks on
    // one thread (a current-thread runtime).
    static Downloader spawn_on(ServiceParts parts, Config config,
                               const selvras::rt::Handle& runtime);

    // Queues the request under a fresh intent id, waiting while the inbox is
    // full. Never fails: a lost actor shows when the handle is awaited.
    selvras::rt::awaitable<IntentHandle> submit(DownloadRequest request) const;
    // The intent no longer wants its download; it gets `Cancelled`.
    selvras::rt::awaitable<void> cancel(IntentId id, DownloadKind kind) const;
    // More candidate nodes for downloads of `hash` already asked for.
    selvras::rt::awaitable<void> nodes_have(Hash hash, std::vector<NodeId> nodes) const;

    const Config& config() const { return *inner_->config; }
    const Metrics& metrics() const { return *inner_->metrics; }

private:
    struct Inner {
        Inner(selvras::rt::Sender<DownloaderMessage> tx, const Config& c)
            : msg_tx(std::move(tx)),
              config(std::make_shared<const Config>(c)),
              metrics(std::make_shared<Metrics>()) {}
        std::atomic<uint64_t> next_id{0};
        selvras::rt::Sender<DownloaderMessage> msg_tx;
        std::shared_ptr<const Config> config;
        std::shared_ptr<Metrics> metrics;
    };
    using Start = std::function<void(PoolTaskFactory)>;
    static Downloader start(ServiceParts parts, Config config, const Start& start);
    explicit Downloader(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
    selvras::rt::awaitable<void> send(DownloaderMessage message) const;

    std::shared_ptr<Inner> inner_;
};

}  // namespace pellix::blobs::downloader
