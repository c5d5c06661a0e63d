// The magic socket: the one socket the QUIC endpoint runs over. QUIC
// addresses every remote node by the node's mapped address
// (`NodeIdMappedAddr`); the socket sends each datagram for that address to
// the node's best direct UDP address, through the node's relay server, or
// both, and shows every datagram from the node to QUIC as coming from its
// mapped address, whatever path it took. Beside QUIC it runs the sealed
// disco messages (ping, pong, call-me-maybe) that find, confirm and keep
// direct paths, and hands STUN datagrams to its network report, whose
// probes send from the socket's own UDP sockets: the public addresses the
// report learns are the socket's, and become its direct addresses.
//
// The socket never talks to a relay server itself: datagrams for relays go
// to the relay actor through the channels of relay_channels.hpp, and
// datagrams from relays come back through its receive queue.
//
// `MagicSock` is a cheap handle; copies share one socket. Any thread may use
// it. Its tasks (receiving, the socket's actor, the UDP disco sender) run on
// the runtime that called `spawn`.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pellix-relay/dns/resolver.hpp"
#include "pellix/base/error.hpp"
#include "pellix/base/key.hpp"
#include "pellix/base/node_addr.hpp"
#include "pellix/base/watchable.hpp"
#include "pellix/discovery/discovery.hpp"
#include "pellix/magicsock/mapped_addrs.hpp"
#include "pellix/magicsock/metrics.hpp"
#include "pellix/netreport/net_report.hpp"
#include "pellix/netreport/port_mapping.hpp"
#include "pellix/magicsock/node_map/node_map.hpp"
#include "pellix/magicsock/relay_channels.hpp"
#include "pellix/quic/endpoint.hpp"
#include "platform/net/net_monitor.hpp"
#include "platform/runtime/awaitable.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/runtime.hpp"

namespace pellix {

class MagicSock;

// The relay actor's ends of the socket's relay hand-offs, and the signal
// that stops it when the socket shuts down.
struct RelayActorInputs {
    std::shared_ptr<RelayDatagramRecvQueue> received;
    RelayDatagramSendChannelReceiver datagrams;
    selvras::rt::Receiver<RelayActorCommand> commands;
    selvras::rt::CancellationToken stop;
};
// The body of the relay actor's task for a new socket, in place of the relay
// actor that reaches relay servers (tests carry relay traffic in memory).
using RelayActorSpawner = std::function<selvras::rt::awaitable<void>(const MagicSock&, RelayActorInputs)>;
// Makes the network monitor; a test injects its own or a failure.
using NetMonitorFactory =
    std::function<selvras::rt::awaitable<std::expected<std::shared_ptr<selvras::net::NetMonitor>, Error>>()>;

struct MagicSockOptions {
    explicit MagicSockOptions(SecretKey key) : secret_key(std::move(key)) {}

    std::optional<SocketAddr> addr_v4;  // default 0.0.0.0:0
    std::optional<SocketAddr> addr_v6;  // default [::]:(IPv4 port + 1)
    std::vector<NodeAddr> node_map;     // known nodes
    std::optional<UserData> discovery_user_data;
    std::optional<std::string> proxy_url;
    quic::ServerConfig server_config;
    quic::EndpointLimits limits;
    // The relay servers; the network report probes them (STUN at each
    // node's `stun_port`) to learn our public addresses and the home relay.
    RelayMap relay_map = RelayMap::empty();
    EndpointMetrics metrics;
    SecretKey secret_key;
    std::shared_ptr<Discovery> discovery;
    uint8_t relay_protocol = 0;
    // The clock of every timing rule (ping expiry, trust, pruning).
    std::shared_ptr<selvras::rt::Clock> clock;  // none: the system clock
    RelayActorSpawner relay_actor;              // none: the relay actor
    std::optional<DnsResolver> dns_resolver;    // none: the system's configuration
    // The network report. None: a new client, on the socket's clock, that
    // probes `relay_map` from the socket's UDP sockets; a test may give a
    // client of an actor it plays.
    std::optional<netreport::NetReportClient> net_report;
    std::shared_ptr<netreport::PortMapper> port_mapper;  // none: no port mapping
    NetMonitorFactory net_monitor;                       // none: the system's monitor
};

class MagicSock {
public:
    // Binds the UDP sockets, makes the QUIC endpoint, starts the relay actor,
    // the UDP disco sender, the receiver and the socket's actor, and makes the
    // network monitor (the only wait). Failing to bind IPv4 fails ("bind IPv4
    // failed", with the cause); failing to bind IPv6 is only logged. Any
    // other failing step fails with its own error, and the tasks started
    // before it are stopped.
    static selvras::rt::awaitable<std::expected<MagicSock, Error>> spawn(MagicSockOptions options);

    const NodeId& node_id() const;

    // Adds what `addr` says of a node, less this socket's own addresses;
    // fails when nothing usable is left ("empty addressing info").
    std::expected<void, Error> add_node_addr(NodeAddr addr, const Source& source) const;
    // Whether the node map knows a relay URL or a direct address of `node`.
    bool has_send_address(const NodeId& node) const;
    std::optional<NodeIdMappedAddr> get_mapping_addr(const NodeId& node) const;

    NodeMap& node_map() const;
    quic::QuicEndpoint& endpoint() const;
    const std::shared_ptr<Discovery>& discovery() const;
    // Everything discovery found, for whoever listens.
    const DiscoverySubscribers& discovery_subscribers() const;
    // Publishes the home relay, the direct addresses and the user data
    // through the discovery service (when there is one).
    void announce_addresses() const;
    const EndpointMetrics& metrics() const;
    // This node's own direct addresses.
    Watchable<std::optional<std::set<DirectAddr>>>& direct_addresses() const;
    // The home relay.
    Watchable<std::optional<RelayUrl>>& home_relay() const;
    const RelayMap& relay_map() const;

    // The one local address QUIC sees: the IPv6 socket's, else the IPv4
    // socket's as an IPv4-mapped IPv6 address.
    boost::asio::ip::udp::endpoint local_addr() const;
    // The addresses the sockets are bound to (IPv4 first).
    std::vector<SocketAddr> bound_addrs() const;

    bool is_closing() const;
    bool is_closed() const;
    // Closes every connection (code 0), waits until QUIC has none left, then
    // tells the actor to shut down and gives the tasks 100 ms of the socket's
    // clock before it aborts them. A second close returns early.
    selvras::rt::awaitable<void> close() const;
    // Asks for our direct addresses to be updated; any thread.
    void re_stun(std::string_view reason) const;
    // Tells the actor that the network changed.
    void network_change() const;

    // "MagicSock { me: .., secret_key: SecretKey(..), .. }", secrets redacted.
    std::string debug_string() const;

    class Core;
    // The socket itself, for the parts of the stack built on it (the relay
    // actor, the socket's actor) and their tests.
    const std::shared_ptr<Core>& core() const;

    struct Inner;

private:
    explicit MagicSock(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
    // A construction step failed: stops the tasks already started and closes
    // the sockets.
    static selvras::rt::awaitable<void> close_tasks_after_failure(Inner& inner);
    std::shared_ptr<Inner> inner_;
};

}  // namespace pellix
