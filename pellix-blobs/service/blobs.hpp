// The blob service: the object that ties the blob store, the worker pool,
// the downloader and the endpoint together.
//
//   auto blobs = BlobsBuilder(store).build(endpoint);        // on a runtime thread
//   auto router = Router::builder(endpoint).accept("/pellix-bytes/4", blobs.protocol_handler()).spawn();
//   auto client = blobs.client();                             // starts the serving side once
//   auto added = co_await client.add_path({path, true, SetTagOption::auto_(), {}});
//
// Towards other nodes it serves the transfer protocol: every request stream
// of an accepted connection gets a provider task on the worker pool. Towards
// this process it serves calls from its `Client` (client.hpp): each call runs
// in a task of its own on the runtime the service was built on, and long
// work runs as a job on the worker pool.
//
// `Blobs` is a cheap handle; all copies share one service. When the last
// copy goes, the serving task and its calls stop; jobs already running on
// the pool see their answer channels close and stop; a pool the service
// made is stopped and joined (do not drop the last copy on one of the
// pool's own threads).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "pellix-blobs/downloader/types.hpp"
#include "pellix-blobs/service/client.hpp"
#include "pellix-blobs/store/store.hpp"
#include "pellix-blobs/util/local_pool.hpp"
#include "pellix/endpoint/endpoint.hpp"
#include "pellix/endpoint/router.hpp"

namespace pellix::blobs {

inline constexpr std::string_view kBlobsAlpn = "/pellix-bytes/4";

struct BlobsInner;
class Blobs;
class Downloader;

class BlobsBuilder {
public:
    explicit BlobsBuilder(Store store) : store_(std::move(store)) {}

    // Runs the service's work on an existing pool instead of a new one of
    // one thread per logical processor.
    BlobsBuilder&& local_pool(LocalPoolHandle pool) &&;

    // The limits and retries of the downloader the service makes (the
    // defaults: 50 transfers, 4 per node, 25 connections, 5 dials per hash;
    // 6 retries per node, 500 ms apart and growing).
    BlobsBuilder&& downloader_config(downloader::Config config) &&;

    // Runs queued downloads through `downloader` (downloader.hpp) instead of
    // the downloader the service would make on its pool.
    BlobsBuilder&& downloader(std::shared_ptr<Downloader> downloader) &&;

    // Builds the service on the calling thread's runtime. Cannot fail.
    Blobs build(Endpoint endpoint) &&;

private:
    Store store_;
    std::optional<LocalPoolHandle> pool_;
    downloader::Config downloader_config_;
    std::shared_ptr<Downloader> downloader_;
};

class Blobs {
public:
    const Store& store() const;
    const Endpoint& endpoint() const;
    const LocalPoolHandle& pool() const;

    // The client of the in-process request service; the first call starts
    // the serving task, later calls return copies of the same client.
    Client client() const;

    // The handler of "/pellix-bytes/4" for the router: every request stream
    // of an accepted connection is served by a provider task on the worker
    // pool; a connection that closes ends its accept without error. Its
    // shutdown stops the store (an ended store is no error).
    std::shared_ptr<ProtocolHandler> protocol_handler() const;

    // "Blobs { inner: BlobsInner { .. }, rpc_handler: .. }".
    std::string debug_string() const;

private:
    friend class BlobsBuilder;
    struct RpcCell;
    Blobs(std::shared_ptr<BlobsInner> inner, std::shared_ptr<RpcCell> rpc) : inner_(std::move(inner)), rpc_(std::move(rpc)) {}
    std::shared_ptr<BlobsInner> inner_;
    std::shared_ptr<RpcCell> rpc_;
};

}  // namespace pellix::blobs
