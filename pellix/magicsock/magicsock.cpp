// The socket record, its handle, construction, adding node addresses and
// closing.
#include "pellix/magicsock/magicsock.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "pellix/base/log.hpp"
#include "pellix/magicsock/core.hpp"
#include "pellix/magicsock/actor.hpp"
#include "pellix/magicsock/relay_actor/relay_actor.hpp"
#include "pellix/magicsock/tasks.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/sync.hpp"
#include "platform/runtime/task_group.hpp"

namespace pellix {

namespace rt = selvras::rt;
namespace net = selvras::net;
using log::Level;
using namespace boost::asio::experimental::awaitable_operators;

namespace {
constexpr std::string_view kTarget = "pellix::magicsock";
// What the socket's tasks get to end on their own at close.
constexpr Duration kTaskGrace = std::chrono::milliseconds(100);
}

// Dereferences `o.dns_resolver` and `o.metrics.magicsock`, so both must hold values; `spawn` fills
// the resolver before it builds the core. The node id and its short form are derived from the
// secret key, and the disco encryption key from the same secret.
MagicSock::Core::Core(MagicSockOptions& o, BoundSockets bound, rt::Handle rt_handle,
                      rt::Sender<SocketActorMessage> actor, rt::Sender<UdpDiscoItem> udp_disco,
                      RelayDatagramSendChannelSender relay_send, std::shared_ptr<RelayDatagramRecvQueue> relay_recv,
                      rt::Sender<RelayActorCommand> relay_actor, IpMappedAddresses mapped_addrs,
                      netreport::NetReportAddr reporter)
    : me(o.secret_key.public_key()),
      me_short(me.short_hex()),
      proxy_url(o.proxy_url),
      secret_key(o.secret_key),
      secret_encryption_key(disco::EncryptionKey::from_secret_key(o.secret_key)),
      relay_map(o.relay_map),
      discovery(o.discovery),
      discovery_user_data(o.discovery_user_data),
      metrics(o.metrics),
      m(*o.metrics.magicsock),
      clock(o.clock),
      runtime(std::move(rt_handle)),
      dns_resolver(*o.dns_resolver),
      net_reporter(std::move(reporter)),
      port_mapper(o.port_mapper),
      node_map(o.node_map, o.metrics.magicsock, o.clock),
      ip_mapped_addrs(std::move(mapped_addrs)),
      actor_sender(std::move(actor)),
      udp_disco_sender(std::move(udp_disco)),
      relay_datagram_send_channel(std::move(relay_send)),
      relay_datagram_recv_queue(std::move(relay_recv)),
      relay_actor_sender(std::move(relay_actor)) {
    sockets.v4 = std::move(bound.v4);
    sockets.v6 = std::move(bound.v6);
    // The shared port is taken from the IPv4 socket only; if its local address cannot be read,
    // `local_v4` and `port` keep their defaults.
    if (auto local = sockets.v4->local_addr()) {
        sockets.local_v4 = SocketAddr::from_endpoint(*local);
        sockets.port = local->port();
    }
    // The IPv6 socket is optional (binding it may have failed), so its local address is recorded
    // only when it exists.
    if (sockets.v6) {
        if (auto local = sockets.v6->local_addr()) {
            sockets.local_v6 = SocketAddr::from_endpoint(*local);
        }
    }
}

// Strips every address that is one of our own direct addresses before handing the rest to the node
// map, so a node is never told to reach itself. Example: a `NodeAddr` holding only our IPv4
// address prunes 1 and then fails with "empty addressing info, 1 direct addresses have been
// pruned"; the same address with a relay URL still passes, because the relay alone keeps it
// non-empty.
std::expected<void, Error> MagicSock::Core::add_node_addr(NodeAddr addr, const Source& source) {
    std::size_t pruned = 0;
    // Before our direct addresses are first stored the watchable is unset and nothing is pruned.
    if (const auto own = direct_addrs.get()) {
        for (const auto& mine : *own) {
            if (addr.direct_addresses.erase(mine.addr) > 0) {
                log::event(Level::warn, kTarget, "not adding our addr for node node_id={} my_addr={} source={}",
                           addr.node_id.short_hex(), mine.addr.to_string(), source.to_string());
                ++pruned;
            }
        }
    }
    // Emptiness is judged after pruning, so the error text tells whether pruning emptied it or it
    // arrived empty.
    if (addr.is_empty()) {
        if (pruned > 0) {
            return std::unexpected(
                Error(fmt::format("empty addressing info, {} direct addresses have been pruned", pruned)));
        }
        return std::unexpected(Error("empty addressing info"));
    }
    node_map.add_node_addr(addr, source);
    return {};
}

struct MagicSock::Inner {
    std::shared_ptr<Core> core;
    std::shared_ptr<quic::QuicEndpoint> quic;
    // The socket actor, the relay actor and the UDP disco sender; taken by
    // one close at a time.
    rt::Mutex<rt::TaskGroup<void>> tasks{rt::Handle::current()};
    // Feeds QUIC; aborted at the end of close.
    rt::AbortOnDropHandle<void> receiver;
    // Hands timed-out pings to the actor; aborted at the end of close.
    rt::AbortOnDropHandle<void> ping_expiry;
};

namespace {

// The default monitor factory; a failure keeps the platform error's message behind a "network
// monitor: " prefix.
rt::awaitable<std::expected<std::shared_ptr<net::NetMonitor>, Error>> system_net_monitor() {
    auto monitor = co_await net::NetMonitor::create();
    if (!monitor) {
        co_return std::unexpected(Error(fmt::format("network monitor: {}", monitor.error().message())));
    }
    co_return std::move(*monitor);
}

// Builds the relay actor's settings from the core's key, resolver, home relay, IPv6 report flag,
// metrics and clock.
relay_actor::RelayActorOptions relay_actor_options(const MagicSock::Core& core) {
    relay_actor::RelayActorOptions out(core.secret_key, core.dns_resolver);
    out.my_relay = core.my_relay;
    if (core.proxy_url) {
        // A proxy URL that does not parse as an absolute URI leaves `proxy_url` unset rather than
        // failing construction.
        if (auto url = boost::urls::parse_absolute_uri(*core.proxy_url)) {
            out.proxy_url.emplace(*url);
        }
    }
    out.ipv6_reported = core.ipv6_reported;
    out.metrics = core.metrics.magicsock;
    out.clock = core.clock;
    return out;
}

}  // namespace

// The order matters: sockets are bound first, so a bind failure returns before any task exists;
// the relay actor and UDP disco sender are started before the only await (the network monitor),
// and the socket's actor only after it, because the actor takes the monitor.
rt::awaitable<std::expected<MagicSock, Error>> MagicSock::spawn(MagicSockOptions options) {
    auto handle = rt::Handle::current();
    if (!options.clock) {
        options.clock = std::make_shared<rt::SystemClock>();
    }
    // A failed IPv4 bind is the only bind failure that ends `spawn` here.
    auto bound = bind_sockets(handle.executor(), options.addr_v4, options.addr_v6);
    if (!bound) {
        co_return std::unexpected(bound.error());
    }
    // No structured bindings in this coroutine: g++ 12 mishandles them.
    auto actor = rt::channel<SocketActorMessage>(kActorChannelCapacity);
    auto commands = new_relay_actor_command_channel();
    auto relay_datagrams = new_relay_datagram_send_channel();
    auto relay_recv = std::make_shared<RelayDatagramRecvQueue>();
    auto disco = rt::channel<UdpDiscoItem>(kUdpDiscoQueueCapacity);
    // The report's STUN probes send from our sockets, so that what the
    // servers see is the address peers reach us at.
    netreport::Options report_options = netreport::Options{}.with_stun_sock_v4(stun_send_socket(bound->v4));
    // STUN from IPv6 is set up only when an IPv6 socket was bound.
    if (bound->v6) {
        report_options = std::move(report_options).with_stun_sock_v6(stun_send_socket(bound->v6));
    }
    IpMappedAddresses ip_mapped_addrs;
    if (!options.dns_resolver) {
        options.dns_resolver.emplace();
    }
    // The default report client shares the port mapper, the resolver emplaced above and
    // `ip_mapped_addrs` with the socket, and runs on the socket's clock.
    if (!options.net_report) {
        netreport::NetReportEnv env;
        env.clock = options.clock;
        options.net_report.emplace(options.port_mapper, *options.dns_resolver,
                                   ip_mapped_addrs, options.metrics.net_report, std::move(env));
    }
    auto inner = std::make_shared<Inner>();
    inner->core = std::make_shared<Core>(options, std::move(*bound), handle, std::move(actor.first),
                                         std::move(disco.first), std::move(relay_datagrams.first), relay_recv,
                                         std::move(commands.first), ip_mapped_addrs, options.net_report->addr());
    const auto& core = inner->core;
    // QUIC is given the core itself, so the endpoint's sends and receives go through the magic
    // socket.
    inner->quic = quic::QuicEndpoint::create(handle.executor(), core, options.server_config, options.limits);
    MagicSock sock(inner);

    // Tasks started from here on are in the group: a failing step below
    // drops the group, which aborts them.
    rt::CancellationToken relay_stop = core->shutdown_token.child_token();
    {
        // Nothing else can hold the mutex yet, so `try_lock` is expected to succeed without
        // waiting.
        auto tasks = inner->tasks.try_lock();
        // An injected relay actor stops on a child of the core's shutdown token, so cancelling the
        // core stops it too.
        if (options.relay_actor) {
            (*tasks)->spawn(options.relay_actor(sock, RelayActorInputs{relay_recv, std::move(relay_datagrams.second),
                                                                           std::move(commands.second), relay_stop}));
        } else {
            auto relay = std::make_unique<relay_actor::RelayActor>(relay_actor_options(*core), relay_recv);
            // With the built-in relay actor, its own stop signal replaces the child token and is
            // what the socket's actor is handed below.
            relay_stop = relay->stop_signal();
            (*tasks)->spawn(
                relay_actor::RelayActor::run(std::move(relay), std::move(commands.second), std::move(relay_datagrams.second)));
        }
        (*tasks)->spawn(run_udp_disco_sender(core, std::move(disco.second)));
    }
    if (!options.net_monitor) {
        options.net_monitor = system_net_monitor;
    }
    auto monitor = co_await options.net_monitor();
    if (!monitor) {
        // The relay actor and disco sender are already running; they are stopped and the sockets
        // closed before the error is returned.
        co_await close_tasks_after_failure(*inner);
        co_return std::unexpected(monitor.error());
    }
    // Stores the bound-socket addresses at once, so `direct_addresses()` is non-empty before the
    // actor's first update finishes.
    core->store_direct_addresses(core->local_direct_addrs(), false);
    {
        auto tasks = inner->tasks.try_lock();
        (*tasks)->spawn(SocketActor::task(std::make_unique<SocketActor>(core, std::move(actor.second), relay_stop,
                                                                        std::move(*monitor), std::move(*options.net_report),
                                                                        std::move(report_options))));
    }
    // The receiver and ping expiry sit outside the task group; their handles abort them when
    // `release` runs or the handles are dropped.
    inner->receiver = rt::AbortOnDropHandle<void>(handle.spawn(run_receiver(core, inner->quic)));
    inner->ping_expiry = rt::AbortOnDropHandle<void>(handle.spawn(run_ping_expiry(core)));
    co_return sock;
}

const NodeId& MagicSock::node_id() const { return inner_->core->me; }

std::expected<void, Error> MagicSock::add_node_addr(NodeAddr addr, const Source& source) const {
    return inner_->core->add_node_addr(std::move(addr), source);
}

// A node counts as reachable with either a relay URL or at least one direct address; an unknown
// node gives false.
bool MagicSock::has_send_address(const NodeId& node) const {
    auto info = inner_->core->node_map.remote_info(node);
    return info && (info->relay_url || !info->addrs.empty());
}

std::optional<NodeIdMappedAddr> MagicSock::get_mapping_addr(const NodeId& node) const {
    return inner_->core->node_map.get_quic_mapped_addr_for_node_key(node);
}

NodeMap& MagicSock::node_map() const { return inner_->core->node_map; }
quic::QuicEndpoint& MagicSock::endpoint() const { return *inner_->quic; }
const std::shared_ptr<Discovery>& MagicSock::discovery() const { return inner_->core->discovery; }
const DiscoverySubscribers& MagicSock::discovery_subscribers() const { return inner_->core->discovery_subscribers; }
void MagicSock::announce_addresses() const { inner_->core->publish_addressing(); }
const EndpointMetrics& MagicSock::metrics() const { return inner_->core->metrics; }
Watchable<std::optional<std::set<DirectAddr>>>& MagicSock::direct_addresses() const {
    return inner_->core->direct_addrs;
}
Watchable<std::optional<RelayUrl>>& MagicSock::home_relay() const { return inner_->core->my_relay; }
const RelayMap& MagicSock::relay_map() const { return inner_->core->relay_map; }
boost::asio::ip::udp::endpoint MagicSock::local_addr() const { return inner_->core->local_addr(); }
const std::shared_ptr<MagicSock::Core>& MagicSock::core() const { return inner_->core; }

std::vector<SocketAddr> MagicSock::bound_addrs() const {
    const auto& sockets = inner_->core->sockets;
    // Shared lock, so concurrent readers do not block each other while the local addresses are
    // read.
    std::shared_lock lock(sockets.local_addrs_mutex);
    std::vector<SocketAddr> out{sockets.local_v4};
    if (sockets.local_v6) {
        out.push_back(*sockets.local_v6);
    }
    return out;
}

bool MagicSock::is_closing() const { return inner_->core->closing.load(); }
bool MagicSock::is_closed() const { return inner_->core->closed.load(); }

namespace {

// Closes what the socket holds of the system once its tasks are gone.
void release(MagicSock::Inner& inner) {
    // Receiver and ping expiry are aborted before the queue and sockets are closed, so neither
    // keeps polling closed resources.
    inner.receiver.abort();
    inner.ping_expiry.abort();
    auto& core = *inner.core;
    core.relay_datagram_recv_queue->close();
    core.sockets.v4->close();
    if (core.sockets.v6) {
        core.sockets.v6->close();
    }
}

}  // namespace

// Marks the socket closed and cancels the shutdown token before locking the group, so tasks
// watching either can end; `shutdown` then aborts whatever remains.
rt::awaitable<void> MagicSock::close_tasks_after_failure(Inner& inner) {
    inner.core->closed.store(true);
    inner.core->shutdown_token.cancel();
    auto tasks = co_await inner.tasks.lock();
    co_await tasks->shutdown();
    inner.quic->close_all(0, "");
    release(inner);
}

rt::awaitable<void> MagicSock::close() const {
    // Holds its own reference so `Inner` outlives every await below even if the caller drops its
    // handle.
    auto inner = inner_;
    auto& core = *inner->core;
    log::event(Level::trace, kTarget, "close{{me={}}}: magicsock closing...", core.me_short);
    inner->quic->close_all(0, "");
    co_await inner->quic->wait_idle();
    // A second close (or one after a failed spawn) still closes QUIC's connections, then returns
    // here.
    if (core.closed.load()) {
        co_return;
    }
    core.closing.store(true);
    // Waits for room: the actor takes what is queued before it, then this.
    SocketActorMessage shutdown = ActorShutdown{};
    (void)co_await core.actor_sender.send(std::move(shutdown));
    // Set only after the shutdown message is queued, so every message sent before it reaches the
    // actor ahead of it.
    core.closed.store(true, std::memory_order_seq_cst);

    auto tasks = co_await inner->tasks.lock();
    // The grace period runs on the socket's clock: with a manual clock it passes only when the
    // test advances time.
    const Instant deadline = core.clock->now() + kTaskGrace;
    auto& clock = *core.clock;
    while (tasks->size() > 0) {
        // Races joining the next task against the deadline; variant index 1 means the sleep won
        // and the remaining tasks are aborted below.
        auto next = co_await (tasks->join_next() || clock.sleep_until(deadline));
        if (next.index() == 1) {
            break;
        }
        const auto& joined = std::get<0>(next);
        // A joined task that ended with an error is logged but does not stop the wait for the
        // others.
        if (joined && !*joined) {
            log::event(Level::warn, kTarget, "unexpected error in task shutdown: {}", joined->error().message());
        }
    }
    if (tasks->size() == 0) {
        log::event(Level::trace, kTarget, "tasks finished in time, shutdown complete");
    } else {
        // The group holds three tasks: the relay actor, the UDP disco sender and the socket's
        // actor.
        log::event(Level::warn, kTarget, "tasks didn't finish in time, aborting remaining {}/3 tasks", tasks->size());
        co_await tasks->shutdown();
    }
    release(*inner);
    log::event(Level::trace, kTarget, "magicsock closed");
}

void MagicSock::re_stun(std::string_view reason) const { inner_->core->re_stun(reason); }

void MagicSock::network_change() const {
    // Non-blocking: when the actor's queue is full or closed the notice is dropped and only
    // logged.
    if (!inner_->core->actor_sender.try_send(SocketActorMessage(ActorNetworkChange{}))) {
        log::event(Level::debug, kTarget, "network change not passed on: the actor's queue is full or closed");
    }
}

std::string MagicSock::debug_string() const {
    const auto& core = *inner_->core;
    // The shared lock keeps both local addresses consistent while they are formatted.
    std::shared_lock lock(core.sockets.local_addrs_mutex);
    return fmt::format(
        "MagicSock {{ me: {:?}, proxy_url: {}, secret_key: {}, secret_encryption_key: {}, local_addrs: ({}, {}), "
        "closing: {}, closed: {}, relay_map: {} relays, my_relay: {}, node_map: {} nodes, disco_secrets: "
        "DiscoSecrets({} entries), discovery: {}, direct_addrs: {} }}",
        core.me_short, core.proxy_url ? "Some(..)" : "None", SecretKey::debug_string(),
        disco::EncryptionKey::debug_string(), core.sockets.local_v4.to_string(),
        core.sockets.local_v6 ? core.sockets.local_v6->to_string() : "None", core.closing.load(), core.closed.load(),
        core.relay_map.nodes().size(), core.my_relay.get() ? core.my_relay.get()->text() : "None",
        core.node_map.node_count(), core.disco_secrets.size(), core.discovery ? core.discovery->debug_string() : "None",
        core.direct_addrs.get() ? core.direct_addrs.get()->size() : 0);
}

}  // namespace pellix
