// What the socket knows about reaching one remote node: its relay path, its
// direct paths with their ping and pong history, the pings waiting for a
// pong, and the best direct address. A node state never sends anything: its
// operations answer with ping actions (`PingAction`) that the magic socket
// carries out after the node map's lock is released, and it learns which
// pings went out through `ping_sent`.
//
// Owned by the node map and only touched under its lock, from whichever
// task called the node map. A sent ping's time-out is kept by the node map
// (one deadline queue for all nodes), which reaches the node again only
// through the socket's actor.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "pellix/base/key.hpp"
#include "pellix/base/node_addr.hpp"
#include "pellix/base/watchable.hpp"
#include "pellix/disco/disco.hpp"
#include "pellix/magicsock/mapped_addrs.hpp"
#include "pellix/magicsock/metrics.hpp"
#include "pellix/magicsock/node_map/best_addr.hpp"
#include "pellix/magicsock/node_map/path_state.hpp"
#include "platform/runtime/clock.hpp"

namespace pellix {

// A ping waits this long for its pong, and a path is pinged again no sooner.
inline constexpr Duration kPingTimeout = std::chrono::seconds(5);
// A session is active while its last use lies at most this far back.
inline constexpr Duration kSessionActiveTimeout = std::chrono::seconds(45);
// Dead direct paths: older than this, and at most this many kept per node.
inline constexpr Duration kPathPruneAge = std::chrono::seconds(120);
inline constexpr std::size_t kMaxInactiveDirectPaths = 20;
// One call-me-maybe makes paths of at most this many addresses.
inline constexpr std::size_t kMaxCallMeMaybeAddrs = 32;
// Direct paths pinged by full pings of one node within one ping interval.
inline constexpr std::size_t kMaxDirectPingsPerInterval = 32;

enum class DiscoPingPurpose : uint8_t { Discovery, StayinAlive, PingBack };
std::string_view to_string(DiscoPingPurpose purpose);

// One ping, ready to be sealed and sent.
struct SendPing {
    std::size_t id;  // the pinging node state's id, handed back with ping_sent
    SendAddr dst;
    NodeId dst_node;
    disco::TransactionId tx_id;
    DiscoPingPurpose purpose;
};
// A call-me-maybe with our direct addresses, to `dst_node` through `relay_url`.
struct SendCallMeMaybe {
    RelayUrl relay_url;
    NodeId dst_node;
};
using PingAction = std::variant<SendPing, SendCallMeMaybe>;

struct PingHandled {
    PingRole role;
    std::optional<SendPing> needs_ping_back;
};

// How datagrams to a node travel now; watched by its connections.
struct ConnectionType {
    enum class Kind : uint8_t { Direct, Relay, Mixed, None };
    Kind kind = Kind::None;
    std::optional<SocketAddr> addr;
    std::optional<RelayUrl> relay;

    static ConnectionType none() { return {}; }
    static ConnectionType direct(SocketAddr a) { return {Kind::Direct, a, std::nullopt}; }
    static ConnectionType via_relay(RelayUrl url) { return {Kind::Relay, std::nullopt, std::move(url)}; }
    static ConnectionType mixed(SocketAddr a, RelayUrl url) { return {Kind::Mixed, a, std::move(url)}; }
    // "direct(1.2.3.4:5)", "relay(<url>)", "mixed(udp: .., relay: ..)", "none".
    std::string to_string() const;
    // "Direct(1.2.3.4:5)", "Relay(<url>)", "Mixed(.., ..)", "None".
    std::string debug_string() const;
    friend bool operator==(const ConnectionType&, const ConnectionType&) = default;
};

struct SentPing {
    SendAddr to;
    Instant at;
    DiscoPingPurpose purpose;
};

struct NodeStateOptions {
    NodeId node_id;
    std::optional<RelayUrl> relay_url;
    bool active = false;  // in use right now
    Source source;
};

struct NodeUdpPaths {
    std::map<IpPort, PathState> paths;  // ascending IpPort order
    BestAddr best_addr;
    std::optional<IpPort> chosen_candidate;

    // The direct half of a send decision at `now` (may set the best address
    // from the best ponged path, or pick a random candidate).
    UdpSendAddr pick_send_addr(Instant now, bool have_ipv6);
};

// "[1.2.3.4:5{ active pong-received(1s ago) last-source: udp(2s ago)}, ...]"
std::string summarize_node_paths(const std::map<IpPort, PathState>& paths, Instant now);

class NodeState {
public:
    NodeState(std::size_t id, NodeStateOptions options, std::shared_ptr<selvras::rt::Clock> clock,
              std::shared_ptr<MagicsockMetrics> metrics);

    std::size_t id() const { return id_; }
    const NodeId& node_id() const { return node_id_; }
    const NodeIdMappedAddr& quic_mapped_addr() const { return quic_mapped_addr_; }
    std::optional<RelayUrl> relay_url() const;
    const std::optional<std::pair<RelayUrl, PathState>>& relay_path() const { return relay_; }
    const NodeUdpPaths& udp_paths() const { return udp_; }
    const std::optional<Instant>& last_used() const { return last_used_; }
    const std::optional<Instant>& last_full_ping() const { return last_full_ping_; }
    const std::optional<Instant>& last_call_me_maybe() const { return last_call_me_maybe_; }
    std::size_t sent_ping_count() const { return sent_pings_.size(); }
    const Watchable<ConnectionType>& conn_type() const { return conn_type_; }

    // Merges addressing information: a different relay URL replaces the
    // relay path; new direct addresses become paths, known ones only note
    // the source.
    void update_from_node_addr(const std::optional<RelayUrl>& relay, const std::set<SocketAddr>& direct,
                               const Source& source);

    // Pings: every path due for one (a full ping), one prepared ping, one
    // that went out, one whose pong did not come.
    std::vector<PingAction> send_pings(Instant now);
    SendPing start_ping(const SendAddr& dst, DiscoPingPurpose purpose) const;
    // Records a ping that went out; false (nothing recorded) when its path
    // is gone. A recorded ping times out at `at` + kPingTimeout.
    bool ping_sent(const SendAddr& to, const disco::TransactionId& tx, DiscoPingPurpose purpose);
    bool ping_pending(const disco::TransactionId& tx) const { return sent_pings_.contains(tx.bytes()); }
    void ping_timeout(const disco::TransactionId& tx);
    // A ping recorded before it went out that could not be sent after all.
    void ping_unsent(const disco::TransactionId& tx);

    PingHandled handle_ping(const SendAddr& path, const disco::TransactionId& tx);
    // Present when the pong came over a known direct path: that address,
    // proven to be the node's.
    std::optional<std::pair<SocketAddr, NodeId>> handle_pong(const disco::Pong& pong, const SendAddr& src);
    void receive_udp(const IpPort& from, Instant now);
    void receive_relay(const RelayUrl& url, const NodeId& src, Instant now);

    struct SendAddrs {
        std::optional<SocketAddr> udp;
        std::optional<RelayUrl> relay;
        std::vector<PingAction> actions;
    };
    // Where a transmit to the node goes now; keeps the connection type.
    SendAddrs get_send_addrs(bool have_ipv6);
    void forget_direct_path(const IpPort& path, BestAddrClearReason reason);

    bool want_call_me_maybe(Instant now) const;
    std::vector<PingAction> send_call_me_maybe(Instant now, bool only_if_not_recent);
    std::vector<PingAction> stayin_alive();
    std::vector<PingAction> handle_call_me_maybe(const disco::CallMeMaybe& message);

    void prune_direct_addresses();
    void note_connectivity_change();
    void reset();

private:
    Instant now() const { return clock_->now(); }
    void set_conn_type(ConnectionType type);
    bool has_relay() const { return relay_.has_value(); }

    const std::size_t id_;
    const NodeIdMappedAddr quic_mapped_addr_;
    const NodeId node_id_;
    const std::shared_ptr<selvras::rt::Clock> clock_;
    const std::shared_ptr<MagicsockMetrics> metrics_;
    std::optional<Instant> last_full_ping_;
    std::optional<std::pair<RelayUrl, PathState>> relay_;
    NodeUdpPaths udp_;
    std::map<std::array<uint8_t, disco::TransactionId::kLength>, SentPing> sent_pings_;  // by transaction id
    std::optional<Instant> last_used_;
    std::optional<Instant> last_call_me_maybe_;
    Watchable<ConnectionType> conn_type_{ConnectionType::none()};
    ConnectionType conn_type_seen_;  // the watchable's value, read without its lock
    bool has_been_direct_ = false;
    // Direct pings of full pings in the current ping interval.
    std::optional<Instant> ping_window_start_;
    std::size_t pings_in_window_ = 0;
};

}  // namespace pellix
