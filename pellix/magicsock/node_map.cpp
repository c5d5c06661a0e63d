/*
 * Keeps the direct-UDP node map. Each new node gets an IPv6 address made of a fixed prefix and a
 * running index, and three indices under one mutex tie node id, mapped address and each direct
 * address together. Nodes enter through add_node_addr. The socket's send path turns a mapped
 * address into a direct address through send_addr, which picks the address heard from most
 * recently. Its receive path turns a source address into the node's mapped address through
 * receive_from, which stamps the time the address was heard. No member shown here removes a node.
 */
#include "pellix/magicsock/node_map.hpp"

#include <fmt/format.h>

#include <cstring>

namespace pellix {

namespace {
// A unique local IPv6 prefix of our own for the addresses that stand for nodes.
constexpr uint8_t kMappedPrefix[8] = {0xfd, 0x15, 0x7a, 0x2f, 0x4c, 0x91, 0x00, 0x01};
}  // namespace

// The "?" placeholders cover a kind whose address or relay is unset; the final return is reached
// only for a kind value outside the enum.
std::string ConnectionType::to_string() const {
    switch (kind) {
        case Kind::None: return "none";
        case Kind::Direct: return fmt::format("direct({})", addr ? addr->to_string() : "?");
        case Kind::Relay: return fmt::format("relay({})", relay ? std::string(relay->text()) : "?");
        case Kind::Mixed:
            return fmt::format("mixed(udp: {}, relay: {})", addr ? addr->to_string() : "?",
                               relay ? std::string(relay->text()) : "?");
    }
    return "none";
}

// Bytes 0–7 hold the prefix and bytes 8–15 hold `index` big-endian, so index 1 ends in seven zero
// bytes and a 1, index 258 in ...01 02. Distinct indices therefore give distinct addresses.
NodeIdMappedAddr::NodeIdMappedAddr(uint64_t index) {
    std::memcpy(ip_.data(), kMappedPrefix, 8);
    for (int i = 0; i < 8; ++i) {
        ip_[static_cast<std::size_t>(15 - i)] = static_cast<uint8_t>(index >> (8 * i));
    }
}

// Accepts only IPv6 endpoints on kPort whose first 8 bytes match the prefix. The index bytes are
// copied as they are, so whether a node owns the result is decided later by the by_mapped_ lookup.
std::optional<NodeIdMappedAddr> NodeIdMappedAddr::from_endpoint(const boost::asio::ip::udp::endpoint& e) {
    if (!e.address().is_v6() || e.port() != kPort) {
        return std::nullopt;
    }
    const auto bytes = e.address().to_v6().to_bytes();
    if (std::memcmp(bytes.data(), kMappedPrefix, 8) != 0) {
        return std::nullopt;
    }
    NodeIdMappedAddr out;
    std::memcpy(out.ip_.data(), bytes.data(), 16);
    return out;
}

boost::asio::ip::udp::endpoint NodeIdMappedAddr::socket_addr() const {
    return {boost::asio::ip::address_v6(ip_), kPort};
}

void NodeMap::add_node_addr(const NodeAddr& addr, const Source& source) {
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(addr.node_id);
    if (it == nodes_.end()) {
        // next_mapped_ starts at 1, so the first node gets index 1 and index 0 is never handed
        // out.
        NodeIdMappedAddr mapped(next_mapped_++);
        by_mapped_.emplace(mapped.ip(), addr.node_id);
        it = nodes_.emplace(addr.node_id, std::make_unique<NodeState>(addr.node_id, mapped)).first;
    }
    auto& node = *it->second;
    for (const auto& direct : addr.direct_addresses) {
        // try_emplace keeps the last-heard time of an address already known; a new address starts
        // as never heard.
        node.direct.try_emplace(direct, std::nullopt);
        // The latest node to list an address owns its reverse lookup, while an earlier node keeps
        // the address in its own direct map.
        by_addr_.insert_or_assign(direct, addr.node_id);
    }
    // A node address without a relay leaves the node's earlier relay in place.
    if (addr.relay_url) {
        node.relay = addr.relay_url;
    }
    // Each distinct source is kept once, in the order first seen.
    if (std::find(node.sources.begin(), node.sources.end(), source) == node.sources.end()) {
        node.sources.push_back(source);
    }
}

bool NodeMap::has_send_address(const NodeId& node) const {
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(node);
    // Either a relay or any direct address counts as a send address.
    return it != nodes_.end() && (it->second->relay || !it->second->direct.empty());
}

std::optional<NodeIdMappedAddr> NodeMap::mapped_addr(const NodeId& node) const {
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(node);
    if (it == nodes_.end()) {
        return std::nullopt;
    }
    return it->second->mapped;
}

std::expected<Watcher<ConnectionType>, Error> NodeMap::conn_type(const NodeId& node) const {
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(node);
    if (it == nodes_.end()) {
        return std::unexpected(Error(fmt::format("No endpoint for {} found", node.short_hex())));
    }
    return it->second->conn_type.watch();
}

std::optional<RemoteInfo> NodeMap::remote_info(const NodeId& node, Clock::time_point now) const {
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(node);
    if (it == nodes_.end()) {
        return std::nullopt;
    }
    // relay_last_alive stays unset, and both durations of each address come from the same
    // last-heard time.
    RemoteInfo info{node, {}, it->second->relay, std::nullopt};
    for (const auto& [addr, heard] : it->second->direct) {
        // An address never heard from leaves both durations unset; otherwise they are now minus
        // the time receive_from last stamped.
        std::optional<std::chrono::nanoseconds> since;
        if (heard) {
            since = now - *heard;
        }
        info.addrs.push_back({addr, since, since});
    }
    return info;
}

std::vector<NodeId> NodeMap::nodes() const {
    std::lock_guard lock(mutex_);
    std::vector<NodeId> out;
    for (const auto& [id, state] : nodes_) {
        out.push_back(id);
    }
    return out;
}

std::optional<SocketAddr> NodeMap::send_addr(const NodeIdMappedAddr& mapped) {
    std::lock_guard lock(mutex_);
    auto id = by_mapped_.find(mapped.ip());
    if (id == by_mapped_.end()) {
        return std::nullopt;
    }
    // by_mapped_ and nodes_ gain their entries together in add_node_addr, so a hit in by_mapped_
    // has a node behind it.
    auto& node = *nodes_.find(id->second)->second;
    if (node.direct.empty()) {
        return std::nullopt;  // relay paths come with the relay client
    }
    // The address heard from most recently; else the first in address order.
    auto best = node.direct.begin();
    for (auto it = node.direct.begin(); it != node.direct.end(); ++it) {
        if (it->second && (!best->second || *it->second > *best->second)) {
            best = it;
        }
    }
    // Every successful call records the chosen address as a direct connection type on the node's
    // watchable.
    node.conn_type.set(ConnectionType::direct(best->first));
    return best->first;
}

std::optional<NodeIdMappedAddr> NodeMap::receive_from(const SocketAddr& from, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto id = by_addr_.find(from);
    if (id == by_addr_.end()) {
        return std::nullopt;
    }
    auto& node = *nodes_.find(id->second)->second;
    // Only the address the datagram came from has its last-heard time moved to `now`.
    node.direct.insert_or_assign(from, now);
    return node.mapped;
}

}  // namespace pellix
