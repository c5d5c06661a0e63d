// The socket record, its handle, construction, adding node addresses and
// closing.
#include "pellix/magicsock/magicsock.hpp"

#include <fmt/format.h>

#include "pellix/base/log.hpp"
#include "pellix/magicsock/core.hpp"
#include "pellix/magicsock/tasks.hpp"
#include "platform/runtime/runtime.hpp"

namespace pellix {

namespace rt = selvras::rt;
using log::Level;

namespace {
constexpr std::string_view kTarget = "pellix::magicsock";
}

MagicSock::Core::Core(MagicSockOptions& o, BoundSockets bound, rt::Handle rt_handle,
                      rt::Sender<SocketActorMessage> actor, rt::Sender<UdpDiscoItem> udp_disco,
                      RelayDatagramSendChannelSender relay_send, std::shared_ptr<RelayDatagramRecvQueue> relay_recv,
                      rt::Sender<RelayActorCommand> relay_actor)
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
      node_map(o.node_map, o.metrics.magicsock, o.clock),
      actor_sender(std::move(actor)),
      udp_disco_sender(std::move(udp_disco)),
      relay_datagram_send_channel(std::move(relay_send)),
      relay_datagram_recv_queue(std::move(relay_recv)),
      relay_actor_sender(std::move(relay_actor)) {
    sockets.v4 = std::move(bound.v4);
    sockets.v6 = std::move(bound.v6);
    if (auto local = sockets.v4->local_addr()) {
        sockets.local_v4 = SocketAddr::from_endpoint(*local);
        sockets.port = local->port();
    }
    if (sockets.v6) {
        if (auto local = sockets.v6->local_addr()) {
            sockets.local_v6 = SocketAddr::from_endpoint(*local);
        }
    }
}

std::expected<void, Error> MagicSock::Core::add_node_addr(NodeAddr addr, const Source& source) {
    std::size_t pruned = 0;
    if (const auto own = direct_addrs.get()) {
        for (const auto& mine : *own) {
            if (addr.direct_addresses.erase(mine.addr) > 0) {
                log::event(Level::warn, kTarget, "not adding our addr for node node_id={} my_addr={} source={}",
                           addr.node_id.short_hex(), mine.addr.to_string(), source.to_string());
                ++pruned;
            }
        }
    }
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
    // Set once at spawn. The actor ends on its own at shutdown; the others
    // read until they are aborted.
    rt::JoinHandle<void> actor;
    std::vector<rt::JoinHandle<void>> readers;
};

std::expected<MagicSock, Error> MagicSock::spawn(MagicSockOptions options) {
    auto handle = rt::Handle::current();
    if (!options.clock) {
        options.clock = std::make_shared<rt::SystemClock>();
    }
    auto bound = bind_sockets(handle.executor(), options.addr_v4, options.addr_v6);
    if (!bound) {
        return std::unexpected(bound.error());
    }
    auto [relay_send, relay_receive] = new_relay_datagram_send_channel();
    auto relay_recv = std::make_shared<RelayDatagramRecvQueue>();
    auto [command_send, command_receive] = new_relay_actor_command_channel();
    auto [actor_send, actor_receive] = rt::channel<SocketActorMessage>(kActorChannelCapacity);
    auto [disco_send, disco_receive] = rt::channel<UdpDiscoItem>(kUdpDiscoQueueCapacity);
    auto inner = std::make_shared<Inner>();
    inner->core = std::make_shared<Core>(options, std::move(*bound), handle, std::move(actor_send),
                                         std::move(disco_send), std::move(relay_send), relay_recv,
                                         std::move(command_send));
    auto& core = inner->core;
    inner->quic = quic::QuicEndpoint::create(handle.executor(), core, options.server_config, options.limits);
    inner->actor = handle.spawn(run_actor(core, std::move(actor_receive)));
    inner->readers.push_back(handle.spawn(run_receiver(core, inner->quic)));
    inner->readers.push_back(handle.spawn(run_udp_disco_sender(core, std::move(disco_receive))));
    core->store_direct_addresses(core->local_direct_addrs());
    MagicSock sock(inner);
    if (options.relay_actor) {
        inner->readers.push_back(options.relay_actor(
            sock, RelayActorInputs{relay_recv, std::move(relay_receive), std::move(command_receive)}));
    }
    return sock;
}

const NodeId& MagicSock::node_id() const { return inner_->core->me; }

std::expected<void, Error> MagicSock::add_node_addr(NodeAddr addr, const Source& source) const {
    return inner_->core->add_node_addr(std::move(addr), source);
}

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
    std::shared_lock lock(sockets.local_addrs_mutex);
    std::vector<SocketAddr> out{sockets.local_v4};
    if (sockets.local_v6) {
        out.push_back(*sockets.local_v6);
    }
    return out;
}

bool MagicSock::is_closing() const { return inner_->core->closing.load(); }
bool MagicSock::is_closed() const { return inner_->core->closed.load(); }

rt::awaitable<void> MagicSock::close() const {
    auto inner = inner_;
    auto& core = *inner->core;
    log::event(Level::trace, kTarget, "close{{me={}}}: magicsock closing...", core.me_short);
    inner->quic->close_all(0, "");
    co_await inner->quic->wait_idle();
    if (core.closed.load()) {
        co_return;
    }
    core.closing.store(true);
    SocketActorMessage shutdown = ActorShutdown{};
    (void)core.actor_sender.try_send(std::move(shutdown));
    core.closed.store(true);
    auto joined = co_await rt::timeout(std::chrono::milliseconds(100), [&]() -> rt::awaitable<void> {
        auto result = co_await inner->actor.join();
        if (!result && result.error().is_panic()) {
            log::event(Level::warn, kTarget, "unexpected error in task shutdown: {}", result.error().message());
        }
    }());
    if (!joined) {
        log::event(Level::warn, kTarget, "the socket's actor did not finish in time, aborting it");
        inner->actor.abort();
    }
    for (auto& task : inner->readers) {
        task.abort();
    }
    core.relay_datagram_recv_queue->close();
    core.sockets.v4->close();
    if (core.sockets.v6) {
        core.sockets.v6->close();
    }
    log::event(Level::trace, kTarget, "magicsock closed");
}

}  // namespace pellix
