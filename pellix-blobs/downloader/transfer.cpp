/*
 * Runs one transfer of a download. `transfer_fetch` either resumes a kept continuation or asks the
 * getter to start afresh. A fresh start may end at once, as already present or as failed.
 * `run_transfer` races that fetch against cancellation and a no-progress watchdog, then maps the
 * winner onto a `TransferOutcome`.
 */
#include "pellix-blobs/downloader/transfer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <stdexcept>

#include "pellix-blobs/downloader/task_fault.hpp"

namespace pellix::blobs::downloader {

namespace {

using namespace boost::asio::experimental::awaitable_operators;

// Returns once the getter has reported nothing for a whole time-out,
// counted from the start of the transfer or its last event.
selvras::rt::awaitable<void> no_progress(std::shared_ptr<selvras::rt::Clock> clock,
                                         SharedProgressSender progress) {
    const auto started = clock->now();
    for (;;) {
        // The deadline moves forward whenever the progress sender records an event. For example,
        // with a start at 0, an event at 20 s and a 30 s time-out, the loop wakes at 30 s, finds
        // the new deadline of 50 s, sleeps again and returns at 50 s.
        auto deadline = std::max(started, progress.last_event()) + kNoProgressTimeout;
        if (clock->now() >= deadline)
            co_return;
        co_await clock->sleep_until(deadline);
    }
}

}  // namespace

selvras::rt::awaitable<TransferOutcome> transfer_fetch(
    std::shared_ptr<FetchGetter> getter, DownloadKind kind,
    std::unique_ptr<FetchContinuation> continuation, SharedConnection connection,
    SharedProgressSender progress) {
    if (!continuation) {
        auto start = co_await getter->start(kind, progress);
        if (auto* present = std::get_if<Present>(&start))
            co_return present->stats;
        if (auto* failed = std::get_if<TransferFailureAction>(&start))
            co_return std::unexpected(std::move(*failed));
        // `NeedsConnection` is the only alternative left; `std::get` would throw if the variant
        // held anything else.
        continuation = std::move(std::get<NeedsConnection>(start).continuation);
    }
    co_return co_await continuation->proceed(std::move(connection));
}

selvras::rt::awaitable<TransferOutcome> run_transfer(TransferContext context) {
    auto fetch = transfer_fetch(context.getter, context.kind, std::move(context.continuation),
                                std::move(context.connection), context.progress);
    // The `||` operator runs all three together and completes with whichever finishes first,
    // cancelling the others. `raced.index()` gives the winner in operand order.
    auto raced = co_await (context.cancel.cancelled() || catch_fault(std::move(fetch)) ||
                           no_progress(context.clock, context.progress));
    switch (raced.index()) {
        case 0:
            co_return std::unexpected(TransferFailureAction::all_intents_dropped());
        case 1: {
            auto& fetched = std::get<1>(raced);
            // An error from `catch_fault` means the fetch task faulted. It is rethrown as an
            // exception instead of being turned into a failure action.
            if (!fetched)
                throw std::runtime_error(fetched.error());
            co_return std::move(*fetched);
        }
        default: {
            // The stall is reported as an Io fetch error, which `TransferFailureAction::from` maps
            // to RetryLater. With the 30 000 ms time-out the message reads "no verified data for
            // 30 s".
            auto stalled = FetchError::io(fmt::format(
                "no verified data for {} s",
                std::chrono::duration_cast<std::chrono::seconds>(kNoProgressTimeout).count()));
            co_return std::unexpected(TransferFailureAction::from(std::move(stalled)));
        }
    }
}

}  // namespace pellix::blobs::downloader
