// The Download request: a blob or a hash sequence with its children
// fetched from other nodes, queued through the downloader or direct, and
// kept with a tag once it is complete.
#include "pellix-blobs/service/direct_download.hpp"
#include "pellix-blobs/service/downloader.hpp"
#include "pellix-blobs/service/inner.hpp"

namespace pellix::blobs {

namespace rt = selvras::rt;

namespace {

using FetchSender = AsyncChannelProgressSender<FetchProgress>;

rt::awaitable<std::expected<TransferStats, RpcError>> queued(Endpoint endpoint, std::shared_ptr<Downloader> downloader,
                                                             HashAndFormat content, std::vector<NodeAddr> nodes,
                                                             FetchSender progress) {
    std::vector<NodeId> ids;
    bool added = false;
    for (auto& node : nodes) {
        ids.push_back(node.node_id);
        if (node.is_empty()) continue;
        if (auto r = endpoint.add_node_addr_with_source(std::move(node), "blob_download"); !r) {
            co_return std::unexpected(r.error());
        }
        added = true;
    }
    if (ids.empty() || (!added && !endpoint.has_discovery())) {
        co_return std::unexpected(RpcError("no way to reach a node for download"));
    }
    DownloadRequest request{content, std::move(ids), FetchProgressSender::wrap(std::move(progress))};
    auto queueing = downloader->queue(std::move(request));
    auto handle = co_await std::move(queueing);
    auto waiting = handle.result();
    auto result = co_await std::move(waiting);
    if (!result) co_return std::unexpected(RpcError(std::string(to_string(result.error()))));
    co_return *result;
}

rt::awaitable<void> blob_download_job(Store store, Endpoint endpoint, std::shared_ptr<Downloader> downloader,
                                      DownloadBlobRequest request, FetchSender progress) {
    const HashAndFormat content{request.hash, request.format};
    std::optional<TempTag> held(store.temp_tag(content));
    std::expected<TransferStats, RpcError> fetched = std::unexpected(RpcError());
    if (request.mode == DownloadMode::Queued) {
        auto downloading = queued(std::move(endpoint), std::move(downloader), content, std::move(request.nodes), progress);
        fetched = co_await std::move(downloading);
    } else {
        auto downloading = download_direct(store, std::move(endpoint), content, std::move(request.nodes),
                                           FetchProgressSender::wrap(progress));
        fetched = co_await std::move(downloading);
    }
    std::optional<RpcError> failure;
    if (fetched) {
        // Tagged before success is told, so that no failure follows it.
        auto tagging = set_tag_option(store, std::move(request.tag), content);
        auto tagged = co_await std::move(tagging);
        if (!tagged) failure = rpc_error(tagged.error());
    } else {
        failure = std::move(fetched.error());
    }
    held.reset();
    FetchProgress last = failure ? FetchProgress(fetch_progress::Aborted{std::move(*failure)})
                                 : FetchProgress(fetch_progress::Completed{*fetched});
    (void)co_await progress.send(std::move(last));
}

rt::awaitable<void> direct_job(Store store, Endpoint endpoint, DownloadRequest request,
                               rt::OneShotSender<DownloadResult> reply) {
    std::vector<NodeAddr> nodes;
    for (const auto& id : request.nodes) nodes.emplace_back(id);
    auto progress = request.progress ? std::move(*request.progress)
                                     : FetchProgressSender::wrap(DiscardingProgressSender<FetchProgress>());
    auto downloading = download_direct(std::move(store), std::move(endpoint), request.kind, std::move(nodes),
                                       std::move(progress));
    auto downloaded = co_await std::move(downloading);
    (void)reply.send(downloaded ? DownloadResult(*downloaded) : std::unexpected(DownloadError::DownloadFailed));
}

}  // namespace

std::string_view to_string(DownloadError e) {
    switch (e) {
        case DownloadError::DownloadFailed: return "Failed to complete download";
        case DownloadError::Cancelled: return "Download cancelled by us";
        case DownloadError::NoProviders: return "No provider nodes found";
        case DownloadError::ActorClosed: return "Failed to receive response from download service";
    }
    return "Failed to complete download";
}

rt::awaitable<DownloadResult> DownloadHandle::result() {
    auto r = co_await rx_.recv();
    if (!r) co_return std::unexpected(DownloadError::ActorClosed);
    co_return std::move(*r);
}

rt::awaitable<DownloadHandle> DirectDownloader::queue(DownloadRequest request) {
    auto [tx, rx] = rt::oneshot<DownloadResult>();
    // A pool that has gone drops the job, and with it the answer.
    (void)pool_.try_spawn_boxed([store = store_, endpoint = endpoint_, request = std::move(request),
                                 tx = std::move(tx)]() mutable -> rt::awaitable<void> {
        return direct_job(std::move(store), std::move(endpoint), std::move(request), std::move(tx));
    });
    co_return DownloadHandle(std::move(rx));
}

ItemStream<DownloadResponse> blob_download(const Inner& inner, DownloadBlobRequest request) {
    auto [tx, rx] = rt::channel<FetchProgress>(1024);
    inner->pool.spawn_detached([store = inner->store, endpoint = inner->endpoint, downloader = inner->downloader,
                                request = std::move(request), tx = std::move(tx)]() mutable {
        return blob_download_job(std::move(store), std::move(endpoint), std::move(downloader), std::move(request),
                                 FetchSender(std::move(tx)));
    });
    auto events = std::make_shared<rt::Receiver<FetchProgress>>(std::move(rx));
    return ItemStream<DownloadResponse>([events]() -> rt::awaitable<std::optional<DownloadResponse>> {
        auto event = co_await events->recv();
        if (!event) co_return std::nullopt;
        co_return DownloadResponse{std::move(*event)};
    });
}

DownloadBlobRequest download_request(const BlobTicket& ticket, DownloadMode mode) {
    return DownloadBlobRequest{ticket.hash(), ticket.format(), {ticket.node_addr()}, SetTagOption::auto_(), mode};
}

}  // namespace pellix::blobs
