/*
 * Builds and runs the blob service behind its `Blobs` handle. `BlobsBuilder::build` fills in a
 * pool and a downloader when none were given and packs everything into one shared `BlobsInner`.
 * `protocol_handler` serves other nodes from that shared state, and `client` starts the in-process
 * serving side on its first call. That serving side lives in an `RpcCell` shared by all copies of
 * the handle.
 */
#include "pellix-blobs/service/blobs.hpp"

#include <fmt/format.h>

#include <mutex>

#include "pellix-blobs/protocol/provider.hpp"
#include "pellix-blobs/service/dispatch.hpp"
#include "pellix-blobs/service/downloader.hpp"
#include "pellix-blobs/service/inner.hpp"

namespace pellix::blobs {

namespace rt = selvras::rt;

// The serving side, made on the first request for the client.
struct Blobs::RpcCell {
    // Guards `handler`, so that calls to `client` on different copies start only one serving task;
    // `debug_string` also reads `handler` under it.
    std::mutex mutex;
    std::optional<RpcHandler> handler;
};

// Each setter is rvalue-qualified, so settings chain on a temporary builder ahead of `build`.
BlobsBuilder&& BlobsBuilder::local_pool(LocalPoolHandle pool) && {
    pool_ = std::move(pool);
    return std::move(*this);
}

BlobsBuilder&& BlobsBuilder::downloader_config(downloader::Config config) && {
    downloader_config_ = config;
    return std::move(*this);
}

BlobsBuilder&& BlobsBuilder::downloader(std::shared_ptr<Downloader> downloader) && {
    downloader_ = std::move(downloader);
    return std::move(*this);
}

Blobs BlobsBuilder::build(Endpoint endpoint) && {
    std::optional<LocalPool> own;
    // With no pool given, a default pool is made in `own` and moved into `BlobsInner`, so it lives
    // and stops with the service.
    LocalPoolHandle handle = pool_ ? *pool_ : own.emplace(LocalPoolConfig::default_()).handle();
    // Must run before the next line, which moves `store_` into `BlobsInner`.
    if (!downloader_) downloader_ = std::make_shared<ActorDownloader>(store_, endpoint, handle, downloader_config_);
    // `rt::Handle::current()` ties the service to the calling thread's runtime, so `build` must
    // run on a runtime thread.
    auto inner = std::make_shared<BlobsInner>(rt::Handle::current(), std::move(own), std::move(handle),
                                              std::move(store_), std::move(endpoint), std::move(downloader_));
    return Blobs(std::move(inner), std::make_shared<Blobs::RpcCell>());
}

const Store& Blobs::store() const { return inner_->store; }
const Endpoint& Blobs::endpoint() const { return inner_->endpoint; }
const LocalPoolHandle& Blobs::pool() const { return inner_->pool; }

namespace {

// Holds the shared state, not the `Blobs` handle: the router keeping its
// handler must not keep the serving task of the client alive.
class ProviderHandler final : public ProtocolHandler {
public:
    explicit ProviderHandler(std::shared_ptr<BlobsInner> inner) : inner_(std::move(inner)) {}

    std::string debug_string() const override {
        return fmt::format("Blobs {{ endpoint: {} }}", inner_->endpoint.node_id().short_hex());
    }
    rt::awaitable<std::expected<void, Error>> accept(Connection connection) override {
        return serve_connection(std::move(connection), inner_->store, ProviderOptions{}, inner_->pool);
    }
    rt::awaitable<void> shutdown() override {
        // A store that has already ended has nothing left to stop.
        auto stopping = inner_->store.shutdown();
        (void)co_await std::move(stopping);
    }

private:
    std::shared_ptr<BlobsInner> inner_;
};

}  // namespace

std::shared_ptr<ProtocolHandler> Blobs::protocol_handler() const { return std::make_shared<ProviderHandler>(inner_); }

Client Blobs::client() const {
    std::lock_guard lock(rpc_->mutex);
    // Only the first call starts the handler; every later call copies its client.
    if (!rpc_->handler) rpc_->handler.emplace(RpcHandler::start(inner_));
    return rpc_->handler->client();
}

std::string Blobs::debug_string() const {
    std::lock_guard lock(rpc_->mutex);
    return fmt::format("Blobs {{ inner: BlobsInner {{ rt: .., store: .., events: None, downloader: .., endpoint: {}, "
                       "gc_state: Initial, batches: .. }}, rpc_handler: {} }}",
                       inner_->endpoint.node_id().short_hex(), rpc_->handler ? "RpcHandler { .. }" : "None");
}

}  // namespace pellix::blobs
