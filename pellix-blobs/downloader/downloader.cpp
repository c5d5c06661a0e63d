/*
 * Builds the downloader handle around a bounded channel to the actor and turns each public call
 * into one message sent on it. start creates the channel, the shared Inner and the service holding
 * the receiver, then hands a factory for the service's run loop to a start function; spawn and
 * spawn_on differ only in where that factory runs. Each submit carries a oneshot sender whose
 * receiver stays in the returned IntentHandle.
 */
#include "pellix-blobs/downloader/downloader.hpp"

#include "pellix-blobs/util/log.hpp"

namespace pellix::blobs::downloader {

selvras::rt::awaitable<DownloadResult> IntentHandle::outcome() {
    auto received = co_await result_.recv();
    // Receiving fails when the oneshot sender was dropped without a value.
    if (!received)
        co_return std::unexpected(DownloaderError::ActorClosed);
    co_return std::move(*received);
}

Downloader Downloader::start(ServiceParts parts, Config config, const Start& start) {
    auto [tx, rx] = selvras::rt::channel<DownloaderMessage>(kInboxCapacity);
    auto inner = std::make_shared<Inner>(std::move(tx), config);
    // Boxed in a shared_ptr so the factory lambda stays copyable; the service is moved out of the
    // box when the factory runs.
    auto service =
        std::make_shared<std::unique_ptr<DownloaderService>>(std::make_unique<DownloaderService>(
            std::move(parts), config, std::move(rx), inner->metrics));
    start([service]() { return DownloaderService::run(std::move(*service)); });
    return Downloader(std::move(inner));
}

Downloader Downloader::spawn(ServiceParts parts, Config config, const LocalPoolHandle& pool) {
    return start(std::move(parts), config,
                 [&](PoolTaskFactory factory) { pool.spawn_detached(std::move(factory)); });
}

Downloader Downloader::spawn_on(ServiceParts parts, Config config,
                                const selvras::rt::Handle& runtime) {
    return start(std::move(parts), config,
                 [&](PoolTaskFactory factory) { runtime.spawn(factory()); });
}

selvras::rt::awaitable<IntentHandle> Downloader::submit(DownloadRequest request) const {
    // Relaxed order is enough because only uniqueness matters; ids start at 0.
    IntentId id{inner_->next_id.fetch_add(1, std::memory_order_relaxed)};
    auto [tx, rx] = selvras::rt::oneshot<DownloadResult>();
    IntentHandle handle(id, request.kind, std::move(rx));
    QueueIntent queue{std::move(request), id, std::move(tx)};
    DownloaderMessage message(std::move(queue));
    co_await send(std::move(message));
    co_return handle;
}

selvras::rt::awaitable<void> Downloader::cancel(IntentId id, DownloadKind kind) const {
    CancelIntent cancel{id, kind};
    DownloaderMessage message(std::move(cancel));
    co_await send(std::move(message));
}

selvras::rt::awaitable<void> Downloader::nodes_have(Hash hash, std::vector<NodeId> nodes) const {
    NodesHave have{hash, std::move(nodes)};
    DownloaderMessage message(std::move(have));
    co_await send(std::move(message));
}

selvras::rt::awaitable<void> Downloader::send(DownloaderMessage message) const {
    auto sent = co_await inner_->msg_tx.send(std::move(message));
    // The message (and any result sender in it) is dropped here, so the
    // intent's handle reports the actor as gone.
    if (!sent)
        log::debug("pellix_blobs::downloader", "download not sent");
}

}  // namespace pellix::blobs::downloader
