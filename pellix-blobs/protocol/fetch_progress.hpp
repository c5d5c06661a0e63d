// The events of a fetch into the store, and the picture of one download
// that can be rebuilt from them.
//
// A fetch reports, in this order for each blob it touches: what the store
// already holds (`LocalRanges`, before any request that concerns the blob),
// the hash sequence's size (`FoundHashSeq`), and for every blob whose data
// arrives `FoundBlob`, any number of `Progress` (dropped when the listener
// lags) and `Done`, tied together by a progress id. `Snapshot`,
// `ProviderConnected`, `Completed` and `Aborted` come from the layers above
// the fetch (the downloader, the download job).
//
// `TransferProgressState` applies these events in order; a copy of it is the
// `Snapshot` a late subscriber starts from, after which it applies the later
// events itself and keeps an equal picture. It has no lock of its own (the
// downloader keeps it behind the download's mutex). Events that name no
// blob it knows raise a warning (target `pellix_blobs::get::progress`) and
// change nothing; none fails.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "lattin-tree/hash.hpp"
#include "pellix-blobs/protocol/fetch_error.hpp"
#include "pellix-blobs/protocol/range_spec.hpp"
#include "pellix-blobs/store/entry.hpp"

namespace pellix::blobs {

// A blob's size with its trust mark: `Verified` for a complete blob,
// `Unverified` when announced by a provider or counted from what arrived.
using BlobSize = EntrySize;
// "Verified(1000)", "Unverified(4096)".
std::string debug_text(const BlobSize& size);

class TransferProgressState;

namespace fetch_progress {
struct Snapshot {
    std::shared_ptr<const TransferProgressState> state;
};
// What the store holds of a blob before anything is requested.
struct LocalRanges {
    uint64_t child;  // blob offset: 0 root, i + 1 child i
    lattin::Hash hash;
    BlobSize size;
    ChunkRangeSpec valid_ranges;
};
struct ProviderConnected {};
struct FoundBlob {
    lattin::Hash hash;
    uint64_t id;
    uint64_t child;
    uint64_t size;  // as the provider announced it
};
struct FoundHashSeq {
    lattin::Hash hash;
    uint64_t children;
};
// The batch that begins at byte `offset` of blob `id` is stored.
struct Progress {
    uint64_t id;
    uint64_t offset;
};
struct Done {
    uint64_t id;
};
struct Completed {
    TransferStats stats;
};
struct Aborted {
    pellix::Error error;
};
}  // namespace fetch_progress

using FetchProgress =
    std::variant<fetch_progress::Snapshot, fetch_progress::LocalRanges, fetch_progress::ProviderConnected,
                 fetch_progress::FoundBlob, fetch_progress::FoundHashSeq, fetch_progress::Progress,
                 fetch_progress::Done, fetch_progress::Completed, fetch_progress::Aborted>;

struct BlobStage {
    enum class Kind : uint8_t { Waiting, Receiving, Received };
    Kind kind = Kind::Waiting;
    uint64_t offset = 0;  // Receiving: how far the stored data reaches

    static BlobStage receiving(uint64_t offset) { return {Kind::Receiving, offset}; }
    friend bool operator==(const BlobStage&, const BlobStage&) = default;
};

struct BlobTransferState {
    lattin::Hash hash;
    std::optional<BlobSize> size;
    BlobStage stage;
    std::optional<ChunkRangeSpec> present_ranges;
    std::optional<uint64_t> child_count;  // only ever set on the root
    friend bool operator==(const BlobTransferState&, const BlobTransferState&) = default;
};

class TransferProgressState {
public:
    explicit TransferProgressState(const lattin::Hash& root_hash) : root{root_hash, {}, {}, {}, {}} {}

    void on_progress(FetchProgress event);
    // Offset 0 is the root (the hash is ignored); another offset's entry is
    // created with `hash` when absent, and keeps its hash when present.
    BlobTransferState& blob_mut(uint64_t offset, const lattin::Hash& hash);
    // The blob a progress id belongs to while it is being received.
    BlobTransferState* blob_by_id(uint64_t id);

    BlobTransferState root;
    bool connected = false;
    std::map<uint64_t, BlobTransferState> children;
    std::optional<uint64_t> current_blob;
    std::map<uint64_t, uint64_t> blob_by_progress_id;

    friend bool operator==(const TransferProgressState&, const TransferProgressState&) = default;
};

}  // namespace pellix::blobs
