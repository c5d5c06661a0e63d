/*
 * Checks a stored entry's data against its hash by running lattin's ValidRangesWalk over the
 * entry's outboard and data, and collects the chunk ranges the walk proves. EntryOutboard and
 * EntryDataReader adapt a LattinFileHandle to lattin's outboard and reader interfaces. The walk
 * state lives in an EntryWalk, which advance drives with a read callback that either returns bytes
 * at once or reports that it would wait. walk_entry first drives the walk with in-memory reads on
 * the calling task, then hands the same shared state to the blocking pool once a read would wait.
 * The public validations open the entry, send a started event, send one progress event per proven
 * range, and finish with a done event.
 */
#include "pellix-blobs/store/validate.hpp"

#include <fmt/format.h>

#include <atomic>
#include <functional>

#include "pellix-blobs/store/entry_io.hpp"
#include "platform/panic.hpp"

namespace pellix::blobs {

namespace {

// Keeps the message and carries only UnexpectedEof across; every other IoKind becomes lattin's
// Other.
lattin::IoError to_lattin(const IoError& e) {
    return lattin::IoError{e.kind == IoKind::UnexpectedEof ? lattin::IoErrorKind::UnexpectedEof : lattin::IoErrorKind::Other,
                           e.message};
}

}  // namespace

// The tree is fixed at the entry's size when opened, so this outboard does not see a later change
// of that size.
std::expected<EntryOutboard, IoError> EntryOutboard::open(LattinFileHandle handle) {
    auto size = handle.current_size();
    if (!size) return std::unexpected(size.error());
    return EntryOutboard(std::move(handle), lattin::LattinTree(*size, kStoreBlockSize));
}

// Pairs sit in pre-order, 64 bytes each, so the node with pre-order index 3 is read at bytes
// 192..256. A node with no pre-order offset yields no pair. A short read, which is a pair not
// written yet, yields zero hashes rather than an error.
std::expected<std::optional<lattin::HashPair>, lattin::IoError> EntryOutboard::load(lattin::TreeNode node) {
    auto index = tree_.pre_order_offset(node);
    if (!index) return std::nullopt;
    auto bytes = handle_.read_outboard_at(*index * 64, 64);
    if (!bytes) return std::unexpected(to_lattin(bytes.error()));
    if (bytes->size() < 64) return lattin::HashPair{};
    return lattin::split_hash_pair(bytes->span());
}

// Returns the count actually read, which can be below out.size(); only that many leading bytes of
// out are filled.
std::expected<std::size_t, lattin::IoError> EntryDataReader::read_at(uint64_t offset, std::span<uint8_t> out) {
    auto bytes = handle_.read_data_at(offset, out.size());
    if (!bytes) return std::unexpected(to_lattin(bytes.error()));
    std::copy(bytes->span().begin(), bytes->span().end(), out.begin());
    return bytes->size();
}

namespace {

// One validation walk over an entry and the ranges it proved so far. Shared
// by the task and, for an entry in files, the blocking job that carries the
// walk on; it does not move (the walk points into `all`).
struct EntryWalk {
    // Members are initialised in declaration order, so `all` and `tree` exist before `walk` is
    // built from them over the entry's root hash.
    EntryWalk(LattinFileHandle h, uint64_t size, bool partial_entry,
              std::function<bool(const lattin::ChunkRange&)> found)
        : handle(std::move(h)),
          partial(partial_entry),
          tree(size, kStoreBlockSize),
          walk(handle.hash(), tree, all, true),
          on_range(std::move(found)) {}

    LattinFileHandle handle;
    // True for an entry that is not yet complete: data that cannot be read yet is skipped instead
    // of failing the walk.
    bool partial;
    lattin::ChunkRanges all = lattin::ChunkRanges::all();
    lattin::LattinTree tree;
    lattin::ValidRangesWalk walk;
    // Called per proven range; false ends the walk (nobody listens).
    std::function<bool(const lattin::ChunkRange&)> on_range;
    // A step whose read could not be served without waiting.
    std::optional<lattin::ValidRangesWalk::Step> pending;
    // A flat list of start/end pairs in ascending order, later handed to
    // ChunkRanges::from_boundaries.
    std::vector<lattin::ChunkNum> valid;  // boundaries, adjacent ranges merged
    // Set when walk_entry's frame is destroyed and read between steps by whichever thread runs
    // advance, hence atomic.
    std::atomic<bool> stop{false};
};

// Done means the walk finished or was stopped; WouldBlock means a step is parked in `pending`.
enum class Advance : uint8_t { Done, WouldBlock };

// Reads for the walk: bytes, an error, or none when the read would wait.
using ReadResult = std::optional<std::expected<SharedBytes, IoError>>;

// Example: ranges 0..16 then 16..32 leave valid as [0, 32]; a following 48..64 makes it [0, 32,
// 48, 64]. Empty ranges are dropped before the listener sees them, while merged ones are still
// reported. A false from the listener becomes a ReceiverDropped error that ends the walk.
std::expected<void, IoError> record(EntryWalk& w, const lattin::ChunkRange& range) {
    if (range.start == range.end) return {};
    if (!w.valid.empty() && w.valid.back() == range.start) {
        w.valid.back() = range.end;
    } else {
        w.valid.push_back(range.start);
        w.valid.push_back(range.end);
    }
    if (!w.on_range(range)) return std::unexpected(into_io_error(ProgressSendError::ReceiverDropped));
    return {};
}

// Carries the walk on until it ends, or until a read would wait (only when
// `read` can say so; the step is then kept for the next call).
template <class Read>
std::expected<Advance, IoError> advance(EntryWalk& w, Read read) {
    using Walk = lattin::ValidRangesWalk;
    // The stop flag is polled once per step, so a stop takes effect after the read in progress at
    // most.
    while (!w.stop.load(std::memory_order_relaxed)) {
        // A parked step is replayed before the walk is asked for a new one, so no step is lost
        // between the in-memory pass and the blocking pass.
        auto step = w.pending ? *std::exchange(w.pending, std::nullopt) : w.walk.next();
        if (auto* need = std::get_if<Walk::NeedPair>(&step)) {
            auto index = w.tree.pre_order_offset(need->node);
            if (!index) {
                // A node with no pre-order offset is answered with no pair.
                w.walk.provide_pair(std::nullopt);
                continue;
            }
            // The pair's 64 bytes are read at its pre-order index times 64, as in
            // EntryOutboard::load.
            ReadResult bytes = read(true, *index * 64, 64);
            if (!bytes) {
                w.pending = step;
                return Advance::WouldBlock;
            }
            if (!*bytes) return std::unexpected(bytes->error());
            // A pair not written yet proves nothing.
            w.walk.provide_pair((*bytes)->size() < 64 ? lattin::HashPair{} : lattin::split_hash_pair((*bytes)->span()));
        } else if (auto* need = std::get_if<Walk::NeedData>(&step)) {
            ReadResult bytes = read(false, need->offset, need->size);
            if (!bytes) {
                w.pending = step;
                return Advance::WouldBlock;
            }
            if (!*bytes) return std::unexpected(bytes->error());
            if ((*bytes)->size() < need->size) {
                // A complete entry must hold all its bytes; a partial one
                // may still wait for these.
                if (!w.partial) return std::unexpected(IoError::unexpected_eof());
                w.walk.skip_data();
                continue;
            }
            // provide_data yields a range only when the bytes supplied complete a proof.
            if (auto range = w.walk.provide_data((*bytes)->span())) {
                if (auto r = record(w, *range); !r) return std::unexpected(r.error());
            }
        } else if (auto* range = std::get_if<lattin::ChunkRange>(&step)) {
            if (auto r = record(w, *range); !r) return std::unexpected(r.error());
        } else {
            // Any other step kind means the walk has ended.
            break;
        }
    }
    return Advance::Done;
}

// Always yields a value, so advance driven by this reader never returns WouldBlock.
ReadResult blocking_read(const LattinFileHandle& handle, bool outboard, uint64_t offset, uint64_t len) {
    return outboard ? handle.read_outboard_at(offset, len) : handle.read_data_at(offset, len);
}

// The proven ranges of `handle`'s first `size` bytes: on this thread while
// the entry answers from memory, then on the blocking pool.
selvras::rt::awaitable<std::expected<lattin::ChunkRanges, IoError>> walk_entry(
    LattinFileHandle handle, uint64_t size, bool partial, std::function<bool(const lattin::ChunkRange&)> on_range) {
    // Shared so that the blocking job keeps the walk alive even if this coroutine's frame is
    // destroyed first.
    auto w = std::make_shared<EntryWalk>(handle, size, partial, std::move(on_range));
    // A task dropped while the blocking job runs stops that job too.
    struct StopOnExit {
        std::shared_ptr<EntryWalk> walk;
        // Also runs on a normal return, when the job has already finished; the flag only matters
        // when the frame is destroyed while the job still runs.
        ~StopOnExit() { walk->stop = true; }
    } stop_on_exit{w};
    // First pass: reads are served only from memory; the first read that needs the disk parks its
    // step and returns WouldBlock.
    auto advanced = advance(*w, [&](bool outboard, uint64_t offset, uint64_t len) -> ReadResult {
        auto bytes = handle.try_read_in_memory(outboard, offset, len);
        if (!bytes) return std::nullopt;
        return std::move(*bytes);
    });
    if (advanced && *advanced == Advance::WouldBlock) {
        // Captures the shared_ptr by value so the walk outlives this frame, and resumes from the
        // parked step.
        auto job = [w]() -> std::expected<Advance, IoError> {
            return advance(*w, [&](bool outboard, uint64_t offset, uint64_t len) {
                return blocking_read(w->handle, outboard, offset, len);
            });
        };
        advanced = co_await on_blocking_pool<Advance>(std::move(job));
    }
    if (!advanced) co_return std::unexpected(advanced.error());
    // Boundaries are appended in the order the walk proves ranges; the assert turns any disorder
    // into a panic.
    auto ranges = lattin::ChunkRanges::from_boundaries(w->valid);
    SLV_ASSERT(ranges.has_value(), "proven ranges out of order");
    co_return std::move(*ranges);
}

struct Started {
    LattinFileHandle handle;
    uint64_t size = 0;
};

selvras::rt::awaitable<std::expected<Started, IoError>> open_entry(const Store& store, const Hash& hash) {
    // Every awaited operation is named first: g++ 12 can destroy temporaries
    // of a co_await operand twice.
    auto getting = store.get(hash);
    auto found = co_await std::move(getting);
    if (!found) co_return std::unexpected(found.error());
    // A lookup that succeeds but finds nothing becomes NotFound "entry not found", before a
    // progress id is taken, so a missing blob sends no events.
    if (!*found) co_return std::unexpected(IoError{IoKind::NotFound, "entry not found"});
    auto sizing = current_size(**found);
    auto size = co_await std::move(sizing);
    if (!size) co_return std::unexpected(size.error());
    co_return Started{std::move(**found), *size};
}

// A waiting send; nobody listening is a broken pipe.
selvras::rt::awaitable<std::expected<void, IoError>> send_milestone(ValidationProgressSender progress,
                                                                    ValidationProgress event) {
    auto sending = progress.send(std::move(event));
    if (!co_await std::move(sending)) co_return std::unexpected(into_io_error(ProgressSendError::ReceiverDropped));
    co_return std::expected<void, IoError>();
}

// The events of one kind of validation.
template <class StartedEvent, class ProgressEvent>
selvras::rt::awaitable<std::expected<lattin::ChunkRanges, IoError>> validate_with_progress(
    const Started& entry, const Hash& hash, const ValidationProgressSender& progress, uint64_t id) {
    // The started event carries the size read at open, the same size the walk's tree covers.
    auto started = send_milestone(progress, StartedEvent{id, hash, entry.size});
    if (auto sent = co_await std::move(started); !sent) co_return std::unexpected(sent.error());
    // Progress goes through the non-waiting try_send, so the walk never suspends on the channel; a
    // refused send makes record end the walk. The offset is the range's first chunk times
    // kChunkSize.
    std::function<bool(const lattin::ChunkRange&)> on_range = [progress, id](const lattin::ChunkRange& range) {
        return progress.try_send(ProgressEvent{id, range.start.value * lattin::kChunkSize}).has_value();
    };
    // The partial flag follows the event type: a partial validation skips unwritten data, a
    // complete one fails on it with UnexpectedEof.
    auto walking = walk_entry(entry.handle, entry.size, std::is_same_v<StartedEvent, validation_progress::PartialStarted>,
                              std::move(on_range));
    co_return co_await std::move(walking);
}

}  // namespace

// Runs the same walk synchronously on the caller's thread; blocking reads never defer, so one
// advance call reaches the end.
std::expected<lattin::ChunkRanges, IoError> valid_chunk_ranges(const LattinFileHandle& handle) {
    auto size = handle.current_size();
    if (!size) return std::unexpected(size.error());
    // Entries that are not complete are walked as partial, and every proven range is accepted.
    EntryWalk w(handle, *size, !handle.is_complete(), [](const lattin::ChunkRange&) { return true; });
    auto advanced = advance(w, [&](bool outboard, uint64_t offset, uint64_t len) {
        return blocking_read(handle, outboard, offset, len);
    });
    if (!advanced) return std::unexpected(advanced.error());
    auto ranges = lattin::ChunkRanges::from_boundaries(w.valid);
    SLV_ASSERT(ranges.has_value(), "proven ranges out of order");
    return std::move(*ranges);
}

selvras::rt::awaitable<std::expected<CompleteValidation, IoError>> validate_complete_entry(
    Store store, Hash hash, ValidationProgressSender progress) {
    namespace vp = validation_progress;
    auto opening = open_entry(store, hash);
    auto entry = co_await std::move(opening);
    if (!entry) co_return std::unexpected(entry.error());
    // One id per validation ties its started, progress and done events together.
    const uint64_t id = progress.new_id();
    auto validating = validate_with_progress<vp::CompleteStarted, vp::CompleteProgress>(*entry, hash, progress, id);
    auto valid = co_await std::move(validating);
    if (!valid) co_return std::unexpected(valid.error());
    lattin::ChunkRanges expected;
    // A whole entry proves chunks from 0 up to its chunk count; the test's 3000-byte blob expects
    // 0..3 and its 70000-byte blob 0..69. An empty entry expects the empty set.
    if (entry->size > 0) expected = lattin::ChunkRanges::from_range(lattin::ChunkNum(0), lattin::ChunkNum::chunks(entry->size));
    // Valid only when the proven ranges equal that full range exactly.
    CompleteValidation out{hash, *valid == expected, std::nullopt};
    if (!out.valid) {
        out.error = fmt::format("expected chunk ranges {}, got chunk ranges {}", lattin::to_string(expected),
                                lattin::to_string(*valid));
    }
    // The done event repeats the error text, or none when whole.
    auto done = send_milestone(progress, vp::CompleteDone{id, out.error});
    if (auto sent = co_await std::move(done); !sent) co_return std::unexpected(sent.error());
    co_return out;
}

selvras::rt::awaitable<std::expected<PartialValidation, IoError>> validate_partial_entry(
    Store store, Hash hash, ValidationProgressSender progress) {
    namespace vp = validation_progress;
    auto opening = open_entry(store, hash);
    auto entry = co_await std::move(opening);
    if (!entry) co_return std::unexpected(entry.error());
    const uint64_t id = progress.new_id();
    auto validating = validate_with_progress<vp::PartialStarted, vp::PartialProgress>(*entry, hash, progress, id);
    auto valid = co_await std::move(validating);
    if (!valid) co_return std::unexpected(valid.error());
    // A partial validation passes no judgement; the proven ranges go into both the done event and
    // the result.
    auto done = send_milestone(progress, vp::PartialDone{id, ChunkRangeSpec::from_chunk_ranges(*valid)});
    if (auto sent = co_await std::move(done); !sent) co_return std::unexpected(sent.error());
    co_return PartialValidation{hash, std::move(*valid)};
}

}  // namespace pellix::blobs
