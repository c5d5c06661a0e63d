#include "pellix-blobs/service/blobs.hpp"

#include <fmt/format.h>

#include <mutex>

#include "pellix-blobs/service/dispatch.hpp"
#include "pellix-blobs/service/inner.hpp"

namespace pellix::blobs {

namespace rt = selvras::rt;

// The serving side, made on the first request for the client.
struct Blobs::RpcCell {
    std::mutex mutex;
    std::optional<RpcHandler> handler;
};

BlobsBuilder&& BlobsBuilder::local_pool(LocalPoolHandle pool) && {
    pool_ = std::move(pool);
    return std::move(*this);
}

Blobs BlobsBuilder::build(Endpoint endpoint) && {
    std::optional<LocalPool> own;
    LocalPoolHandle handle = pool_ ? *pool_ : own.emplace(LocalPoolConfig::default_()).handle();
    auto inner = std::make_shared<BlobsInner>(rt::Handle::current(), std::move(own), std::move(handle),
                                              std::move(store_), std::move(endpoint));
    return Blobs(std::move(inner), std::make_shared<Blobs::RpcCell>());
}

const Store& Blobs::store() const { return inner_->store; }
const Endpoint& Blobs::endpoint() const { return inner_->endpoint; }
const LocalPoolHandle& Blobs::pool() const { return inner_->pool; }

Client Blobs::client() const {
    std::lock_guard lock(rpc_->mutex);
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
