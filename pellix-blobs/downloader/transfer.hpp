// One transfer: the fetch of a download over the connection of the node the
// actor chose for it.
//
// `transfer_fetch` resumes the continuation the actor kept from the
// download's first step, or, for a later transfer of the same download,
// runs the first step anew (which starts from whatever the store holds by
// then). `run_transfer` adds what the actor needs around it: the transfer
// stops with `AllIntentsDropped` once its token is cancelled, and fails as
// `RetryLater` when the getter reports nothing for `kNoProgressTimeout` on
// the actor's clock. Runs on the actor's thread.
#pragma once

#include <memory>

#include "pellix-blobs/downloader/provider_link.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/clock.hpp"

namespace pellix::blobs::downloader {

selvras::rt::awaitable<TransferOutcome> transfer_fetch(
    std::shared_ptr<FetchGetter> getter, DownloadKind kind,
    std::unique_ptr<FetchContinuation> continuation, SharedConnection connection,
    SharedProgressSender progress);

struct TransferContext {
    std::shared_ptr<FetchGetter> getter;
    std::shared_ptr<selvras::rt::Clock> clock;
    DownloadKind kind;
    std::unique_ptr<FetchContinuation> continuation;  // none: run the first step anew
    SharedConnection connection;
    SharedProgressSender progress;
    selvras::rt::CancellationToken cancel;
};

selvras::rt::awaitable<TransferOutcome> run_transfer(TransferContext context);

}  // namespace pellix::blobs::downloader
