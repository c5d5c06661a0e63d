/*
 * Answers blob requests on a connection's streams. serve_connection accepts bidirectional streams
 * under a semaphore of kMaxConcurrentRequests permits and spawns serve_stream for each one on the
 * pool, with the permit travelling with the task. serve_stream reads and decodes the request,
 * checks access, finds the root and hands over to send_blob_sequence, which writes each selected
 * offset: the root's own ranges at offset 0, or a child taken from the root parsed as a HashSeq.
 * Each blob record is an 8-byte little-endian size followed by the output of encode_blob_ranges,
 * which pulls items from the ResponseEncoder and feeds it pairs and leaves read through
 * EntryWindow buffers. Stats and events are gathered along the way and reported when the transfer
 * finishes or stops.
 */
#include "pellix-blobs/protocol/provider.hpp"

#include <fmt/format.h>

#include "lattin-tree/encoder.hpp"
#include "pellix-blobs/protocol/hash_seq.hpp"
#include "pellix-blobs/protocol/request.hpp"
#include "pellix-blobs/store/entry_io.hpp"
#include "pellix/base/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/sync.hpp"

namespace pellix::blobs {

namespace rt = selvras::rt;
namespace pe = provider_event;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kTarget = "pellix_blobs::provider";
// The most bytes asked of the receive stream in one read by read_request.
constexpr std::size_t kRequestReadChunk = 1 << 20;
// Reads from the store are made in windows and served to the encoder from
// memory: one trip to the blocking pool per window, not per leaf or pair.
// A whole blob's outboard is read front to back (pre-order), its data too.
constexpr uint64_t kDataWindow = 256 * 1024;
// 16 KiB holds 256 pairs of 64 bytes; a request longer than a window widens that one read to its
// own length (see EntryWindow::read).
constexpr uint64_t kOutboardWindow = 16 * 1024;

// Elapsed time since t on the steady clock, which never goes backwards.
std::chrono::nanoseconds since(Clock::time_point t) { return Clock::now() - t; }

// Positioned reads of an entry's data or outboard through a window.
class EntryWindow {
public:
    // outboard picks which of the entry's two stores is read and which window size a reload asks
    // for.
    EntryWindow(LattinFileHandle handle, bool outboard) : handle_(std::move(handle)), outboard_(outboard) {}

    // At most `len` bytes from `offset`, fewer where the stored bytes end.
    rt::awaitable<std::expected<SharedBytes, IoError>> read(uint64_t offset, uint64_t len) {
        // A hit needs offset inside the window (its end included) and either the whole range
        // inside it, or a window shorter than asked, meaning the stored bytes end there and a
        // reload could give no more. E.g. start 0, asked 16384, got 1000: read(960, 64) is a hit
        // and yields only the tail that exists.
        if (offset >= start_ && offset - start_ <= window_.size() &&
            (offset - start_ + len <= window_.size() || window_.size() < asked_)) {
            co_return window_.slice(offset - start_, len);
        }
        // A miss reloads the window starting at offset itself, at least a full window and at least
        // len, so one large leaf is read in a single trip.
        const uint64_t want = std::max(len, outboard_ ? kOutboardWindow : kDataWindow);
        auto reading = outboard_ ? read_outboard(handle_, offset, want) : read_data(handle_, offset, want);
        auto bytes = co_await std::move(reading);
        if (!bytes) co_return std::unexpected(bytes.error());
        window_ = std::move(*bytes);
        start_ = offset;
        asked_ = want;
        // The first len bytes of the new window, fewer when the stored bytes end sooner.
        co_return window_.slice(0, len);
    }

private:
    LattinFileHandle handle_;
    bool outboard_;
    SharedBytes window_;
    uint64_t start_ = 0;
    uint64_t asked_ = 0;  // a window shorter than asked ends where the stored bytes end
};

// Only UnexpectedEof keeps its kind; every other store error becomes Other, and the message is
// kept.
lattin::IoError to_lattin(const IoError& e) {
    return {e.kind == IoKind::UnexpectedEof ? lattin::IoErrorKind::UnexpectedEof : lattin::IoErrorKind::Other,
            e.message};
}

lattin::IoError to_lattin(const quic::StreamError& e) {
    // A peer that abandons the stream is a reset connection to the encoder.
    const bool reset = e.kind == quic::StreamError::Kind::Stopped || e.kind == quic::StreamError::Kind::ConnectionLost;
    return {reset ? lattin::IoErrorKind::ConnectionReset : lattin::IoErrorKind::Other, e.to_string()};
}

// Writes to the responder's stream, counted per kind.
struct CountingWriter {
    SendHalf& send;
    WriterStats stats;

    // Bytes are counted before the write, and time and count after it, so a failed write still
    // adds all three; block marks leaf data, as opposed to sizes and pairs.
    rt::awaitable<std::expected<void, quic::StreamError>> write(std::span<const uint8_t> bytes, bool block) {
        Counter& c = block ? stats.block_writes : stats.writes;
        c.bytes += bytes.size();
        const auto t = Clock::now();
        auto r = co_await send.write_all(bytes);
        c.time += since(t);
        ++c.count;
        co_return r;
    }
};

// What the encoder reports ReadProgress with.
struct ProgressContext {
    const EventSender& events;
    uint64_t connection_id;
    uint64_t request_id;
    lattin::Hash root;
};

// The verified encoding of `ranges` of the blob behind `handle`, whose
// tree has `size` bytes: each pair and leaf is checked before it is written.
rt::awaitable<std::expected<void, lattin::EncodeError>> encode_blob_ranges(const LattinFileHandle& handle, uint64_t size,
                                                                          const lattin::ChunkRanges& ranges,
                                                                          CountingWriter& writer, ReaderStats& reads,
                                                                          const ProgressContext& progress) {
    using lattin::EncodeError;
    // The tree's shape follows from size alone; the encoder walks it and yields the parent and
    // leaf items that ranges needs.
    const lattin::LattinTree tree(size, lattin::kBlockSize);
    lattin::ResponseEncoder encoder(handle.hash(), tree, ranges);
    EntryWindow data(handle, false);
    EntryWindow outboard(handle, true);
    while (auto item = encoder.next_item()) {
        if (const auto* parent = std::get_if<lattin::ParentItem>(&*item)) {
            // The node's index among the stored pairs; each pair is two 32-byte hashes, so pair k
            // starts at byte 64 k of the outboard.
            const auto index = tree.pre_order_offset(parent->node);
            if (!index) co_return std::unexpected(EncodeError::from_io({lattin::IoErrorKind::Other, "no pair for a visited node"}));
            auto bytes = co_await outboard.read(*index * 64, 64);
            if (!bytes) co_return std::unexpected(EncodeError::from_io(to_lattin(bytes.error())));
            // A pair not written yet (a partial blob) reads as zeros and never verifies.
            const auto pair = bytes->size() < 64 ? lattin::HashPair{} : lattin::split_hash_pair(bytes->span());
            // The encoder checks the pair against the hash it expects for this node and fails
            // before anything of it is written.
            auto out = encoder.encode_parent(pair);
            if (!out) co_return std::unexpected(std::move(out.error()));
            auto w = co_await writer.write(*out, false);
            // The failing node is carried in the error so it shows where the stream broke.
            if (!w) co_return std::unexpected(EncodeError::from_parent_write_error(to_lattin(w.error()), parent->node));
            continue;
        }
        const auto& leaf = std::get<lattin::LeafItem>(*item);
        const uint64_t offset = leaf.start_chunk.to_bytes();
        const auto t = Clock::now();
        auto bytes = co_await data.read(offset, leaf.size);
        reads.reads.time += since(t);
        ++reads.reads.count;
        if (!bytes) co_return std::unexpected(EncodeError::from_io(to_lattin(bytes.error())));
        reads.reads.bytes += bytes->size();
        // Progress is reported before the short-read check, so a leaf cut short still reports how
        // far the data reached; the event is built only when a sink exists.
        progress.events.try_send([&] {
            return pe::ReadProgress{progress.connection_id, progress.request_id, progress.root, offset + bytes->size()};
        });
        // A leaf shorter than the tree says means the data ends early; it fails as an unexpected
        // end of file instead of being encoded.
        if (bytes->size() < leaf.size) co_return std::unexpected(EncodeError::from_io(lattin::IoError::unexpected_eof()));
        auto out = encoder.encode_leaf(bytes->span());
        if (!out) co_return std::unexpected(std::move(out.error()));
        auto w = co_await writer.write(*out, true);
        if (!w) co_return std::unexpected(EncodeError::from_leaf_write_error(to_lattin(w.error()), leaf.start_chunk));
    }
    co_return std::expected<void, EncodeError>();
}

// Byte i holds bits 8i to 8i+7; e.g. size 1000 (0x3E8) is written as E8 03 00 00 00 00 00 00.
rt::awaitable<std::expected<void, quic::StreamError>> write_size(CountingWriter& writer, uint64_t size) {
    std::array<uint8_t, 8> le{};
    for (std::size_t i = 0; i < 8; ++i) le[i] = static_cast<uint8_t>(size >> (8 * i));
    co_return co_await writer.write(le, false);
}

rt::awaitable<bool> may_have(const AccessCheck& access, const NodeId& node, const lattin::Hash& hash) {
    if (!access) co_return true;
    co_return co_await access(node, hash);
}

// ChildMissing tells the caller that the stream was already finished at the missing child.
enum class SendOutcome : uint8_t { AllSent, ChildMissing };
enum class ChildOutcome : uint8_t { Sent, Missing };

// References shared while one stream sends all its blobs; it lives in serve_stream's frame, which
// outlasts every use.
struct Transfer {
    Store& store;
    StreamResponder& responder;
    const AccessCheck& access;
    ProviderTransferStats& stats;
    ProgressContext progress;
};

// One child's record; nothing is written for a child the store lacks (or
// the asking node may not have).
rt::awaitable<std::expected<std::pair<ChildOutcome, uint64_t>, pellix::Error>> send_child_blob(
    Transfer& t, const lattin::Hash& hash, const ChunkRangeSpec& spec) {
    // The access check comes before the store is touched, and a refusal leaves entry empty, so it
    // takes the same path as a blob not found.
    const bool allowed = co_await may_have(t.access, t.responder.remote, hash);
    std::optional<LattinFileHandle> entry;
    if (allowed) {
        auto found_op = t.store.get(hash);
        auto found = co_await std::move(found_op);
        // A failed lookup is an error, unlike a blob that is simply absent (an empty result).
        if (!found) co_return std::unexpected(pellix::Error(found.error().message));
        entry = std::move(*found);
    }
    if (!entry) {
        log::event(log::Level::debug, kTarget, "blob not found {}", hash.to_hex());
        co_return std::pair{ChildOutcome::Missing, uint64_t{0}};
    }
    auto size_op = current_size(*entry);
    auto size = co_await std::move(size_op);
    if (!size) co_return std::unexpected(pellix::Error(size.error().message));
    // Each child gets its own writer and read stats, added to the transfer's totals only once its
    // encoding succeeds.
    CountingWriter writer{*t.responder.send, {}};
    ReaderStats reads;
    // The size goes before the items; the tree in encode_blob_ranges is built from the same value.
    auto w = co_await write_size(writer, *size);
    if (!w) co_return std::unexpected(pellix::Error(w.error().to_string()));
    const auto ranges = spec.to_chunk_ranges();
    auto encoded_op = encode_blob_ranges(*entry, *size, ranges, writer, reads, t.progress);
    auto encoded = co_await std::move(encoded_op);
    if (!encoded) co_return std::unexpected(describe_encode_error(encoded.error(), hash));
    t.stats.send.add(writer.stats);
    t.stats.read.add(reads);
    co_return std::pair{ChildOutcome::Sent, *size};
}

// The response body after the root was found: every selected blob's record.
rt::awaitable<std::expected<SendOutcome, pellix::Error>> send_blob_sequence(Transfer& t, const FetchRequest& request,
                                                                           const LattinFileHandle& root,
                                                                           uint64_t root_size) {
    // Kept apart so the event lambdas below capture plain numbers.
    const auto conn = t.responder.connection_id;
    const auto req = t.responder.request_id();
    std::optional<HashSeq> seq;
    const auto single = request.ranges.as_single();
    // Parsing is skipped only when as_single reports one range whose start, first, is offset 0.
    if (!single || single->first != 0) {
        // The root is a hash sequence: its size is checked before it is read.
        if (root_size % 32 != 0) co_return std::unexpected(pellix::Error("invalid hash sequence"));
        if (root_size > kMaxHashSeqBytes) {
            co_return std::unexpected(pellix::Error(fmt::format("hash sequence too long: {} bytes", root_size)));
        }
        auto bytes_op = read_data(root, 0, root_size);
        auto bytes = co_await std::move(bytes_op);
        if (!bytes) co_return std::unexpected(pellix::Error(bytes.error().message));
        auto parsed = HashSeq::try_from_bytes(std::move(*bytes));
        if (!parsed) co_return std::unexpected(pellix::Error(parsed.error()));
        seq = std::move(*parsed);
        // Awaited, so the sink has the child count (e.g. 96 bytes gives 3) before any record is
        // written.
        co_await t.responder.events.send([&] { return pe::SequenceStarted{conn, req, seq->len()}; });
    }
    // prev is the last offset served; offset k names child k-1, and offset 0 names the root
    // itself.
    uint64_t prev = 0;
    NonEmptySpecIter it(request.ranges);
    while (auto next = it.next()) {
        if (next->offset == 0) {
            log::event(log::Level::debug, kTarget, "writing ranges '{}' of sequence {}", debug_text(*next->spec),
                       request.hash.to_hex());
            CountingWriter writer{*t.responder.send, {}};
            ReaderStats reads;
            auto w = co_await write_size(writer, root_size);
            if (!w) co_return std::unexpected(pellix::Error(w.error().to_string()));
            const auto ranges = next->spec->to_chunk_ranges();
            auto encoding = encode_blob_ranges(root, root_size, ranges, writer, reads, t.progress);
            auto encoded = co_await std::move(encoding);
            // The root's encode error is formatted as is, while a child's goes through
            // describe_encode_error with its hash.
            if (!encoded) co_return std::unexpected(pellix::Error(fmt::format("{}", encoded.error())));
            t.stats.send.add(writer.stats);
            t.stats.read.add(reads);
            log::event(log::Level::debug, kTarget, "finished writing ranges '{}' of collection {}",
                       debug_text(*next->spec), request.hash.to_hex());
            continue;
        }
        log::event(log::Level::debug, kTarget, "writing ranges '{}' of child {}", debug_text(*next->spec), next->offset);
        // Children between the previous offset and this one are skipped: with prev 2 and offset 5,
        // 5-2-1 = 2 hashes (children 2 and 3) are dropped and pop_front then takes child 4. Asking
        // to skip more than remain fails.
        if (prev < next->offset - 1 && !seq->drop_front(next->offset - prev - 1)) {
            co_return std::unexpected(pellix::Error("end of sequence"));
        }
        auto hash = seq->pop_front();
        // An offset past the last child ends the loop quietly, as a finished transfer.
        if (!hash) break;
        // Yields to the runtime between children so a long sequence does not hold the thread.
        co_await rt::yield_now();
        auto sent = co_await send_child_blob(t, *hash, *next->spec);
        if (!sent) co_return std::unexpected(std::move(sent.error()));
        if (sent->first == ChildOutcome::Missing) {
            // A missing child finishes the stream right there, after the last complete record;
            // nothing further is sent.
            if (auto f = t.responder.send->finish(); !f) co_return std::unexpected(pellix::Error(f.error().to_string()));
            co_return SendOutcome::ChildMissing;
        }
        co_await t.responder.events.send(
            [&] { return pe::ChildBlobSent{conn, req, *hash, next->offset - 1, sent->second}; });
        prev = next->offset;
    }
    log::event(log::Level::debug, kTarget, "done writing");
    co_return SendOutcome::AllSent;
}

rt::awaitable<void> notify_transfer_stopped(const StreamResponder& responder,
                                            std::optional<ProviderTransferStats> stats) {
    // Stats are absent when the stream stopped before any transfer began, and are then not logged.
    if (stats) log_transfer_stats(*stats);
    co_await responder.events.send(
        [&] { return pe::TransferStopped{responder.connection_id, responder.request_id(), std::move(stats)}; });
}

void log_error(const pellix::Error& error) { log::event(log::Level::warn, kTarget, "error: {}", error.chain()); }

// The request, read to the end of the getter's side, at most
// `kMaxRequestBytes`: kept as the chunks that arrived, joined once at the
// end, so nothing is reserved up front and nothing is copied twice.
rt::awaitable<std::expected<std::vector<uint8_t>, pellix::Error>> read_request(RecvHalf& recv) {
    std::vector<std::vector<uint8_t>> chunks;
    uint64_t total = 0;
    for (;;) {
        auto chunk = co_await recv.read(kRequestReadChunk);
        if (!chunk) co_return std::unexpected(pellix::Error(chunk.error().to_string()));
        // An empty read result marks the end of the getter's side.
        if (!*chunk) break;
        total += (*chunk)->size();
        // The total is checked after every chunk, so the error comes as soon as the limit is
        // crossed, before that chunk is kept.
        if (total > kMaxRequestBytes) {
            co_return std::unexpected(pellix::Error(quic::StreamError{quic::StreamError::Kind::TooLong, 0, {}}.to_string()));
        }
        chunks.push_back(std::move(**chunk));
    }
    // A single chunk is returned as is, without the copy of the join.
    if (chunks.size() == 1) co_return std::move(chunks[0]);
    std::vector<uint8_t> bytes;
    bytes.reserve(total);
    for (const auto& c : chunks) bytes.insert(bytes.end(), c.begin(), c.end());
    co_return bytes;
}

}  // namespace

rt::awaitable<void> serve_stream(Store store, std::unique_ptr<RecvHalf> recv, StreamResponder responder,
                                 AccessCheck access) {
    const auto conn = responder.connection_id;
    const auto req = responder.request_id();
    log::event(log::Level::debug, kTarget, "reading request");
    auto bytes = co_await read_request(*recv);
    // Released at once; one not read to its end asks the getter to stop.
    recv.reset();
    // Starts as a placeholder error and is set again on every branch below.
    std::expected<BlobProtocolRequest, pellix::Error> request = std::unexpected(pellix::Error());
    if (!bytes) {
        request = std::unexpected(std::move(bytes.error()));
    } else if (auto decoded = decode_request(*bytes); !decoded) {
        request = std::unexpected(pellix::Error(std::string(to_string(decoded.error()))));
    } else {
        request = std::move(*decoded);
    }
    // The raw request bytes are released before the transfer, which may run long.
    bytes = {};
    // A request that cannot be read or decoded ends with TransferStopped without stats.
    if (!request) {
        co_await notify_transfer_stopped(responder, std::nullopt);
        co_return log_error(request.error());
    }
    const FetchRequest& get = request->get;
    log::event(log::Level::debug, kTarget, "received request hash={}", get.hash.to_hex());
    // Awaited, so the sink sees the request before the root is looked up.
    co_await responder.events.send([&] { return pe::RequestReceived{conn, req, get.hash}; });

    // A refused root looks like a missing one: the asking node learns
    // nothing about what else this node holds.
    const bool allowed = co_await may_have(access, responder.remote, get.hash);
    std::optional<LattinFileHandle> root;
    if (allowed) {
        auto found_op = store.get(get.hash);
        auto found = co_await std::move(found_op);
        // A failed lookup only logs: no event is sent and no finish, unlike a root that is absent
        // or refused.
        if (!found) co_return log_error(pellix::Error(found.error().message));
        root = std::move(*found);
    }
    if (!root) {
        log::event(log::Level::debug, kTarget, "not found {}", get.hash.to_hex());
        co_await notify_transfer_stopped(responder, std::nullopt);
        // Finishing with nothing written gives the getter an empty response for the missing root.
        if (auto f = responder.send->finish(); !f) log_error(pellix::Error(f.error().to_string()));
        co_return;
    }

    ProviderTransferStats stats;
    const auto start = Clock::now();
    auto size_op = current_size(*root);
    auto size = co_await std::move(size_op);
    if (!size) co_return log_error(pellix::Error(size.error().message));
    // Progress events carry the request's root hash, for children too.
    Transfer transfer{store, responder, access, stats, ProgressContext{responder.events, conn, req, get.hash}};
    auto outcome = co_await send_blob_sequence(transfer, get, *root, *size);
    // The duration covers the size lookup and the whole sequence, and is recorded on every
    // outcome.
    stats.duration = since(start);
    if (!outcome) {
        co_await notify_transfer_stopped(responder, stats);
        co_return log_error(outcome.error());
    }
    // Only AllSent counts as a finished transfer; a missing child ends as a stop, with the stats
    // gathered so far.
    if (*outcome == SendOutcome::AllSent) {
        log::event(log::Level::info, kTarget, "transfer completed for {}", get.hash.to_hex());
        log_transfer_stats(stats);
        co_await responder.events.send([&] { return pe::TransferFinished{conn, req, stats}; });
    } else {
        co_await notify_transfer_stopped(responder, stats);
    }
    log::event(log::Level::debug, kTarget, "finished response");
}

namespace {

// The stream's task holds its permit until it ends.
rt::awaitable<void> serve_holding(rt::SemaphorePermit permit, Store store, std::unique_ptr<RecvHalf> recv,
                                  StreamResponder responder, AccessCheck access) {
    // The permit is a parameter of this coroutine, so it lives in its frame and is released only
    // after serve_stream returns; the (void) use only silences the unused warning.
    co_await serve_stream(std::move(store), std::move(recv), std::move(responder), std::move(access));
    (void)permit;
}

}  // namespace

rt::awaitable<std::expected<void, pellix::Error>> serve_connection(pellix::Connection connection, Store store,
                                                                  ProviderOptions options, LocalPoolHandle pool) {
    auto remote = connection.remote_node_id();
    if (!remote) co_return std::unexpected(remote.error());
    const uint64_t connection_id = connection.stable_id();
    // Each permit stands for one running stream, and one is awaited before every accept, so at
    // most kMaxConcurrentRequests streams are in flight.
    rt::Semaphore running(kMaxConcurrentRequests);
    for (;;) {
        auto permit = co_await running.acquire();
        // A failed acquire ends serving without an error.
        if (!permit) co_return std::expected<void, pellix::Error>();
        auto streams = co_await connection.accept_bi();
        if (!streams) co_return std::expected<void, pellix::Error>();  // the connection ended
        // Awaited before the stream is handed to the pool.
        co_await options.events.send([&] { return pe::StreamAccepted{connection_id}; });
        auto pair = quic_stream_pair(std::move(streams->first), std::move(streams->second));
        StreamResponder responder{options.events, connection_id, *remote, std::move(pair.send)};
        // The lambda owns everything the task needs, because the loop goes straight on to the next
        // stream; store and access are copies, shared with the streams that follow.
        pool.spawn_detached([store, recv = std::move(pair.recv), responder = std::move(responder),
                             access = options.access, permit = std::move(*permit)]() mutable -> rt::awaitable<void> {
            return serve_holding(std::move(permit), std::move(store), std::move(recv), std::move(responder),
                                 std::move(access));
        });
    }
}

}  // namespace pellix::blobs
