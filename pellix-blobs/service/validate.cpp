// Validate (every stored blob proven against its hash tree) and
// ConsistencyCheck (the store's tables against its files).
#include <thread>

#include "pellix-blobs/service/inner.hpp"
#include "pellix-blobs/store/validate.hpp"

namespace pellix::blobs {

namespace rt = selvras::rt;

namespace {

namespace vp = validate_progress;
namespace sv = validation_progress;

// Maps store-level validation events onto the RPC's ValidateProgress items. Complete-entry events
// become BlobFound, BlobProgress and BlobDone; partial-entry events become PartialFound,
// PartialProgress and PartialDone. Ids, hashes, sizes, offsets, errors and ranges carry over
// unchanged.
ValidationProgressSender validation_sender(AsyncChannelProgressSender<ValidateProgress> progress) {
    return ValidationProgressSender::wrap(
        MapProgressSender<ValidationProgress, ValidateProgress, AsyncChannelProgressSender<ValidateProgress>>(
            std::move(progress), [](ValidationProgress e) -> std::optional<ValidateProgress> {
                if (auto* s = std::get_if<sv::CompleteStarted>(&e)) return vp::BlobFound{s->id, s->hash, s->size};
                if (auto* p = std::get_if<sv::CompleteProgress>(&e)) return vp::BlobProgress{p->id, p->offset};
                if (auto* d = std::get_if<sv::CompleteDone>(&e)) return vp::BlobDone{d->id, std::move(d->error)};
                if (auto* s = std::get_if<sv::PartialStarted>(&e)) return vp::PartialFound{s->id, s->hash, s->size};
                if (auto* p = std::get_if<sv::PartialProgress>(&e)) return vp::PartialProgress{p->id, p->offset};
                // Whatever the branches above did not match is taken as PartialDone; a new
                // ValidationProgress alternative needs its own branch before this line, or
                // std::get throws bad_variant_access.
                auto& d = std::get<sv::PartialDone>(e);
                return vp::PartialDone{d.id, std::move(d.ranges)};
            }));
}

// The listing can fail as a whole or row by row; the first failed row ends the list, with its
// storage error converted to an IoError.
rt::awaitable<IoResult<std::vector<Hash>>> list_hashes(const Store& store, EntryFilter filter) {
    auto listing = store.blobs(std::move(filter));
    auto rows = co_await std::move(listing);
    if (!rows) co_return std::unexpected(rows.error());
    std::vector<Hash> out;
    for (const auto& row : *rows) {
        if (!row) co_return std::unexpected(ActorError::storage(row.error()).into_io_error());
        out.push_back(row->first);
    }
    co_return out;
}

// Runs `check` for every hash on `pool`, `parallelism` at a time; the first
// failure, in the order the checks ended, once all have ended.
template <class Check>
rt::awaitable<IoResult<void>> check_all(std::vector<Hash> hashes, const LocalPoolHandle& pool, size_t parallelism,
                                        const Store& store, const ValidationProgressSender& progress, Check check) {
    using Result = decltype(check(store, Hash{}, progress));
    using Value = typename Result::value_type;
    // Each hash becomes a closure holding its own copies of store, progress and check, run on the
    // pool with at most `parallelism` in flight.
    auto tasks = poll_buffered_pool_tasks<Value>(
        std::move(hashes), pool,
        [store, progress, check](Hash hash) { return [store, progress, check, hash] { return check(store, hash, progress); }; },
        parallelism);
    // Only the first error is kept. The loop still drains the stream, so every started check has
    // ended before this coroutine returns.
    std::optional<IoError> first;
    for (;;) {
        auto ended = co_await tasks.next();
        // An empty result from next() means no task is left.
        if (!ended) break;
        if (first) continue;
        // A task that ended without a result is reported as cancelled; a check that returned an
        // error supplies that error.
        if (!*ended) {
            first = IoError::other("cancelled");
        } else if (!**ended) {
            first = (**ended).error();
        }
    }
    if (first) co_return std::unexpected(*first);
    co_return IoResult<void>();
}

rt::awaitable<IoResult<void>> validate_store(Store store, ValidationProgressSender progress,
                                             AsyncChannelProgressSender<ValidateProgress> events) {
    // hardware_concurrency may return 0; the max with 1 keeps at least one worker and one check in
    // flight.
    const size_t parallelism = std::max(1u, std::thread::hardware_concurrency());
    // Stopped and joined when the validation ends, whatever the outcome.
    LocalPool pool(LocalPoolConfig{parallelism, "local-pool", WorkerPanicPolicy::StopWorker});
    // Both lists are read before Started is sent, and the total it carries counts complete entries
    // only.
    auto listing_complete = list_hashes(store, complete_entry_filter);
    auto complete = co_await std::move(listing_complete);
    if (!complete) co_return std::unexpected(complete.error());
    auto listing_partial = list_hashes(store, partial_entry_filter);
    auto partial = co_await std::move(listing_partial);
    if (!partial) co_return std::unexpected(partial.error());
    ValidateProgress started = vp::Started{complete->size()};
    auto sent = co_await events.send(std::move(started));
    // A failed send ends the validation before any check runs.
    if (!sent) co_return std::unexpected(into_io_error(sent.error()));
    auto checking_complete = check_all(std::move(*complete), pool.handle(), parallelism, store, progress,
                                       [](Store s, Hash h, ValidationProgressSender p) {
                                           return validate_complete_entry(std::move(s), h, std::move(p));
                                       });
    auto complete_checked = co_await std::move(checking_complete);
    auto checking_partial = check_all(std::move(*partial), pool.handle(), parallelism, store, progress,
                                      [](Store s, Hash h, ValidationProgressSender p) {
                                          return validate_partial_entry(std::move(s), h, std::move(p));
                                      });
    auto partial_checked = co_await std::move(checking_partial);
    // The partial pass runs even when the complete pass failed; in that case the complete pass's
    // error is the one returned.
    if (!complete_checked) co_return complete_checked;
    co_return partial_checked;
}

// Runs as the spawned task, so its result goes nowhere; a failure reaches the client only as one
// final Abort item after whatever progress was already sent.
rt::awaitable<void> blob_validate_task(Store store, bool repair, AsyncChannelProgressSender<ValidateProgress> events) {
    IoResult<void> outcome;
    if (repair) {
        // Nothing can be repaired: say so before any work is done.
        outcome = std::unexpected(IoError::other("repair not implemented"));
    } else {
        auto validating = validate_store(std::move(store), validation_sender(events), events);
        outcome = co_await std::move(validating);
    }
    // The Abort is sent best-effort; a failure to send it is ignored because there is nothing left
    // to report to.
    if (!outcome) {
        ValidateProgress abort = vp::Abort{rpc_error(outcome.error())};
        (void)co_await events.send(std::move(abort));
    }
}

rt::awaitable<void> blob_consistency_check_task(Store store, bool repair,
                                                AsyncChannelProgressSender<ConsistencyCheckProgress> events) {
    // Every store report becomes a Report item with its level, entry and message; the mapper never
    // returns an empty optional, so no report is filtered out.
    auto reports = BoxedProgressSender<ConsistencyProgress>::wrap(
        MapProgressSender<ConsistencyProgress, ConsistencyCheckProgress,
                          AsyncChannelProgressSender<ConsistencyCheckProgress>>(
            events, [](ConsistencyProgress p) -> std::optional<ConsistencyCheckProgress> {
                return consistency_check_progress::Report{p.level, p.entry, std::move(p.message)};
            }));
    auto checking = store.consistency_check(repair, std::move(reports));
    auto checked = co_await std::move(checking);
    // The check's own failure becomes one Abort after the reports already sent.
    if (!checked) {
        ConsistencyCheckProgress abort = consistency_check_progress::Abort{rpc_error(checked.error())};
        (void)co_await events.send(std::move(abort));
    }
}

}  // namespace

// The spawned task holds the only sender and the returned stream wraps the receiver, so the caller
// follows the work only through the items on that stream.
ItemStream<ValidateProgress> blob_validate(const Inner& inner, ValidateRequest request) {
    auto [tx, rx] = rt::channel<ValidateProgress>(1);
    (void)inner->rt.spawn(blob_validate_task(inner->store, request.repair, AsyncChannelProgressSender(std::move(tx))));
    return ItemStream<ValidateProgress>::from_receiver(std::move(rx));
}

ItemStream<ConsistencyCheckProgress> blob_consistency_check(const Inner& inner, ConsistencyCheckRequest request) {
    auto [tx, rx] = rt::channel<ConsistencyCheckProgress>(1);
    (void)inner->rt.spawn(
        blob_consistency_check_task(inner->store, request.repair, AsyncChannelProgressSender(std::move(tx))));
    return ItemStream<ConsistencyCheckProgress>::from_receiver(std::move(rx));
}

}  // namespace pellix::blobs
