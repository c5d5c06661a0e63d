/*
 * Keeps one remote node's reachability state and turns it into ping actions and send decisions,
 * reading all time from the injected clock. Pings are prepared by send_pings or start_ping. The
 * caller then reports each send through ping_sent, which records it in sent_pings_ under its
 * transaction id. That record is removed by whichever of handle_pong, ping_timeout or ping_unsent
 * finds it first. A pong's latency is stored on the path it came over and offered to best_addr,
 * which pick_send_addr then prefers; get_send_addrs turns that choice into UDP and relay
 * destinations, updates the watched connection type and may start a call-me-maybe round.
 */
#include "pellix/magicsock/node_map/node_state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <random>

#include "pellix/base/log.hpp"

namespace pellix {

namespace rt = selvras::rt;
using log::Level;

namespace {

constexpr std::string_view kTarget = "pellix::magicsock::node_map::node_state";
// Compared against whole seconds since the best path's last ping, so a stayin-alive ping needs at
// least 2.0 s: 1.9 s truncates to 1 s and is too soon.
constexpr Duration kStayinAliveGap = std::chrono::seconds(2);
// A best address whose latency exceeds this is re-checked with a full ping every
// kFullPingInterval; at exactly 5 ms it is not.
constexpr Duration kLowLatency = std::chrono::milliseconds(5);
// send_call_me_maybe with only_if_not_recent skips a new round while fewer than 5 whole seconds
// have passed since the last queued call-me-maybe.
constexpr auto kCallMeMaybeRecency = std::chrono::seconds(5);
constexpr auto kFullPingInterval = std::chrono::seconds(60);

// One generator per thread, seeded once from std::random_device, so concurrent callers never share
// its state; pick_send_addr draws its random candidate from it.
std::mt19937_64& random_source() {
    thread_local std::mt19937_64 source{std::random_device{}()};
    return source;
}

// Truncates toward zero, so a limit compared against it needs full seconds: 59.9 s elapsed becomes
// 59 s and stays below a 60 s limit.
std::chrono::seconds whole_seconds(Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d); }

// An address a call-me-maybe may make us ping: one a node can be reached at.
bool usable_advertised(const SocketAddr& addr) {
    // Port 0 cannot be sent to, whatever the IP.
    if (addr.port() == 0) {
        return false;
    }
    const auto ip = addr.ip_bytes();
    if (addr.is_v4()) {
        const bool unspecified = ip[0] == 0 && ip[1] == 0 && ip[2] == 0 && ip[3] == 0;
        const bool broadcast = ip[0] == 255 && ip[1] == 255 && ip[2] == 255 && ip[3] == 255;
        const bool multicast = (ip[0] & 0xf0) == 0xe0;
        return !unspecified && !broadcast && !multicast;
    }
    const bool unspecified = std::all_of(ip.begin(), ip.end(), [](uint8_t b) { return b == 0; });
    const bool multicast = ip[0] == 0xff;
    // fe80::/10: first byte 0xfe and the second byte's top two bits 10, so fe80 through febf match
    // and fec0 does not.
    const bool link_local = ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80;
    return !unspecified && !multicast && !link_local;
}

// Same fe80::/10 test as above; handle_call_me_maybe drops these before the usability check, so
// they are not counted as skipped.
bool is_link_local_v6(const SocketAddr& addr) {
    return addr.is_v6() && addr.ip_bytes()[0] == 0xfe && (addr.ip_bytes()[1] & 0xc0) == 0x80;
}

}  // namespace

std::string_view to_string(DiscoPingPurpose purpose) {
    switch (purpose) {
        case DiscoPingPurpose::Discovery: return "Discovery";
        case DiscoPingPurpose::StayinAlive: return "StayinAlive";
        case DiscoPingPurpose::PingBack: return "PingBack";
    }
    // Reached only for a value outside the three enumerators, which then reads as Discovery.
    return "Discovery";
}

// Dereferences addr for Direct and Mixed and relay for Relay and Mixed; the static factories fill
// exactly those fields, so a value built any other way must do the same.
std::string ConnectionType::to_string() const {
    switch (kind) {
        case Kind::Direct: return fmt::format("direct({})", addr->to_string());
        case Kind::Relay: return fmt::format("relay({})", relay->text());
        case Kind::Mixed: return fmt::format("mixed(udp: {}, relay: {})", addr->to_string(), relay->text());
        case Kind::None: return "none";
    }
    return "none";
}

std::string ConnectionType::debug_string() const {
    switch (kind) {
        case Kind::Direct: return fmt::format("Direct({})", addr->to_string());
        case Kind::Relay: return fmt::format("Relay({})", relay->text());
        case Kind::Mixed: return fmt::format("Mixed({}, {})", addr->to_string(), relay->text());
        case Kind::None: return "None";
    }
    return "None";
}

// Walks the map in ascending IpPort order and writes only what a path has recorded: a payload
// within kSessionActiveTimeout marks it active, and the ping, pong and latest-source entries
// appear only when present.
std::string summarize_node_paths(const std::map<IpPort, PathState>& paths, Instant now) {
    std::string out = "[";
    bool first = true;
    for (const auto& [ipp, state] : paths) {
        if (!first) {
            out += ", ";
        }
        first = false;
        out += ipp.to_string() + "{ ";
        if (state.last_payload_msg && elapsed(*state.last_payload_msg, now) <= kSessionActiveTimeout) {
            out += "active ";
        }
        if (state.recent_pong) {
            out += fmt::format("pong-received({} ago) ", debug_duration(elapsed(state.recent_pong->pong_at, now)));
        }
        if (state.last_got_ping) {
            out += fmt::format("ping-received({} ago) ", debug_duration(elapsed(state.last_got_ping->first, now)));
        }
        if (state.last_ping) {
            out += fmt::format("ping-sent({} ago) ", debug_duration(elapsed(*state.last_ping, now)));
        }
        // The source with the latest instant; an empty sources map leaves the entry out.
        const auto latest = std::max_element(state.sources.begin(), state.sources.end(),
                                             [](const auto& a, const auto& b) { return a.second < b.second; });
        if (latest != state.sources.end()) {
            out += fmt::format("last-source: {}({} ago)", latest->first.to_string(),
                               debug_duration(elapsed(latest->second, now)));
        }
        out += "}";
    }
    return out + "]";
}

// Prefers the best address. Failing that, it promotes the lowest-latency ponged path to best and
// loops. Failing that, it keeps the previously chosen candidate or draws a new random one among
// usable paths.
UdpSendAddr NodeUdpPaths::pick_send_addr(Instant now, bool have_ipv6) {
    for (;;) {
        if (const auto& best = best_addr.inner()) {
            // Valid only strictly before trust_until; an address with no trust_until or an expired
            // one is still returned, as Outdated.
            const bool valid = best->trust_until && now < *best->trust_until;
            return {valid ? UdpSendAddr::Kind::Valid : UdpSendAddr::Kind::Outdated, best->addr.addr};
        }
        const PathState* lowest = nullptr;
        // Only pongs faster than kTrustLowestLatencyPath qualify; a latency equal to the bound,
        // including the starting bound, wins only for an IPv6 path, so among equal latencies the
        // last IPv6 path in map order is kept.
        Duration bound = kTrustLowestLatencyPath;
        for (const auto& [ipp, state] : paths) {
            if (!state.recent_pong) {
                continue;
            }
            const auto latency = state.recent_pong->latency;
            if (latency < bound || (latency == bound && ipp.is_v6())) {
                lowest = &state;
                bound = latency;
            }
        }
        // Ends the scan when no path has a qualifying pong or the winning pong has no UDP sender
        // address.
        if (lowest == nullptr || lowest->recent_pong->from.udp_addr() == nullptr) {
            break;
        }
        const auto& pong = *lowest->recent_pong;
        log::event(Level::warn, kTarget, "No best_addr was set, choose candidate with lowest latency addr={}",
                   pong.from.udp_addr()->to_string());
        // Offers the path as best, with the pong's time as its confirmation, then loops back to
        // the best-address branch above.
        best_addr.offer(*pong.from.udp_addr(), pong.latency, TrustSource::LowestLatencyPath, pong.pong_at, now);
    }
    // A candidate chosen by an earlier call is kept while its path still exists and is usable, so
    // successive sends without a best address go to the same address.
    if (chosen_candidate) {
        if (auto it = paths.find(*chosen_candidate); it != paths.end()) {
            const auto* addr = it->second.path.udp_addr();
            // An IPv6 candidate is usable only when have_ipv6 is set.
            if (addr != nullptr && (addr->is_v4() || have_ipv6)) {
                return {UdpSendAddr::Kind::Unconfirmed, *addr};
            }
        }
    }
    const PathState* choice = nullptr;
    std::optional<IpPort> choice_key;
    std::size_t seen = 0;
    for (const auto& [ipp, state] : paths) {
        const auto* addr = state.path.udp_addr();
        if (addr == nullptr || (addr->is_v6() && !have_ipv6)) {
            continue;
        }
        ++seen;
        // Reservoir sampling: the k-th eligible path replaces the choice with probability 1/k, so
        // each of n paths ends up chosen with probability 1/n; with three paths the first survives
        // with 1/2 × 2/3 = 1/3.
        if (std::uniform_int_distribution<std::size_t>(0, seen - 1)(random_source()) == 0) {
            choice = &state;
            choice_key = ipp;
        }
    }
    // Stored even when empty, so a later call draws again.
    chosen_candidate = choice_key;
    if (choice == nullptr) {
        // No usable direct path: a default-constructed UdpSendAddr.
        return {};
    }
    return {UdpSendAddr::Kind::Unconfirmed, *choice->path.udp_addr()};
}

// The mapped address is generated anew for each node state. A configured relay URL becomes the
// relay path at once. An active node gets last_used_ set, so get_send_addrs never counts it as
// newly contacted and stayin_alive treats its session as in use.
NodeState::NodeState(std::size_t id, NodeStateOptions options, std::shared_ptr<rt::Clock> clock,
                     std::shared_ptr<MagicsockMetrics> metrics)
    : id_(id),
      quic_mapped_addr_(NodeIdMappedAddr::generate()),
      node_id_(options.node_id),
      clock_(std::move(clock)),
      metrics_(std::move(metrics)) {
    const Instant t = now();
    if (options.relay_url) {
        relay_.emplace(*options.relay_url, PathState(node_id_, SendAddr::relay(*options.relay_url), options.source, t));
    }
    if (options.active) {
        last_used_ = t;
    }
}

std::optional<RelayUrl> NodeState::relay_url() const {
    return relay_ ? std::optional(relay_->first) : std::nullopt;
}

void NodeState::update_from_node_addr(const std::optional<RelayUrl>& relay, const std::set<SocketAddr>& direct,
                                      const Source& source) {
    // The relay counters move here only while there is no best address; a missing relay argument
    // with a relay path present counts a removal yet leaves relay_ in place.
    if (udp_.best_addr.is_empty()) {
        if (!relay_ && relay) {
            metrics_->num_relay_conns_added.fetch_add(1, std::memory_order_relaxed);
        } else if (!relay && relay_) {
            metrics_->num_relay_conns_removed.fetch_add(1, std::memory_order_relaxed);
        }
    }
    const Instant t = now();
    // A different URL replaces the relay path with a fresh PathState, dropping the old relay's
    // ping and pong history; the same URL changes nothing.
    if (relay && (!relay_ || relay_->first != *relay)) {
        log::event(Level::debug, kTarget, "Changing relay node from {} to {}",
                   relay_ ? std::string(relay_->first.text()) : "None", relay->text());
        relay_.emplace(*relay, PathState(node_id_, SendAddr::relay(*relay), source, t));
    }
    // Known addresses only gain the source and its time; new ones become paths. No direct path is
    // removed here, and the logged count is the size of direct, known addresses included.
    for (const auto& addr : direct) {
        const auto ipp = IpPort::from(addr);
        if (auto it = udp_.paths.find(ipp); it != udp_.paths.end()) {
            it->second.add_source(source, t);
        } else {
            udp_.paths.emplace(ipp, PathState(node_id_, SendAddr::udp(addr), source, t));
        }
    }
    if (log::enabled(Level::debug)) {
        log::event(Level::debug, kTarget, "added new direct paths for endpoint new={} paths={}", direct.size(),
                   summarize_node_paths(udp_.paths, t));
    }
}

// A full ping covers the relay path and each due direct path, after pruning so no pruned path is
// pinged. A path stays due until ping_sent stamps its last_ping. Calling again before the caller
// reports the sends therefore prepares the same pings again, within the budget.
std::vector<PingAction> NodeState::send_pings(Instant t) {
    std::vector<PingAction> out;
    out.reserve(udp_.paths.size() + 1);
    // Due when never pinged or last pinged more than kPingTimeout ago; exactly 5 s is not yet due.
    auto due = [&](const PathState& path) { return !path.last_ping || elapsed(*path.last_ping, t) > kPingTimeout; };
    if (relay_ && due(relay_->second)) {
        log::event(Level::debug, kTarget, "relay path needs ping url={}", relay_->first.text());
        out.emplace_back(start_ping(SendAddr::relay(relay_->first), DiscoPingPurpose::Discovery));
    }
    prune_direct_addresses();
    // The budget window spans calls: with 40 due paths the first 32 in IpPort order get pings and
    // 8 wait. A call 2 s later finds the budget spent, and one 5 s after the window began starts a
    // new one. The relay ping does not count against it.
    if (!ping_window_start_ || elapsed(*ping_window_start_, t) >= kPingTimeout) {
        ping_window_start_ = t;
        pings_in_window_ = 0;
    }
    std::size_t held_back = 0;
    for (const auto& [ipp, path] : udp_.paths) {
        if (!due(path)) {
            continue;
        }
        // However many paths a node has, it costs us a bounded number of
        // pings per interval.
        if (pings_in_window_ >= kMaxDirectPingsPerInterval) {
            ++held_back;
            continue;
        }
        ++pings_in_window_;
        out.emplace_back(start_ping(SendAddr::udp(ipp.to_socket_addr()), DiscoPingPurpose::Discovery));
    }
    if (held_back > 0) {
        log::event(Level::debug, kTarget, "ping budget spent, {} paths wait for the next interval", held_back);
    }
    if (log::enabled(Level::debug)) {
        log::event(Level::debug, kTarget, "sending pings to node dst={} pings={} paths={}", node_id_.short_hex(),
                   out.size(), summarize_node_paths(udp_.paths, t));
    }
    // Stamped even when the budget held every direct ping back, which want_call_me_maybe then
    // reads as a recent full ping.
    last_full_ping_ = t;
    return out;
}

// Prepares only: nothing is recorded until the caller reports the send through ping_sent, and
// handle_pong drops a pong for an unrecorded transaction.
SendPing NodeState::start_ping(const SendAddr& dst, DiscoPingPurpose purpose) const {
    auto tx = disco::TransactionId::random();
    log::event(Level::debug, "pellix::_events::ping::sent", "remote_node={} dst={} txn={} purpose={}",
               node_id_.short_hex(), dst.to_string(), tx.to_hex(), to_string(purpose));
    return SendPing{id_, dst, node_id_, tx, purpose};
}

// Finds the path by UDP address or, for a relay destination, by matching the current relay URL; a
// SendAddr that is not UDP is read as relay. A pruned path or replaced relay yields false with
// nothing recorded.
bool NodeState::ping_sent(const SendAddr& to, const disco::TransactionId& tx, DiscoPingPurpose purpose) {
    const Instant t = now();
    PathState* path = nullptr;
    if (const auto* addr = to.udp_addr()) {
        if (auto it = udp_.paths.find(IpPort::from(*addr)); it != udp_.paths.end()) {
            path = &it->second;
        }
    } else if (relay_ && relay_->first == *to.relay_url()) {
        path = &relay_->second;
    }
    if (path == nullptr) {
        log::event(Level::warn, kTarget, "unexpected attempt to ping no longer live path to={} purpose={}",
                   to.to_string(), to_string(purpose));
        return false;
    }
    path->last_ping = t;
    // Keyed by the transaction id bytes; a repeated id overwrites the earlier record. Its time is
    // where handle_pong measures latency from.
    sent_pings_.insert_or_assign(tx.bytes(), SentPing{to, t, purpose});
    return true;
}

// Nothing happens for an id no longer pending, such as one already answered or reported unsent.
void NodeState::ping_timeout(const disco::TransactionId& tx) {
    auto it = sent_pings_.find(tx.bytes());
    if (it == sent_pings_.end()) {
        return;
    }
    SentPing sent = std::move(it->second);
    sent_pings_.erase(it);
    log::event(Level::debug, kTarget, "pong not received in timeout tx={} addr={}", tx.to_hex(), sent.to.to_string());
    const Instant t = now();
    if (const auto* addr = sent.to.udp_addr()) {
        const bool is_best = udp_.best_addr.addr() == *addr;
        if (auto path = udp_.paths.find(IpPort::from(*addr)); path != udp_.paths.end()) {
            // Clearing last_ping makes the path due again at the next full ping.
            path->second.last_ping.reset();
            const auto alive = path->second.last_alive();
            // The path keeps its pong and best status if it was alive within kPingTimeout.
            // Otherwise its recent pong is dropped, and the best address is cleared if it is this
            // path.
            if (!alive || elapsed(*alive, t) > kPingTimeout) {
                path->second.recent_pong.reset();
                if (is_best) {
                    udp_.best_addr.clear(BestAddrClearReason::PongTimeout, has_relay());
                }
            }
        } else if (is_best) {
            udp_.best_addr.clear(BestAddrClearReason::PongTimeout, has_relay());
        }
    } else if (relay_ && relay_->first == *sent.to.relay_url()) {
        // A relay time-out only makes the relay path due again; the best address is not touched.
        relay_->second.last_ping.reset();
    }
}

// Unlike a time-out, an unsent ping drops only its record and the path's last_ping, keeping pongs
// and the best address, so the path is simply due again.
void NodeState::ping_unsent(const disco::TransactionId& tx) {
    auto it = sent_pings_.find(tx.bytes());
    if (it == sent_pings_.end()) {
        return;
    }
    const SendAddr to = std::move(it->second.to);
    sent_pings_.erase(it);
    if (const auto* addr = to.udp_addr()) {
        if (auto path = udp_.paths.find(IpPort::from(*addr)); path != udp_.paths.end()) {
            path->second.last_ping.reset();
        }
    } else if (relay_ && relay_->first == *to.relay_url()) {
        relay_->second.last_ping.reset();
    }
}

// A ping over a relay URL other than the current one replaces the relay path, and a ping from an
// unknown direct address adds a path. A SendAddr that is not a relay is read as UDP. Direct pings
// get a ping back unless the best address is trusted right now; relay pings never do.
PingHandled NodeState::handle_ping(const SendAddr& path, const disco::TransactionId& tx) {
    const Instant t = now();
    PingRole role;
    if (const auto* url = path.relay_url()) {
        if (relay_ && relay_->first == *url) {
            role = relay_->second.handle_ping(tx, t);
        } else {
            log::event(Level::info, kTarget, "new relay addr for node url={}", url->text());
            relay_.emplace(*url, PathState::with_ping(node_id_, path, tx, Source::relay(), t));
            role = PingRole::NewPath;
        }
    } else {
        const auto ipp = IpPort::from(*path.udp_addr());
        if (auto it = udp_.paths.find(ipp); it != udp_.paths.end()) {
            role = it->second.handle_ping(tx, t);
        } else {
            log::event(Level::info, kTarget, "new direct addr for node addr={}", path.udp_addr()->to_string());
            udp_.paths.emplace(ipp, PathState::with_ping(node_id_, path, tx, Source::udp(), t));
            role = PingRole::NewPath;
        }
    }
    log::event(Level::debug, "pellix::_events::ping::recv", "remote_node={} src={} txn={} role={}",
               node_id_.short_hex(), path.to_string(), tx.to_hex(), to_string(role));
    std::optional<SendPing> ping_back;
    if (!path.is_relay()) {
        if (role == PingRole::NewPath) {
            // A new direct path may push the inactive count past kMaxInactiveDirectPaths, so
            // pruning runs before the ping back.
            prune_direct_addresses();
        }
        const auto& best = udp_.best_addr.inner();
        const bool trusted = best && best->trust_until && t < *best->trust_until;
        if (!trusted) {
            // The ping back is only prepared; like any ping it must be reported through ping_sent
            // to be matched with its pong.
            ping_back = start_ping(path, DiscoPingPurpose::PingBack);
        }
    }
    return PingHandled{role, std::move(ping_back)};
}

std::optional<std::pair<SocketAddr, NodeId>> NodeState::handle_pong(const disco::Pong& pong, const SendAddr& src) {
    log::event(Level::debug, "pellix::_events::pong::recv", "remote_node={} src={} txn={}", node_id_.short_hex(),
               src.to_string(), pong.tx_id.to_hex());
    // The record is erased on first match, so a duplicate pong arrives as unknown.
    auto it = sent_pings_.find(pong.tx_id.bytes());
    if (it == sent_pings_.end()) {
        log::event(Level::debug, kTarget, "received unknown pong (did it timeout?) tx={}", pong.tx_id.to_hex());
        return std::nullopt;
    }
    SentPing sent = std::move(it->second);
    sent_pings_.erase(it);
    const Instant t = now();
    // Measured from the time ping_sent recorded: a ping recorded at 10.000 s and answered at
    // 10.030 s yields 30 ms.
    const Duration latency = elapsed(sent.at, t);
    log::event(Level::debug, kTarget, "received pong tx={} src={} reported_ping_src={} ping_dst={} latency={}ms",
               pong.tx_id.to_hex(), src.to_string(), pong.ping_observed_addr.to_string(), sent.to.to_string(),
               std::chrono::duration_cast<std::chrono::milliseconds>(latency).count());
    PongReply reply{latency, t, src, pong.ping_observed_addr};
    std::optional<std::pair<SocketAddr, NodeId>> proven;
    if (const auto* url = src.relay_url()) {
        if (relay_ && relay_->first == *url) {
            relay_->second.add_pong_reply(std::move(reply));
        } else {
            log::event(Level::warn, kTarget, "ignoring pong via relay for different relay from last one stored={} "
                       "received={}", relay_ ? std::string(relay_->first.text()) : "None", url->text());
        }
    } else {
        const auto& addr = *src.udp_addr();
        auto path = udp_.paths.find(IpPort::from(addr));
        if (path == udp_.paths.end()) {
            log::event(Level::warn, kTarget, "ignoring pong: no state for src addr");
            // Returns before the offer, though the record has already been erased.
            return std::nullopt;
        }
        proven.emplace(addr, node_id_);
        path->second.add_pong_reply(std::move(reply));
    }
    // The offer goes by where the ping was sent, not where the pong came from, with the pong's
    // arrival as its confirmation time.
    if (const auto* to = sent.to.udp_addr()) {
        udp_.best_addr.offer(*to, latency, TrustSource::PongReceived, t, t);
    }
    return proven;
}

// Payload from an unknown address is ignored entirely, last_used_ included.
void NodeState::receive_udp(const IpPort& from, Instant t) {
    auto it = udp_.paths.find(from);
    if (it == udp_.paths.end()) {
        return;
    }
    it->second.last_payload_msg = t;
    last_used_ = t;
    // Traffic on the best address renews its trust for kTrustPongReceived from now, without a new
    // pong.
    if (auto& best = udp_.best_addr.inner(); best && best->addr.addr == from.to_socket_addr()) {
        best->confirmed_at = t;
        best->trust_until = t + kTrustPongReceived;
    }
}

// The first relay datagram creates the relay path, keyed to src. A datagram over a different URL
// only updates last_used_ and leaves the stored relay path as it is.
void NodeState::receive_relay(const RelayUrl& url, const NodeId& src, Instant t) {
    if (!relay_) {
        PathState path(src, SendAddr::relay(url), Source::relay(), t);
        path.last_payload_msg = t;
        relay_.emplace(url, std::move(path));
    } else if (relay_->first == url) {
        relay_->second.last_payload_msg = t;
    }
    last_used_ = t;
}

NodeState::SendAddrs NodeState::get_send_addrs(bool have_ipv6) {
    const Instant t = now();
    // The first use of a node state counts as a new contact; a node constructed as active is never
    // counted.
    if (!last_used_) {
        metrics_->nodes_contacted.fetch_add(1, std::memory_order_relaxed);
    }
    last_used_ = t;
    const auto udp = udp_.pick_send_addr(t, have_ipv6);
    SendAddrs out;
    // Only a Valid address goes without the relay. Outdated or Unconfirmed ones send over both,
    // and None falls back to the relay, which may itself be absent.
    switch (udp.kind) {
        case UdpSendAddr::Kind::Valid:
            out.udp = udp.addr;
            break;
        case UdpSendAddr::Kind::Outdated:
        case UdpSendAddr::Kind::Unconfirmed:
            out.udp = udp.addr;
            out.relay = relay_url();
            break;
        case UdpSendAddr::Kind::None:
            out.relay = relay_url();
            break;
    }
    // Stays None when neither destination exists.
    ConnectionType type;
    if (out.udp && out.relay) {
        type = ConnectionType::mixed(*out.udp, *out.relay);
    } else if (out.udp) {
        type = ConnectionType::direct(*out.udp);
        // Counted once per node state, the first time the decision is direct only.
        if (!has_been_direct_) {
            has_been_direct_ = true;
            metrics_->nodes_contacted_directly.fetch_add(1, std::memory_order_relaxed);
        }
    } else if (out.relay) {
        type = ConnectionType::via_relay(*out.relay);
    }
    set_conn_type(std::move(type));
    // May queue a call-me-maybe with its full ping, limited by the kCallMeMaybeRecency check.
    if (want_call_me_maybe(t)) {
        out.actions = send_call_me_maybe(t, true);
    }
    return out;
}

// Mixed counts as relayed and not direct. Direct to Mixed therefore adds one relay connection and
// removes one direct connection, while Relay to Mixed changes no counter.
void NodeState::set_conn_type(ConnectionType type) {
    // Every transmit passes here: the watchable's lock is only taken for a change.
    if (conn_type_seen_ == type) {
        return;
    }
    conn_type_seen_ = type;
    auto previous = conn_type_.set(std::move(type));
    // No previous value from the watchable means nothing to log or count.
    if (!previous) {
        return;
    }
    const auto& now_type = conn_type_seen_;
    log::event(Level::debug, "pellix::_events::conn_type::changed", "remote_node={} conn_type={}",
               node_id_.short_hex(), now_type.debug_string());
    log::event(Level::info, kTarget, "new connection type typ={}", now_type.to_string());
    using K = ConnectionType::Kind;
    const K from = previous->kind;
    const K to = now_type.kind;
    auto& m = *metrics_;
    const bool was_direct = from == K::Direct;
    const bool was_relayed = from == K::Relay || from == K::Mixed;
    const bool is_direct = to == K::Direct;
    const bool is_relayed = to == K::Relay || to == K::Mixed;
    if (was_direct && !is_direct) {
        m.num_direct_conns_removed.fetch_add(1, std::memory_order_relaxed);
    }
    if (!was_direct && is_direct) {
        m.num_direct_conns_added.fetch_add(1, std::memory_order_relaxed);
    }
    if (was_relayed && !is_relayed) {
        m.num_relay_conns_removed.fetch_add(1, std::memory_order_relaxed);
    }
    if (!was_relayed && is_relayed) {
        m.num_relay_conns_added.fetch_add(1, std::memory_order_relaxed);
    }
}

// Unknown addresses are a no-op. The path's last alive time is read before erasing it, for the
// log. The best address is cleared with the given reason when it was this path.
void NodeState::forget_direct_path(const IpPort& ipp, BestAddrClearReason reason) {
    auto it = udp_.paths.find(ipp);
    if (it == udp_.paths.end()) {
        return;
    }
    const auto alive = it->second.last_alive();
    udp_.paths.erase(it);
    log::event(Level::debug, kTarget, "pruning address ip_port={} {} reason={}", ipp.to_string(),
               alive ? "last_alive=" + debug_duration(elapsed(*alive, now())) : std::string("last_seen=never"),
               to_string(reason));
    if (udp_.best_addr.addr() == ipp.to_socket_addr()) {
        udp_.best_addr.clear(reason, has_relay());
    }
}

// Asks for a full ping round when none ever ran, when the best address is missing, untrusted or
// expired, or when it is slower than kLowLatency and was last full-pinged at least
// kFullPingInterval ago. At 8 ms, 59.9 s elapsed gives false and 60.0 s gives true.
bool NodeState::want_call_me_maybe(Instant t) const {
    if (!last_full_ping_) {
        log::event(Level::debug, kTarget, "no previous full ping: need full ping");
        return true;
    }
    const auto& best = udp_.best_addr.inner();
    if (!best) {
        log::event(Level::debug, kTarget, "best addr not set: need full ping");
        return true;
    }
    if (!best->trust_until || t >= *best->trust_until) {
        log::event(Level::debug, kTarget, "best addr expired: need full ping");
        return true;
    }
    if (best->addr.latency > kLowLatency && whole_seconds(elapsed(*last_full_ping_, t)) >= kFullPingInterval) {
        log::event(Level::debug, kTarget, "full ping interval expired and latency is only {}ms: need full ping",
                   std::chrono::duration_cast<std::chrono::milliseconds>(best->addr.latency).count());
        return true;
    }
    return false;
}

// The recency check measures from the clock's now(), not from t. The full ping runs even without a
// relay, but only a queued call-me-maybe stamps last_call_me_maybe_, so without a relay the
// recency limit never applies.
std::vector<PingAction> NodeState::send_call_me_maybe(Instant t, bool only_if_not_recent) {
    if (only_if_not_recent && last_call_me_maybe_ &&
        whole_seconds(elapsed(*last_call_me_maybe_, now())) < kCallMeMaybeRecency) {
        return {};
    }
    auto out = send_pings(t);
    if (!relay_) {
        log::event(Level::debug, kTarget, "can not send call-me-maybe, no relay URL");
        return out;
    }
    log::event(Level::debug, kTarget, "queue call-me-maybe url={}", relay_->first.text());
    out.emplace_back(SendCallMeMaybe{relay_->first, node_id_});
    last_call_me_maybe_ = t;
    return out;
}

std::vector<PingAction> NodeState::stayin_alive() {
    const Instant t = now();
    // Nothing for a node never used or idle longer than kSessionActiveTimeout.
    if (!last_used_ || elapsed(*last_used_, t) > kSessionActiveTimeout) {
        return {};
    }
    if (want_call_me_maybe(t)) {
        log::event(Level::debug, kTarget, "sending a call-me-maybe");
        // Here the call-me-maybe is not rate-limited.
        return send_call_me_maybe(t, false);
    }
    const auto best = udp_.best_addr.addr();
    if (!best) {
        return {};
    }
    auto path = udp_.paths.find(IpPort::from(*best));
    // A best address whose path is gone or has no last_ping, such as after a time-out or
    // note_connectivity_change, gets no stayin-alive ping.
    if (path == udp_.paths.end() || !path->second.last_ping) {
        return {};
    }
    const Duration since = elapsed(*path->second.last_ping, t);
    if (whole_seconds(since) < kStayinAliveGap) {
        return {};
    }
    log::event(Level::debug, kTarget, "send stayin alive ping dst={} since_last_ping={}", best->to_string(),
               debug_duration(since));
    std::vector<PingAction> out;
    // Bypasses the full-ping budget.
    out.emplace_back(start_ping(SendAddr::udp(*best), DiscoPingPurpose::StayinAlive));
    return out;
}

std::vector<PingAction> NodeState::handle_call_me_maybe(const disco::CallMeMaybe& message) {
    const Instant t = now();
    // The limit counts distinct addresses, so repeats of an address already taken do not use it
    // up.
    std::set<IpPort> advertised;
    std::size_t skipped = 0;
    for (const auto& addr : message.my_numbers) {
        if (is_link_local_v6(addr)) {
            continue;
        }
        // Only addresses a node can be reached at, and not too many of them:
        // each one becomes a path that we ping.
        if (!usable_advertised(addr) || advertised.size() >= kMaxCallMeMaybeAddrs) {
            ++skipped;
            continue;
        }
        const auto ipp = IpPort::from(addr);
        advertised.insert(ipp);
        auto it = udp_.paths.find(ipp);
        if (it == udp_.paths.end()) {
            // New paths from a call-me-maybe carry the relay source.
            it = udp_.paths.emplace(ipp, PathState(node_id_, SendAddr::udp(addr), Source::relay(), t)).first;
        }
        it->second.call_me_maybe_time = t;
    }
    if (skipped > 0) {
        log::event(Level::debug, kTarget, "call-me-maybe: {} addresses skipped", skipped);
    }
    // Every path becomes due for the full ping at the end, advertised or not; paths not advertised
    // lose their recent pong but are kept.
    for (auto& [ipp, path] : udp_.paths) {
        path.last_ping.reset();
        if (!advertised.contains(ipp) && path.recent_pong) {
            log::event(Level::debug, kTarget, "clearing recent pong path={}", ipp.to_string());
            path.recent_pong.reset();
        }
    }
    // A best address missing from the list loses its trust. Forgetting the last call-me-maybe lets
    // the next send start a round without waiting for kCallMeMaybeRecency.
    if (const auto best = udp_.best_addr.addr(); best && !advertised.contains(IpPort::from(*best))) {
        udp_.best_addr.clear_trust("best_addr not in new call-me-maybe");
        last_call_me_maybe_.reset();
    }
    if (log::enabled(Level::debug)) {
        log::event(Level::debug, kTarget, "updated endpoint paths from call-me-maybe paths={}",
                   summarize_node_paths(udp_.paths, t));
    }
    return send_pings(t);
}

// Only paths never alive or last alive more than kPathPruneAge ago are candidates, and only the
// excess over kMaxInactiveDirectPaths goes: with 25 candidates, the first 5 in sort order are
// forgotten. Live paths are never pruned here.
void NodeState::prune_direct_addresses() {
    const Instant t = now();
    std::vector<std::pair<IpPort, std::optional<Instant>>> candidates;
    for (const auto& [ipp, path] : udp_.paths) {
        const auto alive = path.last_alive();
        if (!alive || elapsed(*alive, t) > kPathPruneAge) {
            candidates.emplace_back(ipp, alive);
        }
    }
    std::size_t pruned = 0;
    if (candidates.size() > kMaxInactiveDirectPaths) {
        pruned = candidates.size() - kMaxInactiveDirectPaths;
        // Never alive first (an absent instant orders first), then the longest dead.
        std::sort(candidates.begin(), candidates.end(),
                  [](const auto& a, const auto& b) { return a.second < b.second; });
        for (std::size_t i = 0; i < pruned; ++i) {
            forget_direct_path(candidates[i].first, BestAddrClearReason::Inactive);
        }
    }
    if (log::enabled(Level::debug)) {
        log::event(Level::debug, kTarget, "prune addresses: {} pruned paths={}", pruned,
                   summarize_node_paths(udp_.paths, t));
    }
}

// Keeps the best address but drops its trust. Every path's ping, pong and call-me-maybe times are
// wiped, so each path is due again without pong data; sources and payload times stay.
void NodeState::note_connectivity_change() {
    udp_.best_addr.clear_trust("connectivity changed");
    for (auto& [ipp, path] : udp_.paths) {
        path.last_ping.reset();
        path.last_got_ping.reset();
        path.call_me_maybe_time.reset();
        path.recent_pong.reset();
    }
}

// Clearing last_full_ping_ makes want_call_me_maybe answer true next time. The best address is
// cleared outright, but recent pongs and pending pings stay, so an outstanding pong can still be
// matched.
void NodeState::reset() {
    last_full_ping_.reset();
    udp_.best_addr.clear(BestAddrClearReason::Reset, has_relay());
    for (auto& [ipp, path] : udp_.paths) {
        path.last_ping.reset();
    }
}

}  // namespace pellix
