// The node's QUIC endpoint: identified by its secret key, sending through the
// magic socket, dialling other nodes by node address and handing incoming
// connections to the protocol router.
//
//   auto ep = co_await Endpoint::builder().secret_key(key).bind();
//   auto conn = co_await ep->connect(NodeAddr(peer), "/pellix-bytes/4");
//
// `Endpoint` is a cheap handle: copies act on the same endpoint, from any
// thread. `Connection` is a QUIC connection whose peer proved its node id.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellix-relay/dns/resolver.hpp"
#include "pellix/base/error.hpp"
#include "pellix/base/key.hpp"
#include "pellix/base/node_addr.hpp"
#include "pellix/discovery/discovery.hpp"
#include "pellix/discovery/task.hpp"
#include "pellix/endpoint/rtt_actor.hpp"
#include "pellix/endpoint/tls.hpp"
#include "pellix/magicsock/magicsock.hpp"
#include "pellix/quic/connection.hpp"
#include "pellix/quic/endpoint.hpp"
#include "platform/runtime/awaitable.hpp"

namespace pellix {

// What every connection of one endpoint shares.
struct StaticConfig {
    TlsConfig tls_config;
    std::shared_ptr<const quic::TransportConfig> transport_config;
    bool keylog = false;
    std::string debug_string() const;
};

struct ConnectOptions {
    std::vector<std::string> additional_alpns;
    std::shared_ptr<const quic::TransportConfig> transport_config;  // none: the endpoint's
};

struct ConnectError {
    enum class Kind : uint8_t { SelfConnect, AddNodeAddr, NoAddressingInfo, QuicConnect, Handshake };
    Kind kind;
    Error error;  // message and causes
    std::optional<quic::ConnectionError> connection;  // Handshake: the QUIC error
    std::string to_string() const { return error.chain(); }
};

class Endpoint;

// An established connection whose remote node id the handshake proved.
class Connection : public quic::Connection {
public:
    Connection(quic::Connection inner, TlsAuthentication auth) : quic::Connection(std::move(inner)), tls_auth_(auth) {}
    // Makes the connection and registers it for path-change handling.
    static Connection make(quic::Connection inner, const Endpoint& endpoint, std::optional<NodeId> expected_remote);

    TlsAuthentication tls_auth() const { return tls_auth_; }
    // The node id the peer's certificate proves.
    std::expected<NodeId, Error> remote_node_id() const;

private:
    TlsAuthentication tls_auth_;
};

class Connecting;

// A connection whose handshake is under way.
class Connecting {
public:
    Connecting(quic::Connecting inner, Endpoint endpoint, std::optional<NodeId> remote,
               std::optional<DiscoveryTask> discovery);
    Connecting(Connecting&&) noexcept;
    Connecting& operator=(Connecting&&) noexcept;
    ~Connecting();

    // The ALPN the handshake settled on, as soon as the peer's first flight
    // was read; errors: the connection's end, "no ALPN protocol available".
    selvras::rt::awaitable<std::expected<std::string, Error>> alpn();
    // Completes the handshake; the QUIC error on failure.
    selvras::rt::awaitable<std::expected<Connection, quic::ConnectionError>> complete();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// An incoming connection attempt.
class Incoming {
public:
    Incoming(quic::Incoming inner, Endpoint endpoint);
    Incoming(Incoming&&) noexcept;
    Incoming& operator=(Incoming&&) noexcept;
    ~Incoming();
    Connecting accept() &&;
    boost::asio::ip::udp::endpoint remote_address() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

class Builder {
public:
    Builder();

    Builder&& secret_key(SecretKey key) &&;
    Builder&& relay_mode(RelayMode mode) &&;
    Builder&& alpns(std::vector<std::string> alpns) &&;
    Builder&& transport_config(quic::TransportConfig config) &&;
    Builder&& keylog(bool on) &&;
    // Adds a service factory; at bind each is called once with the secret
    // key, in the order added.
    Builder&& discovery(DiscoveryFactory factory) &&;
    // Adds the signed-record publisher and DNS discovery, in that order,
    // after any factory added before.
    Builder&& add_default_discovery() &&;
    Builder&& discovery_user_data(UserData data) &&;
    Builder&& known_nodes(std::vector<NodeAddr> nodes) &&;
    Builder&& bind_addr_v4(SocketAddr addr) &&;
    Builder&& bind_addr_v6(SocketAddr addr) &&;
    Builder&& tls_auth(TlsAuthentication auth) &&;
    Builder&& limits(quic::EndpointLimits limits) &&;
    // The clock of the socket's timing rules (ping expiry, trust, pruning);
    // the system clock by default.
    Builder&& clock(std::shared_ptr<selvras::rt::Clock> clock) &&;
    // What carries the socket's relay traffic; see RelayActorSpawner.
    Builder&& relay_actor(RelayActorSpawner spawner) &&;
    // The resolver of every lookup the endpoint makes; by default one on
    // the system's configuration.
    Builder&& dns_resolver(DnsResolver resolver) &&;
    // The port-mapping service; by default the one that asks the default
    // gateway (PortMapClient). Null: no port mapping.
    Builder&& port_mapper(std::shared_ptr<netreport::PortMapper> mapper) &&;
    // The network report; by default a new one that probes the relay map
    // from the socket (a test gives a stand-in).
    Builder&& net_report(netreport::NetReportClient client) &&;

    const RelayMode& relay_mode_setting() const { return relay_mode_; }

    // Binds the sockets and starts the endpoint on the calling runtime.
    selvras::rt::awaitable<std::expected<Endpoint, Error>> bind() &&;

private:
    std::optional<SecretKey> secret_key_;
    RelayMode relay_mode_;
    std::vector<std::string> alpns_;
    quic::TransportConfig transport_;
    bool keylog_ = false;
    std::vector<DiscoveryFactory> discovery_;
    std::optional<UserData> user_data_;
    std::vector<NodeAddr> known_nodes_;
    std::optional<SocketAddr> addr_v4_;
    std::optional<SocketAddr> addr_v6_;
    TlsAuthentication tls_auth_ = TlsAuthentication::RawPublicKey;
    quic::EndpointLimits limits_;
    std::shared_ptr<selvras::rt::Clock> clock_;
    RelayActorSpawner relay_actor_;
    std::optional<DnsResolver> dns_resolver_;
    std::shared_ptr<netreport::PortMapper> port_mapper_ = std::make_shared<netreport::PortMapClient>();
    std::optional<netreport::NetReportClient> net_report_;
};

class Endpoint {
public:
    // Default settings; relay mode Staging when PELLIX_FORCE_STAGING_RELAYS is
    // set to non-empty text, Default otherwise.
    static Builder builder();

    NodeId node_id() const;
    const SecretKey& secret_key() const;
    const StaticConfig& static_config() const;
    const MagicSock& magic_sock() const;
    const EndpointMetrics& metrics() const;
    const DnsResolver& dns_resolver() const;
    // This node's id and the addresses its sockets can be reached at.
    NodeAddr node_addr() const;
    std::vector<SocketAddr> bound_sockets() const;

    // Later incoming handshakes negotiate against `alpns`.
    void set_alpns(std::vector<std::string> alpns) const;

    selvras::rt::awaitable<std::expected<Connection, ConnectError>> connect(NodeAddr addr, std::string alpn) const;
    selvras::rt::awaitable<std::expected<Connecting, ConnectError>> connect_with_opts(NodeAddr addr, std::string alpn,
                                                                                      ConnectOptions options) const;
    std::expected<void, Error> add_node_addr(NodeAddr addr) const;
    std::expected<void, Error> add_node_addr_with_source(NodeAddr addr, std::string source) const;
    bool needs_discovery(const NodeId& node) const;
    bool has_discovery() const;
    // Everything discovery finds from now on (see DiscoverySubscribers).
    selvras::rt::BroadcastReceiver<DiscoveryItem> discovery_stream() const;

    // The next incoming attempt; none once the endpoint is closed.
    selvras::rt::awaitable<std::optional<Incoming>> accept() const;
    selvras::rt::awaitable<void> wait_incoming() const;
    std::optional<Incoming> try_accept() const;

    // Closes every connection (code 0, empty reason), waits until QUIC has
    // none left, then stops the socket. Returns at once when already closed.
    selvras::rt::awaitable<void> close() const;
    bool is_closed() const;

    const RttHandle& rtt_actor() const;

    struct Inner;

private:
    friend class Builder;
    explicit Endpoint(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
    std::shared_ptr<Inner> inner_;
};

}  // namespace pellix
