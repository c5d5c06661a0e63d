// The download actor's loop: the wait over its five sources and the
// dispatch of what it took.
#include "pellix-blobs/downloader/actor.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <exception>

#include "pellix-blobs/util/log.hpp"

namespace pellix::blobs::downloader {

namespace {
using namespace boost::asio::experimental::awaitable_operators;
constexpr std::string_view kTarget = "pellix_blobs::downloader";
// The number of cases try_source handles: 0 dialer, 1 inbox, 2 finished transfers, 3 retry timers,
// and any other index goodbye timers. next_tick takes its random start and its cyclic index modulo
// this.
constexpr int kSources = 5;
}  // namespace

// dialer_ and transfers_done_ get wakers of wake_, so a finished dial or transfer can end the wait
// in next_tick. This relies on wake_ being declared before both of those members.
DownloaderService::DownloaderService(ServiceParts parts, const Config& config,
                                     selvras::rt::Receiver<DownloaderMessage> inbox,
                                     std::shared_ptr<Metrics> metrics)
    : getter_(std::move(parts.getter)),
      clock_(std::move(parts.clock)),
      concurrency_(config.concurrency),
      retry_(config.retry),
      inbox_(std::move(inbox)),
      metrics_(std::move(metrics)),
      dialer_(std::move(parts.endpoint), wake_.waker()),
      transfers_done_(std::make_shared<Completions<TransferEnded>>(wake_.waker())) {}

// The coroutine owns the service through its parameter, so `self` stays valid until run returns.
// Returning destroys the whole downloader state.
selvras::rt::awaitable<void> DownloaderService::run(std::unique_ptr<DownloaderService> service) {
    auto& self = *service;
    for (;;) {
        self.metrics_->downloader_tick_main.inc();
        Tick tick = co_await self.next_tick();
        // Produced only when try_recv reports the inbox closed. The co_return then drops the
        // service.
        if (std::holds_alternative<InboxClosed>(tick)) {
            log::debug(kTarget, "shutting down");
            co_return;
        }
        if (auto* dial = std::get_if<DialResult>(&tick)) {
            self.metrics_->downloader_tick_connection_ready.inc();
            self.accept_dial_result(std::move(*dial));
        } else if (auto* message = std::get_if<DownloaderMessage>(&tick)) {
            self.metrics_->downloader_tick_message_received.inc();
            co_await self.handle_message(std::move(*message));
        } else if (auto* ended = std::get_if<TransferEnded>(&tick)) {
            // The task's handle is found by generation and dropped. Pushing its result is the last
            // statement of transfer_task.
            self.transfers_.erase(ended->generation);
            if (ended->fault) {
                log::warn(kTarget, "transfer task panicked: {}", *ended->fault);
                self.metrics_->downloader_tick_transfer_failed.inc();
            }
            // Counted before settle_transfer, which takes the record by move.
            self.count_transfer(*ended);
            self.settle_transfer(std::move(*ended));
        } else if (auto* retry = std::get_if<RetryExpired>(&tick)) {
            self.metrics_->downloader_tick_retry_node.inc();
            self.release_retry(retry->node);
        } else if (auto* goodbye = std::get_if<GoodbyeExpired>(&tick)) {
            self.metrics_->downloader_tick_goodbye_node.inc();
            self.disconnect_idle_node(goodbye->node, "idle expired");
        }
        // Every event, even one that changed nothing, is followed by a look at the queue head. Any
        // event may free a transfer slot, a connection or a provider.
        self.process_head();
    }
}

// Each wait starts at a source chosen at random and tries the others in
// cyclic order; the first one with an item wins. Sources are only looked at
// here, never raced against each other, so nothing that became ready at the
// same moment as the winner is lost: it waits for the next pass.
selvras::rt::awaitable<DownloaderService::Tick> DownloaderService::next_tick() {
    for (;;) {
        int start = static_cast<int>(random_() % kSources);
        for (int i = 0; i < kSources; ++i) {
            auto tick = try_source((start + i) % kSources);
            if (tick)
                co_return std::move(*tick);
        }
        // The sleep deadline is the earlier of the two queues' next deadlines. A retry due at time
        // 5 and a goodbye due at time 3 give a deadline of 3.
        auto retry_at = retry_queue_.next_deadline();
        auto goodbye_at = goodbye_queue_.next_deadline();
        std::optional<TimerQueue::TimePoint> deadline = retry_at;
        if (goodbye_at && (!deadline || *goodbye_at < *deadline))
            deadline = goodbye_at;
        if (deadline) {
            // What ended the wait is not used: the outer loop polls all five sources again, so a
            // spurious wake costs one empty pass.
            co_await (inbox_.ready() || wake_.wait() || clock_->sleep_until(*deadline));
        } else {
            // With no timer pending, only the inbox or the wake signal can end the wait.
            co_await (inbox_.ready() || wake_.wait());
        }
    }
}

// Polls one source without blocking, at the index next_tick chose. nullopt means the source has
// nothing right now.
std::optional<DownloaderService::Tick> DownloaderService::try_source(int source) {
    switch (source) {
        case 0:
            if (auto dial = dialer_.poll_next())
                return Tick(std::move(*dial));
            return std::nullopt;
        case 1: {
            auto message = inbox_.try_recv();
            if (message)
                return Tick(std::move(*message));
            // An empty but open inbox gives nothing. A closed one gives InboxClosed, which ends
            // run.
            if (message.error() == selvras::rt::TryRecvError::closed)
                return Tick(InboxClosed{});
            return std::nullopt;
        }
        case 2:
            if (auto ended = transfers_done_->pop())
                return Tick(std::move(*ended));
            return std::nullopt;
        case 3:
            // Each timer source reads the clock itself and yields at most one expired node per
            // call. Any others come out on later passes.
            if (auto node = retry_queue_.pop_expired(clock_->now()))
                return Tick(RetryExpired{*node});
            return std::nullopt;
        default:
            if (auto node = goodbye_queue_.pop_expired(clock_->now()))
                return Tick(GoodbyeExpired{*node});
            return std::nullopt;
    }
}

// Anything that is neither a QueueIntent nor a NodesHave is taken as CancelIntent. If
// DownloaderMessage gained a fourth alternative, std::get would throw bad_variant_access here.
selvras::rt::awaitable<void> DownloaderService::handle_message(DownloaderMessage message) {
    if (auto* queue = std::get_if<QueueIntent>(&message)) {
        co_await admit_intent(std::move(*queue));
    } else if (auto* have = std::get_if<NodesHave>(&message)) {
        add_providers(*have);
    } else {
        co_await cancel_intent(std::get<CancelIntent>(message));
    }
}

// A task that throws still ends in one result, so that its download and its
// node are settled like those of any failed transfer.
selvras::rt::awaitable<void> DownloaderService::transfer_task(
    std::shared_ptr<Completions<TransferEnded>> done, TransferEnded ended,
    TransferContext context) {
    // Static and holding only the completions queue, so the task touches no actor state while it
    // runs.
    try {
        ended.outcome = co_await run_transfer(std::move(context));
    } catch (const std::exception& e) {
        ended.fault = e.what();
    }
    // A caught exception replaces any outcome with a local-failure outcome. The transfer is then
    // settled like any ordinary failed one.
    if (ended.fault) {
        auto failure = FetchError::local_failure("transfer task panicked: " + *ended.fault);
        ended.outcome = std::unexpected(TransferFailureAction::from(std::move(failure)));
    }
    // This is the last step. The result reaches run as a TransferEnded tick from source 2.
    done->push(std::move(ended));
}

}  // namespace pellix::blobs::downloader
