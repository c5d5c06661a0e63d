// The download actor: the one task that owns every piece of downloader
// state. Handles reach it only through its inbox; it answers each intent
// through that intent's result and progress senders.
//
// After every event it looks at the head of its queue and decides one
// action: start a transfer on the least loaded connected candidate, dial a
// candidate (making room by closing the connection idle longest when the
// connection limit is reached), park the download while its providers wait
// for a retry, give it up for lack of providers, or wait. Only the head is
// ever examined.
//
// The actor, its dials and its transfers run on one thread (a worker of the
// blob worker pool, or in tests a current-thread runtime), so its state needs
// no lock. Time comes from the given clock. The loop is in actor.cpp; the
// message handlers in actor_messages.cpp; the head decision and transfer
// launch in actor_head.cpp; dial results, timers, node removal, finished
// transfers and completion in actor_settle.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "pellix-blobs/downloader/completions.hpp"
#include "pellix-blobs/downloader/dialer.hpp"
#include "pellix-blobs/downloader/progress.hpp"
#include "pellix-blobs/downloader/provider_link.hpp"
#include "pellix-blobs/downloader/queue.hpp"
#include "pellix-blobs/downloader/timer_queue.hpp"
#include "pellix-blobs/downloader/transfer.hpp"
#include "pellix-blobs/downloader/types.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/waker.hpp"

namespace pellix::blobs::downloader {

// Start, or join, the download of the request's kind.
struct QueueIntent {
    DownloadRequest request;
    IntentId intent_id;
    selvras::rt::OneShotSender<DownloadResult> result;
};
// These nodes are said to have the hash.
struct NodesHave {
    Hash hash;
    std::vector<NodeId> nodes;
};
// The intent no longer wants the download.
struct CancelIntent {
    IntentId id;
    DownloadKind kind;
};
using DownloaderMessage = std::variant<QueueIntent, NodesHave, CancelIntent>;

// What the actor is built over.
struct ServiceParts {
    std::shared_ptr<FetchGetter> getter;
    std::shared_ptr<DialEndpoint> endpoint;
    std::shared_ptr<selvras::rt::Clock> clock;
};

class DownloaderService {
public:
    DownloaderService(ServiceParts parts, const Config& config,
                      selvras::rt::Receiver<DownloaderMessage> inbox,
                      std::shared_ptr<Metrics> metrics);
    DownloaderService(const DownloaderService&) = delete;
    DownloaderService& operator=(const DownloaderService&) = delete;

    // Runs until every handle is gone. Ending drops the whole state: running
    // transfers and dials are aborted, connections released, and intents
    // still waiting see their result sender dropped.
    static selvras::rt::awaitable<void> run(std::unique_ptr<DownloaderService> service);

    struct StartTransfer {
        NodeId node;
    };
    struct Dial {
        NodeId node;
    };
    struct DialQueuedDisconnect {
        NodeId node;
        TimerQueue::Key idle_key;
    };
    struct Wait {};
    struct Park {};
    struct OutOfProviders {};
    using HeadAction =
        std::variant<StartTransfer, Dial, DialQueuedDisconnect, Wait, Park, OutOfProviders>;

private:
    struct NodeConnection {
        SharedConnection connection;
        uint64_t running = 0;          // transfers on it; 0: idle
        TimerQueue::Key idle_key = 0;  // while idle: its goodbye entry
    };
    struct RetryRecord {
        uint32_t retry_count = 0;
        bool retry_queued = false;
    };
    struct IntentSinks {
        selvras::rt::OneShotSender<DownloadResult> result;
        std::optional<ProgressSubscriber> progress;
    };
    using Intents = std::unordered_map<IntentId, IntentSinks>;
    struct DownloadRecord {
        Intents intents;
        SharedProgressSender progress_sender;
        // Left by the first step at admission; the first transfer takes it.
        std::unique_ptr<FetchContinuation> resume_state;
    };
    // A transfer task's record. The generation tells its result from that
    // of an earlier transfer of the same kind that was cancelled.
    struct ActiveTransfer {
        selvras::rt::CancellationToken cancel;
        NodeId node;
        uint64_t generation = 0;
    };
    struct TransferEnded {
        DownloadKind kind;
        NodeId node;
        uint64_t generation = 0;
        TransferOutcome outcome;
        std::optional<std::string> fault;  // the task threw this
    };
    struct RetryExpired {
        NodeId node;
    };
    struct GoodbyeExpired {
        NodeId node;
    };
    struct InboxClosed {};
    using Tick = std::variant<DialResult, DownloaderMessage, TransferEnded, RetryExpired,
                              GoodbyeExpired, InboxClosed>;

    // actor.cpp
    selvras::rt::awaitable<Tick> next_tick();
    std::optional<Tick> try_source(int source);
    selvras::rt::awaitable<void> handle_message(DownloaderMessage message);
    static selvras::rt::awaitable<void> transfer_task(
        std::shared_ptr<Completions<TransferEnded>> done, TransferEnded ended,
        TransferContext context);

    // actor_messages.cpp
    selvras::rt::awaitable<void> admit_intent(QueueIntent message);
    void add_providers(const NodesHave& message);
    selvras::rt::awaitable<void> cancel_intent(const CancelIntent& message);

    // actor_head.cpp
    void process_head();
    HeadAction choose_head_action(const DownloadKind& kind) const;
    void launch_transfer(const DownloadKind& kind, const NodeId& node);

    // actor_settle.cpp
    void accept_dial_result(DialResult result);
    void schedule_retry(const NodeId& node);
    void release_retry(const NodeId& node);
    bool disconnect_idle_node(const NodeId& node, std::string_view reason);
    void remove_node(const NodeId& node, std::string_view reason);
    void settle_transfer(TransferEnded ended);
    void finish_download(const DownloadKind& kind, Intents intents, const DownloadResult& result);
    void count_transfer(const TransferEnded& ended);

    std::shared_ptr<FetchGetter> getter_;
    std::shared_ptr<selvras::rt::Clock> clock_;
    ConcurrencyLimits concurrency_;
    RetryConfig retry_;
    selvras::rt::Receiver<DownloaderMessage> inbox_;
    std::shared_ptr<Metrics> metrics_;

    selvras::rt::WakeSignal wake_;
    Dialer dialer_;
    ProviderIndex providers_;
    std::unordered_map<NodeId, NodeConnection> connected_;
    std::unordered_map<NodeId, RetryRecord> retry_records_;
    TimerQueue retry_queue_;
    TimerQueue goodbye_queue_;
    DownloadQueue queue_;
    std::unordered_map<DownloadKind, DownloadRecord> downloads_;
    std::unordered_map<DownloadKind, ActiveTransfer> active_;
    std::shared_ptr<Completions<TransferEnded>> transfers_done_;
    std::unordered_map<uint64_t, selvras::rt::AbortOnDropHandle<void>> transfers_;
    uint64_t next_generation_ = 0;
    ProgressSubscriberMap progress_{clock_};
    std::minstd_rand random_{std::random_device{}()};
};

}  // namespace pellix::blobs::downloader
