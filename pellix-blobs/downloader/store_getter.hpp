// The downloader's getter over the node's blob store: the first step of a
// download runs the protocol's fetch into the store until it either ends
// (all data was present, or the store failed) or asks for a connection;
// then it is kept, suspended, as the download's continuation. A raw blob
// the store lacks entirely has no local work to do: its fetch starts only
// when the connection comes, so a queued download stays small.
//
// The fetch runs as a task of the calling runtime (the actor's thread). It
// suspends inside its connection request, waiting on a one-shot for the
// connection `proceed` hands it; dropping the continuation aborts it.
#pragma once

#include "pellix-blobs/downloader/provider_link.hpp"
#include "pellix-blobs/store/store.hpp"

namespace pellix::blobs::downloader {

class StoreGetter final : public FetchGetter {
public:
    explicit StoreGetter(Store store) : store_(std::move(store)) {}

    selvras::rt::awaitable<FetchStart> start(DownloadKind kind,
                                             SharedProgressSender progress) override;

private:
    Store store_;
};

}  // namespace pellix::blobs::downloader
