// Sending disco messages: sealed and sent at once over UDP, queued for the
// UDP disco sender, or handed to the relay; the ping actions node states ask
// for; call-me-maybes, held back while our direct addresses are stale.
#include "pellix/base/log.hpp"
#include "pellix/magicsock/core.hpp"

namespace pellix {

namespace rt = selvras::rt;
using log::Level;
using quic::IoError;

namespace {
constexpr std::string_view kTarget = "pellix::magicsock";

// Exactly one per-kind counter moves: ping, pong, or otherwise call-me-maybe.
void count_sent(MagicsockMetrics& m, const disco::Message& message) {
    auto& counter = message.ping() ? m.sent_disco_ping : message.pong() ? m.sent_disco_pong : m.sent_disco_call_me_maybe;
    counter.fetch_add(1, std::memory_order_relaxed);
}

// Only the addresses go on the wire, not their types; never-stored addresses give an empty list.
disco::CallMeMaybe call_me_maybe_of(const std::optional<std::set<DirectAddr>>& addrs) {
    disco::CallMeMaybe out;
    if (addrs) {
        for (const auto& a : *addrs) {
            out.my_numbers.push_back(a.addr);
        }
    }
    return out;
}
}  // namespace

std::optional<std::vector<uint8_t>> MagicSock::Core::encode_disco_message(const NodeId& dst,
                                                                          const disco::Message& message) {
    // Room is reserved so seal can append its tag and nonce without reallocating; the sealed body
    // is then framed with our own id.
    auto body = message.as_bytes();
    body.reserve(body.size() + disco::kTagLength + disco::kNonceLength);
    if (!disco_secrets.seal(secret_encryption_key, dst, body)) {
        log::event(Level::warn, kTarget, "not sealing a disco message for a refused key node={}", dst.short_hex());
        return std::nullopt;
    }
    return disco::encode_message(me, body);
}

// Sends at once on the socket for dst's family without waiting; a would-block becomes a
// would_block error instead of queuing, so the caller decides whether to retry.
std::expected<void, IoError> MagicSock::Core::send_disco_message_udp(const SocketAddr& dst, const NodeId& node,
                                                                     const disco::Message& message) {
    log::event(Level::trace, kTarget, "send disco message (UDP) dst={} msg={}", dst.to_string(), message.to_string());
    if (closed.load(std::memory_order_relaxed)) {
        return std::unexpected(IoError{IoError::Kind::NotConnected, "connection closed", {}, 0});
    }
    auto packet = encode_disco_message(node, message);
    if (!packet) {
        return std::unexpected(IoError{IoError::Kind::Other, "peer key refused", {}, 0});
    }
    // Counts the attempt; the byte and success counters below move only after a send that went
    // through.
    m.send_disco_udp.fetch_add(1, std::memory_order_relaxed);
    const auto socket = conn_for_addr(dst);
    std::optional<IoError> failed;
    if (!socket) {
        // No socket for the destination's family is reported as a missing IPv6 connection.
        failed = IoError{IoError::Kind::Other, "no IPv6 connection", {}, 0};
    } else if (auto sent = socket->try_send(dst.to_endpoint(), *packet, 0); sent.error) {
        failed = sent.error == std::errc::operation_would_block ? IoError::would_block("pending")
                                                                 : IoError{IoError::Kind::Other, {}, sent.error, 0};
    }
    if (failed) {
        log::event(Level::warn, kTarget, "failed to send disco message dst={} node={} msg={} err={}", dst.to_string(),
                   node.short_hex(), message.to_string(), failed->to_string());
        return std::unexpected(*failed);
    }
    (dst.is_v4() ? m.send_ipv4 : m.send_ipv6).fetch_add(packet->size(), std::memory_order_relaxed);
    log::event(Level::trace, kTarget, "sent disco message dst={} node={} msg={}", dst.to_string(), node.short_hex(),
               message.to_string());
    m.sent_disco_udp.fetch_add(1, std::memory_order_relaxed);
    count_sent(m, message);
    return {};
}

// False when the key is refused or the relay does not accept the datagram; the per-kind counters
// move only on success.
bool MagicSock::Core::send_disco_message_relay(const RelayUrl& url, const NodeId& node, const disco::Message& message) {
    log::event(Level::debug, kTarget, "send disco message (relay) node={} url={} msg={}", node.short_hex(), url.text(),
               message.to_string());
    auto packet = encode_disco_message(node, message);
    if (!packet) {
        return false;
    }
    m.send_disco_relay.fetch_add(1, std::memory_order_relaxed);
    RelayDatagrams datagrams;
    datagrams.push_back(std::move(*packet));
    if (!try_send_relay(url, node, std::move(datagrams))) {
        return false;
    }
    if (message.call_me_maybe()) {
        log::event(Level::debug, "pellix::_events::call-me-maybe::sent", "remote_node={} via={} addrs={}",
                   node.short_hex(), url.text(), message.call_me_maybe()->my_numbers.size());
    }
    m.sent_disco_relay.fetch_add(1, std::memory_order_relaxed);
    count_sent(m, message);
    return true;
}

// A ping is recorded as sent before it is handed on: on a fast path its
// pong can come back before the send returns, and a pong for a ping not yet
// recorded would be thrown away. A ping that then cannot be sent is unrecorded.
void MagicSock::Core::send_ping_queued(const SendPing& ping) {
    // A ping carries our own id alongside the transaction id.
    const disco::Message message = disco::Ping{ping.tx_id, me};
    node_map.notify_ping_sent(ping.id, ping.dst, ping.tx_id, ping.purpose);
    bool sent;
    if (const auto* url = ping.dst.relay_url()) {
        sent = send_disco_message_relay(*url, ping.dst_node, message);
    } else {
        // UDP pings go through the disco sender queue, never straight to the socket, so this never
        // blocks; a full queue counts as not sent.
        sent = udp_disco_sender.try_send(UdpDiscoItem{*ping.dst.udp_addr(), ping.dst_node, message}).has_value();
    }
    if (!sent) {
        node_map.notify_ping_unsent(ping.id, ping.tx_id);
        log::event(Level::warn, kTarget, "failed to send ping: queues full dst={} tx={} purpose={}",
                   ping.dst.to_string(), ping.tx_id.to_hex(), to_string(ping.purpose));
        return;
    }
    log::event(Level::trace, kTarget, "ping sent (queued) dst={} tx={} purpose={}", ping.dst.to_string(),
               ping.tx_id.to_hex(), to_string(ping.purpose));
}

// Pings are sent inline, and the first failure stops the loop with its error, leaving later
// actions unsent; call-me-maybes never fail here, and shutdown ends the loop with success.
std::expected<void, IoError> MagicSock::Core::try_send_ping_actions(std::vector<PingAction> actions) {
    for (auto& action : actions) {
        // Checked before each action, so a shutdown midway leaves the rest unsent.
        if (closing.load(std::memory_order_relaxed) || closed.load(std::memory_order_relaxed)) {
            return {};
        }
        if (const auto* cmm = std::get_if<SendCallMeMaybe>(&action)) {
            send_or_queue_call_me_maybe(cmm->relay_url, cmm->dst_node);
            continue;
        }
        const auto& ping = std::get<SendPing>(action);
        const disco::Message message = disco::Ping{ping.tx_id, me};
        // Recorded before sending, as in send_ping_queued.
        node_map.notify_ping_sent(ping.id, ping.dst, ping.tx_id, ping.purpose);
        std::optional<IoError> failed;
        if (const auto* url = ping.dst.relay_url()) {
            if (!send_disco_message_relay(*url, ping.dst_node, message)) {
                failed = IoError{IoError::Kind::Other, "Relay channel full", {}, 0};
            }
        } else if (auto sent = send_disco_message_udp(*ping.dst.udp_addr(), ping.dst_node, message); !sent) {
            failed = sent.error();
        }
        if (failed) {
            node_map.notify_ping_unsent(ping.id, ping.tx_id);
            return std::unexpected(*failed);
        }
        log::event(Level::debug, kTarget, "ping sent (polled) dst={} tx={} purpose={}", ping.dst.to_string(),
                   ping.tx_id.to_hex(), to_string(ping.purpose));
    }
    return {};
}

// Sends straight away only when our addresses were measured within kDirectAddrsFresh; otherwise
// the peer is queued and a re-stun requested, and the queue is drained once the next collection
// stores its addresses.
void MagicSock::Core::send_or_queue_call_me_maybe(const RelayUrl& url, const NodeId& node) {
    const Instant now = clock->now();
    std::optional<Instant> updated;
    {
        std::shared_lock lock(direct_addrs_mutex);
        updated = direct_addrs_updated_at;
    }
    if (updated && elapsed(*updated, now) <= kDirectAddrsFresh) {
        const disco::Message message = call_me_maybe_of(direct_addrs.get());
        if (send_disco_message_relay(url, node, message)) {
            log::event(Level::debug, kTarget, "call-me-maybe sent dstkey={} relayurl={}", node.short_hex(), url.text());
        } else {
            log::event(Level::warn, kTarget, "relay channel full, dropping call-me-maybe dstkey={} relayurl={}",
                       node.short_hex(), url.text());
        }
        return;
    }
    {
        std::lock_guard lock(pending_call_me_maybes_mutex);
        // One entry per node: a repeated request replaces the relay URL, so the node still gets a
        // single call-me-maybe.
        pending_call_me_maybes.insert_or_assign(node, url);
    }
    log::event(Level::debug, kTarget, "want call-me-maybe but direct addrs stale; queuing after restun last_refresh_ago={}",
               debug_duration(updated ? elapsed(*updated, now) : Duration::zero()));
    re_stun("refresh-for-peering");
}

void MagicSock::Core::send_queued_call_me_maybes() {
    // Every queued peer gets the same message; failures are dropped rather than queued again, and
    // the queue is emptied under the lock.
    const disco::Message message = call_me_maybe_of(direct_addrs.get());
    std::lock_guard lock(pending_call_me_maybes_mutex);
    for (const auto& [node, url] : pending_call_me_maybes) {
        if (!send_disco_message_relay(url, node, message)) {
            log::event(Level::warn, kTarget, "relay channel full, dropping call-me-maybe node={}", node.short_hex());
        }
    }
    pending_call_me_maybes.clear();
}

// A measured store stamps freshness even when the set is unchanged, so call-me-maybe freshness
// follows measurement, not change; the node map and discovery are told only when the set changed.
void MagicSock::Core::store_direct_addresses(std::set<DirectAddr> addrs, bool measured) {
    if (measured) {
        std::unique_lock lock(direct_addrs_mutex);
        direct_addrs_updated_at = clock->now();
    }
    auto changed = direct_addrs.set(addrs);
    if (!changed) {
        return;
    }
    log::event(Level::debug, "pellix::_events::direct_addrs", "addrs={}", addrs.size());
    std::set<SocketAddr> ours;
    for (const auto& a : addrs) {
        ours.insert(a.addr);
    }
    node_map.on_direct_addr_discovered(ours);
    publish_addressing();
}

// Does nothing without discovery; publishes the current home relay and our addresses without their
// types.
void MagicSock::Core::publish_addressing() {
    if (!discovery) {
        return;
    }
    std::set<SocketAddr> direct;
    if (auto addrs = direct_addrs.get()) {
        for (const auto& a : *addrs) {
            direct.insert(a.addr);
        }
    }
    discovery->publish(NodeData(my_relay.get(), std::move(direct)).set_user_data(discovery_user_data));
}

}  // namespace pellix
