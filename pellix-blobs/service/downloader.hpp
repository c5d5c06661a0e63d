// What the blob service asks of the downloader: queue one download, wait
// for its outcome, and withdraw it when the caller has gone. The service's
// queued downloads go through this interface; `ActorDownloader` puts the
// downloader proper (downloader/downloader.hpp: its limits, provider choice
// and retries) behind it, and `BlobsBuilder` makes one unless it is given
// another (tests give scripted ones).
#pragma once

#include <memory>

#include "pellix-blobs/downloader/downloader.hpp"
#include "pellix-blobs/store/store.hpp"
#include "pellix-blobs/util/local_pool.hpp"
#include "pellix/endpoint/endpoint.hpp"

namespace pellix::blobs {

// The downloader's own vocabulary: an error's display text is
// `to_string(DownloadError)`.
using DownloadError = downloader::DownloaderError;
using DownloadResult = downloader::DownloadResult;
using DownloadRequest = downloader::DownloadRequest;
// One queued download's intent: its id and kind, and its outcome, which is
// `ActorClosed` when the downloader went away without answering.
using DownloadHandle = downloader::IntentHandle;

// Shared by every job of the service: any thread may queue and cancel.
class Downloader {
public:
    virtual ~Downloader() = default;
    virtual selvras::rt::awaitable<DownloadHandle> queue(DownloadRequest request) = 0;
    // The intent no longer wants its download: its outcome becomes
    // `Cancelled` (unless the download ended first), and the download's
    // transfer stops once no intent wants it.
    virtual selvras::rt::awaitable<void> cancel(const DownloadHandle& handle) = 0;
};

// The downloader's actor on the service's worker pool, fetching into the
// node's store over connections of its endpoint, timed by the system clock.
// The actor ends when the last copy of this object is gone.
class ActorDownloader final : public Downloader {
public:
    ActorDownloader(Store store, Endpoint endpoint, const LocalPoolHandle& pool, const downloader::Config& config);

    selvras::rt::awaitable<DownloadHandle> queue(DownloadRequest request) override;
    selvras::rt::awaitable<void> cancel(const DownloadHandle& handle) override;

    const downloader::Downloader& downloader() const { return downloader_; }

private:
    downloader::Downloader downloader_;
};

}  // namespace pellix::blobs
