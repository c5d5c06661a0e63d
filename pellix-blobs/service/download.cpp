// The Download request: a blob or a hash sequence with its children
// fetched from other nodes, queued through the downloader or direct, and
// kept with a tag once it is complete.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "pellix-blobs/downloader/endpoint_dialer.hpp"
#include "pellix-blobs/downloader/store_getter.hpp"
#include "pellix-blobs/service/direct_download.hpp"
#include "pellix-blobs/service/downloader.hpp"
#include "pellix-blobs/service/inner.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/clock.hpp"

namespace pellix::blobs {

namespace rt = selvras::rt;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

using FetchSender = AsyncChannelProgressSender<FetchProgress>;

// Withdraws the download's intent once the caller has dropped its progress
// stream, so that nobody's download goes on for nobody; the intent's
// outcome then ends the wait this runs beside. Never ends by itself.
rt::awaitable<void> withdraw_when_gone(FetchSender progress, std::shared_ptr<Downloader> downloader,
                                       const DownloadHandle& handle) {
    co_await progress.closed();
    auto cancelling = downloader->cancel(handle);
    co_await std::move(cancelling);
    co_await rt::CancellationToken().cancelled();
}

// Every node's id goes into the request, but only addresses that are not empty are registered with
// the endpoint. Nodes that are only ids must be found by discovery. One failed registration ends
// the call before anything is queued.
rt::awaitable<std::expected<TransferStats, RpcError>> queued(Endpoint endpoint, std::shared_ptr<Downloader> downloader,
                                                             HashAndFormat content, std::vector<NodeAddr> nodes,
                                                             FetchSender progress) {
    std::vector<NodeAddr> ids;
    bool added = false;
    for (auto& node : nodes) {
        ids.emplace_back(node.node_id);
        if (node.is_empty()) continue;
        if (auto r = endpoint.add_node_addr_with_source(std::move(node), "blob_download"); !r) {
            co_return std::unexpected(r.error());
        }
        added = true;
    }
    // For example, an empty `nodes` leaves `ids` empty and is refused. Nodes that are all bare ids
    // are refused too when the endpoint has no discovery, since no address was added.
    if (ids.empty() || (!added && !endpoint.has_discovery())) {
        co_return std::unexpected(RpcError("no way to reach a node for download"));
    }
    // The caller's progress stream is wrapped as the downloader's subscriber, so the downloader's
    // events go straight to the caller.
    DownloadRequest request{downloader::DownloadKind{content}, std::move(ids),
                            downloader::ProgressSubscriber::wrap(progress)};
    auto queueing = downloader->queue(std::move(request));
    auto handle = co_await std::move(queueing);
    auto outcome = handle.outcome();
    // The withdrawer takes over the progress sender and waits for the caller to drop the stream;
    // it cancels the intent when that happens.
    auto withdrawing = withdraw_when_gone(std::move(progress), downloader, handle);
    // Races the intent's outcome against the withdrawal. When the caller goes, the cancel makes
    // the outcome arrive, which ends the race.
    auto either = std::move(outcome) || std::move(withdrawing);
    auto ended = co_await std::move(either);
    // Index 0 is the outcome. The withdrawer cannot win the race, because after cancelling it
    // waits on a token that is never cancelled.
    auto& result = std::get<0>(ended);
    // A downloader error reaches the caller as an RpcError carrying its display text.
    if (!result) co_return std::unexpected(RpcError(std::string(to_string(result.error()))));
    co_return *result;
}

// Holds a temporary tag on the content through the fetch and the tagging. It then sends exactly
// one final event: `Completed` with the transfer stats, or `Aborted` with the first error.
rt::awaitable<void> blob_download_job(Store store, Endpoint endpoint, std::shared_ptr<Downloader> downloader,
                                      DownloadBlobRequest request, FetchSender progress) {
    const HashAndFormat content{request.hash, request.format};
    // Kept in an optional so the temporary tag can be dropped explicitly before the final event
    // goes out.
    std::optional<TempTag> held(store.temp_tag(content));
    // Only a placeholder: both branches below overwrite it.
    std::expected<TransferStats, RpcError> fetched = std::unexpected(RpcError());
    // Queued mode goes through the shared downloader with its intents. Any other mode fetches
    // directly from the store over the endpoint, with the same sender wrapped for the direct path.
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
        // A successful fetch still ends as `Aborted` when the tag cannot be set.
        if (!tagged) failure = rpc_error(tagged.error());
    } else {
        failure = std::move(fetched.error());
    }
    // Released before the last event, so when the caller sees the outcome the temporary tag is
    // gone. On success, the tag set above is then what keeps the content.
    held.reset();
    FetchProgress last = failure ? FetchProgress(fetch_progress::Aborted{std::move(*failure)})
                                 : FetchProgress(fetch_progress::Completed{*fetched});
    (void)co_await progress.send(std::move(last));
}

}  // namespace

ActorDownloader::ActorDownloader(Store store, Endpoint endpoint, const LocalPoolHandle& pool,
                                 const downloader::Config& config)
    : downloader_(downloader::Downloader::spawn(
          downloader::ServiceParts{std::make_shared<downloader::StoreGetter>(std::move(store)),
                                   std::make_shared<downloader::EndpointDialer>(std::move(endpoint)),
                                   std::make_shared<rt::SystemClock>()},
          config, pool)) {}

rt::awaitable<DownloadHandle> ActorDownloader::queue(DownloadRequest request) {
    return downloader_.submit(std::move(request));
}

rt::awaitable<void> ActorDownloader::cancel(const DownloadHandle& handle) {
    return downloader_.cancel(handle.id(), handle.kind());
}

// Job and stream share one channel of 1024 events. The detached job captures copies of the store,
// endpoint and downloader rather than `inner`. The stream ends when `recv` reports the channel
// closed, which happens once the job has finished and dropped its sender.
ItemStream<DownloadResponse> blob_download(const Inner& inner, DownloadBlobRequest request) {
    auto [tx, rx] = rt::channel<FetchProgress>(1024);
    inner->pool.spawn_detached([store = inner->store, endpoint = inner->endpoint, downloader = inner->downloader,
                                request = std::move(request), tx = std::move(tx)]() mutable {
        return blob_download_job(std::move(store), std::move(endpoint), std::move(downloader), std::move(request),
                                 FetchSender(std::move(tx)));
    });
    // Shared so the stream's callable can be copied while every copy reads the same receiver.
    auto events = std::make_shared<rt::Receiver<FetchProgress>>(std::move(rx));
    return ItemStream<DownloadResponse>([events]() -> rt::awaitable<std::optional<DownloadResponse>> {
        auto event = co_await events->recv();
        if (!event) co_return std::nullopt;
        co_return DownloadResponse{std::move(*event)};
    });
}

// A request for the ticket's content from the ticket's one node, with a new tag made
// automatically.
DownloadBlobRequest download_request(const BlobTicket& ticket, DownloadMode mode) {
    return DownloadBlobRequest{ticket.hash(), ticket.format(), {ticket.node_addr()}, SetTagOption::auto_(), mode};
}

}  // namespace pellix::blobs
