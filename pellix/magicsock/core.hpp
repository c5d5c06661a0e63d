// The magic socket itself (`MagicSock::Core`): its sockets, node map, key
// cache, relay hand-offs, flags and counters, and the operations of its send,
// receive and disco paths. The QUIC endpoint holds it as its socket; the
// socket's tasks, the relay actor and the socket's actor hold it too.
//
// The operations live in one file per family: sending (send.cpp), receiving
// (recv.cpp), disco in (disco_in.cpp) and out (disco_out.cpp), the relay
// hand-offs and the home relay (relay.cpp), binding (sockets.cpp); the
// record, adding node addresses and the handle are magicsock.cpp; the tasks
// are tasks.cpp.
//
// Nothing on the send and receive paths waits: sends are single attempts,
// hand-offs are offers, and a full or closed queue drops the item and says
// so. Any thread may call any operation. Locks, none held across a send or
// a wait: the node map's (then a node's connection-type watchable), the key
// cache's (only around one seal or open), `pending_call_me_maybes_mutex`,
// the relay channel's wakers list, `local_addrs_mutex` and
// `direct_addrs_mutex`.
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "pellix-relay/dns/resolver.hpp"
#include "pellix/base/error.hpp"
#include "pellix/base/key.hpp"
#include "pellix/base/node_addr.hpp"
#include "pellix/base/watchable.hpp"
#include "pellix/disco/disco.hpp"
#include "pellix/disco/shared_secret.hpp"
#include "pellix/discovery/discovery.hpp"
#include "pellix/magicsock/magicsock.hpp"
#include "pellix/magicsock/mapped_addrs.hpp"
#include "pellix/magicsock/metrics.hpp"
#include "pellix/magicsock/net_info.hpp"
#include "pellix/magicsock/node_map/node_map.hpp"
#include "pellix/magicsock/relay_channels.hpp"
#include "pellix/netreport/net_report.hpp"
#include "pellix/netreport/port_mapping.hpp"
#include "pellix/netreport/qad.hpp"
#include "pellix/quic/socket.hpp"
#include "platform/net/udp_batch.hpp"
#include "platform/net/udp_socket.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/waker.hpp"

namespace pellix {

// The socket actor's messages: closing, a ping whose pong did not come, the
// result of a direct-address update's network report (a null report: none
// was asked for), and a network change someone learned of.
struct ActorShutdown {};
struct EndpointPingExpired {
    std::size_t id;  // the node state's
    disco::TransactionId tx;
};
struct ActorNetReport {
    netreport::ReportResult result;
    std::string_view reason;  // a static text
};
struct ActorNetworkChange {};
using SocketActorMessage = std::variant<ActorShutdown, EndpointPingExpired, ActorNetReport, ActorNetworkChange>;
// "Shutdown", "EndpointPingExpired(3, <tx>)", "NetReport(Ok(..), \"periodic\")", "NetworkChange".
std::string debug_string(const SocketActorMessage& message);
inline constexpr std::size_t kActorChannelCapacity = 256;

// A disco message that waits, unsealed, for the UDP disco sender.
struct UdpDiscoItem {
    SocketAddr dst;
    NodeId node;
    disco::Message message;
};
inline constexpr std::size_t kUdpDiscoQueueCapacity = 256;

// Our direct addresses are fresh for a call-me-maybe this long after they
// were stored.
inline constexpr Duration kDirectAddrsFresh = std::chrono::seconds(27);

// What the network report's STUN probes send from: `socket` itself (its
// answers come back through the socket's receive path).
std::shared_ptr<netreport::UdpSendSocket> stun_send_socket(std::shared_ptr<selvras::net::UdpSocket> socket);

// The bound sockets: IPv4 always, IPv6 when it could be bound.
struct SocketState {
    uint16_t port = 0;  // the IPv4 socket's
    std::shared_ptr<selvras::net::UdpSocket> v4;
    std::shared_ptr<selvras::net::UdpSocket> v6;
    mutable std::shared_mutex local_addrs_mutex;
    SocketAddr local_v4 = SocketAddr::v4({0, 0, 0, 0}, 0);
    std::optional<SocketAddr> local_v6;
};

struct BoundSockets {
    std::shared_ptr<selvras::net::UdpSocket> v4;
    std::shared_ptr<selvras::net::UdpSocket> v6;  // none when IPv6 could not be bound
};
// IPv4 at `v4` (default 0.0.0.0:0), IPv6 at `v6` (default [::] on the IPv4
// port + 1), each falling back to a port the system chooses.
std::expected<BoundSockets, Error> bind_sockets(boost::asio::any_io_executor executor, std::optional<SocketAddr> v4,
                                                std::optional<SocketAddr> v6);
std::expected<std::shared_ptr<selvras::net::UdpSocket>, Error> bind_with_fallback(boost::asio::any_io_executor executor,
                                                                                  SocketAddr at);

// Where a disco packet came from; the path an answer goes back on.
class DiscoPacketSource {
public:
    static DiscoPacketSource udp(SocketAddr from) { return DiscoPacketSource(Udp{from}); }
    static DiscoPacketSource relay(RelayUrl url, NodeId node) { return DiscoPacketSource(Relay{std::move(url), node}); }

    bool is_relay() const { return std::holds_alternative<Relay>(value_); }
    SendAddr send_addr() const;
    // "Udp(1.2.3.4:5)" or "Relay(<url>, <short node id>)".
    std::string to_string() const;

private:
    struct Udp {
        SocketAddr from;
    };
    struct Relay {
        RelayUrl url;
        NodeId node;
    };
    explicit DiscoPacketSource(std::variant<Udp, Relay> v) : value_(std::move(v)) {}
    std::variant<Udp, Relay> value_;
};

// The disco key cache: one shared secret per peer. An entry is made only
// once a box from the peer opened (or when we seal for it), at most
// `capacity` entries are kept, and the entries of nodes pruned from the
// node map are dropped. Any thread; its mutex is held for one seal or open.
class DiscoSecrets {
public:
    explicit DiscoSecrets(std::size_t capacity) : capacity_(capacity) {}

    // Seals `body` for `peer`; false when the peer's key is refused.
    bool seal(const disco::EncryptionKey& own, const NodeId& peer, std::vector<uint8_t>& body);
    enum class OpenFailure : uint8_t { KeyRefused, InvalidNonce, Aead };
    std::expected<void, OpenFailure> open(const disco::EncryptionKey& own, const NodeId& peer,
                                          std::vector<uint8_t>& box);
    void remove(std::span<const NodeId> peers);
    std::size_t size() const;

private:
    void insert_locked(const NodeId& peer, const disco::SharedSecret& secret);

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::unordered_map<NodeId, disco::SharedSecret> secrets_;
};
inline constexpr std::size_t kMaxDiscoSecrets = kMaxNodes;

// The receive side's buffers: one batch receiver per UDP socket and room
// for relay datagrams. Owned by the receiving task.
struct RecvBuffers {
    static constexpr std::size_t kRecords = 16;
    explicit RecvBuffers(std::size_t relay_buffer_bytes = 65536);

    selvras::net::UdpReceiver v4;
    selvras::net::UdpReceiver v6;
    const std::size_t relay_buffer_bytes;
    std::unique_ptr<uint8_t[]> relay;  // kRecords buffers of relay_buffer_bytes
};

// What one receive poll gave: records for QUIC, nothing yet (the waker will
// be woken), or an error of a socket.
struct PollRecv {
    enum class Kind : uint8_t { Ready, Pending, Error };
    Kind kind = Kind::Pending;
    quic::IoError error{};
};

class MagicSock::Core final : public quic::DatagramSocket, public std::enable_shared_from_this<MagicSock::Core> {
public:
    Core(MagicSockOptions& options, BoundSockets sockets, selvras::rt::Handle runtime,
         selvras::rt::Sender<SocketActorMessage> actor_sender, selvras::rt::Sender<UdpDiscoItem> udp_disco_sender,
         RelayDatagramSendChannelSender relay_send, std::shared_ptr<RelayDatagramRecvQueue> relay_recv,
         selvras::rt::Sender<RelayActorCommand> relay_actor_sender, IpMappedAddresses ip_mapped_addrs,
         netreport::NetReportAddr net_reporter);

    // ---- The socket QUIC runs over (socket adapter).
    std::expected<void, quic::IoError> try_send(const quic::Transmit& transmit) override;
    bool poll_writable(const selvras::rt::Waker& waker) override;
    boost::asio::ip::udp::endpoint local_addr() const override;
    std::size_t max_transmit_segments() const;
    std::size_t max_receive_segments() const;
    bool may_fragment() const;
    // Takes received datagrams from the IPv4 socket, the IPv6 socket and the
    // relay queue, one source per call, the first source rotating from call
    // to call; appends the records for QUIC to `out`.
    PollRecv poll_recv(const selvras::rt::Waker& waker, RecvBuffers& buffers,
                       std::vector<quic::ReceivedDatagrams>& out);

    // ---- Receiving.
    void receive_udp_datagrams(bool v4, std::span<const selvras::net::UdpReceiver::Message> records,
                               std::vector<quic::ReceivedDatagrams>& out);
    PollRecv poll_recv_relay(const selvras::rt::Waker& waker, RecvBuffers& buffers,
                             std::vector<quic::ReceivedDatagrams>& out);

    // ---- Relay hand-offs and the home relay (the actor's side).
    std::expected<void, quic::IoError> try_send_relay(const RelayUrl& url, const NodeId& node, RelayDatagrams datagrams);
    void send_relay_actor(RelayActorCommand command);
    void set_home_relay(std::optional<RelayUrl> relay);
    std::optional<RelayUrl> choose_fallback_relay() const;

    // ---- Disco.
    void handle_disco(const NodeId& sender, std::span<const uint8_t> sealed_box, const DiscoPacketSource& source);
    // The packet for `dst`; none when its key is refused.
    std::optional<std::vector<uint8_t>> encode_disco_message(const NodeId& dst, const disco::Message& message);
    std::expected<void, quic::IoError> send_disco_message_udp(const SocketAddr& dst, const NodeId& node,
                                                              const disco::Message& message);
    bool send_disco_message_relay(const RelayUrl& url, const NodeId& node, const disco::Message& message);
    void send_ping_queued(const SendPing& ping);
    std::expected<void, quic::IoError> try_send_ping_actions(std::vector<PingAction> actions);
    void send_or_queue_call_me_maybe(const RelayUrl& url, const NodeId& node);
    void send_queued_call_me_maybes();
    // `measured`: the set comes from a direct-address update and makes our
    // addresses fresh for a call-me-maybe; the bound addresses shown before
    // the first update are not, so a call-me-maybe waits for that update's
    // public addresses instead of telling a peer loopback ones.
    void store_direct_addresses(std::set<DirectAddr> addrs, bool measured = true);
    // Asks for a direct-address update (`reason` a static text). Any thread;
    // never waits: while an update runs, the request becomes the one
    // follow-up (replacing an earlier one).
    void re_stun(std::string_view reason);
    // Notes a connectivity change on every node.
    void reset_endpoint_states();
    void publish_addressing();

    // ---- Node addresses.
    std::expected<void, Error> add_node_addr(NodeAddr addr, const Source& source);

    // The socket for `dst`'s family; none for IPv6 without an IPv6 socket.
    std::shared_ptr<selvras::net::UdpSocket> conn_for_addr(const SocketAddr& dst) const;
    bool have_ipv6() const { return ipv6_reported->load(std::memory_order_relaxed); }
    // The addresses of our local interfaces that peers may reach us at.
    std::set<DirectAddr> local_direct_addrs() const;
    // The external address of the port mapping, while there is one.
    std::optional<SocketAddr> port_mapped_addr() const;

    // ---- The record.
    const NodeId me;
    const std::string me_short;
    const std::optional<std::string> proxy_url;
    const SecretKey secret_key;
    const disco::EncryptionKey secret_encryption_key;
    const RelayMap relay_map;
    const std::shared_ptr<Discovery> discovery;
    const std::optional<UserData> discovery_user_data;
    DiscoverySubscribers discovery_subscribers;
    const EndpointMetrics metrics;
    MagicsockMetrics& m;  // metrics.magicsock
    const std::shared_ptr<selvras::rt::Clock> clock;
    const selvras::rt::Handle runtime;
    const DnsResolver dns_resolver;
    // Where received STUN datagrams go: the network-report actor.
    const netreport::NetReportAddr net_reporter;
    // None: no port mapping.
    const std::shared_ptr<netreport::PortMapper> port_mapper;
    // Cancelled when the actor shuts down: the UDP disco sender and a relay
    // actor given by the program end on it.
    const selvras::rt::CancellationToken shutdown_token;

    SocketState sockets;
    std::atomic<std::size_t> poll_recv_counter{0};
    std::atomic<bool> closing{false};
    std::atomic<bool> closed{false};
    const std::shared_ptr<std::atomic<bool>> ipv6_reported = std::make_shared<std::atomic<bool>>(false);
    Watchable<std::optional<RelayUrl>> my_relay{std::nullopt};
    NodeMap node_map;
    const IpMappedAddresses ip_mapped_addrs;  // shared with the network report
    DiscoSecrets disco_secrets{kMaxDiscoSecrets};

    const selvras::rt::Sender<SocketActorMessage> actor_sender;
    const selvras::rt::Sender<UdpDiscoItem> udp_disco_sender;
    const RelayDatagramSendChannelSender relay_datagram_send_channel;
    const std::shared_ptr<RelayDatagramRecvQueue> relay_datagram_recv_queue;
    const selvras::rt::Sender<RelayActorCommand> relay_actor_sender;

    Watchable<std::optional<std::set<DirectAddr>>> direct_addrs{std::nullopt};
    mutable std::shared_mutex direct_addrs_mutex;
    std::optional<Instant> direct_addrs_updated_at;  // under direct_addrs_mutex

    std::mutex pending_call_me_maybes_mutex;
    std::map<NodeId, RelayUrl> pending_call_me_maybes;

    // The last network report (null before the first).
    Watchable<std::shared_ptr<const netreport::Report>> net_report{nullptr};
    // The direct-address update state: the reason of the running update
    // (watched by the actor), and the follow-up wanted meanwhile. Both change
    // only under `update_mutex`, so no request falls between an update's
    // end and the next.
    Watchable<std::optional<std::string_view>> update_running{std::nullopt};
    std::mutex update_mutex;
    std::optional<std::string_view> want_update;  // under update_mutex

private:
};

}  // namespace pellix
