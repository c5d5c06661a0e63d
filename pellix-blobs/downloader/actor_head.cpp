// The head of the download queue: what to do with it, and starting a
// transfer.
#include <limits>

#include "pellix-blobs/downloader/actor.hpp"
#include "pellix-blobs/util/log.hpp"
#include "platform/panic.hpp"

namespace pellix::blobs::downloader {

namespace {
constexpr std::string_view kTarget = "pellix_blobs::downloader";
}  // namespace

// Decides actions for successive heads until the queue is empty or the head must wait. Dial leaves
// the head in place, and the next pass counts the dialed node as pending. Example: with
// max_concurrent_dials_per_hash 2 and three unconnected candidates, it queues two dials and then
// returns on Wait.
void DownloaderService::process_head() {
    for (;;) {
        auto head = queue_.front();
        if (!head)
            return;
        const DownloadKind kind = *head;
        HeadAction action = choose_head_action(kind);
        if (std::holds_alternative<Wait>(action))
            return;
        if (auto* start = std::get_if<StartTransfer>(&action)) {
            // Popped before launching, so the next pass looks at the following download.
            queue_.pop_front();
            log::debug(kTarget, "start transfer kind={} node={}", to_string(kind),
                       start->node.short_hex());
            launch_transfer(kind, start->node);
        } else if (auto* dial = std::get_if<Dial>(&action)) {
            log::debug(kTarget, "dial node kind={} node={}", to_string(kind),
                       dial->node.short_hex());
            dialer_.queue_dial(dial->node);
        } else if (auto* make_room = std::get_if<DialQueuedDisconnect>(&action)) {
            // The idle node's goodbye entry is removed by key, and its connection is closed before
            // the dial is queued. The new dial thus uses the slot this frees.
            auto idle_node = goodbye_queue_.remove(make_room->idle_key);
            SLV_ASSERT(idle_node.has_value(), "idle entry exists");
            disconnect_idle_node(*idle_node, "drop idle for new dial");
            log::debug(kTarget, "dial node, disconnect idle node) kind={} node={} idle_node={}",
                       to_string(kind), make_room->node.short_hex(), idle_node->short_hex());
            dialer_.queue_dial(make_room->node);
        } else if (std::holds_alternative<Park>(action)) {
            log::debug(kTarget, "park download: all providers waiting for retry kind={}",
                       to_string(kind));
            // The loop then goes on with whatever is at the front after parking.
            queue_.park_front();
        } else {
            log::debug(kTarget, "abort download: out of providers kind={}", to_string(kind));
            queue_.pop_front();
            // Extracted so its intents can move into finish_download. Every queued kind has a
            // record, which the assert checks.
            auto record = downloads_.extract(kind);
            SLV_ASSERT(!record.empty(), "queued downloads exist");
            finish_download(kind, std::move(record.mapped().intents),
                            std::unexpected(DownloaderError::NoProviders));
        }
    }
}

DownloaderService::HeadAction DownloaderService::choose_head_action(
    const DownloadKind& kind) const {
    // The global cap on running transfers is checked first and holds the head back even when an
    // idle connection exists.
    if (active_.size() >= concurrency_.max_concurrent_requests)
        return Wait{};
    auto candidates = providers_.nodes_of(kind.hash());
    if (candidates.empty())
        return OutOfProviders{};

    // The least loaded connection wins, and ties keep the first in candidate order: loads 2, 0, 0
    // pick the second node.
    std::optional<std::pair<NodeId, uint64_t>> best;  // connected with room, and its load
    std::optional<NodeId> dial_target;
    uint64_t dialing = 0;
    bool exhausted = false;
    bool retrying = false;
    for (const NodeId& node : candidates) {
        // Each candidate falls into exactly one class, tested in this order: connected, being
        // dialed, queued for retry, or dialable. Only the first dialable candidate is kept.
        if (auto conn = connected_.find(node); conn != connected_.end()) {
            uint64_t load = conn->second.running;
            if (load >= concurrency_.max_concurrent_requests_per_node) {
                exhausted = true;
            } else if (!best || load < best->second) {
                best.emplace(node, load);
            }
        } else if (dialer_.is_pending(node)) {
            ++dialing;
        } else if (auto retry = retry_records_.find(node);
                   retry != retry_records_.end() && retry->second.retry_queued) {
            retrying = true;
        } else if (!dial_target) {
            dial_target = node;
        }
    }

    // A connected node with room is used before any dial is considered.
    if (best)
        return StartTransfer{best->first};
    if (dial_target) {
        // With a limit of 2, two pending dials for this hash's candidates stop a third. When no
        // dial is pending, this never counts as the limit.
        const bool at_dial_limit =
            dialing > 0 && dialing >= concurrency_.max_concurrent_dials_per_hash;
        // Pending dials count as open connections: 8 connected plus 2 dialing reach a limit of 10.
        const bool at_connection_limit =
            connected_.size() + dialer_.pending_count() >= concurrency_.max_open_connections;
        if (at_connection_limit) {
            // At the connection limit, room comes only from closing the connection whose key is
            // first in the goodbye queue. With no idle connection, or with the dial limit reached,
            // the head waits.
            if (at_dial_limit || goodbye_queue_.empty())
                return Wait{};
            return DialQueuedDisconnect{*dial_target, *goodbye_queue_.first_key()};
        }
        if (at_dial_limit)
            return Wait{};
        return Dial{*dial_target};
    }
    // Nothing is dialable. Pending dials or full connections may free up, so wait. If only
    // retry-queued candidates remain, park. Otherwise no candidate can serve the hash.
    if (dialing > 0 || exhausted)
        return Wait{};
    if (retrying)
        return Park{};
    return OutOfProviders{};
}

void DownloaderService::launch_transfer(const DownloadKind& kind, const NodeId& node) {
    auto conn = connected_.find(node);
    SLV_ASSERT(conn != connected_.end(), "node exists");
    auto record = downloads_.find(kind);
    SLV_ASSERT(record != downloads_.end(), "request exists");

    // The same token goes into the context and into active_, so cancel_intent can stop this task.
    selvras::rt::CancellationToken cancel;
    const uint64_t generation = next_generation_++;
    // The continuation left at admission is moved in. Only the first transfer of a download
    // resumes from it; later transfers get an empty pointer.
    TransferContext context{getter_,
                            clock_,
                            kind,
                            std::move(record->second.resume_state),
                            conn->second.connection,
                            record->second.progress_sender,
                            cancel};
    // An idle connection leaves the goodbye queue when it gets its first transfer, so the goodbye
    // timer cannot close it while busy.
    if (conn->second.running == 0)
        goodbye_queue_.remove(conn->second.idle_key);
    // A saturating increment: the count stops at the maximum instead of wrapping to 0.
    if (conn->second.running < std::numeric_limits<uint64_t>::max())
        ++conn->second.running;
    // This replaces any entry left for the same kind. The new generation tells this transfer's
    // result from an earlier one's.
    active_.insert_or_assign(kind, ActiveTransfer{cancel, node, generation});

    // The outcome starts empty; transfer_task fills it in before pushing.
    TransferEnded ended{kind, node, generation, {}, std::nullopt};
    auto task = selvras::rt::Handle::current().spawn(
        transfer_task(transfers_done_, std::move(ended), std::move(context)));
    // Kept by generation until run erases it when the task's result arrives. If the handle is
    // dropped earlier, as when the actor ends, the task is aborted.
    transfers_.emplace(generation, selvras::rt::AbortOnDropHandle<void>(std::move(task)));
}

}  // namespace pellix::blobs::downloader
