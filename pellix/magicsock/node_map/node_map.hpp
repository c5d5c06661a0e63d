// The node map: every remote node the magic socket knows, with four ways to
// find it (its key, its mapped address, a direct address it was seen at, a
// numeric id), and the operations the rest of the socket calls on it. Each
// operation holds the map's one mutex for its whole run, including the
// per-node work of the node state (node_state.hpp); nothing inside waits or
// sends. Operations answer with ping actions, which the caller carries out
// after the lock is released.
//
// Indexes: a node's key and mapped address always point to its id, and
// they come and go with the node. `by_ip_port` is looser: it points to the
// node an address was last proven or given for, may outlive the path and
// even the node, and every lookup through it treats a missing node as
// unknown. Ids are never reused, so a late reference to a removed node
// (a ping expiry) finds nothing.
//
// Nodes enter through addresses given by the application, the saved list
// or discovery, and through a ping whose sealed box opened (a new sender);
// no other datagram creates a node, and pings create none once the map
// holds `kMaxNodes`. Nodes leave when more than 30 inactive ones are kept.
//
// Sent pings time out through one queue of deadlines for the whole map,
// kept in the order the pings went out (every ping waits kPingTimeout, so
// that is deadline order). One task takes the due ones (`take_expired_pings`)
// and hands those still waiting for their pong to the socket's actor; an
// answered ping or a removed node leaves its entry to lapse unseen, so a
// pong costs no timer and no wake-up.
//
// Any thread. Lock order: the map, then a node's connection-type watchable.
#pragma once

#include <cstddef>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "pellix/base/error.hpp"
#include "pellix/base/key.hpp"
#include "pellix/base/node_addr.hpp"
#include "pellix/base/watchable.hpp"
#include "pellix/magicsock/mapped_addrs.hpp"
#include "pellix/magicsock/metrics.hpp"
#include "pellix/magicsock/node_map/node_state.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/waker.hpp"

namespace pellix {

// Nodes that pings from unknown senders may grow the map to.
inline constexpr std::size_t kMaxNodes = 4096;
// Inactive nodes kept; the least recently used beyond these are removed.
inline constexpr std::size_t kMaxInactiveNodes = 30;

struct RelayPathInfo {
    RelayUrl relay_url;
    std::optional<Duration> last_alive;
    std::optional<Duration> latency;
};

struct DirectPathInfo {
    SocketAddr addr;
    std::optional<Duration> latency;
    std::optional<std::pair<Duration, ControlMsg>> last_control;
    std::optional<Duration> last_payload;
    std::optional<Duration> last_alive;
    std::vector<std::pair<Source, Duration>> sources;
};

// What the map knows of one node; every duration is the time since.
struct RemoteNodeInfo {
    NodeId node_id;
    std::optional<RelayPathInfo> relay_url;
    std::vector<DirectPathInfo> addrs;  // ascending address order
    ConnectionType conn_type;
    std::optional<Duration> latency;  // of the current connection type
    std::optional<Duration> last_used;
};

// Where one transmit to a node goes, and the pings the path choice wants.
struct NodeSendAddrs {
    NodeId node_id;
    std::optional<SocketAddr> udp;
    std::optional<RelayUrl> relay;
    std::vector<PingAction> actions;
};

// A sent ping whose pong had not come when its time was up.
struct ExpiredPing {
    std::size_t id;  // the node state's id
    disco::TransactionId tx;
};

// What `take_expired_pings` found: the pings due now, else when to look
// again (none: the queue is empty and the waker is called on the next ping).
struct ExpiredPings {
    std::vector<ExpiredPing> due;
    std::optional<Instant> next;
};

// A node that has carried no traffic for more than 45 s, or never did.
using InactiveNode = std::pair<NodeId, std::optional<Instant>>;

class NodeMap {
public:
    // Built from the saved node list (source `Saved`).
    NodeMap(const std::vector<NodeAddr>& saved, std::shared_ptr<MagicsockMetrics> metrics,
            std::shared_ptr<selvras::rt::Clock> clock);
    NodeMap(const NodeMap&) = delete;
    NodeMap& operator=(const NodeMap&) = delete;

    std::size_t node_count() const;
    selvras::rt::Clock& clock() const { return *clock_; }

    void add_node_addr(const NodeAddr& addr, const Source& source);

    // The node behind a QUIC datagram from `from`; never creates one.
    std::optional<std::pair<NodeId, NodeIdMappedAddr>> receive_udp(const SocketAddr& from);
    // The node behind a QUIC datagram that `src` sent through `url`; a relay
    // datagram never creates a node.
    std::optional<NodeIdMappedAddr> receive_relay(const RelayUrl& url, const NodeId& src);
    std::optional<NodeSendAddrs> get_send_addrs(const NodeIdMappedAddr& dst, bool have_ipv6);
    std::optional<NodeIdMappedAddr> get_quic_mapped_addr_for_node_key(const NodeId& node) const;

    // A ping whose box opened; none when an unknown sender finds the map full.
    std::optional<PingHandled> handle_ping(const NodeId& sender, const SendAddr& path, const disco::TransactionId& tx);
    void handle_pong(const NodeId& sender, const SendAddr& src, const disco::Pong& pong);
    std::vector<PingAction> handle_call_me_maybe(const NodeId& sender, const disco::CallMeMaybe& message);
    void notify_ping_sent(std::size_t id, const SendAddr& dst, const disco::TransactionId& tx,
                          DiscoPingPurpose purpose);
    // The pings whose kPingTimeout has run out by now on the map's clock and
    // that still wait for their pong (each answered once). With none due, the
    // time of the next deadline, or, when no ping is pending, `wake` is kept
    // and called once the next ping is recorded. One caller at a time.
    ExpiredPings take_expired_pings(const selvras::rt::Waker& wake);
    void notify_ping_timeout(std::size_t id, const disco::TransactionId& tx);
    void notify_ping_unsent(std::size_t id, const disco::TransactionId& tx);

    std::vector<PingAction> nodes_stayin_alive();
    // Removes the least recently used inactive nodes beyond 30; answers
    // their keys.
    std::vector<NodeId> prune_inactive();
    void reset_node_states();
    void notify_shutdown();
    // Our own addresses: nodes forget direct paths to them (and keep
    // everything else, their mapped address included).
    void on_direct_addr_discovered(const std::set<SocketAddr>& ours);

    std::expected<Watcher<ConnectionType>, Error> conn_type(const NodeId& node) const;
    std::optional<RemoteNodeInfo> remote_info(const NodeId& node) const;

private:
    struct Inner {
        std::unordered_map<NodeId, std::size_t> by_node_key;
        std::unordered_map<IpPort, std::size_t> by_ip_port;
        std::unordered_map<NodeIdMappedAddr, std::size_t> by_quic_mapped_addr;
        std::unordered_map<std::size_t, NodeState> by_id;
        std::size_t next_id = 0;
        struct PingDeadline {
            Instant due;
            std::size_t id;
            disco::TransactionId tx;
        };
        std::deque<PingDeadline> ping_deadlines;  // in the order sent
        selvras::rt::Waker on_first_deadline;

        NodeState* by_key(const NodeId& node);
        NodeState& insert_new_node(NodeStateOptions options, const std::shared_ptr<selvras::rt::Clock>& clock,
                                   const std::shared_ptr<MagicsockMetrics>& metrics);
        void add_node_addr(const NodeAddr& addr, const Source& source, const std::shared_ptr<selvras::rt::Clock>& clock,
                           const std::shared_ptr<MagicsockMetrics>& metrics);
        void link_ip_port_to_node(const SocketAddr& addr, const NodeId& node);
        void link_ip_port_to_id(const SocketAddr& addr, std::size_t id);
        void remove_node(std::size_t id);
    };

    const std::shared_ptr<MagicsockMetrics> metrics_;
    const std::shared_ptr<selvras::rt::Clock> clock_;
    mutable std::mutex mutex_;
    Inner inner_;
};

// The inactive nodes among `nodes` at `now`, in the map's own order.
std::vector<InactiveNode> select_inactive_nodes(const std::unordered_map<std::size_t, NodeState>& nodes, Instant now);

}  // namespace pellix
