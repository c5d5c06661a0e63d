// The download actor's messages: queueing an intent, nodes that have a
// hash, and cancelling an intent.
#include <algorithm>
#include <exception>

#include "pellix-blobs/downloader/actor.hpp"
#include "pellix-blobs/util/log.hpp"

namespace pellix::blobs::downloader {

namespace {
constexpr std::string_view kTarget = "pellix_blobs::downloader";
}  // namespace

// Registers the request's providers, then either adds the intent to an existing download or starts
// a new download with the getter's first step. A new download is queued only when that step needs
// a connection.
selvras::rt::awaitable<void> DownloaderService::admit_intent(QueueIntent message) {
    const DownloadKind kind = message.request.kind;
    const NodeId self = dialer_.endpoint().node_id();
    std::vector<NodeId> nodes;
    for (const NodeAddr& addr : message.request.nodes) {
        // The local node is left out, so a request naming only the local node ends with
        // NoProviders below.
        if (addr.node_id != self)
            nodes.push_back(addr.node_id);
    }
    log::debug(kTarget, "queue intent kind={} nodes={}", to_string(kind), nodes.size());
    // Kept so that a parked download can be unparked if this intent brought it new providers.
    const bool updated = providers_.add(kind.hash(), nodes);

    IntentSinks sinks{std::move(message.result), std::move(message.request.progress)};
    // A download already under way gets this intent's progress subscribed to it. A failure there
    // is only logged, and the intent is still added.
    if (downloads_.contains(kind) && sinks.progress) {
        auto subscribed = co_await progress_.subscribe(kind, *sinks.progress);
        if (!subscribed) {
            log::debug(kTarget, "failed to subscribe progress sender to transfer err={} kind={}",
                       subscribed.error(), to_string(kind));
        }
    }
    // Looked up after the snapshot's delivery, during which the download
    // may have finished: the intent then starts it anew.
    if (auto it = downloads_.find(kind); it != downloads_.end()) {
        it->second.intents.insert_or_assign(message.intent_id, std::move(sinks));
    } else {
        std::vector<ProgressSubscriber> initial;
        if (sinks.progress)
            initial.push_back(*sinks.progress);
        SharedProgressSender sender = progress_.track(kind, std::move(initial));
        Intents single;
        single.emplace(message.intent_id, std::move(sinks));
        // A placeholder until the getter answers; both the try and the catch overwrite it.
        FetchStart start = TransferFailureAction::all_intents_dropped();
        try {
            start = co_await getter_->start(kind, sender);
        } catch (const std::exception& e) {
            // A fault of the first step fails this intent, not the actor.
            start = TransferFailureAction::from(FetchError::local_failure(e.what()));
        }
        if (auto* failed = std::get_if<TransferFailureAction>(&start)) {
            log::error(kTarget, "failed queuing new download: {}", failed->debug_string());
            finish_download(kind, std::move(single),
                            std::unexpected(DownloaderError::DownloadFailed));
            co_return;
        }
        if (auto* present = std::get_if<Present>(&start)) {
            finish_download(kind, std::move(single), present->stats);
            co_return;
        }
        // Checked after the first step, so a blob that is already present is reported even without
        // providers.
        if (!providers_.contains_hash(kind.hash())) {
            finish_download(kind, std::move(single), std::unexpected(DownloaderError::NoProviders));
            co_return;
        }
        // By this point the step is neither a failure nor Present, so it is taken as
        // NeedsConnection.
        DownloadRecord record{std::move(single), std::move(sender),
                              std::move(std::get<NeedsConnection>(start).continuation)};
        downloads_.insert_or_assign(kind, std::move(record));
        queue_.push_back(kind);
    }
    if (updated && queue_.is_parked(kind))
        queue_.unpark(kind);
}

// Only hashes already known gain nodes. When any were added, parked downloads of that hash are
// unparked.
void DownloaderService::add_providers(const NodesHave& message) {
    if (providers_.add_if_known(message.hash, message.nodes))
        queue_.unpark_hash(message.hash);
}

selvras::rt::awaitable<void> DownloaderService::cancel_intent(const CancelIntent& message) {
    const DownloadKind kind = message.kind;
    auto it = downloads_.find(kind);
    if (it == downloads_.end()) {
        log::warn(kTarget, "cancel download called for unknown download kind={} intent_id={}",
                  to_string(kind), message.id.value);
        co_return;
    }
    // An unknown intent id sends nothing but still falls through to the check for remaining
    // intents.
    auto intent = it->second.intents.extract(message.id);
    if (!intent.empty()) {
        // The result of the send is ignored, since the receiver may already be gone.
        IntentSinks& sinks = intent.mapped();
        (void)sinks.result.send(std::unexpected(DownloaderError::Cancelled));
        if (sinks.progress) {
            progress_.unsubscribe(kind, *sinks.progress);
            FetchProgress aborted = fetch_progress::Aborted{
                pellix::Error(std::string(to_string(DownloaderError::Cancelled)))};
            (void)co_await sinks.progress->sender().send(std::move(aborted));
        }
    }
    // Looked up again because the download may have been removed while the Aborted message was
    // being sent.
    it = downloads_.find(kind);
    // While other intents remain, the download goes on.
    if (it == downloads_.end() || !it->second.intents.empty())
        co_return;
    downloads_.erase(it);
    progress_.remove(kind);
    if (auto active = active_.find(kind); active != active_.end()) {
        // The task ends with AllIntentsDropped; its result then finds no
        // matching transfer and only releases its node.
        active->second.cancel.cancel();
        active_.erase(active);
    } else {
        // Not running, so it is taken out of the queue instead.
        queue_.remove(kind);
    }
    // Providers of the hash are dropped only when no other queued download uses that hash.
    if (!queue_.contains_hash(kind.hash()))
        providers_.remove_hash(kind.hash());
}

}  // namespace pellix::blobs::downloader
