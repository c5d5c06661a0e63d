/*
 * Runs the connection to one relay server for the magic socket. run repeats attempts with a
 * jittered backoff. Each attempt first dials in dialing_phase, which meanwhile answers route
 * queries as absent, applies home relay updates and drops queued datagrams. It then runs
 * connected_phase, where a reader task hands received packets to the receive queue through
 * handle_relay_message while the loop sends pings, pongs and batches of datagrams. run_sending
 * lets the loop keep answering queries, reading messages and watching the ping deadline while a
 * send is in progress.
 */
#include "pellix/magicsock/relay_actor/active_relay.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cmath>

#include "pellix-relay/clock_timeout.hpp"
#include "pellix/base/log.hpp"
#include "pellix-relay/text.hpp"
#include "pellix/magicsock/relay_actor/datagram_packing.hpp"
#include "pellix/magicsock/relay_actor/log.hpp"
#include "pellix/magicsock/relay_actor/select.hpp"

namespace pellix::relay_actor {

namespace rt = selvras::rt;
using namespace boost::asio::experimental::awaitable_operators;
using relay::Overloaded;
using relay::ReceivedMessage;
using relay::short_duration;
namespace msg = relay::messages;

namespace {


}  // namespace

// The low bit is forced on, so the seed is never zero.
ReconnectBackoff::ReconnectBackoff() : random_(randombytes_random() | 1u) {}

// The base delay starts at 10ms and doubles on each later call up to 16s; the result adds a jitter
// of about zero to one base. Example: calls give bases 10ms, 20ms, 40ms and so on, up to 10.24s on
// the eleventh call. The twelfth would double to 20.48s and is capped at 16s, so a delay never
// exceeds about 32s.
std::chrono::nanoseconds ReconnectBackoff::next_delay() {
    using namespace std::chrono;
    if (!started_) {
        started_ = true;
        base_ = 10ms;
    } else if (base_ < 16s) {
        // Single precision, as the policy is defined: some steps land a few
        // nanoseconds short of an exact doubling.
        const float secs = static_cast<float>(duration_cast<seconds>(base_).count()) +
                           static_cast<float>((base_ % 1s).count()) / 1e9f;
        const double doubled = static_cast<double>(secs * 2.0f) * 1e9;
        base_ = doubled >= static_cast<double>(nanoseconds::max().count()) ? nanoseconds::max()
                                                                          : nanoseconds(std::llround(doubled));
        if (base_ > 16s) base_ = 16s;
    }
    // r is the draw's position in the generator's range divided by the range plus one: a fraction
    // from zero to about one.
    const float r = static_cast<float>(random_() - random_.min()) / static_cast<float>(random_.max() - random_.min() + 1.0f);
    const auto jitter = nanoseconds(static_cast<int64_t>(static_cast<double>(base_.count()) * static_cast<double>(r)));
    return base_ + jitter;
}

std::string RelayConnectionError::text() const {
    switch (kind) {
        case Kind::Connect: return "Failed to connect to relay server: " + error.chain();
        case Kind::Handshake: return "Failed to handshake with relay server: " + error.chain();
        case Kind::Lost: return "Lost connection to relay server: " + error.chain();
    }
    // Reached only for a kind value outside the three cases.
    return error.chain();
}

// Applies one received message. Packets are split into datagrams and queued for the socket with
// the relay url and sender. Presence is tracked in present_nodes. A Ping is left in pending_pong
// for the loop to answer, and a Pong settles the ping tracker.
void handle_relay_message(ReceivedMessage message, RelayConnectionState& state, const RelayUrl& url,
                          RelayDatagramRecvQueue& queue) {
    std::visit(Overloaded{
                   [&](msg::ReceivedPacket& m) {
                       log::event(log::Level::trace, kTarget, "received msg len={}", m.data.size());
                       // Remembering the last sender skips the set insert for each packet in a run
                       // from the same node.
                       if (state.last_sender != m.remote_node_id) {
                           state.last_sender = m.remote_node_id;
                           state.present_nodes.insert(m.remote_node_id);
                       }
                       // One relay packet may carry several datagrams. A malformed remainder stops
                       // the split, and the datagrams already queued stay queued.
                       DatagramSplitter split(std::move(m.data));
                       for (;;) {
                           auto next = split.next();
                           if (!next) {
                               warn("Invalid packet split");
                               return;
                           }
                           if (!*next) {
                               return;
                           }
                           RelayRecvDatagram datagram{url, m.remote_node_id,
                                                      std::vector<uint8_t>((*next)->span().begin(), (*next)->span().end())};
                           // A full queue drops the datagram rather than blocking the reader.
                           auto pushed = queue.try_send(std::move(datagram));
                           if (!pushed) {
                               warn("Dropping received relay packet: {}", pushed.error().message());
                           }
                       }
                   },
                   [&](msg::NodeGone& m) {
                       state.present_nodes.erase(m.node);
                       // The next packet from this node must count it present again.
                       if (state.last_sender == m.node) {
                           state.last_sender.reset();
                       }
                   },
                   [&](msg::Ping& m) { state.pending_pong = m.data; },
                   [&](msg::Pong& m) {
                       state.ping_tracker.pong_received(m.data);
                       // Once a pong arrives, later failures of this connection count as Lost
                       // rather than Handshake.
                       state.established = true;
                   },
                   [&](msg::Health& m) { warn("Relay server reports problem: {}", m.problem.value_or("unknown")); },
                   [&](auto& m) {
                       log::event(log::Level::trace, kTarget, "Ignoring {}", relay::debug_string(ReceivedMessage(m)));
                   },
               },
               message);
}

// Without a given clock the system clock is used; the inactivity countdown starts at construction.
ActiveRelayActor::ActiveRelayActor(ActiveRelayOptions options) : o_(std::move(options)) {
    if (!o_.clock) {
        o_.clock = std::make_shared<rt::SystemClock>();
    }
    inactivity_deadline_ = o_.clock->now() + RELAY_INACTIVE_CLEANUP_TIME;
}

void ActiveRelayActor::rearm_inactivity_timer() { inactivity_deadline_ = o_.clock->now() + RELAY_INACTIVE_CLEANUP_TIME; }

// The home relay is never inactive, whatever its deadline.
bool ActiveRelayActor::inactive() const { return !is_home_relay_ && o_.clock->now() >= inactivity_deadline_; }

void ActiveRelayActor::set_home_relay(bool home) {
    if (is_home_relay_ != home) {
        is_home_relay_ = home;
        log::event(log::Level::debug, "pellix::_events::relay::home_changed", "url={} home_relay={}", o_.url.text(),
                   home);
    }
}

// An empty item marks the server closing the stream, and an error item a read failure; either
// becomes the Error that ends the connection.
std::optional<Error> ActiveRelayActor::take_message(MessageItem item, RelayConnectionState& state) {
    if (!item) {
        return Error("Stream closed by server.");
    }
    if (!*item) {
        return Error("Client stream read error", item->error());
    }
    handle_relay_message(std::move(**item), state, o_.url, *o_.received_datagrams);
    return std::nullopt;
}

void ActiveRelayActor::answer_query(RouteQuery query, const RelayConnectionState* state) {
    // While dialing there is no state, so every node is reported absent.
    const bool present = state != nullptr && state->present_nodes.contains(query.node);
    (void)query.reply.send(present);  // an asker that has gone is fine
}

// Repeats connection attempts until one ends without an error (shutdown, inactivity or a closed
// inbox), or until the stop signal cuts a wait short.
rt::awaitable<void> ActiveRelayActor::run() {
    ReconnectBackoff backoff;
    for (;;) {
        auto result = co_await run_attempt();
        if (!result.error) {
            debug("exiting");
            co_return;
        }
        warn("{}", result.error->text());
        // Backoff restarts only after a connection that was up for at least BACKOFF_RESET_AFTER;
        // connect and handshake failures keep lengthening the delay.
        if (result.error->kind == RelayConnectionError::Kind::Lost && result.connected_for >= BACKOFF_RESET_AFTER) {
            backoff = ReconnectBackoff();
        }
        // Every failure waits, at least the first delay: a server that takes
        // connections and drops them is not hammered.
        const auto delay = backoff.next_delay();
        debug("Retry in {}", short_duration(delay));
        // An empty result means the stop signal cancelled the sleep.
        auto waited = co_await o_.stop_signal.run_until_cancelled(o_.clock->sleep_until(o_.clock->now() + delay));
        if (!waited) {
            debug("Shutdown.");
            co_return;
        }
    }
}

// Combines the two phases into one result. Ended gives no error, and a dial failure is a Connect
// error. A connected attempt reports its phase's error and how long it was connected.
rt::awaitable<ActiveRelayActor::AttemptResult> ActiveRelayActor::run_attempt() {
    auto outcome = co_await dialing_phase();
    if (std::holds_alternative<Ended>(outcome)) {
        co_return AttemptResult{};
    }
    if (auto* error = std::get_if<Error>(&outcome)) {
        co_return AttemptResult{RelayConnectionError{RelayConnectionError::Kind::Connect, *error}, {}};
    }
    const auto connected_at = o_.clock->now();
    auto error = co_await connected_phase(std::move(std::get<relay::RelayClient>(outcome)));
    co_return AttemptResult{std::move(error), o_.clock->now() - connected_at};
}

rt::awaitable<std::expected<relay::RelayClient, Error>> ActiveRelayActor::dial_relay() {
    const relay::ClientBuilder builder = o_.client_builder;  // every dial works on its own copy
    // An empty result means the timeout fired; an error from connect itself is passed on inside
    // the result as it is.
    auto result = co_await clock_timeout(*o_.clock, RELAY_DIAL_TIMEOUT, builder.connect());
    if (!result) {
        co_return std::unexpected(Error(fmt::format("Connecting timed out after {}", short_duration(RELAY_DIAL_TIMEOUT))));
    }
    co_return std::move(*result);
}

// The dial runs beside the loop and delivers its result through the one-slot dial channel; the ||
// operator ends both when either finishes. Each pass checks, in order, stop, route queries, the
// dial result, commands, the datagram flush and inactivity, and waits only when all of them found
// nothing.
rt::awaitable<ActiveRelayActor::DialOutcome> ActiveRelayActor::dialing_phase() {
    debug("Actor loop: connecting to relay.");
    auto& clock = *o_.clock;
    auto next_flush = clock.now() + UNDELIVERABLE_DATAGRAM_TIMEOUT;
    auto [dial_tx, dial_rx] = rt::channel<std::expected<relay::RelayClient, Error>>(1);
    std::optional<DialOutcome> outcome;
    auto loop = [&]() -> rt::awaitable<void> {
        for (;;) {
            if (o_.stop_signal.is_cancelled()) {
                debug("Shutdown.");
                outcome.emplace(Ended{});
                co_return;
            }
            if (auto query = o_.priority_inbox.try_recv()) {
                answer_query(std::move(*query), nullptr);
                continue;
            } else if (query.error() == rt::TryRecvError::closed) {
                warn("Priority inbox closed, shutdown.");
                outcome.emplace(Ended{});
                co_return;
            }
            if (auto dialed = dial_rx.try_recv()) {
                if (*dialed) {
                    outcome.emplace(std::move(**dialed));
                } else {
                    outcome.emplace(dialed->error());
                }
                co_return;
            }
            if (auto command = o_.inbox.try_recv()) {
                // Commands other than home relay updates have no connection to act on and are
                // discarded.
                if (auto* home = std::get_if<UpdateHomeRelay>(&*command)) {
                    set_home_relay(home->home);
                }
                continue;
            } else if (command.error() == rt::TryRecvError::closed) {
                debug("Inbox closed, shutdown.");
                outcome.emplace(Ended{});
                co_return;
            }
            // Datagrams are not held while dialing: every UNDELIVERABLE_DATAGRAM_TIMEOUT the inbox
            // is emptied.
            if (clock.now() >= next_flush) {
                next_flush = clock.now() + UNDELIVERABLE_DATAGRAM_TIMEOUT;
                bool dropped = false;
                while (o_.datagram_inbox.try_recv()) {
                    if (!dropped) {
                        debug("Dropping datagrams to send. UNDELIVERABLE_DATAGRAM_TIMEOUT={}",
                              short_duration(UNDELIVERABLE_DATAGRAM_TIMEOUT));
                    }
                    dropped = true;
                }
                // Only a tick that had datagrams to deliver keeps the actor
                // alive: one whose dials never succeed must still idle out.
                if (dropped) {
                    rearm_inactivity_timer();
                }
                continue;
            }
            if (inactive()) {
                debug("Inactive, exiting. RELAY_INACTIVE_CLEANUP_TIME={}", short_duration(RELAY_INACTIVE_CLEANUP_TIME));
                outcome.emplace(Ended{});
                co_return;
            }
            std::vector<rt::awaitable<void>> waits;
            waits.push_back(o_.stop_signal.cancelled());
            waits.push_back(o_.priority_inbox.ready());
            waits.push_back(dial_rx.ready());
            waits.push_back(o_.inbox.ready());
            waits.push_back(clock.sleep_until(next_flush));
            // The home relay never idles out, so it waits on no inactivity deadline.
            if (!is_home_relay_) {
                waits.push_back(clock.sleep_until(inactivity_deadline_));
            }
            co_await wait_any(std::move(waits));
        }
    };
    co_await (feed(dial_relay(), dial_tx) || loop());
    co_return std::move(*outcome);
}

namespace {

// Flushes right after queuing, so a single ping or pong goes out at once.
rt::awaitable<std::expected<void, Error>> send_one(relay::RelayConnWriter& writer, relay::SendMessage message) {
    auto queued = co_await writer.send(std::move(message));
    if (!queued) {
        co_return queued;
    }
    co_return co_await writer.flush();
}

// Packs each item's datagrams into relay packets addressed to its node and queues them all,
// flushing once at the end; the first failed send aborts the batch.
rt::awaitable<std::expected<void, Error>> send_batch(relay::RelayConnWriter& writer, std::vector<RelaySendItem> batch,
                                                     std::shared_ptr<MagicsockMetrics> metrics) {
    for (const RelaySendItem& item : batch) {
        DatagramPacker packer(item.remote_node, std::span(item.datagrams.data(), item.datagrams.size()));
        for (;;) {
            auto packet = packer.next_packet();
            if (!packet) {
                break;
            }
            if (metrics) {
                metrics->send_relay += packet->second.size();
            }
            relay::messages::SendPacket message{packet->first, std::move(packet->second)};
            auto queued = co_await writer.send(std::move(message));
            if (!queued) {
                co_return queued;
            }
        }
        // Datagrams too long for a relay packet are skipped by the packer and only reported here.
        if (packer.skipped() > 0) {
            warn("Dropped {} datagram(s) too long for a relay packet", packer.skipped());
        }
    }
    co_return co_await writer.flush();
}

}  // namespace

// Drives one send to completion while keeping the connection served: route queries are answered
// against the live state, incoming messages are taken and the ping deadline is watched. The whole
// send is bounded by SEND_TIMEOUT. A stop, a closed priority inbox or inactivity returns with the
// result left as success.
rt::awaitable<std::expected<void, Error>> ActiveRelayActor::run_sending(rt::awaitable<std::expected<void, Error>> send,
                                                                      RelayConnectionState& state,
                                                                      rt::Receiver<MessageItem>& messages) {
    auto& clock = *o_.clock;
    const auto deadline = clock.now() + SEND_TIMEOUT;
    auto [done_tx, done_rx] = rt::channel<std::expected<void, Error>>(1);
    std::expected<void, Error> result;
    auto loop = [&]() -> rt::awaitable<void> {
        for (;;) {
            if (o_.stop_signal.is_cancelled()) {
                co_return;
            }
            // The deadline is checked before the send's own result, so a send that finishes past
            // it still counts as a timeout.
            if (clock.now() >= deadline) {
                result = std::unexpected(Error("Send timeout"));
                co_return;
            }
            if (auto query = o_.priority_inbox.try_recv()) {
                answer_query(std::move(*query), &state);
                continue;
            } else if (query.error() == rt::TryRecvError::closed) {
                warn("Priority inbox closed, shutdown.");
                co_return;
            }
            if (auto done = done_rx.try_recv()) {
                result = std::move(*done);
                co_return;
            }
            // A ping left unanswered past its deadline ends the connection even in the middle of a
            // send.
            if (auto ping_deadline = state.ping_tracker.deadline(); ping_deadline && clock.now() >= *ping_deadline) {
                state.ping_tracker.expire();
                result = std::unexpected(Error("Ping timeout"));
                co_return;
            }
            if (auto item = messages.try_recv()) {
                if (auto failed = take_message(std::move(*item), state)) {
                    result = std::unexpected(std::move(*failed));
                    co_return;
                }
                continue;
            }
            if (inactive()) {
                debug("Inactive for {}, exiting.", short_duration(RELAY_INACTIVE_CLEANUP_TIME));
                co_return;
            }
            std::vector<rt::awaitable<void>> waits;
            waits.push_back(o_.stop_signal.cancelled());
            waits.push_back(clock.sleep_until(deadline));
            waits.push_back(o_.priority_inbox.ready());
            waits.push_back(done_rx.ready());
            if (auto ping_deadline = state.ping_tracker.deadline()) {
                waits.push_back(clock.sleep_until(*ping_deadline));
            }
            waits.push_back(messages.ready());
            if (!is_home_relay_) {
                waits.push_back(clock.sleep_until(inactivity_deadline_));
            }
            co_await wait_any(std::move(waits));
        }
    };
    co_await (feed(std::move(send), done_tx) || loop());
    co_return result;
}

// Runs one established connection until stop, inactivity, a closed inbox or a failure. An orderly
// end returns nothing after closing the writer. A failure is Handshake if no pong ever arrived,
// and Lost otherwise.
rt::awaitable<std::optional<RelayConnectionError>> ActiveRelayActor::connected_phase(relay::RelayClient client) {
    debug("Actor loop: connected to relay");
    log::event(log::Level::debug, "pellix::_events::relay::connected", "url={} home_relay={}", o_.url.text(),
               is_home_relay_);
    auto& clock = *o_.clock;
    RelayConnectionState state;
    // The reader passes only Pings and the end of the stream through this channel.
    auto [messages_tx, messages_rx] = rt::channel<MessageItem>(16);
    auto next_ping = clock.now();  // the first ping goes out at once
    std::optional<Error> failure;  // none: an orderly end
    auto& writer = client.writer;
    // A message read during a send step does not restart the ping ticker;
    // one that the phase takes itself does.
    bool in_step = false;
    auto step = [&](rt::awaitable<std::expected<void, Error>> send) -> rt::awaitable<std::expected<void, Error>> {
        in_step = true;
        auto done = co_await run_sending(std::move(send), state, messages_rx);
        in_step = false;
        co_return done;
    };

    auto loop = [&]() -> rt::awaitable<void> {
        for (;;) {
            // A pong owed to the server is sent before anything else in the pass. Only the latest
            // ping's data is kept, so several pings in a row get one pong.
            if (state.pending_pong) {
                auto data = *state.pending_pong;
                state.pending_pong.reset();
                auto sent = co_await step(send_one(writer, msg::Pong{data}));
                if (!sent) {
                    failure = sent.error();
                    co_return;
                }
            }
            if (o_.stop_signal.is_cancelled()) {
                debug("Shutdown.");
                co_return;
            }
            if (auto query = o_.priority_inbox.try_recv()) {
                answer_query(std::move(*query), &state);
                continue;
            } else if (query.error() == rt::TryRecvError::closed) {
                warn("Priority inbox closed, shutdown.");
                co_return;
            }
            if (auto ping_deadline = state.ping_tracker.deadline(); ping_deadline && clock.now() >= *ping_deadline) {
                state.ping_tracker.expire();
                failure = Error("Ping timeout");
                co_return;
            }
            std::optional<rt::awaitable<std::expected<void, Error>>> send;
            // A due ping wins over commands and datagrams in this pass; the next one is scheduled
            // RELAY_PING_INTERVAL later.
            if (clock.now() >= next_ping) {
                next_ping = clock.now() + RELAY_PING_INTERVAL;
                send = send_one(writer, msg::Ping{state.ping_tracker.new_ping(clock)});
            } else if (auto command = o_.inbox.try_recv()) {
                if (auto* home = std::get_if<UpdateHomeRelay>(&*command)) {
                    set_home_relay(home->home);
                    continue;
                }
                // VerifyConnection keeps the connection only while its local address is still
                // among the listed IPs, and then tests it with a ping; otherwise the failure makes
                // run reconnect.
                const auto local = client.local_addr.address();
                const auto& ips = std::get<VerifyConnection>(*command).local_ips;
                if (std::find(ips.begin(), ips.end(), local) == ips.end()) {
                    failure = Error("Local IP no longer valid");
                    co_return;
                }
                send = send_one(writer, msg::Ping{state.ping_tracker.new_ping(clock)});
            } else if (command.error() == rt::TryRecvError::closed) {
                warn("Inbox closed, shutdown.");
                co_return;
            } else if (auto first = o_.datagram_inbox.try_recv()) {
                // Up to DATAGRAM_BATCH_LIMIT queued items are taken without waiting and sent as
                // one flushed batch.
                std::vector<RelaySendItem> batch;
                batch.reserve(DATAGRAM_BATCH_LIMIT);
                batch.push_back(std::move(*first));
                while (batch.size() < DATAGRAM_BATCH_LIMIT) {
                    auto more = o_.datagram_inbox.try_recv();
                    if (!more) {
                        break;
                    }
                    batch.push_back(std::move(*more));
                }
                // Outgoing datagrams are what keep a relay that is not home alive.
                rearm_inactivity_timer();
                send = send_batch(writer, std::move(batch), o_.metrics);
            } else if (first.error() == rt::TryRecvError::closed) {
                warn("Datagram inbox closed, shutdown");
                co_return;
            } else if (auto item = messages_rx.try_recv()) {
                failure = take_message(std::move(*item), state);
                if (failure) {
                    co_return;
                }
                // A message taken from the server shows the link is alive, so the next ping is
                // pushed back.
                next_ping = clock.now() + RELAY_PING_INTERVAL;
                continue;
            } else if (inactive()) {
                debug("Inactive for {}, exiting.", short_duration(RELAY_INACTIVE_CLEANUP_TIME));
                co_return;
            }
            if (send) {
                auto sent = co_await step(std::move(*send));
                if (!sent) {
                    failure = sent.error();
                    co_return;
                }
                continue;
            }
            std::vector<rt::awaitable<void>> waits;
            waits.push_back(o_.stop_signal.cancelled());
            waits.push_back(o_.priority_inbox.ready());
            if (auto ping_deadline = state.ping_tracker.deadline()) {
                waits.push_back(clock.sleep_until(*ping_deadline));
            }
            waits.push_back(clock.sleep_until(next_ping));
            waits.push_back(o_.inbox.ready());
            waits.push_back(o_.datagram_inbox.ready());
            waits.push_back(messages_rx.ready());
            if (!is_home_relay_) {
                waits.push_back(clock.sleep_until(inactivity_deadline_));
            }
            co_await wait_any(std::move(waits));
        }
    };
    // The reader hands the loop only what the loop must act on: a Ping (to
    // answer) and the end of the stream. Every other message is handled here
    // as it arrives, in order, on this task's strand (the loop never runs at
    // the same time): waking the loop and building its wait anew for each
    // relayed datagram was most of the receive path's cost.
    auto reading = [&]() -> rt::awaitable<void> {
        for (;;) {
            auto item = co_await client.reader.next();
            if (item && *item && !std::holds_alternative<msg::Ping>(**item)) {
                handle_relay_message(std::move(**item), state, o_.url, *o_.received_datagrams);
                if (!in_step) {
                    next_ping = clock.now() + RELAY_PING_INTERVAL;
                }
                continue;
            }
            // After handing over the end of the stream, or once the loop's channel is closed, the
            // reader parks forever, so only the loop ends the ||.
            const bool last = !item || !*item;
            auto sent = co_await messages_tx.send(std::move(item));
            if (!sent || last) {
                co_await forever();
            }
        }
    };
    co_await (reading() || loop());

    // An orderly end closes the writer; a failure to close is only logged.
    if (!failure) {
        auto closed = co_await writer.close();
        if (!closed) {
            debug("Failed to close client sink gracefully: {}", closed.error().chain());
        }
        co_return std::nullopt;
    }
    const auto kind = state.established ? RelayConnectionError::Kind::Lost : RelayConnectionError::Kind::Handshake;
    co_return RelayConnectionError{kind, std::move(*failure)};
}

}  // namespace pellix::relay_actor
