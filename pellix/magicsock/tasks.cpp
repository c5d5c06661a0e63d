/*
 * Three long-running coroutines, each holding a shared reference to the socket core. The receiver
 * polls `poll_recv` for batches and hands each one to QUIC, waiting on a wake signal whenever
 * nothing is ready. The ping-expiry task takes due pings from the node map and forwards each one
 * to the actor as a message. It then sleeps until the next deadline on the core's clock, or until
 * its waker fires. The disco sender drains a queue of UDP disco items until the queue closes or
 * shutdown is cancelled, retrying a would-block only after the socket reports writability.
 */
#include "pellix/magicsock/tasks.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "pellix/base/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/waker.hpp"

namespace pellix {

namespace rt = selvras::rt;
using log::Level;
using namespace boost::asio::experimental::awaitable_operators;

namespace {
constexpr std::string_view kTarget = "pellix::magicsock";
// Batches handed to QUIC before the driver lets other tasks of its thread run.
constexpr int kRoundsPerTurn = 16;
}  // namespace

rt::awaitable<void> run_receiver(std::shared_ptr<MagicSock::Core> core, std::shared_ptr<quic::QuicEndpoint> quic) {
    rt::WakeSignal signal;
    RecvBuffers buffers;
    std::vector<quic::ReceivedDatagrams> batch;
    // Reserved once and cleared each round, so steady reads reuse the same storage instead of
    // reallocating.
    batch.reserve(RecvBuffers::kRecords);
    int rounds = 0;
    for (;;) {
        batch.clear();
        // The signal's waker goes into the poll itself, so a Pending result leaves the task to be
        // resumed through `signal`.
        const auto polled = core->poll_recv(signal.waker(), buffers, batch);
        if (polled.kind == PollRecv::Kind::Pending) {
            // A wait already gives up the thread, so the yield budget starts fresh after it.
            rounds = 0;
            co_await signal.wait();
            continue;
        }
        if (polled.kind == PollRecv::Kind::Error) {
            // An ICMP error of an earlier send, say: the socket reads on.
            log::event(Level::debug, kTarget, "receive error: {}", polled.error.to_string());
        } else {
            quic->on_datagrams(batch);
        }
        // Errors count as rounds too: after 16 consecutive non-Pending polls, say 10 batches and 6
        // errors, the task yields once.
        if (++rounds == kRoundsPerTurn) {
            rounds = 0;
            co_await rt::yield_now();
        }
    }
}

rt::awaitable<void> run_ping_expiry(std::shared_ptr<MagicSock::Core> core) {
    rt::WakeSignal pinged;
    auto& clock = *core->clock;
    for (;;) {
        // The result carries the pings already due and, optionally, the earliest deadline still
        // ahead.
        auto expired = core->node_map.take_expired_pings(pinged.waker());
        for (const auto& ping : expired.due) {
            SocketActorMessage message = EndpointPingExpired{ping.id, ping.tx};
            // Waits for room in the actor's queue; a failed send means the actor's receiver is
            // gone, so the task ends.
            auto sent = co_await core->actor_sender.send(std::move(message));
            if (!sent) {
                co_return;  // the actor is gone
            }
        }
        // After delivering anything, poll again without sleeping, since more pings may have fallen
        // due during the sends.
        if (!expired.due.empty()) {
            continue;
        }
        if (expired.next) {
            co_await clock.sleep_until(*expired.next);
        } else {
            co_await pinged.wait();
        }
    }
}

rt::awaitable<void> run_udp_disco_sender(std::shared_ptr<MagicSock::Core> core, rt::Receiver<UdpDiscoItem> queue) {
    rt::WakeSignal writable;
    const auto stop = core->shutdown_token;
    for (;;) {
        // Races the queue against cancellation: index 1 means shutdown won, and an empty value
        // from `recv` means the queue closed.
        auto next = co_await (queue.recv() || stop.cancelled());
        if (next.index() == 1 || !std::get<0>(next)) {
            co_return;
        }
        auto& item = std::get<0>(next);
        // Sealed afresh on every attempt; waits only for writability.
        for (;;) {
            auto sent = core->send_disco_message_udp(item->dst, item->node, item->message);
            if (sent) {
                break;
            }
            const auto socket = core->conn_for_addr(item->dst);
            // Only a would-block on a socket that exists is retried; any other error, or no socket
            // for `dst`, logs and drops the item.
            if (!sent.error().is_would_block() || !socket) {
                log::event(Level::warn, kTarget, "failed to send disco message (UDP) dst={} node={} err={}",
                           item->dst.to_string(), item->node.short_hex(), sent.error().to_string());
                break;
            }
            // When `poll_writable` already reports writable, the loop retries at once without
            // waiting.
            if (!socket->poll_writable(writable.waker())) {
                co_await writable.wait();
            }
        }
    }
}

}  // namespace pellix
