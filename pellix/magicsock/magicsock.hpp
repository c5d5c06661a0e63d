// The socket under the QUIC endpoint. QUIC addresses a node by the IPv6
// address that stands for it (`NodeIdMappedAddr`); the socket sends those
// datagrams along the node's paths and shows datagrams from a known node's
// addresses to QUIC as coming from that node's mapped address.
//
// This socket carries direct UDP only, over one IPv4 socket and, when it
// can be bound, one IPv6 socket; relay paths, disco messages and STUN come
// with the relay client and the path selection. Its interface is the one
// the endpoint relies on.
//
// A `MagicSock` is a cheap handle; copies share one socket. Any thread may
// use it. The receive tasks run on the runtime that called `spawn`.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "pellix/base/error.hpp"
#include "pellix/base/key.hpp"
#include "pellix/base/node_addr.hpp"
#include "pellix/base/watchable.hpp"
#include "pellix/discovery/discovery.hpp"
#include "pellix/magicsock/metrics.hpp"
#include "pellix/magicsock/node_map.hpp"
#include "pellix/quic/endpoint.hpp"
#include "platform/runtime/awaitable.hpp"

namespace pellix {

struct MagicSockOptions {
    explicit MagicSockOptions(SecretKey key) : secret_key(std::move(key)) {}

    std::optional<SocketAddr> addr_v4;  // default 0.0.0.0:0
    std::optional<SocketAddr> addr_v6;  // default [::]:0
    std::vector<NodeAddr> node_map;     // known nodes
    std::optional<UserData> discovery_user_data;
    std::optional<std::string> proxy_url;
    quic::ServerConfig server_config;
    quic::EndpointLimits limits;
    RelayMap relay_map = RelayMap::empty();
    EndpointMetrics metrics;
    SecretKey secret_key;
    std::shared_ptr<Discovery> discovery;
    uint8_t relay_protocol = 0;
};

class MagicSock {
public:
    // Binds the UDP sockets, makes the QUIC endpoint and starts receiving.
    // Failing to bind IPv4 fails ("bind IPv4 failed"); failing to bind IPv6
    // is only logged.
    static std::expected<MagicSock, Error> spawn(MagicSockOptions options);

    const NodeId& node_id() const;

    // Adds what `addr` says of a node, less this socket's own addresses.
    std::expected<void, Error> add_node_addr(NodeAddr addr, const Source& source);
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
    Watchable<std::optional<std::set<SocketAddr>>>& direct_addresses() const;
    Watchable<std::optional<RelayUrl>>& home_relay() const;
    const RelayMap& relay_map() const;

    // The local address QUIC sees for every datagram of this socket.
    boost::asio::ip::udp::endpoint quic_local_addr() const;
    // The addresses the sockets are bound to.
    std::vector<SocketAddr> bound_addrs() const;

    bool is_closing() const;
    bool is_closed() const;
    // Closes every connection (code 0), waits until QUIC has none left, then
    // stops the receive tasks (at most 100 ms, then they are aborted).
    selvras::rt::awaitable<void> close() const;

    struct Inner;

private:
    explicit MagicSock(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
    std::shared_ptr<Inner> inner_;
};

}  // namespace pellix
