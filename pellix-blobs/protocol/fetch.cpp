/*
 * Fills the local store from one provider stream, for a single blob or for a hash sequence and its
 * children. `fetch_into_store` picks the path by format. Each path first inspects what the store
 * already holds and reports it as progress. It asks for a connection only if something is missing,
 * and then requests just the missing chunk ranges. `receive` writes one blob's verified items into
 * a store entry, then syncs it and inserts it as complete; `receive_children` walks the child
 * positions the provider announces. A fetch can request its connection at most once.
 */
#include "pellix-blobs/protocol/fetch.hpp"

#include <fmt/format.h>

#include "pellix-blobs/protocol/hash_seq.hpp"
#include "pellix-blobs/protocol/local_ranges.hpp"
#include "pellix-blobs/store/entry_io.hpp"
#include "pellix/base/log.hpp"
#include "platform/panic.hpp"

namespace pellix::blobs {

namespace rt = selvras::rt;
namespace fp = fetch_progress;
using lattin::ChunkRanges;

namespace {

// Log target shared by every event in this file.
constexpr std::string_view kTarget = "pellix_blobs::get::db";

using Fetched = std::expected<TransferStats, FetchError>;

// Store I/O failures become Io fetch errors, which the downloader's table maps to RetryLater.
FetchError store_error(const IoError& e) { return FetchError(FetchError::Kind::Io, pellix::Error(e.message)); }

// A waited-for event; nobody listening ends the fetch.
rt::awaitable<std::expected<void, FetchError>> report(const FetchProgressSender& progress, FetchProgress event) {
    // The send error's text becomes a LocalFailure, which the downloader's table maps to
    // AbortRequest.
    auto sent = co_await progress.send(std::move(event));
    if (!sent) co_return std::unexpected(FetchError::local_failure(std::string(to_string(sent.error()))));
    co_return std::expected<void, FetchError>();
}

// Asks the driver for the connection, once.
class ConnectionRequest {
public:
    explicit ConnectionRequest(GetConnection get) : get_(std::move(get)) {}
    rt::awaitable<std::expected<FetchStream, FetchError>> open(FetchRequest request) {
        SLV_ASSERT(static_cast<bool>(get_), "NeedsConn may only be yielded once");
        // `get_` is moved out before the await, so a second `open` finds it empty and trips the
        // assertion, even when the first attempt failed.
        auto get = std::move(get_);
        auto conn = co_await get();
        if (!conn) co_return std::unexpected(std::move(conn.error()));
        auto stream = co_await FetchStream::open(std::move(*conn), std::move(request));
        if (!stream) co_return std::unexpected(to_fetch_error(stream.error()));
        co_return std::move(*stream);
    }

private:
    GetConnection get_;
};

rt::awaitable<std::expected<BlobStart, FetchError>> send(FetchStream& stream) {
    auto start = co_await stream.send_request();
    if (!start) co_return std::unexpected(to_fetch_error(start.error()));
    co_return std::move(*start);
}

rt::awaitable<Fetched> finish(FetchStream& stream) {
    auto stats = co_await stream.finish_fetch();
    if (!stats) co_return std::unexpected(to_fetch_error(stats.error()));
    co_return *stats;
}

// Receives one blob into `entry` (none: the store's entry for its hash,
// made once the size has arrived).
rt::awaitable<std::expected<BlobStart, FetchError>> receive(const Store& store, FetchStream& stream,
                                                            std::optional<LattinFileHandle> entry,
                                                            const FetchProgressSender& progress) {
    // The header gives the blob's size before any content. That size sizes a newly created entry
    // and is passed to every batch write.
    auto size = co_await stream.read_blob_header();
    if (!size) co_return std::unexpected(to_fetch_error(size.error()));
    const lattin::Hash hash = stream.hash();
    // Without an entry, `get_or_create` makes one of the announced size. A partial entry passed in
    // is written into as it is, keeping its valid chunks.
    if (!entry) {
        auto created_op = store.get_or_create(hash, *size);
        auto created = co_await std::move(created_op);
        if (!created) co_return std::unexpected(store_error(created.error()));
        entry = std::move(*created);
    }
    // A fresh progress id per blob ties this blob's FoundBlob, Progress and Done events together.
    const uint64_t id = progress.new_id();
    // Events are named before they are awaited: g++ 12 destroys braced
    // temporaries inside a co_await expression twice.
    fp::FoundBlob found{hash, id, stream.child_offset(), *size};
    if (auto r = co_await report(progress, std::move(found)); !r) co_return std::unexpected(std::move(r.error()));
    // One batch per chunk group: the pairs before a leaf, then the leaf.
    std::vector<BatchItem> batch;
    BlobStart next;
    for (;;) {
        auto step = co_await stream.read_blob_content();
        if (auto* error = std::get_if<ContentError>(&step)) co_return std::unexpected(to_fetch_error(*error));
        if (auto* end = std::get_if<BlobContentEnd>(&step)) {
            // Parent pairs are written only with the leaf after them, so pairs still buffered at
            // the end would never be stored.
            SLV_ASSERT(batch.empty(), "a blob's items ended with a pair");
            next = std::move(end->next);
            break;
        }
        auto& item = std::get<lattin::VerifiedItem>(step);
        const auto* leaf = std::get_if<lattin::VerifiedLeaf>(&item);
        // Only leaves carry an offset; pairs get 0 and never reach the progress send. Each write
        // covers the buffered pairs plus one leaf.
        const uint64_t offset = leaf != nullptr ? leaf->offset : 0;
        batch.push_back(std::move(item));
        if (leaf == nullptr) continue;
        auto written_op = write_batch(*entry, *size, std::exchange(batch, {}));
        auto written = co_await std::move(written_op);
        if (!written) co_return std::unexpected(store_error(written.error()));
        // Progress goes out without waiting. If it cannot be delivered, the download stops with an
        // Io error after this group is already written.
        if (auto sent = progress.try_send(fp::Progress{id, offset}); !sent) {
            log::event(log::Level::info, kTarget, "aborting download of {}", hash.to_hex());
            co_return std::unexpected(store_error(into_io_error(sent.error())));
        }
    }
    // The entry is synced before `insert_complete` marks it complete. `complete_locally` keeps the
    // same order.
    auto synced_op = sync_entry(*entry);
    if (auto synced = co_await std::move(synced_op); !synced) co_return std::unexpected(store_error(synced.error()));
    auto done_op = store.insert_complete(std::move(*entry));
    if (auto done = co_await std::move(done_op); !done) {
        co_return std::unexpected(store_error(done.error()));
    }
    fp::Done done_event{id};
    if (auto r = co_await report(progress, std::move(done_event)); !r) co_return std::unexpected(std::move(r.error()));
    // `next` is what the stream announced after this blob: another child position or Finishing.
    co_return next;
}

// Every failure here, store read errors included, is reported as noncompliant, which the
// downloader maps to DropPeer. The size is checked against `kMaxHashSeqBytes` before any bytes are
// read, and it must be a multiple of 32: a 100-byte root fails with "invalid hash sequence".
rt::awaitable<std::expected<HashSeq, FetchError>> parse_hash_seq(const LattinFileHandle& root) {
    auto fail = [](const std::string& why) {
        return std::unexpected(FetchError::noncompliant(fmt::format("Failed to parse downloaded HashSeq: {}", why)));
    };
    auto size_op = current_size(root);
    auto size = co_await std::move(size_op);
    if (!size) co_return fail(size.error().message);
    if (*size > kMaxHashSeqBytes) co_return fail(fmt::format("hash sequence too long: {} bytes", *size));
    if (*size % 32 != 0) co_return fail("invalid hash sequence");
    auto bytes_op = read_data(root, 0, *size);
    auto bytes = co_await std::move(bytes_op);
    if (!bytes) co_return fail(bytes.error().message);
    auto seq = HashSeq::try_from_bytes(std::move(*bytes));
    if (!seq) co_return fail(seq.error());
    co_return std::move(*seq);
}

// A partial entry already holding every chunk: completed here, nothing asked.
rt::awaitable<std::expected<void, FetchError>> complete_locally(const Store& store, LattinFileHandle entry) {
    auto sync_op = sync_entry(entry);
    if (auto sync = co_await std::move(sync_op); !sync) co_return std::unexpected(store_error(sync.error()));
    auto done_op = store.insert_complete(std::move(entry));
    if (auto done = co_await std::move(done_op); !done) {
        co_return std::unexpected(store_error(done.error()));
    }
    co_return std::expected<void, FetchError>();
}

// A Complete entry reports its size with the flag set, together with every chunk. Any other entry
// reports the flag clear and only its valid ranges.
fp::LocalRanges local_ranges_event(uint64_t child, const lattin::Hash& hash, const LocalBlobInfo& info) {
    if (info.kind == LocalBlobInfo::Kind::Complete) {
        return {child, hash, BlobSize{info.size, true}, ChunkRangeSpec::all()};
    }
    return {child, hash, BlobSize{info.size, false}, ChunkRangeSpec::from_chunk_ranges(info.valid)};
}

// Decides from local state. A complete blob is reported and returns empty stats without a
// connection. A partial blob that is fully valid is completed locally. A partial blob with gaps
// asks only for `info.missing()`. Anything else asks for the whole blob.
rt::awaitable<Fetched> fetch_blob_into_store(const Store& store, const lattin::Hash& hash,
                                             const FetchProgressSender& progress, ConnectionRequest& connection) {
    std::vector<lattin::Hash> hashes(1, hash);
    auto infos_op = local_blob_infos(store, std::move(hashes));
    auto infos = co_await std::move(infos_op);
    if (!infos) co_return std::unexpected(store_error(infos.error()));
    auto& info = (*infos)[0];
    FetchRequest request = FetchRequest::whole_blob(hash);
    if (info.kind == LocalBlobInfo::Kind::Complete) {
        log::event(log::Level::info, kTarget, "already got entire blob");
        FetchProgress local = local_ranges_event(0, hash, info);
        if (auto r = co_await report(progress, std::move(local)); !r) co_return std::unexpected(r.error());
        co_return TransferStats{};
    }
    if (info.kind == LocalBlobInfo::Kind::Partial) {
        log::event(log::Level::trace, kTarget, "got partial data for {}", hash.to_hex());
        FetchProgress local = local_ranges_event(0, hash, info);
        if (auto r = co_await report(progress, std::move(local)); !r) co_return std::unexpected(r.error());
        if (info.is_fully_valid()) {
            auto done_op = complete_locally(store, std::move(*info.entry));
            if (auto done = co_await std::move(done_op); !done) {
                co_return std::unexpected(done.error());
            }
            co_return TransferStats{};
        }
        const ChunkRanges required = info.missing();
        // A single range set, because a request for a lone blob has only the root position.
        request.ranges = RangeSpecList::from_ranges(std::span(&required, 1));
    }
    auto stream = co_await connection.open(std::move(request));
    if (!stream) co_return std::unexpected(std::move(stream.error()));
    auto start = co_await send(*stream);
    if (!start) co_return std::unexpected(std::move(start.error()));
    // Nothing but the root may come first for a single-blob request.
    if (!std::holds_alternative<StartRoot>(*start)) co_return std::unexpected(FetchError::noncompliant("expected StartRoot"));
    stream->begin_blob(hash);
    // A partial entry is passed on so the new chunks land beside the ones already held. With no
    // entry, `receive` creates one.
    auto next_op = receive(store, *stream, std::move(info.entry), progress);
    auto next = co_await std::move(next_op);
    if (!next) co_return std::unexpected(std::move(next.error()));
    // A single blob has no children, so only Finishing may follow its root.
    if (!std::holds_alternative<Finishing>(*next)) co_return std::unexpected(FetchError::noncompliant("expected Finishing"));
    co_return co_await finish(*stream);
}

// The children of a position the getter reports, until it reports the end:
// `local` says per child what to do (none: receive whole).
rt::awaitable<Fetched> receive_children(const Store& store, FetchStream& stream, BlobStart start,
                                        const std::vector<lattin::Hash>& children,
                                        std::vector<LocalBlobInfo>* local, const FetchProgressSender& progress) {
    // The loop ends on Finishing, or when the provider points past the last child, in which case
    // the stream is told to finish there. With `local` set, each child's kept entry is moved out,
    // and a child the store holds complete was not asked for, so receiving it is noncompliant.
    for (;;) {
        if (std::holds_alternative<Finishing>(start)) break;
        SLV_ASSERT(std::holds_alternative<StartChild>(start), "the root comes first");
        const uint64_t index = std::get<StartChild>(start).child_index;
        if (index >= children.size()) {
            stream.finish_at_child();
            break;
        }
        std::optional<LattinFileHandle> entry;
        if (local != nullptr) {
            auto& info = (*local)[index];
            if (info.kind == LocalBlobInfo::Kind::Complete) {
                co_return std::unexpected(FetchError::noncompliant("got data we have not requested"));
            }
            entry = std::move(info.entry);
        }
        log::event(log::Level::info, kTarget, "requesting child {} {}", children[index].to_hex(),
                   lattin::to_string(std::get<StartChild>(start).ranges));
        stream.begin_blob(children[index]);
        auto next_op = receive(store, stream, std::move(entry), progress);
        auto next = co_await std::move(next_op);
        if (!next) co_return std::unexpected(std::move(next.error()));
        start = std::move(*next);
    }
    co_return co_await finish(stream);
}

rt::awaitable<Fetched> fetch_hash_seq_into_store(const Store& store, const lattin::Hash& root,
                                                 const FetchProgressSender& progress, ConnectionRequest& connection) {
    // A root present and complete lets the children be fetched selectively. Otherwise the whole
    // sequence is requested and the root is downloaded first.
    auto found_op = store.get(root);
    auto found = co_await std::move(found_op);
    if (!found) co_return std::unexpected(store_error(found.error()));
    if (!*found || !(*found)->is_complete()) {
        log::event(log::Level::debug, kTarget, "don't have collection - doing full download");
        auto stream = co_await connection.open(FetchRequest::whole_sequence(root));
        if (!stream) co_return std::unexpected(std::move(stream.error()));
        auto start = co_await send(*stream);
        if (!start) co_return std::unexpected(std::move(start.error()));
        if (!std::holds_alternative<StartRoot>(*start)) co_return std::unexpected(FetchError::noncompliant("expected StartRoot"));
        stream->begin_blob(root);
        auto next_op = receive(store, *stream, std::nullopt, progress);
        auto next = co_await std::move(next_op);
        if (!next) co_return std::unexpected(std::move(next.error()));
        // The root is read back from the store after receiving, because its bytes list the
        // children. If the entry is absent even though the receive succeeded, that is a local
        // failure.
        auto stored_op = store.get(root);
        auto stored = co_await std::move(stored_op);
        if (!stored) co_return std::unexpected(store_error(stored.error()));
        if (!*stored) co_return std::unexpected(FetchError::local_failure("just downloaded but not in db"));
        auto seq_op = parse_hash_seq(**stored);
        auto seq = co_await std::move(seq_op);
        if (!seq) co_return std::unexpected(std::move(seq.error()));
        const auto children = seq->to_vec();
        FetchProgress found_seq = fp::FoundHashSeq{root, children.size()};
        if (auto r = co_await report(progress, std::move(found_seq)); !r) co_return std::unexpected(r.error());
        // The stream continues from the position after the root. `local` is null, so each child is
        // received whole into a newly created entry.
        co_return co_await receive_children(store, *stream, std::move(*next), children, nullptr, progress);
    }

    log::event(log::Level::info, kTarget, "already got collection - doing partial download");
    auto root_size_op = current_size(**found);
    auto root_size = co_await std::move(root_size_op);
    if (!root_size) co_return std::unexpected(store_error(root_size.error()));
    // Position 0 is the root; child i is reported at position i + 1 below.
    FetchProgress root_ranges = fp::LocalRanges{0, root, BlobSize{*root_size, true}, ChunkRangeSpec::all()};
    if (auto r = co_await report(progress, std::move(root_ranges)); !r) co_return std::unexpected(r.error());
    auto seq_op = parse_hash_seq(**found);
    auto seq = co_await std::move(seq_op);
    if (!seq) co_return std::unexpected(std::move(seq.error()));
    const auto children = seq->to_vec();
    FetchProgress found_seq = fp::FoundHashSeq{root, children.size()};
    if (auto r = co_await report(progress, std::move(found_seq)); !r) co_return std::unexpected(r.error());
    auto infos_op = local_blob_infos(store, children);
    auto infos = co_await std::move(infos_op);
    if (!infos) co_return std::unexpected(store_error(infos.error()));
    // The root's ranges come first and are empty because the root is already complete, then one
    // range set per child in order. For two children the list is {empty, missing of child 0,
    // missing of child 1}.
    std::vector<ChunkRanges> wanted = {ChunkRanges()};
    bool all_there = true;
    for (std::size_t i = 0; i < children.size(); ++i) {
        auto& info = (*infos)[i];
        if (info.kind != LocalBlobInfo::Kind::Missing) {
            FetchProgress local = local_ranges_event(i + 1, children[i], info);
            if (auto r = co_await report(progress, std::move(local)); !r) co_return std::unexpected(r.error());
        }
        // A partial child that already holds every chunk is completed here and then counts as
        // Complete, both for `all_there` and for `receive_children`.
        if (info.is_fully_valid()) {
            auto done_op = complete_locally(store, std::move(*info.entry));
            if (auto done = co_await std::move(done_op); !done) {
                co_return std::unexpected(done.error());
            }
            info.kind = LocalBlobInfo::Kind::Complete;
        }
        all_there = all_there && info.kind == LocalBlobInfo::Kind::Complete;
        wanted.push_back(info.missing());
    }
    // Every child is complete, so no connection is opened and the stats are empty.
    if (all_there) {
        log::event(log::Level::info, kTarget, "nothing to do");
        co_return TransferStats{};
    }
    FetchRequest request{root, RangeSpecList::from_ranges(wanted)};
    log::event(log::Level::info, kTarget, "requesting chunks {}", debug_text(request.ranges));
    auto stream = co_await connection.open(std::move(request));
    if (!stream) co_return std::unexpected(std::move(stream.error()));
    log::event(log::Level::info, kTarget, "connected");
    auto start = co_await send(*stream);
    if (!start) co_return std::unexpected(std::move(start.error()));
    // The root was not requested, so the stream must start at a child.
    if (!std::holds_alternative<StartChild>(*start)) co_return std::unexpected(FetchError::noncompliant("expected StartChild"));
    co_return co_await receive_children(store, *stream, std::move(*start), children, &*infos, progress);
}

}  // namespace

// Public entry for a blob with no local entry: `receive` creates one once the size arrives.
rt::awaitable<std::expected<BlobStart, FetchError>> receive_blob_into_entry(const Store& store, FetchStream& stream,
                                                                           const FetchProgressSender& progress) {
    return receive(store, stream, std::nullopt, progress);
}

// Public entry that writes into an existing partial entry.
rt::awaitable<std::expected<BlobStart, FetchError>> receive_blob_into_partial_entry(
    const Store& store, FetchStream& stream, LattinFileHandle entry, const FetchProgressSender& progress) {
    return receive(store, stream, std::move(entry), progress);
}

// One `ConnectionRequest` serves the chosen path, so each fetch opens at most one stream. The
// format alone chooses between the sequence path and the single-blob path.
rt::awaitable<Fetched> fetch_into_store(Store store, HashAndFormat content, FetchProgressSender progress,
                                        GetConnection get_connection) {
    ConnectionRequest connection(std::move(get_connection));
    if (content.format == BlobFormat::HashSeq) {
        co_return co_await fetch_hash_seq_into_store(store, content.hash, progress, connection);
    }
    co_return co_await fetch_blob_into_store(store, content.hash, progress, connection);
}

}  // namespace pellix::blobs
