// What the blob service asks of the downloader: queue one download and wait
// for its outcome. The service's queued downloads go through this interface;
// the downloader proper (with its limits, provider choice and retries) plugs
// in through `BlobsBuilder::downloader`. Until one is given, the service uses
// `DirectDownloader`, which runs each queued download as a direct download
// from the listed nodes, at once and without limits.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "pellix-blobs/protocol/fetch.hpp"
#include "pellix-blobs/store/store.hpp"
#include "pellix-blobs/util/local_pool.hpp"
#include "pellix/endpoint/endpoint.hpp"
#include "platform/runtime/oneshot.hpp"

namespace pellix::blobs {

enum class DownloadError : uint8_t { DownloadFailed, Cancelled, NoProviders, ActorClosed };
// "Failed to complete download", "Download cancelled by us", "No provider
// nodes found", "Failed to receive response from download service".
std::string_view to_string(DownloadError e);

using DownloadResult = std::expected<TransferStats, DownloadError>;

struct DownloadRequest {
    HashAndFormat kind;
    // Nodes that may provide it; the endpoint knows how to reach them.
    std::vector<NodeId> nodes;
    // Receives the download's fetch events.
    std::optional<FetchProgressSender> progress;
};

// The outcome of one queued download. A downloader that went away without
// answering gives `ActorClosed`.
class DownloadHandle {
public:
    explicit DownloadHandle(selvras::rt::OneShotReceiver<DownloadResult> rx) : rx_(std::move(rx)) {}
    selvras::rt::awaitable<DownloadResult> result();

private:
    selvras::rt::OneShotReceiver<DownloadResult> rx_;
};

// Shared by every job of the service: any thread may queue.
class Downloader {
public:
    virtual ~Downloader() = default;
    virtual selvras::rt::awaitable<DownloadHandle> queue(DownloadRequest request) = 0;
};

class DirectDownloader final : public Downloader {
public:
    DirectDownloader(Store store, Endpoint endpoint, LocalPoolHandle pool)
        : store_(std::move(store)), endpoint_(std::move(endpoint)), pool_(std::move(pool)) {}
    selvras::rt::awaitable<DownloadHandle> queue(DownloadRequest request) override;

private:
    Store store_;
    Endpoint endpoint_;
    LocalPoolHandle pool_;
};

}  // namespace pellix::blobs
