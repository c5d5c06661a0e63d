// The socket actor's task, its loop over the seven sources, and the handlers
// of messages, heartbeats, discovered addresses and shutdown.
#include "pellix/magicsock/actor.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include <random>

#include "pellix/base/log.hpp"
#include "platform/runtime/runtime.hpp"

namespace pellix {

namespace rt = selvras::rt;
namespace net = selvras::net;
using log::Level;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Every log event in this file goes to this target.
constexpr std::string_view kTarget = "pellix::magicsock";
// Must equal the number of sources the loop's switch serves: cases 0 to 5, plus the default
// branch, which handles discovery. Both the random start and the modulo use it.
constexpr int kSources = 7;
// The number of discovered items that can wait between the forwarding task and the loop; once it
// is full, `forward_discovered`'s send waits, which holds back the stream.
constexpr std::size_t kDiscoveredCapacity = 16;

// A wait that only cancellation ends: the stand-in for a closed source.
rt::awaitable<void> never() {
    // Nothing else holds this token, so nothing can cancel it.
    rt::CancellationToken token;
    co_await token.cancelled();
}

// The wait `make` gives while `enabled`, else one that never ends (a closed
// source). (Asio's awaitable leaks a frame it is move-assigned over, so the
// choice is made in here.)
template <class F>
rt::awaitable<void> when(bool enabled, F make) {
    // Both outcomes are awaited inside one frame, so the `||` in the loop always gets the same
    // awaitable type whatever `enabled` is.
    if (enabled) {
        co_await make();
    } else {
        co_await never();
    }
}

// Marking the value unseen again after the wake-up lets the loop's `try_updated` report it as a
// change on the next pass. Without that, the change would be taken here and the matching source
// never served.
template <class T>
rt::awaitable<void> changed(Watcher<T>& watcher) {
    (void)co_await watcher.updated();
    // The poll that follows takes the value.
    watcher.mark_current_unseen();
}

// The task a link change runs: waits for room among the 8 queued flags; a
// gone actor drops the flag.
rt::awaitable<void> send_link_change(rt::Sender<bool> sender, bool is_major) {
    (void)co_await sender.send(is_major);
}

// Moves what the discovery service learns into the actor's channel.
rt::awaitable<void> forward_discovered(BoxedStream stream, rt::Sender<DiscoveryItem> out) {
    for (;;) {
        auto next = co_await stream->next();
        // The stream has ended: returning drops the sender, and the loop then sees the channel
        // closed and stops polling discovery.
        if (!next) {
            co_return;
        }
        // A failed item is logged and skipped; the subscription keeps going.
        if (!*next) {
            log::event(Level::debug, kTarget, "discovery subscription error: {}", next->error().chain());
            continue;
        }
        // A failed send means the actor's receiver is gone, leaving no one to forward to.
        if (!co_await out.send(std::move(**next))) {
            co_return;
        }
    }
}

}  // namespace

// The bounds are converted to `Duration` ticks first, so the draw covers every tick in the closed
// range, not only whole seconds.
Duration random_re_stun_period() {
    // One engine per thread, seeded once, so concurrent callers share no state and need no lock.
    thread_local std::mt19937_64 random(std::random_device{}());
    std::uniform_int_distribution<int64_t> period(Duration(std::chrono::seconds(20)).count(),
                                                  Duration(std::chrono::seconds(26)).count());
    return Duration(period(random));
}

// Renders each message kind for the loop's trace log. A report shows only whether it failed, held
// a report or held none, never its contents.
std::string debug_string(const SocketActorMessage& message) {
    struct Visit {
        std::string operator()(const ActorShutdown&) const { return "Shutdown"; }
        std::string operator()(const EndpointPingExpired& m) const {
            return fmt::format("EndpointPingExpired({}, {})", m.id, m.tx.to_hex());
        }
        std::string operator()(const ActorNetReport& m) const {
            // An error gives "Err(<chain>)", a present report "Ok(Some(Report))", and an empty one
            // "Ok(None)".
            const std::string result = !m.result      ? fmt::format("Err({})", m.result.error().chain())
                                       : *m.result ? "Ok(Some(Report))"
                                                   : "Ok(None)";
            return fmt::format("NetReport({}, {:?})", result, m.reason);
        }
        std::string operator()(const ActorNetworkChange&) const { return "NetworkChange"; }
    };
    return std::visit(Visit{}, message);
}

// `s_` refers into the object `msock_` owns, so `msock_` has to be initialised first, and its
// declaration order makes it so. `re_stun_next_` starts at now, so the first loop pass finds the
// re-STUN timer due and starts an update at once.
SocketActor::SocketActor(std::shared_ptr<MagicSock::Core> msock, rt::Receiver<SocketActorMessage> inbox,
                         rt::CancellationToken relay_actor_cancel, std::shared_ptr<net::NetMonitor> monitor,
                         netreport::NetReportClient net_report, netreport::Options report_options)
    : msock_(std::move(msock)),
      s_(*msock_),
      inbox_(std::move(inbox)),
      relay_actor_cancel_(std::move(relay_actor_cancel)),
      monitor_(std::move(monitor)),
      net_report_(std::move(net_report)),
      report_options_(std::move(report_options)),
      re_stun_period_(random_re_stun_period()),
      re_stun_next_(s_.clock->now()) {
    log::event(Level::debug, kTarget, "scheduling periodic_stun to run immediately and in {}s",
               std::chrono::duration_cast<std::chrono::seconds>(re_stun_period_).count());
}

// The task owns the actor, which is destroyed when `run` returns; a failed run is only logged.
rt::awaitable<void> SocketActor::task(std::unique_ptr<SocketActor> actor) {
    auto ran = co_await actor->run();
    if (!ran) {
        log::event(Level::warn, kTarget, "relay handler errored: {}", ran.error().chain());
    }
}

rt::awaitable<std::expected<void, Error>> SocketActor::run() {
    // No structured bindings in coroutines: g++ 12 mishandles them.
    auto link_channel = rt::channel<bool>(kLinkChangeCapacity);
    auto& link_changes = link_channel.second;
    // Named, not a temporary of the co_await: g++ 12 destroys such a
    // temporary twice.
    net::NetMonitor::Callback on_change = [sender = std::move(link_channel.first)](bool is_major) {
        return send_link_change(sender, is_major);
    };
    // Registration comes before any other setup, so a refusal returns with nothing else started.
    // The token is kept for the unsubscribe after the loop.
    auto registered = co_await monitor_->subscribe(std::move(on_change));
    if (!registered) {
        co_return std::unexpected(Error(fmt::format("network monitor refused: {}", registered.error().message())));
    }
    auto& clock = *s_.clock;
    // The first heartbeat is due one interval after start, while the re-STUN timer is already due.
    Instant heartbeat_next = clock.now() + kHeartbeatInterval;
    auto updates = s_.update_running.watch();
    // A reason set before the actor watched would otherwise never run, and
    // every later request would only queue behind it.
    updates.mark_current_unseen();
    // With no port mapper, a local watchable that never changes is watched instead, so case 2 and
    // its wait need no separate check. It lives in this frame for the whole loop.
    Watchable<std::optional<SocketAddr>> no_mapping{std::nullopt};
    auto external = (s_.port_mapper ? s_.port_mapper->external_address() : no_mapping).watch();
    std::optional<rt::Receiver<DiscoveryItem>> discovered;
    rt::AbortOnDropHandle<void> discovering;
    // With no discovery service, or no stream from `subscribe`, `discovered` stays empty and the
    // default branch and its wait are closed from the start.
    if (s_.discovery) {
        if (auto stream = s_.discovery->subscribe()) {
            auto channel = rt::channel<DiscoveryItem>(kDiscoveredCapacity);
            discovered.emplace(std::move(channel.second));
            // The forwarding task is aborted when this handle drops at the end of `run`, so it
            // cannot outlive the loop.
            discovering = rt::AbortOnDropHandle<void>(
                rt::Handle::current().spawn(forward_discovered(std::move(stream), std::move(channel.first))));
        }
    }
    bool inbox_closed = false;
    bool external_closed = false;
    bool link_changes_closed = false;
    std::mt19937 random(std::random_device{}());

    for (;;) {
        // Counted on every pass, including passes that wake up and find nothing to serve.
        s_.m.actor_tick_main.fetch_add(1, std::memory_order_relaxed);
        // Serve one ready source, searching from a random one.
        bool served = false;
        bool stop = false;
        // For example, `first` = 4 tries sources 4, 5, 6, 0, 1, 2 and 3 in that order and serves
        // the first ready one.
        const int first = std::uniform_int_distribution<int>(0, kSources - 1)(random);
        // The search stops at the first served source. A served pass loops again without waiting,
        // so a busy source delays the others by only one step each.
        for (int k = 0; k < kSources && !served; ++k) {
            switch ((first + k) % kSources) {
            case 0:
                if (!inbox_closed) {
                    auto message = inbox_.try_recv();
                    if (message) {
                        served = true;
                        log::event(Level::trace, kTarget, "tick: msg msg={}", debug_string(*message));
                        s_.m.actor_tick_msg.fetch_add(1, std::memory_order_relaxed);
                        // `handle_message` returns false only for `Shutdown`, which ends the loop
                        // once this pass is done.
                        stop = !co_await handle_message(std::move(*message));
                    } else if (message.error() == rt::TryRecvError::closed) {
                        served = true;
                        log::event(Level::trace, kTarget, "tick: magicsock receiver closed");
                        s_.m.actor_tick_other.fetch_add(1, std::memory_order_relaxed);
                        // A closed inbox is skipped from now on and its wait never ends, while the
                        // other sources keep running.
                        inbox_closed = true;
                    }
                }
                break;
            case 1:
                if (clock.now() >= re_stun_next_) {
                    served = true;
                    // For example, due at 0 s with a 23 s period and polled at 50 s: it fires and
                    // becomes due at 23 s, fires again at once and becomes due at 46 s, fires once
                    // more and is next due at 69 s.
                    re_stun_next_ += re_stun_period_;  // missed ticks come at once
                    log::event(Level::trace, kTarget, "tick: re_stun");
                    s_.m.actor_tick_re_stun.fetch_add(1, std::memory_order_relaxed);
                    s_.re_stun("periodic");
                }
                break;
            case 2:
                if (!external_closed) {
                    // No result means no change, and an empty inner result means the watchable is
                    // gone. Otherwise this is the new external address, possibly none, and any
                    // such change triggers a re-STUN.
                    if (auto value = external.try_updated()) {
                        served = true;
                        if (!*value) {
                            log::event(Level::trace, kTarget, "tick: portmap watcher closed");
                            s_.m.actor_tick_other.fetch_add(1, std::memory_order_relaxed);
                            external_closed = true;
                        } else {
                            log::event(Level::trace, kTarget, "tick: portmap changed");
                            s_.m.actor_tick_portmap_changed.fetch_add(1, std::memory_order_relaxed);
                            log::event(Level::debug, kTarget, "external address updated: {}",
                                       **value ? (**value)->to_string() : "None");
                            s_.re_stun("portmap_updated");
                        }
                    }
                }
                break;
            case 3:
                // For example, after the tick at 5 s the clock jumps to 16 s: this case fires for
                // 10 s, then on the next pass for 15 s, and leaves the next tick due at 20 s.
                if (clock.now() >= heartbeat_next) {
                    served = true;
                    heartbeat_next += kHeartbeatInterval;  // on the grid, missed ticks back to back
                    on_heartbeat();
                }
                break;
            case 4:
                // An empty reason, meaning no update is wanted, is logged and otherwise ignored.
                // The refresh is awaited inline, so no other source is served until it returns.
                if (auto value = updates.try_updated(); value && *value) {
                    served = true;
                    const auto reason = **value;
                    log::event(Level::trace, kTarget, "tick: direct addr update receiver {}",
                               reason ? fmt::format("Some({:?})", *reason) : "None");
                    s_.m.actor_tick_direct_addr_update_receiver.fetch_add(1, std::memory_order_relaxed);
                    if (reason) {
                        co_await refresh_direct_addrs(*reason);
                    }
                }
                break;
            case 5:
                if (!link_changes_closed) {
                    auto change = link_changes.try_recv();
                    if (change) {
                        served = true;
                        log::event(Level::trace, kTarget, "tick: link change {}", *change);
                        s_.m.actor_link_change.fetch_add(1, std::memory_order_relaxed);
                        // Awaited inline: a major change runs to its end before the loop polls
                        // anything else.
                        co_await on_link_change(*change);
                    } else if (change.error() == rt::TryRecvError::closed) {
                        served = true;
                        log::event(Level::trace, kTarget, "tick: link change receiver closed");
                        s_.m.actor_tick_other.fetch_add(1, std::memory_order_relaxed);
                        link_changes_closed = true;
                    }
                }
                break;
            default:
                // An empty but open channel leaves this branch unserved for this pass.
                if (discovered) {
                    auto item = discovered->try_recv();
                    if (item) {
                        served = true;
                        on_discovered(*item);
                    } else if (item.error() == rt::TryRecvError::closed) {
                        discovered.reset();  // the stream ended: passed over from now on
                    }
                }
                break;
            }
        }
        // The stop is checked only after the search, so the `Shutdown` handling completes before
        // the unsubscribe below.
        if (stop) {
            break;
        }
        // The loop waits only when no source was ready; otherwise it polls again at once.
        if (served) {
            continue;
        }
        // The first branch to complete ends the race and cancels the rest. Its result is ignored,
        // because the next pass polls every source anyway. Closed sources wait through `when` on a
        // wait that never ends, so they never wake the loop.
        co_await (when(!inbox_closed, [&] { return inbox_.ready(); }) || clock.sleep_until(re_stun_next_) ||
                  when(!external_closed, [&] { return changed(external); }) || clock.sleep_until(heartbeat_next) ||
                  changed(updates) || when(!link_changes_closed, [&] { return link_changes.ready(); }) ||
                  when(discovered.has_value(), [&] { return discovered->ready(); }));
    }
    // Reached only after `Shutdown`; the token from the registration at the start ends the
    // subscription.
    co_await monitor_->unsubscribe(*registered);
    co_return std::expected<void, Error>{};
}

// Returns false only for `Shutdown`, after `shut_down` has run.
rt::awaitable<bool> SocketActor::handle_message(SocketActorMessage message) {
    if (std::holds_alternative<ActorShutdown>(message)) {
        shut_down();
        co_return false;
    }
    if (const auto* expired = std::get_if<EndpointPingExpired>(&message)) {
        s_.node_map.notify_ping_timeout(expired->id, expired->tx);
    } else if (const auto* report = std::get_if<ActorNetReport>(&message)) {
        on_net_report(report->result, report->reason);
    } else {
        // The remaining kind is the network-change notice, forwarded to the monitor and awaited
        // before the loop goes on.
        co_await forward_network_change();
    }
    co_return true;
}

void SocketActor::on_heartbeat() {
    log::event(Level::trace, kTarget, "tick: direct addr heartbeat {} direct addrs", s_.node_map.node_count());
    s_.m.actor_tick_direct_addr_heartbeat.fetch_add(1, std::memory_order_relaxed);
    // The disco secrets of the nodes `prune_inactive` removes are dropped with them. Keep-alive
    // pings are then worked out over the nodes that remain.
    s_.disco_secrets.remove(s_.node_map.prune_inactive());
    handle_ping_actions(s_.node_map.nodes_stayin_alive());
}

void SocketActor::handle_ping_actions(std::vector<PingAction> actions) {
    // Pings that could not be sent are only logged; the heartbeat carries on.
    if (auto sent = s_.try_send_ping_actions(std::move(actions)); !sent) {
        log::event(Level::warn, kTarget, "Not all ping actions were sent: {}", sent.error().to_string());
    }
}

void SocketActor::on_discovered(const DiscoveryItem& item) {
    log::event(Level::trace, kTarget, "tick: discovery event, address discovered: {}", item.debug_string());
    const NodeAddr addr = item.node_addr();
    // An address the node map refuses is logged, and the item still goes to discovery subscribers.
    if (auto added = s_.add_node_addr(addr, Source::discovery(std::string(item.provenance))); !added) {
        log::event(Level::warn, kTarget, "unable to add discovered node address to the node map: {} node_addr={}",
                   added.error().chain(), addr.debug_string());
    }
    s_.discovery_subscribers.send(item);
}

// None of these steps waits, so `handle_message` returns right after. The node map and port mapper
// are told before the relay actor and the socket-wide shutdown token are cancelled.
void SocketActor::shut_down() {
    log::event(Level::debug, kTarget, "shutting down");
    s_.node_map.notify_shutdown();
    if (s_.port_mapper) {
        s_.port_mapper->deactivate();
    }
    relay_actor_cancel_.cancel();
    s_.shutdown_token.cancel();
    log::event(Level::debug, kTarget, "shutdown complete");
}

}  // namespace pellix
