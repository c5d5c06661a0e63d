// Fetching into the store: a raw blob, or a hash sequence with its
// children, over one request stream, asking only for what the store lacks.
//
//   auto stats = co_await fetch_into_store(store, content, progress, [&]() -> awaitable<...> {
//       co_return FetchConnection(co_await endpoint.connect(node, "/pellix-bytes/4"));
//   });
//
// The fetch first looks at what the store holds. Only when something must
// come from a provider does it call `get_connection`, at most once (a
// second call is a broken invariant); a fetch that finds everything present
// never calls it. The driver dials in that call and hands the connection
// back (or a `FetchError`, which ends the fetch unchanged). The fetch opens
// one stream on it and leaves the connection itself to the driver.
//
// Every received blob is verified item by item and written into its store
// entry one chunk group at a time; once its stream has ended cleanly the
// entry is handed to the store as complete. Nothing a failed fetch wrote is
// undone: the next fetch asks only for what is still not proven.
//
// Progress (`FetchProgress`): `LocalRanges` for what the store holds,
// before anything is requested; `FoundHashSeq`; per received blob
// `FoundBlob`, `Progress` after each stored group (never waited for,
// dropped when the listener lags) and `Done`. A listener that went away
// ends the fetch (`LocalFailure` at a waited-for event, `Io` when seen at a
// `Progress`).
//
// Runs inside its driver's task; nothing in it runs in parallel.
#pragma once

#include <functional>

#include "pellix-blobs/protocol/fetch_progress.hpp"
#include "pellix-blobs/protocol/fetch_stream.hpp"
#include "pellix-blobs/store/progress.hpp"
#include "pellix-blobs/store/store.hpp"

namespace pellix::blobs {

using FetchProgressSender = BoxedProgressSender<FetchProgress>;
using GetConnection = std::move_only_function<selvras::rt::awaitable<std::expected<FetchConnection, FetchError>>()>;

// The stepwise fetch of `content`: a raw blob, or a hash sequence and every
// child it names.
selvras::rt::awaitable<std::expected<TransferStats, FetchError>> fetch_into_store(Store store, HashAndFormat content,
                                                                                 FetchProgressSender progress,
                                                                                 GetConnection get_connection);

// The one blob of the current position of `stream` (whose `begin_blob` the
// caller has called), received into a new or existing entry of the store
// (`receive_blob_into_entry`), or into the partial `entry` the request
// asked the missing ranges of (`receive_blob_into_partial_entry`). Gives
// what follows the blob.
selvras::rt::awaitable<std::expected<BlobStart, FetchError>> receive_blob_into_entry(const Store& store,
                                                                                    FetchStream& stream,
                                                                                    const FetchProgressSender& progress);
selvras::rt::awaitable<std::expected<BlobStart, FetchError>> receive_blob_into_partial_entry(
    const Store& store, FetchStream& stream, LattinFileHandle entry, const FetchProgressSender& progress);

}  // namespace pellix::blobs
