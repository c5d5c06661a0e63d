/*
 * Admits a download request, queues it on the permit semaphore, and runs the given body while it
 * holds a permit. Cancels reach a transfer through the TransferSignal registered in
 * state.transfers. The identifier is registered before the waiting counter is raised, and every
 * later exit goes through unregister, so an identifier is freed only after its signal is ended.
 * The waiting and active counters are adjusted around the wait and around the body, and each
 * progress event reports them as they stand.
 */
#include "app/p2p/transfer_queue.hpp"

#include <fmt/format.h>

#include "app/library/media_files.hpp"

namespace selvras::p2p {

namespace {

// The limit counts bytes, not characters: 65 copies of a two-byte character make 130 bytes and are
// refused.
constexpr std::size_t max_transfer_id_bytes = 128;

bool valid_transfer_id(std::string_view id) { return !id.empty() && id.size() <= max_transfer_id_bytes; }

// Raises the waiting counter unless 20 already wait; exact under concurrent
// calls.
bool count_as_waiting(std::atomic<std::uint64_t>& waiting) {
    std::uint64_t now = waiting.load();
    // On failure compare_exchange_weak reloads `now`, so the limit is checked again on every
    // retry. Two callers at 19 cannot both pass: one moves the counter to 20, the other reloads 20
    // and returns false.
    do {
        if (now >= max_waiting_transfers) return false;
    } while (!waiting.compare_exchange_weak(now, now + 1));
    return true;
}

// Ends the transfer's listening, then frees its identifier.
rt::awaitable<void> unregister(P2pState& state, const std::string& transfer_id, TransferSignal& signal) {
    // Ending the signal before erasing the entry means a cancel that found the entry just before
    // removal is answered "ended" instead of being delivered to a task that no longer listens.
    signal.end();
    auto transfers = co_await state.transfers.lock();
    transfers->erase(transfer_id);
}

}  // namespace

void emit_transfer_progress(AppHandle& app, const P2pState& state, const std::string& transfer_id,
                            std::string_view phase, std::uint64_t received_bytes,
                            std::optional<std::uint64_t> total_bytes) {
    TransferProgress event{transfer_id,  std::string(phase), received_bytes, total_bytes, state.waiting.load(),
                           state.active.load()};
    (void)app.emit(TransferProgress::event_name, json::to_json(event));
}

rt::awaitable<DownloadResult> p2p_download_file(AppHandle& app, P2pState& state, TransferRequest request,
                                                DownloadBody body) {
    // Both checks run before anything is registered, so a bad request changes no state and emits
    // no event.
    if (!valid_transfer_id(request.transfer_id) || !library::is_valid_download_file_name(request.file_name)) {
        co_return std::unexpected(std::string("invalid transfer request"));
    }
    auto signal = std::make_shared<TransferSignal>();
    {
        auto transfers = co_await state.transfers.lock();
        // A duplicate identifier fails here, before the counter is raised, and leaves the running
        // transfer untouched.
        if (!transfers->emplace(request.transfer_id, signal).second) {
            co_return std::unexpected(std::string("transfer is already active"));
        }
    }
    if (!count_as_waiting(state.waiting)) {
        co_await unregister(state, request.transfer_id, *signal);
        co_return std::unexpected(fmt::format("download queue is full ({} waiting files)", max_waiting_transfers));
    }
    emit_transfer_progress(app, state, request.transfer_id, "queued", 0, std::nullopt);

    // A cancel that comes with the permit loses: the body sees it at once.
    auto acquire = state.transfer_permits->acquire();
    auto waiting = signal->token().run_until_cancelled(std::move(acquire));
    // The result is empty when the token fired first ("transfer cancelled"). It holds a failed
    // acquire when the semaphore gave no permit ("transfer service stopped").
    auto acquired = co_await std::move(waiting);
    // Lowered on both outcomes, so the limit of 20 frees a place as soon as the wait ends.
    state.waiting.fetch_sub(1);
    if (!acquired || !*acquired) {
        co_await unregister(state, request.transfer_id, *signal);
        co_return std::unexpected(std::string(acquired ? "transfer service stopped" : "transfer cancelled"));
    }
    // Holding the permit in an optional lets it be released at a chosen point: after the body and
    // before the identifier is freed.
    std::optional<rt::SemaphorePermit> permit(std::move(**acquired));
    state.active.fetch_add(1);
    auto running = body(request, *signal);
    DownloadResult result = co_await std::move(running);
    state.active.fetch_sub(1);
    permit.reset();
    co_await unregister(state, request.transfer_id, *signal);
    co_return result;
}

rt::awaitable<std::expected<bool, std::string>> p2p_cancel_download(AppHandle& app, P2pState& state,
                                                                   std::string transfer_id) {
    if (!valid_transfer_id(transfer_id)) co_return std::unexpected(std::string("invalid transfer id"));
    std::shared_ptr<TransferSignal> signal;
    {
        auto transfers = co_await state.transfers.lock();
        // The map lock is held only for the look-up. cancel() runs after it is released.
        if (auto found = transfers->find(transfer_id); found != transfers->end()) signal = found->second;
    }
    // An unknown identifier is an ordinary false answer, not an error.
    if (!signal) co_return false;
    switch (signal->cancel()) {
        case TransferSignal::CancelAnswer::delivered:
            // Only a delivered cancel emits an event. Cancelling twice while the transfer is
            // fetching emits two events.
            emit_transfer_progress(app, state, transfer_id, "cancelled", 0, std::nullopt);
            co_return true;
        case TransferSignal::CancelAnswer::too_late:
            co_return false;
        case TransferSignal::CancelAnswer::ended:
            break;
    }
    co_return std::unexpected(std::string("transfer already stopped"));
}

}  // namespace selvras::p2p
