// A direct download: one content fetched into the store from the listed
// nodes, tried one after another in the caller's order, without the
// downloader's queue, limits and retries. Private to the service library.
//
// The fetch asks for a connection only when the store lacks something;
// each connection goes to the next listed node that is not this node and
// can be reached. When a fetch fails after connecting, a new fetch starts
// with the nodes after that one, from what the store holds by then.
//
// The outcome: the statistics of the fetch that succeeded; else the last
// fetch failure; else the last connection failure; else "No nodes to
// download from provided". Diagnostics (target "pellix_blobs::rpc"): debug
// "skip node {} (it is the node id of ourselves)" and "failed to connect to
// {}: {}", warning "failed to download from {}: {}". Runs in the calling
// task; one fetch and one connection attempt at a time.
#pragma once

#include <expected>
#include <vector>

#include "pellix-blobs/protocol/fetch.hpp"
#include "pellix-blobs/service/proto.hpp"
#include "pellix/endpoint/endpoint.hpp"

namespace pellix::blobs {

selvras::rt::awaitable<std::expected<TransferStats, RpcError>> download_direct(Store store, Endpoint endpoint,
                                                                              HashAndFormat content,
                                                                              std::vector<NodeAddr> nodes,
                                                                              FetchProgressSender progress);

// A fetch failure as the service reports it: the kind's text, caused by
// what the fetch met.
RpcError rpc_error(const FetchError& e);

}  // namespace pellix::blobs
