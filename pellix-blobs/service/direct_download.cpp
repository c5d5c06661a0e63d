/*
 * Fetches one content into the store by repeatedly running fetch_into_store, whose connection
 * factory takes the next dialable node from a Dialing queue shared by all attempts. A fetch that
 * fails after connecting is logged, and a new fetch starts with the nodes still queued. A fetch
 * that fails before it asks for a connection ends the download at once. Once the queue is empty,
 * the result is the last fetch failure, else the last connection failure, else a fixed "no nodes"
 * error. Fetch errors become service errors through rpc_error.
 */
#include "pellix-blobs/service/direct_download.hpp"

#include <deque>

#include "pellix-blobs/service/blobs.hpp"
#include "pellix-blobs/service/dispatch.hpp"
#include "pellix/base/log.hpp"

namespace pellix::blobs {

namespace rt = selvras::rt;
using log::Level;

namespace {

// The nodes still to try, shared by the attempts of one download.
struct Dialing {
    Endpoint endpoint;
    // Popped from the front and never refilled, so each listed node is dialed at most once per
    // download.
    std::deque<NodeAddr> nodes;
    std::optional<NodeId> connected;    // the node of the current attempt
    // Overwritten by every failed connect, so only the most recent connection failure survives.
    std::optional<RpcError> connect_error;
    // Set only when a connection is asked for and no node is left; download_direct uses it to stop
    // retrying.
    bool exhausted = false;
};

// Pops nodes until one connects: this endpoint's own id and unreachable nodes are skipped.
// Example: with [self, A, B] and A unreachable, it logs the skip and A's failure, then returns B's
// connection with connected set to B.
rt::awaitable<std::expected<FetchConnection, FetchError>> next_connection(std::shared_ptr<Dialing> d) {
    while (!d->nodes.empty()) {
        NodeAddr node = std::move(d->nodes.front());
        d->nodes.pop_front();
        // Counted after the pop, so the logs show the nodes left behind this one.
        const size_t remaining_nodes = d->nodes.size();
        if (node.node_id == d->endpoint.node_id()) {
            log::event(Level::debug, kRpcTarget, "skip node {} (it is the node id of ourselves) remaining_nodes={}",
                       node.node_id.short_hex(), remaining_nodes);
            continue;
        }
        const NodeId id = node.node_id;
        auto connecting = d->endpoint.connect(std::move(node), std::string(kBlobsAlpn));
        auto conn = co_await std::move(connecting);
        if (!conn) {
            log::event(Level::debug, kRpcTarget, "failed to connect to {}: {} remaining_nodes={}", id.short_hex(),
                       conn.error().to_string(), remaining_nodes);
            d->connect_error = conn.error().error;
            continue;
        }
        d->connected = id;
        co_return FetchConnection(std::move(*conn));
    }
    d->exhausted = true;
    co_return std::unexpected(FetchError::local_failure("No nodes to download from provided"));
}

}  // namespace

RpcError rpc_error(const FetchError& e) { return RpcError(std::string(e.to_string()), e.cause()); }

rt::awaitable<std::expected<TransferStats, RpcError>> download_direct(Store store, Endpoint endpoint,
                                                                     HashAndFormat content,
                                                                     std::vector<NodeAddr> nodes,
                                                                     FetchProgressSender progress) {
    // Shared because each fetch's connection lambda holds a copy, and the queue, errors and flags
    // must outlive and span every attempt.
    auto dialing = std::make_shared<Dialing>(Dialing{std::move(endpoint), {nodes.begin(), nodes.end()}, {}, {}, false});
    std::optional<RpcError> fetch_error;
    for (;;) {
        // Cleared before each fetch, so that after a failure an empty value means the fetch never
        // obtained a connection.
        dialing->connected.reset();
        auto fetching = fetch_into_store(store, content, progress, [dialing] { return next_connection(dialing); });
        auto fetched = co_await std::move(fetching);
        if (fetched) co_return std::move(*fetched);
        // Example: nodes A, B where A fails mid-fetch and B cannot connect; the next request finds
        // the queue empty, and A's fetch error is returned rather than B's connect error.
        if (dialing->exhausted) {
            if (fetch_error) co_return std::unexpected(std::move(*fetch_error));
            if (dialing->connect_error) co_return std::unexpected(std::move(*dialing->connect_error));
            co_return std::unexpected(RpcError("No nodes to download from provided"));
        }
        // Failed before it asked for a connection: no node can help.
        if (!dialing->connected) co_return std::unexpected(rpc_error(fetched.error()));
        log::event(Level::warn, kRpcTarget, "failed to download from {}: {} remaining_nodes={}",
                   dialing->connected->short_hex(), fetched.error().to_string(), dialing->nodes.size());
        // Replaced each round, so only the last fetch failure is kept for the final result.
        fetch_error = rpc_error(fetched.error());
    }
}

}  // namespace pellix::blobs
