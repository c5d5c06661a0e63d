// Sending the QUIC transport's datagrams: to a node's mapped address over
// UDP, its relay or both, as the node map decides; to a relay server's
// mapped address over UDP.
#include "pellix/base/log.hpp"
#include "pellix/magicsock/core.hpp"

namespace pellix {

using log::Level;
using quic::IoError;

namespace {
constexpr std::string_view kTarget = "pellix::magicsock";

// The contents as one buffer per datagram, for the relay path.
RelayDatagrams split_datagrams(std::span<const uint8_t> contents, std::size_t segment_size) {
    // A segment_size of 0 means the contents are one datagram; otherwise they are cut every
    // segment_size bytes, the last piece possibly shorter: 3000 bytes at 1200 give 1200, 1200 and
    // 600.
    RelayDatagrams out;
    if (segment_size == 0) {
        out.emplace_back(contents.begin(), contents.end());
        return out;
    }
    for (std::size_t at = 0; at < contents.size(); at += segment_size) {
        const auto piece = contents.subspan(at, std::min(segment_size, contents.size() - at));
        out.emplace_back(piece.begin(), piece.end());
    }
    return out;
}

// Returned when the IPv6 socket is absent.
IoError no_ipv6() { return {IoError::Kind::Other, "no IPv6 connection", {}, 0}; }

// One non-waiting UDP send of the transmit to `to`.
std::expected<void, IoError> send_udp(selvras::net::UdpSocket* socket, const SocketAddr& to,
                                      const quic::Transmit& transmit, MagicsockMetrics& m) {
    // A null socket is what conn_for_addr yields for an IPv6 destination when no IPv6 socket was
    // bound.
    if (socket == nullptr) {
        return std::unexpected(no_ipv6());
    }
    // Sends without waiting; segment_size lets the socket send the contents as several datagrams.
    const auto sent = socket->try_send(to.to_endpoint(), transmit.contents, transmit.segment_size);
    if (!sent.error) {
        (to.is_v4() ? m.send_ipv4 : m.send_ipv6).fetch_add(transmit.contents.size(), std::memory_order_relaxed);
        return {};
    }
    if (sent.error == std::errc::operation_would_block) {
        // A would-block keeps the byte count already sent.
        return std::unexpected(IoError::would_block("pending", sent.sent));
    }
    const auto kind = sent.error == std::errc::not_connected ? IoError::Kind::NotConnected : IoError::Kind::Other;
    return std::unexpected(IoError{kind, {}, sent.error, sent.sent});
}

}  // namespace

// Every byte is counted in send_data first, whatever path it takes or whether it is dropped; the
// destination's mapped address decides between a node's paths and a relay server's real address.
std::expected<void, IoError> MagicSock::Core::try_send(const quic::Transmit& transmit) {
    const std::size_t length = transmit.contents.size();
    m.send_data.fetch_add(length, std::memory_order_relaxed);
    // After close, the bytes are also counted as network-down and the transmit fails as
    // NotConnected.
    if (closed.load(std::memory_order_relaxed)) {
        m.send_data_network_down.fetch_add(length, std::memory_order_relaxed);
        return std::unexpected(IoError{IoError::Kind::NotConnected, "connection closed", {}, 0});
    }
    const auto mapped = classify_mapped_addr(transmit.destination);
    if (const auto* node_addr = std::get_if<NodeIdMappedAddr>(&mapped)) {
        // The node map returns a UDP address, a relay, both or neither, plus ping actions to carry
        // out.
        auto addrs = node_map.get_send_addrs(*node_addr, have_ipv6());
        if (!addrs) {
            log::event(Level::error, kTarget, "no NodeState for mapped address, dropping transmit dest={}",
                       node_addr->to_string());
            return {};
        }
        const bool had_actions = !addrs->actions.empty();
        if (had_actions) {
            // Ping actions run before the payload is sent; their failure is only logged.
            if (auto handled = try_send_ping_actions(std::move(addrs->actions)); !handled) {
                log::event(Level::warn, kTarget, "failed to handle ping actions: {} node={}",
                           handled.error().to_string(), addrs->node_id.short_hex());
            }
        }
        std::optional<IoError> udp_error;
        std::optional<IoError> relay_error;
        bool sent = false;
        if (addrs->udp) {
            auto udp = send_udp(conn_for_addr(*addrs->udp).get(), *addrs->udp, transmit, m);
            if (udp) {
                sent = true;
            } else {
                // Would-block is not logged, as it only means the socket is momentarily full.
                if (!udp.error().is_would_block()) {
                    log::event(Level::warn, kTarget, "failed to send udp: {} node={} dst={}", udp.error().to_string(),
                               addrs->node_id.short_hex(), addrs->udp->to_string());
                }
                udp_error = udp.error();
            }
        }
        if (addrs->relay) {
            // The relay carries one buffer per datagram, so batched contents are split at
            // segment_size.
            auto relay =
                try_send_relay(*addrs->relay, addrs->node_id, split_datagrams(transmit.contents, transmit.segment_size));
            if (relay) {
                sent = true;
            } else {
                relay_error = relay.error();
            }
        }
        // Only when both paths were tried and both would block is the transmit reported pending;
        // one path alone blocking, or any other failure, returns success and the transmit is
        // dropped.
        if (udp_error && relay_error && udp_error->is_would_block() && relay_error->is_would_block()) {
            return std::unexpected(IoError::would_block("pending", udp_error->sent));
        }
        // With no path and no ping actions, the transmit is dropped with only a debug line.
        if (!sent && !had_actions) {
            log::event(Level::debug, kTarget, "no UDP or relay paths available for node, voiding transmit node={}",
                       addrs->node_id.short_hex());
        }
        return {};
    }
    if (const auto* relay_addr = std::get_if<IpMappedAddr>(&mapped)) {
        // Maps the address back to the relay server's real IP address.
        auto real = ip_mapped_addrs.ip_for_mapped(*relay_addr);
        if (!real) {
            log::event(Level::error, kTarget, "unknown mapped address, dropping transmit dest={}",
                       relay_addr->to_string());
            return {};
        }
        auto udp = send_udp(conn_for_addr(*real).get(), *real, transmit, m);
        // Would-block is passed up so the transport retries; other errors are logged and the
        // transmit is dropped.
        if (!udp && udp.error().is_would_block()) {
            return std::unexpected(udp.error());
        }
        if (!udp) {
            log::event(Level::warn, kTarget, "failed to send IpMapped message over udp: {} dst={}",
                       udp.error().to_string(), real->to_string());
        }
        return {};
    }
    // A destination of neither mapped kind is dropped, not reported as an error.
    log::event(Level::error, kTarget, "Cannot convert to a mapped address, voiding transmit. dest={}",
               SocketAddr::from_endpoint(transmit.destination).to_string());
    return {};
}

}  // namespace pellix
