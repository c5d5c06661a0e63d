/*
 * Implements the node map proper. Each NodeState lives in by_id under a running index, and
 * by_node_key, by_ip_port and by_quic_mapped_addr lead from a node id, a direct ip/port and a QUIC
 * mapped address to that index. Public methods take the one mutex, delegate to Inner or to the
 * node's own state, and then keep the indices in step. A direct address is linked when a node
 * address lists it or a ping or pong proves it, and unlinked when its node is pruned or it turns
 * out to be one of ours. Ping timeouts run through a deadline queue: notify_ping_sent appends,
 * take_expired_pings hands out the due entries, and notify_ping_timeout passes each one to its
 * node.
 */
#include "pellix/magicsock/node_map/node_map.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "pellix/base/log.hpp"

namespace pellix {

namespace rt = selvras::rt;
using log::Level;

namespace {
constexpr std::string_view kTarget = "pellix::magicsock::node_map";
}

// A node never used, or unused for longer than kSessionActiveTimeout, counts as inactive. It is
// reported with its last use (possibly empty), in the map's iteration order.
std::vector<InactiveNode> select_inactive_nodes(const std::unordered_map<std::size_t, NodeState>& nodes, Instant now) {
    std::vector<InactiveNode> out;
    for (const auto& [id, node] : nodes) {
        const auto& used = node.last_used();
        if (!used || elapsed(*used, now) > kSessionActiveTimeout) {
            out.emplace_back(node.node_id(), used);
        }
    }
    return out;
}

// The pointer points into by_id and stays valid until that node is erased, which only remove_node
// does.
NodeState* NodeMap::Inner::by_key(const NodeId& node) {
    auto id = by_node_key.find(node);
    if (id == by_node_key.end()) {
        return nullptr;
    }
    return &by_id.at(id->second);
}

NodeState& NodeMap::Inner::insert_new_node(NodeStateOptions options, const std::shared_ptr<rt::Clock>& clock,
                                           const std::shared_ptr<MagicsockMetrics>& metrics) {
    log::event(Level::info, kTarget, "inserting new node in NodeMap node={} relay_url={} source={}",
               options.node_id.short_hex(), options.relay_url ? std::string(options.relay_url->text()) : "None",
               options.source.to_string());
    // Indices are never reused, so a queued deadline for a removed node finds nothing instead of
    // reaching a newer node.
    const std::size_t id = next_id++;
    const NodeId node = options.node_id;
    auto [it, inserted] = by_id.try_emplace(id, id, std::move(options), clock, metrics);
    // insert_or_assign makes a re-inserted node id and mapped address point at the newest state.
    // Callers only insert when by_key found nothing.
    by_quic_mapped_addr.insert_or_assign(it->second.quic_mapped_addr(), id);
    by_node_key.insert_or_assign(node, id);
    return it->second;
}

void NodeMap::Inner::add_node_addr(const NodeAddr& addr, const Source& source, const std::shared_ptr<rt::Clock>& clock,
                                   const std::shared_ptr<MagicsockMetrics>& metrics) {
    NodeState* node = by_key(addr.node_id);
    if (node == nullptr) {
        node = &insert_new_node(NodeStateOptions{addr.node_id, addr.relay_url, false, source}, clock, metrics);
    }
    node->update_from_node_addr(addr.relay_url, addr.direct_addresses, source);
    // Each listed address is linked to this node at once, taking the ip/port from any node that
    // held it before.
    for (const auto& direct : addr.direct_addresses) {
        link_ip_port_to_id(direct, node->id());
    }
}

// Example: the ip/port is linked to index 3 and the sender is indexed as 5. try_emplace leaves the
// sender at 5, the old link is erased, and the ip/port is relinked to 5. A sender without an index
// would have inherited 3 instead.
void NodeMap::Inner::link_ip_port_to_node(const SocketAddr& addr, const NodeId& node) {
    const auto ipp = IpPort::from(addr);
    if (auto it = by_ip_port.find(ipp); it != by_ip_port.end()) {
        by_node_key.try_emplace(node, it->second);
        by_ip_port.erase(it);
    }
    if (auto id = by_node_key.find(node); id != by_node_key.end()) {
        by_ip_port.insert_or_assign(ipp, id->second);
    }
}

void NodeMap::Inner::link_ip_port_to_id(const SocketAddr& addr, std::size_t id) {
    by_ip_port.insert_or_assign(IpPort::from(addr), id);
}

// An unknown id is ignored. Only ip/ports present in the node's UDP paths are unlinked, so an
// address linked to the node but absent from its paths keeps its entry.
void NodeMap::Inner::remove_node(std::size_t id) {
    auto it = by_id.find(id);
    if (it == by_id.end()) {
        return;
    }
    by_node_key.erase(it->second.node_id());
    for (const auto& [ipp, path] : it->second.udp_paths().paths) {
        by_ip_port.erase(ipp);
    }
    by_quic_mapped_addr.erase(it->second.quic_mapped_addr());
    by_id.erase(it);  // its pending pings' deadlines lapse unseen
}

// The saved addresses are added in the constructor without the lock, before any other thread can
// reach the map.
NodeMap::NodeMap(const std::vector<NodeAddr>& saved, std::shared_ptr<MagicsockMetrics> metrics,
                 std::shared_ptr<rt::Clock> clock)
    : metrics_(std::move(metrics)), clock_(std::move(clock)) {
    for (const auto& addr : saved) {
        inner_.add_node_addr(addr, Source::saved(), clock_, metrics_);
    }
}

std::size_t NodeMap::node_count() const {
    std::lock_guard lock(mutex_);
    return inner_.by_id.size();
}

void NodeMap::add_node_addr(const NodeAddr& addr, const Source& source) {
    std::lock_guard lock(mutex_);
    inner_.add_node_addr(addr, source, clock_, metrics_);
}

std::optional<std::pair<NodeId, NodeIdMappedAddr>> NodeMap::receive_udp(const SocketAddr& from) {
    const auto ipp = IpPort::from(from);
    std::lock_guard lock(mutex_);
    auto id = inner_.by_ip_port.find(ipp);
    // A link whose index is no longer in by_id is handled like a missing link.
    auto node = id == inner_.by_ip_port.end() ? inner_.by_id.end() : inner_.by_id.find(id->second);
    if (node == inner_.by_id.end()) {
        log::event(Level::trace, kTarget, "receive_udp: no node_state found for addr, ignore src={}", from.to_string());
        return std::nullopt;
    }
    node->second.receive_udp(ipp, clock_->now());
    return std::pair(node->second.node_id(), node->second.quic_mapped_addr());
}

std::optional<NodeIdMappedAddr> NodeMap::receive_relay(const RelayUrl& url, const NodeId& src) {
    std::lock_guard lock(mutex_);
    NodeState* node = inner_.by_key(src);
    if (node == nullptr) {
        log::event(Level::trace, kTarget, "packets from unknown node through a relay, dropped src={}", src.short_hex());
        return std::nullopt;
    }
    node->receive_relay(url, src, clock_->now());
    return node->quic_mapped_addr();
}

std::optional<NodeSendAddrs> NodeMap::get_send_addrs(const NodeIdMappedAddr& dst, bool have_ipv6) {
    std::lock_guard lock(mutex_);
    auto id = inner_.by_quic_mapped_addr.find(dst);
    if (id == inner_.by_quic_mapped_addr.end()) {
        return std::nullopt;
    }
    auto& node = inner_.by_id.at(id->second);
    // The node chooses its UDP and relay addresses from `have_ipv6`, and the actions it returns
    // (pings to send) are passed on for the caller to carry out.
    auto addrs = node.get_send_addrs(have_ipv6);
    return NodeSendAddrs{node.node_id(), addrs.udp, std::move(addrs.relay), std::move(addrs.actions)};
}

std::optional<NodeIdMappedAddr> NodeMap::get_quic_mapped_addr_for_node_key(const NodeId& node) const {
    std::lock_guard lock(mutex_);
    auto id = inner_.by_node_key.find(node);
    if (id == inner_.by_node_key.end()) {
        return std::nullopt;
    }
    return inner_.by_id.at(id->second).quic_mapped_addr();
}

std::optional<PingHandled> NodeMap::handle_ping(const NodeId& sender, const SendAddr& path,
                                                const disco::TransactionId& tx) {
    std::lock_guard lock(mutex_);
    NodeState* node = inner_.by_key(sender);
    if (node == nullptr) {
        // An unknown sender is only admitted while the map holds fewer than kMaxNodes nodes; past
        // that its ping is dropped and nullopt is returned.
        if (inner_.by_id.size() >= kMaxNodes) {
            log::event(Level::warn, kTarget, "received ping: node unknown and the node map is full, ignore node={}",
                       sender.short_hex());
            return std::nullopt;
        }
        log::event(Level::debug, kTarget, "received ping: node unknown, add to node map");
        const auto* url = path.relay_url();
        // A ping over a relay makes its relay the new node's home with a relay source; a ping over
        // UDP gives a UDP source and no relay.
        node = &inner_.insert_new_node(
            NodeStateOptions{sender, url ? std::optional(*url) : std::nullopt, true,
                             url ? Source::relay() : Source::udp()},
            clock_, metrics_);
    }
    auto handled = node->handle_ping(path, tx);
    // Only a ping that opened a new path over UDP links its ip/port to the sender; relay paths and
    // paths already known leave the indices alone.
    if (const auto* addr = path.udp_addr(); addr != nullptr && handled.role == PingRole::NewPath) {
        inner_.link_ip_port_to_node(*addr, sender);
    }
    return handled;
}

void NodeMap::handle_pong(const NodeId& sender, const SendAddr& src, const disco::Pong& pong) {
    std::lock_guard lock(mutex_);
    NodeState* node = inner_.by_key(sender);
    if (node == nullptr) {
        log::event(Level::warn, kTarget, "received pong: node unknown, ignore node={}", sender.short_hex());
        return;
    }
    // handle_pong yields the address and node it proved, if any, and only those are linked here.
    if (auto proven = node->handle_pong(pong, src)) {
        inner_.link_ip_port_to_node(proven->first, proven->second);
    }
}

std::vector<PingAction> NodeMap::handle_call_me_maybe(const NodeId& sender, const disco::CallMeMaybe& message) {
    std::lock_guard lock(mutex_);
    NodeState* node = inner_.by_key(sender);
    if (node == nullptr) {
        log::event(Level::debug, kTarget, "received call-me-maybe: ignore, node is unknown");
        // Call-me-maybe messages from unknown senders are counted in this metric and yield no ping
        // actions.
        metrics_->recv_disco_call_me_maybe_bad_disco.fetch_add(1, std::memory_order_relaxed);
        return {};
    }
    // The advertised addresses are not linked to the sender here: anyone can
    // advertise any address. A ping or pong over one proves it (above).
    log::event(Level::debug, kTarget, "received call-me-maybe endpoints={}", message.my_numbers.size());
    return node->handle_call_me_maybe(message);
}

void NodeMap::notify_ping_sent(std::size_t id, const SendAddr& dst, const disco::TransactionId& tx,
                               DiscoPingPurpose purpose) {
    // The waker is taken under the lock but woken after the lock is released, so the waiter does
    // not run while the lock is held.
    rt::Waker wake;
    {
        std::lock_guard lock(mutex_);
        auto node = inner_.by_id.find(id);
        // Nothing is queued when the node is gone or ping_sent declines the ping.
        if (node == inner_.by_id.end() || !node->second.ping_sent(dst, tx, purpose)) {
            return;
        }
        // Every deadline is the clock's current time plus the same kPingTimeout, so while the
        // clock does not go backwards appending keeps the queue ordered by due time.
        // take_expired_pings relies on that order when it stops at the first entry not yet due.
        inner_.ping_deadlines.push_back({clock_->now() + kPingTimeout, id, tx});
        // The parked waker is consumed here, so only the first ping sent after the queue emptied
        // wakes the waiter.
        wake = std::exchange(inner_.on_first_deadline, rt::Waker());
    }
    wake.wake();
}

ExpiredPings NodeMap::take_expired_pings(const rt::Waker& wake) {
    std::lock_guard lock(mutex_);
    ExpiredPings out;
    auto& deadlines = inner_.ping_deadlines;
    const Instant now = clock_->now();
    // Every due entry is popped. Entries whose node is gone or whose ping is no longer pending are
    // dropped without being reported.
    while (!deadlines.empty() && deadlines.front().due <= now) {
        const auto& due = deadlines.front();
        if (auto node = inner_.by_id.find(due.id); node != inner_.by_id.end() && node->second.ping_pending(due.tx)) {
            out.due.push_back({due.id, due.tx});
        }
        deadlines.pop_front();
    }
    // Example: deadlines are due at t=10 and t=20 and it is now t=15. The first is popped and
    // handed out if still pending, leaving `next` unset so the caller comes back. If it was not
    // pending, `next` becomes 20. With the queue empty, `wake` is parked for notify_ping_sent
    // instead.
    if (out.due.empty()) {
        if (deadlines.empty()) {
            inner_.on_first_deadline = wake;
        } else {
            out.next = deadlines.front().due;
        }
    }
    return out;
}

void NodeMap::notify_ping_timeout(std::size_t id, const disco::TransactionId& tx) {
    std::lock_guard lock(mutex_);
    if (auto node = inner_.by_id.find(id); node != inner_.by_id.end()) {
        // A node removed since the deadline was taken makes the timeout a no-op.
        node->second.ping_timeout(tx);
    }
}

void NodeMap::notify_ping_unsent(std::size_t id, const disco::TransactionId& tx) {
    std::lock_guard lock(mutex_);
    if (auto node = inner_.by_id.find(id); node != inner_.by_id.end()) {
        node->second.ping_unsent(tx);
    }
}

std::vector<PingAction> NodeMap::nodes_stayin_alive() {
    std::lock_guard lock(mutex_);
    std::vector<PingAction> out;
    for (auto& [id, node] : inner_.by_id) {
        auto actions = node.stayin_alive();
        std::move(actions.begin(), actions.end(), std::back_inserter(out));
    }
    return out;
}

std::vector<NodeId> NodeMap::prune_inactive() {
    std::lock_guard lock(mutex_);
    auto inactive = select_inactive_nodes(inner_.by_id, clock_->now());
    // Nothing is pruned until the inactive nodes number more than kMaxInactiveNodes; then all but
    // the kMaxInactiveNodes most recently used are removed.
    if (inactive.size() <= kMaxInactiveNodes) {
        return {};
    }
    // Sorting by last use puts never-used nodes first, because an empty optional orders before any
    // time. Example: kMaxInactiveNodes = 2 with uses {none, t1, t3, t2} sorts to none, t1, t2, t3,
    // and erasing the last two leaves none and t1 to prune.
    std::sort(inactive.begin(), inactive.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    inactive.erase(inactive.end() - static_cast<std::ptrdiff_t>(kMaxInactiveNodes), inactive.end());
    std::vector<NodeId> removed;
    for (const auto& [node, used] : inactive) {
        log::event(Level::trace, kTarget, "pruning inactive node={}", node.short_hex());
        auto id = inner_.by_node_key.find(node);
        if (id == inner_.by_node_key.end()) {
            // A node id no longer indexed is skipped and not reported as removed.
            continue;
        }
        inner_.remove_node(id->second);
        removed.push_back(node);
    }
    return removed;
}

void NodeMap::reset_node_states() {
    std::lock_guard lock(mutex_);
    for (auto& [id, node] : inner_.by_id) {
        // Every node is told of the connectivity change; no node or index is removed.
        node.note_connectivity_change();
    }
}

void NodeMap::notify_shutdown() {
    std::lock_guard lock(mutex_);
    for (auto& [id, node] : inner_.by_id) {
        // Every node is reset in place, and the indices are left as they are.
        node.reset();
    }
}

// Each of our own addresses that is linked to a node is unlinked, and that node forgets the direct
// path through it.
void NodeMap::on_direct_addr_discovered(const std::set<SocketAddr>& ours) {
    std::lock_guard lock(mutex_);
    for (const auto& addr : ours) {
        const auto ipp = IpPort::from(addr);
        auto linked = inner_.by_ip_port.find(ipp);
        if (linked == inner_.by_ip_port.end()) {
            continue;
        }
        const std::size_t id = linked->second;
        inner_.by_ip_port.erase(linked);
        if (auto node = inner_.by_id.find(id); node != inner_.by_id.end()) {
            // The node itself stays: a connection to it may be running on
            // its relay path, and its mapped address must keep working.
            node->second.forget_direct_path(ipp, BestAddrClearReason::MatchesOurLocalAddr);
        }
    }
}

std::expected<Watcher<ConnectionType>, Error> NodeMap::conn_type(const NodeId& node) const {
    std::lock_guard lock(mutex_);
    auto id = inner_.by_node_key.find(node);
    if (id == inner_.by_node_key.end()) {
        return std::unexpected(Error(fmt::format("No endpoint for {} found", node.debug_string())));
    }
    return inner_.by_id.at(id->second).conn_type().watch();
}

std::optional<RemoteNodeInfo> NodeMap::remote_info(const NodeId& key) const {
    std::lock_guard lock(mutex_);
    auto id = inner_.by_node_key.find(key);
    if (id == inner_.by_node_key.end()) {
        return std::nullopt;
    }
    const auto& node = inner_.by_id.at(id->second);
    const Instant now = clock_->now();
    auto since = [&](const std::optional<Instant>& t) {
        return t ? std::optional(elapsed(*t, now)) : std::nullopt;
    };
    auto pong_latency = [](const PathState& path) {
        return path.recent_pong ? std::optional(path.recent_pong->latency) : std::nullopt;
    };
    // Last use is reported as time elapsed, and the connection type is read from the node's
    // watchable at this moment.
    RemoteNodeInfo info{key, std::nullopt, {}, node.conn_type().get(), std::nullopt, since(node.last_used())};
    const auto& paths = node.udp_paths().paths;
    auto direct_latency = [&](const SocketAddr& addr) -> std::optional<Duration> {
        auto path = paths.find(IpPort::from(addr));
        return path == paths.end() ? std::nullopt : pong_latency(path->second);
    };
    auto relay_latency = [&](const RelayUrl& url) -> std::optional<Duration> {
        const auto& relay = node.relay_path();
        return relay && relay->first == url ? pong_latency(relay->second) : std::nullopt;
    };
    switch (info.conn_type.kind) {
        case ConnectionType::Kind::Direct: info.latency = direct_latency(*info.conn_type.addr); break;
        case ConnectionType::Kind::Relay: info.latency = relay_latency(*info.conn_type.relay); break;
        // A mixed connection reports the lower of the two pong latencies only when both are known;
        // otherwise the latency stays unset.
        case ConnectionType::Kind::Mixed: {
            const auto d = direct_latency(*info.conn_type.addr);
            const auto r = relay_latency(*info.conn_type.relay);
            if (d && r) {
                info.latency = std::min(*d, *r);
            }
            break;
        }
        case ConnectionType::Kind::None: break;
    }
    for (const auto& [ipp, path] : paths) {
        // The last-control-message time comes from the path itself, given `now`, and the payload
        // and alive times are turned into elapsed durations.
        DirectPathInfo direct{ipp.to_socket_addr(),      pong_latency(path), path.last_control_msg(now),
                              since(path.last_payload_msg), since(path.last_alive()), {}};
        // Each source of the path is listed with the time since it supplied the address.
        for (const auto& [source, at] : path.sources) {
            direct.sources.emplace_back(source, elapsed(at, now));
        }
        info.addrs.push_back(std::move(direct));
    }
    // A relay path is reported with its URL, the time since it was last alive, and its latest pong
    // latency.
    if (const auto& relay = node.relay_path()) {
        const auto alive = relay->second.last_alive();
        info.relay_url = RelayPathInfo{relay->first, alive ? std::optional(elapsed(*alive, clock_->now())) : std::nullopt,
                                       pong_latency(relay->second)};
    }
    return info;
}

}  // namespace pellix
