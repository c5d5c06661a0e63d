/*
 * Builds and runs the node's QUIC endpoint over the magic socket. Builder collects settings, and
 * bind turns them into a shared StaticConfig, one discovery service and socket options, spawns the
 * MagicSock, and wraps it with the config and resolver in a reference-counted Inner that every
 * Endpoint copy shares. Outgoing dials go connect_with_opts, then Connecting::complete, then
 * Connection::make, which registers the finished connection with the rtt actor. Incoming attempts
 * take the same Connecting path, but with no expected remote id and no discovery task.
 */
#include "pellix/endpoint/endpoint.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "pellix/base/log.hpp"
#include "pellix/discovery/dns.hpp"
#include "pellix/discovery/pkarr.hpp"
#include "platform/runtime/runtime.hpp"

namespace pellix {

namespace rt = selvras::rt;
using log::Level;

namespace {
constexpr std::string_view kTarget = "pellix::endpoint";
// Passed as the discovery delay only when the caller supplied addressing for a node that already
// has a send address.
constexpr auto kDiscoveryDelay = std::chrono::milliseconds(500);
}  // namespace

// The state shared by all copies of one Endpoint; each copy holds it through a shared_ptr.
struct Endpoint::Inner {
    Inner(MagicSock sock, std::shared_ptr<const StaticConfig> config, DnsResolver resolver)
        : msock(std::move(sock)), static_config(std::move(config)), dns_resolver(std::move(resolver)) {}
    MagicSock msock;
    std::shared_ptr<const StaticConfig> static_config;
    // Built from msock's metrics, so msock must stay declared before rtt, because members are
    // initialised in declaration order.
    std::shared_ptr<RttHandle> rtt = std::make_shared<RttHandle>(msock.metrics().magicsock);
    DnsResolver dns_resolver;
};

std::string StaticConfig::debug_string() const {
    return fmt::format("StaticConfig {{ tls_config: {}, transport_config: .., keylog: {} }}",
                       tls_config.debug_string(), keylog);
}

// ---- Connection

Connection Connection::make(quic::Connection inner, const Endpoint& endpoint, std::optional<NodeId> expected_remote) {
    // The endpoint's TLS authentication mode is stored with the connection, so remote_node_id
    // reads the peer certificates in that same mode.
    Connection conn(std::move(inner), endpoint.static_config().tls_config.auth());
    std::optional<NodeId> remote = expected_remote;
    // Accepted connections arrive with no expected id, so it is read from the peer certificate. If
    // that fails, the connection is still returned, only without rtt registration.
    if (!remote) {
        auto id = conn.remote_node_id();
        if (!id) {
            log::event(Level::warn, kTarget, "failed to get remote node id: {:#}", id.error());
            return conn;
        }
        remote = *id;
    }
    // This failure and the one below are logged, and the usable connection is returned anyway;
    // only the rtt registration is skipped.
    auto stream = endpoint.magic_sock().node_map().conn_type(*remote);
    if (!stream) {
        log::event(Level::warn, kTarget, "failed to create conn_type stream: {}", stream.error());
        return conn;
    }
    stream->mark_current_unseen();
    RttMessage message{conn.weak(), std::move(*stream), *remote};
    if (auto sent = endpoint.rtt_actor().register_connection(std::move(message)); !sent) {
        log::event(Level::warn, kTarget, "rtt-actor not reachable: {}", sent.error().message());
    }
    return conn;
}

std::expected<NodeId, Error> Connection::remote_node_id() const {
    std::optional<std::vector<std::vector<uint8_t>>> certs;
    // Certificates are fetched only when a certificate type was negotiated; otherwise nullopt goes
    // to peer_node_id_from_certs, which produces the result.
    if (peer_certificate_type()) {
        certs = peer_certificates();
    }
    return peer_node_id_from_certs(certs, tls_auth_);
}

// ---- Connecting

struct Connecting::State {
    quic::Connecting inner;
    Endpoint endpoint;
    std::optional<NodeId> remote;
    std::optional<DiscoveryTask> discovery;
};

Connecting::Connecting(quic::Connecting inner, Endpoint endpoint, std::optional<NodeId> remote,
                       std::optional<DiscoveryTask> discovery)
    : state_(std::make_unique<State>(State{std::move(inner), std::move(endpoint), remote, std::move(discovery)})) {}
Connecting::Connecting(Connecting&&) noexcept = default;
Connecting& Connecting::operator=(Connecting&&) noexcept = default;
Connecting::~Connecting() = default;

rt::awaitable<std::expected<std::string, Error>> Connecting::alpn() {
    // A transport failure and an empty protocol both become Error, the latter with its own
    // message, so callers can tell a failed handshake from one that negotiated nothing.
    auto alpn = co_await state_->inner.alpn();
    if (!alpn) {
        co_return std::unexpected(Error(alpn.error().to_string()));
    }
    if (alpn->empty()) {
        co_return std::unexpected(Error("no ALPN protocol available"));
    }
    co_return std::move(*alpn);
}

rt::awaitable<std::expected<Connection, quic::ConnectionError>> Connecting::complete() {
    auto done = co_await state_->inner.handshake();
    if (!done) {
        co_return std::unexpected(done.error());
    }
    auto conn = Connection::make(std::move(*done), state_->endpoint, state_->remote);
    // After a successful handshake, the discovery task started by connect_with_opts is released.
    // On failure the early return keeps it with this Connecting until it is destroyed.
    state_->discovery.reset();
    co_return conn;
}

// ---- Incoming

struct Incoming::State {
    quic::Incoming inner;
    Endpoint endpoint;
};

Incoming::Incoming(quic::Incoming inner, Endpoint endpoint)
    : state_(std::make_unique<State>(State{std::move(inner), std::move(endpoint)})) {}
Incoming::Incoming(Incoming&&) noexcept = default;
Incoming& Incoming::operator=(Incoming&&) noexcept = default;
Incoming::~Incoming() = default;

Connecting Incoming::accept() && {
    // Moves the state out, leaving this Incoming without state, so remote_address must not be
    // called after accept. The && qualifier limits accept to rvalues, and the resulting Connecting
    // has no expected remote and no discovery task.
    auto state = std::move(state_);
    return Connecting(std::move(state->inner).accept(), std::move(state->endpoint), std::nullopt, std::nullopt);
}

boost::asio::ip::udp::endpoint Incoming::remote_address() const { return state_->inner.remote_address(); }

// ---- Builder

Builder::Builder() {
    // Defaults are a one-second keep-alive and staging relays when staging_servers_forced reports
    // so; the setters below override both.
    transport_.keep_alive_interval = std::chrono::seconds(1);
    relay_mode_ = staging_servers_forced() ? RelayMode::staging() : RelayMode::default_mode();
}

// Every setter is &&-qualified and returns the same object as an rvalue, so calls chain on a
// temporary, as in Endpoint::builder().secret_key(k).bind(); a named builder must be std::move'd
// first.
Builder&& Builder::secret_key(SecretKey key) && {
    secret_key_.emplace(std::move(key));
    return std::move(*this);
}
Builder&& Builder::relay_mode(RelayMode mode) && {
    relay_mode_ = std::move(mode);
    return std::move(*this);
}
Builder&& Builder::alpns(std::vector<std::string> list) && {
    alpns_ = std::move(list);
    return std::move(*this);
}
Builder&& Builder::transport_config(quic::TransportConfig config) && {
    transport_ = config;
    return std::move(*this);
}
Builder&& Builder::keylog(bool on) && {
    keylog_ = on;
    return std::move(*this);
}
Builder&& Builder::discovery(DiscoveryFactory factory) && {
    // Factories only accumulate here; none is called before bind.
    discovery_.push_back(std::move(factory));
    return std::move(*this);
}
Builder&& Builder::add_default_discovery() && {
    discovery_.push_back(default_pkarr_publisher_builder);
    discovery_.push_back(default_dns_discovery_builder);
    return std::move(*this);
}
Builder&& Builder::discovery_user_data(UserData data) && {
    user_data_ = std::move(data);
    return std::move(*this);
}
Builder&& Builder::known_nodes(std::vector<NodeAddr> nodes) && {
    known_nodes_ = std::move(nodes);
    return std::move(*this);
}
Builder&& Builder::bind_addr_v4(SocketAddr addr) && {
    addr_v4_ = addr;
    return std::move(*this);
}
Builder&& Builder::bind_addr_v6(SocketAddr addr) && {
    addr_v6_ = addr;
    return std::move(*this);
}
Builder&& Builder::tls_auth(TlsAuthentication auth) && {
    tls_auth_ = auth;
    return std::move(*this);
}
Builder&& Builder::limits(quic::EndpointLimits limits) && {
    limits_ = limits;
    return std::move(*this);
}
Builder&& Builder::clock(std::shared_ptr<rt::Clock> clock) && {
    clock_ = std::move(clock);
    return std::move(*this);
}
Builder&& Builder::relay_actor(RelayActorSpawner spawner) && {
    relay_actor_ = std::move(spawner);
    return std::move(*this);
}
Builder&& Builder::dns_resolver(DnsResolver resolver) && {
    dns_resolver_.emplace(std::move(resolver));
    return std::move(*this);
}

Builder&& Builder::port_mapper(std::shared_ptr<netreport::PortMapper> mapper) && {
    port_mapper_ = std::move(mapper);
    return std::move(*this);
}

Builder&& Builder::net_report(netreport::NetReportClient client) && {
    net_report_.emplace(std::move(client));
    return std::move(*this);
}

rt::awaitable<std::expected<Endpoint, Error>> Builder::bind() && {
    auto relay_map = relay_mode_.relay_map();
    // Without a configured key, each bind gets a freshly generated identity and therefore a new
    // node id.
    SecretKey key = secret_key_ ? *secret_key_ : SecretKey::generate();
    auto transport = std::make_shared<const quic::TransportConfig>(transport_);
    // One transport config object is shared by the static config and the server config below.
    auto static_config = std::make_shared<const StaticConfig>(StaticConfig{TlsConfig(tls_auth_, key), transport, keylog_});
    std::vector<std::shared_ptr<Discovery>> services;
    for (auto& make : discovery_) {
        // A factory that returns null is skipped, so its service is simply absent.
        if (auto service = make(key)) {
            services.push_back(std::move(service));
        }
    }
    std::shared_ptr<Discovery> discovery;
    // With no service, discovery stays null and has_discovery reports false. A single service is
    // used directly, and several are wrapped in ConcurrentDiscovery in the order their factories
    // were added.
    if (services.size() == 1) {
        discovery = std::move(services.front());
    } else if (services.size() > 1) {
        discovery = std::make_shared<ConcurrentDiscovery>(std::move(services));
    }
    MagicSockOptions options(key);
    options.addr_v4 = addr_v4_;
    options.addr_v6 = addr_v6_;
    options.node_map = std::move(known_nodes_);
    options.discovery_user_data = std::move(user_data_);
    // The server config is fixed here with the builder's ALPNs; set_alpns replaces it later.
    options.server_config = static_config->tls_config.make_server_config(alpns_, keylog_, transport);
    options.limits = limits_;
    options.relay_map = std::move(relay_map);
    options.discovery = std::move(discovery);
    options.clock = std::move(clock_);
    options.relay_actor = std::move(relay_actor_);
    options.port_mapper = std::move(port_mapper_);
    options.net_report = std::move(net_report_);
    // The same resolver value goes into the socket options and into Inner, which dns_resolver()
    // returns.
    DnsResolver dns_resolver = dns_resolver_ ? std::move(*dns_resolver_) : DnsResolver();
    options.dns_resolver = dns_resolver;
    auto msock = co_await MagicSock::spawn(std::move(options));
    if (!msock) {
        co_return std::unexpected(msock.error());
    }
    log::event(Level::trace, kTarget, "ep{{me={}}}: created magicsock", key.public_key().short_hex());
    log::event(Level::debug, kTarget, "ep{{me={}}}: pellix Endpoint created", key.public_key().short_hex());
    co_return Endpoint(
        std::make_shared<Endpoint::Inner>(std::move(*msock), std::move(static_config), std::move(dns_resolver)));
}

// ---- Endpoint

Builder Endpoint::builder() { return Builder(); }

// The node id is the public half of the key the TLS config was built with.
NodeId Endpoint::node_id() const { return inner_->static_config->tls_config.secret_key().public_key(); }
const SecretKey& Endpoint::secret_key() const { return inner_->static_config->tls_config.secret_key(); }
const StaticConfig& Endpoint::static_config() const { return *inner_->static_config; }
const MagicSock& Endpoint::magic_sock() const { return inner_->msock; }
const EndpointMetrics& Endpoint::metrics() const { return inner_->msock.metrics(); }
const DnsResolver& Endpoint::dns_resolver() const { return inner_->dns_resolver; }
const RttHandle& Endpoint::rtt_actor() const { return *inner_->rtt; }
std::vector<SocketAddr> Endpoint::bound_sockets() const { return inner_->msock.bound_addrs(); }

// Direct addresses are included only when the watcher currently holds a value, and relay_url is
// whatever home_relay holds right now.
NodeAddr Endpoint::node_addr() const {
    NodeAddr addr(node_id());
    if (auto direct = inner_->msock.direct_addresses().get()) {
        for (const auto& a : *direct) {
            addr.direct_addresses.insert(a.addr);
        }
    }
    addr.relay_url = inner_->msock.home_relay().get();
    return addr;
}

// Only the server config is rebuilt, keeping the current keylog and transport settings. Outgoing
// dials are unaffected, because each one builds its own client config from the requested ALPNs.
void Endpoint::set_alpns(std::vector<std::string> alpns) const {
    const auto& config = *inner_->static_config;
    inner_->msock.endpoint().set_server_config(
        config.tls_config.make_server_config(std::move(alpns), config.keylog, config.transport_config));
}

std::expected<void, Error> Endpoint::add_node_addr(NodeAddr addr) const {
    // Our own id is refused before the socket sees it. This and add_node_addr_with_source share
    // the check and differ only in the recorded source.
    if (addr.node_id == node_id()) {
        return std::unexpected(Error(fmt::format(
            "Adding our own address is not supported ({} is the node id of this node)", node_id().short_hex())));
    }
    return inner_->msock.add_node_addr(std::move(addr), Source::app());
}

std::expected<void, Error> Endpoint::add_node_addr_with_source(NodeAddr addr, std::string source) const {
    if (addr.node_id == node_id()) {
        return std::unexpected(Error(fmt::format(
            "Adding our own address is not supported ({} is the node id of this node)", node_id().short_hex())));
    }
    return inner_->msock.add_node_addr(std::move(addr), Source::named_app(std::move(source)));
}

bool Endpoint::needs_discovery(const NodeId& node) const { return discovery_needed(*this, node); }
bool Endpoint::has_discovery() const { return inner_->msock.discovery() != nullptr; }
rt::BroadcastReceiver<DiscoveryItem> Endpoint::discovery_stream() const {
    return inner_->msock.discovery_subscribers().subscribe();
}

rt::awaitable<std::expected<Connection, ConnectError>> Endpoint::connect(NodeAddr addr, std::string alpn) const {
    // The short id is taken before addr is moved into connect_with_opts, so the log below can
    // still use it.
    const auto remote = addr.node_id.short_hex();
    auto connecting = co_await connect_with_opts(std::move(addr), alpn, ConnectOptions{});
    if (!connecting) {
        co_return std::unexpected(connecting.error());
    }
    auto conn = co_await connecting->complete();
    if (!conn) {
        // On handshake failure the QUIC error is kept both in the cause chain and in the
        // connection field, so callers can inspect it, e.g. its TLS alert.
        co_return std::unexpected(ConnectError{ConnectError::Kind::Handshake,
                                               Error("failed connecting to remote endpoint", Error(conn.error().to_string())),
                                               conn.error()});
    }
    log::event(Level::debug, kTarget, "connect{{me={} remote={} alpn={}}}: Connection established.",
               node_id().short_hex(), remote, alpn);
    co_return std::move(*conn);
}

rt::awaitable<std::expected<Connecting, ConnectError>> Endpoint::connect_with_opts(NodeAddr addr, std::string alpn,
                                                                                    ConnectOptions options) const {
    const NodeId node = addr.node_id;
    if (node == node_id()) {
        co_return std::unexpected(ConnectError{
            ConnectError::Kind::SelfConnect,
            Error(fmt::format("Connecting to ourself is not supported ({} is the node id of this node)",
                              node_id().short_hex())),
            std::nullopt});
    }
    // Non-empty addressing is recorded first, so the send-address check below can see it. A
    // failure here, for example when every address was pruned, aborts the dial as AddNodeAddr.
    const bool had_addressing = !addr.is_empty();
    if (had_addressing) {
        if (auto added = add_node_addr(addr); !added) {
            co_return std::unexpected(ConnectError{ConnectError::Kind::AddNodeAddr, added.error(), std::nullopt});
        }
    }
    auto no_info = [&](Error cause) {
        return ConnectError{
            ConnectError::Kind::NoAddressingInfo,
            Error(fmt::format("No addressing information for NodeId({}), unable to connect", node.short_hex()),
                  std::move(cause)),
            std::nullopt};
    };
    const auto& msock = inner_->msock;
    std::optional<NodeIdMappedAddr> mapped;
    std::optional<DiscoveryTask> discovery;
    // A mapping is used only when the socket also has somewhere to send; otherwise discovery has
    // to find one.
    if (msock.has_send_address(node)) {
        mapped = msock.get_mapping_addr(node);
    }
    if (mapped) {
        // A send address exists, so the dial goes ahead at once and discovery runs alongside, with
        // kDiscoveryDelay only when the caller supplied addressing. If starting discovery fails or
        // yields no task, that is ignored.
        auto task = DiscoveryTask::start_after_delay(*this, node,
                                                     had_addressing ? std::optional(kDiscoveryDelay) : std::nullopt);
        if (task && *task) {
            discovery = std::move(**task);
        }
    } else {
        // No send address, so discovery is mandatory. Its first result must arrive, and the
        // mapping and send address are checked again, because a result does not guarantee usable
        // addressing.
        auto task = DiscoveryTask::start(*this, node);
        if (!task) {
            co_return std::unexpected(
                no_info(Error("Discovery service required due to missing addressing information", task.error())));
        }
        auto first = co_await task->wait_first_result();
        if (!first) {
            co_return std::unexpected(no_info(Error("Discovery service failed", first.error())));
        }
        mapped = msock.get_mapping_addr(node);
        if (!mapped || !msock.has_send_address(node)) {
            co_return std::unexpected(no_info(Error("Discovery did not find addressing information")));
        }
        // The task is handed to Connecting, so it lives until complete succeeds or the Connecting
        // is destroyed.
        discovery = std::move(*task);
    }
    const auto& config = *inner_->static_config;
    // A per-connection transport config overrides the endpoint's when it is set.
    auto transport = options.transport_config ? options.transport_config : config.transport_config;
    // The requested ALPN comes first, then the extras in their given order.
    std::vector<std::string> alpns{std::move(alpn)};
    for (auto& extra : options.additional_alpns) {
        alpns.push_back(std::move(extra));
    }
    log::event(Level::debug, kTarget, "Attempting connection...{{mapped_addr={} direct_addresses={} relay_url={}}}",
               SocketAddr::from_endpoint(mapped->socket_addr()).to_string(), addr.direct_addresses.size(),
               addr.relay_url ? std::string(addr.relay_url->text()) : "None");
    auto client = config.tls_config.make_client_config(std::move(alpns), config.keylog, transport);
    // The dial targets the mapped address rather than any direct address. The node id is encoded
    // as the server name, and the test with a mismatched name shows the handshake fails when the
    // name does not match the peer.
    auto started = msock.endpoint().connect(client, mapped->socket_addr(), encode_server_name(node));
    if (!started) {
        co_return std::unexpected(ConnectError{ConnectError::Kind::QuicConnect, Error(started.error()), std::nullopt});
    }
    co_return Connecting(std::move(*started), *this, node, std::move(discovery));
}

rt::awaitable<std::optional<Incoming>> Endpoint::accept() const {
    // The handle is copied so the shared Inner outlives the suspension even if the Endpoint this
    // was called on goes away; wait_incoming and close do the same.
    auto self = *this;
    auto incoming = co_await inner_->msock.endpoint().accept();
    // No incoming attempt is reported as none, which the header describes as the closed endpoint's
    // answer.
    if (!incoming) {
        co_return std::nullopt;
    }
    co_return Incoming(std::move(*incoming), self);
}

rt::awaitable<void> Endpoint::wait_incoming() const {
    auto self = *this;
    co_await inner_->msock.endpoint().wait_incoming();
}

std::optional<Incoming> Endpoint::try_accept() const {
    auto incoming = inner_->msock.endpoint().try_accept();
    if (!incoming) {
        return std::nullopt;
    }
    return Incoming(std::move(*incoming), *this);
}

rt::awaitable<void> Endpoint::close() const {
    auto self = *this;
    // An already-closed socket returns at once, so a repeated close does nothing and logs nothing.
    if (inner_->msock.is_closed()) {
        co_return;
    }
    log::event(Level::debug, kTarget, "Connections closed");
    co_await inner_->msock.close();
}

bool Endpoint::is_closed() const { return inner_->msock.is_closed(); }

}  // namespace pellix
