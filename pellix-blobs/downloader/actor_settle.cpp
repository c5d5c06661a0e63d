// Dial results, retry and idle timers, node removal, finished transfers and
// the delivery of a download's result to every intent.
#include <fmt/format.h>

#include "pellix-blobs/downloader/actor.hpp"
#include "pellix-blobs/util/log.hpp"
#include "platform/panic.hpp"

namespace pellix::blobs::downloader {

namespace {
// Tag passed to every log call in this file, so these messages can be filtered together.
constexpr std::string_view kTarget = "pellix_blobs::downloader";
}  // namespace

// Dial failures go through the same linear backoff as failed transfers. A successful dial starts
// the node idle with running 0, so an idle-close timer is armed at once; if the node was already
// connected and idle, its old timer is removed first.
void DownloaderService::accept_dial_result(DialResult result) {
    const NodeId node = result.node;
    if (!result.outcome) {
        log::debug(kTarget, "connection to node failed node={} err={}", node.short_hex(),
                   result.outcome.error().chain());
        schedule_retry(node);
        return;
    }
    auto idle_key = goodbye_queue_.insert(node, clock_->now() + kIdleConnectionTimeout);
    auto [it, inserted] = connected_.try_emplace(node);
    if (!inserted && it->second.running == 0)
        goodbye_queue_.remove(it->second.idle_key);
    it->second = NodeConnection{std::move(*result.outcome), 0, idle_key};
}

// Linear backoff: the n-th consecutive failure waits n times initial_retry_delay. With 500 ms, the
// third failure waits 1.5 s, and dials land at 0, 0.5, 1.5, 3.0 s and so on.
void DownloaderService::schedule_retry(const NodeId& node) {
    disconnect_idle_node(node, "queue retry");
    RetryRecord& record = retry_records_[node];
    ++record.retry_count;
    // Once the count passes max_retries_per_node, the node stops being a candidate for every hash,
    // and remove_node drops its retry record too.
    if (record.retry_count > retry_.max_retries_per_node) {
        remove_node(node, "retries exceeded");
        return;
    }
    log::debug(kTarget, "queue retry node={} retry_count={}", node.short_hex(), record.retry_count);
    retry_queue_.insert(node, clock_->now() + retry_.initial_retry_delay * record.retry_count);
    record.retry_queued = true;
}

// Runs when a node's retry delay has ended. A node no longer listed as a provider only loses its
// record. Otherwise each hash it provides is unparked, so the queue looks at those downloads
// again.
void DownloaderService::release_retry(const NodeId& node) {
    if (!providers_.contains_node(node)) {
        retry_records_.erase(node);
        return;
    }
    auto record = retry_records_.find(node);
    if (record == retry_records_.end()) {
        log::warn(kTarget, "missing retry state for node ready for retry node={}",
                  node.short_hex());
        return;
    }
    record->second.retry_queued = false;
    for (const Hash& hash : providers_.hashes_of(node))
        queue_.unpark_hash(hash);
}

// Returns true when the node ends up with no connection entry, including when it had none. A node
// with running transfers is kept and false is returned, so callers can leave its state alone.
bool DownloaderService::disconnect_idle_node(const NodeId& node, std::string_view reason) {
    auto it = connected_.find(node);
    if (it == connected_.end())
        return true;
    if (it->second.running > 0) {
        log::warn(kTarget,
                  "expected removed node to be idle, but is busy (removal reason: \"{}\") node={}",
                  reason, node.short_hex());
        return false;
    }
    // The idle-close timer goes with the entry, so no timer is left keyed to a node that is no
    // longer in connected_.
    goodbye_queue_.remove(it->second.idle_key);
    connected_.erase(it);
    return true;
}

void DownloaderService::remove_node(const NodeId& node, std::string_view reason) {
    log::debug(kTarget, "remove node node={} reason={}", node.short_hex(), reason);
    // A busy node keeps its provider entries and retry record until a later call finds it idle.
    if (!disconnect_idle_node(node, reason))
        return;
    providers_.remove_node(node);
    retry_records_.erase(node);
}

void DownloaderService::count_transfer(const TransferEnded& ended) {
    if (ended.outcome) {
        metrics_->downloads_success.inc();
        // What came from the provider, not the few bytes of our request.
        metrics_->download_bytes_total.inc(ended.outcome->response_bytes);
        // Time is added in whole milliseconds, truncated: a duration of 1500 ms adds 1500.
        metrics_->download_time_total.inc(static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(ended.outcome->duration)
                .count()));
    } else if (ended.outcome.error().is_not_found()) {
        metrics_->downloads_notfound.inc();
    } else {
        metrics_->downloads_error.inc();
    }
    metrics_->downloader_tick_transfer_completed.inc();
}

void DownloaderService::settle_transfer(TransferEnded ended) {
    const DownloadKind kind = ended.kind;
    const NodeId node = ended.node;

    // A transfer whose download was cancelled (and perhaps started anew
    // since) no longer owns the download's records: its result only
    // releases its share of the node.
    std::optional<DownloadRecord> record;
    // Only a matching generation proves this transfer belongs to the current download. Its record
    // is taken out of downloads_ so that a retry further down can put it back.
    if (auto active = active_.find(kind);
        active != active_.end() && active->second.generation == ended.generation) {
        active_.erase(active);
        auto taken = downloads_.extract(kind);
        SLV_ASSERT(!taken.empty(), "request was active");
        record.emplace(std::move(taken.mapped()));
    } else {
        log::debug(kTarget, "settle stale transfer kind={} node={}", to_string(kind),
                   node.short_hex());
    }

    auto conn = connected_.find(node);
    SLV_ASSERT(conn != connected_.end() && conn->second.running > 0, "node exists in the mapping");
    // Each transfer holds one running slot on its node, and only the last one to end arms the
    // idle-close timer. Going from 2 to 1 arms nothing; going from 1 to 0 arms it.
    if (--conn->second.running == 0) {
        conn->second.idle_key = goodbye_queue_.insert(node, clock_->now() + kIdleConnectionTimeout);
    }
    const bool idle = conn->second.running == 0;

    if (ended.outcome) {
        log::debug(kTarget, "download successful kind={} node={}", to_string(kind),
                   node.short_hex());
        // Success clears the backoff count, so this node's next failure waits the first delay
        // again.
        retry_records_.erase(node);
        if (record)
            finish_download(kind, std::move(record->intents), *ended.outcome);
        return;
    }
    const TransferFailureAction& failure = ended.outcome.error();
    switch (failure.kind) {
        case TransferFailureAction::Kind::AllIntentsDropped:
            log::debug(kTarget, "download cancelled kind={} node={}", to_string(kind),
                       node.short_hex());
            if (record)
                finish_download(kind, std::move(record->intents),
                                std::unexpected(DownloaderError::DownloadFailed));
            return;
        case TransferFailureAction::Kind::AbortRequest:
            // Only this node's claim to this hash is dropped; it stays a provider for other
            // hashes.
            providers_.remove_pair(kind.hash(), node);
            break;
        case TransferFailureAction::Kind::DropPeer:
            // A busy node can't be removed, so it only loses this hash.
            if (idle) {
                remove_node(node, "explicit drop");
            } else {
                providers_.remove_pair(kind.hash(), node);
            }
            break;
        case TransferFailureAction::Kind::RetryLater:
            // The node stays a provider of the hash; a busy node gets no retry queued here.
            if (idle)
                schedule_retry(node);
            break;
    }
    log::debug(kTarget, "download failed kind={} node={} reason={}", to_string(kind),
               node.short_hex(), failure.debug_string());
    if (!record)
        return;
    // With a provider left, the record goes back and the download jumps to the queue's head, ahead
    // of newer requests. Otherwise every intent learns it failed.
    if (providers_.contains_hash(kind.hash())) {
        downloads_.insert_or_assign(kind, std::move(*record));
        queue_.push_front(kind);
    } else {
        finish_download(kind, std::move(record->intents),
                        std::unexpected(DownloaderError::DownloadFailed));
    }
}

void DownloaderService::finish_download(const DownloadKind& kind, Intents intents,
                                        const DownloadResult& result) {
    progress_.remove(kind);
    // Provider entries for the hash are kept while another queued download still needs the same
    // hash.
    if (!queue_.contains_hash(kind.hash()))
        providers_.remove_hash(kind.hash());
    // Each intent gets its own copy of the result. A send's outcome is ignored, so one closed
    // intent doesn't stop the others from being told.
    for (auto& [id, sinks] : intents) {
        (void)sinks.result.send(DownloadResult(result));
    }
}

}  // namespace pellix::blobs::downloader
