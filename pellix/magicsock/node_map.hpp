// What the socket knows of other nodes: their direct addresses and home
// relays, where each came from, when each address was last heard from, and
// the address that stands for each node towards QUIC (`NodeIdMappedAddr`).
//
// This is the direct-UDP node map: it sends to a node's best direct address
// and has no relay paths yet. All members are thread-safe (one mutex).
#pragma once

#include <boost/asio/ip/udp.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "pellix/base/error.hpp"
#include "pellix/base/key.hpp"
#include "pellix/base/node_addr.hpp"
#include "pellix/base/socket_addr.hpp"
#include "pellix/base/watchable.hpp"

namespace pellix {

// Where a known address came from.
struct Source {
    enum class Kind : uint8_t { Saved, Udp, Relay, App, Discovery, NamedApp };
    Kind kind = Kind::App;
    std::string name;  // Discovery and NamedApp

    static Source app() { return {Kind::App, {}}; }
    static Source named_app(std::string name) { return {Kind::NamedApp, std::move(name)}; }
    static Source discovery(std::string name) { return {Kind::Discovery, std::move(name)}; }
    friend bool operator==(const Source&, const Source&) = default;
};

struct ConnectionType {
    enum class Kind : uint8_t { None, Direct, Relay, Mixed };
    Kind kind = Kind::None;
    std::optional<SocketAddr> addr;
    std::optional<RelayUrl> relay;

    static ConnectionType none() { return {}; }
    static ConnectionType direct(SocketAddr a) { return {Kind::Direct, a, std::nullopt}; }
    std::string to_string() const;
    friend bool operator==(const ConnectionType&, const ConnectionType&) = default;
};

// An IPv6 address that stands for one node towards QUIC; the socket sends
// what QUIC addresses to it along that node's paths.
class NodeIdMappedAddr {
public:
    static constexpr uint16_t kPort = 12345;
    explicit NodeIdMappedAddr(uint64_t index);
    static std::optional<NodeIdMappedAddr> from_endpoint(const boost::asio::ip::udp::endpoint& e);
    boost::asio::ip::udp::endpoint socket_addr() const;
    const std::array<uint8_t, 16>& ip() const { return ip_; }
    friend bool operator==(const NodeIdMappedAddr&, const NodeIdMappedAddr&) = default;

private:
    NodeIdMappedAddr() = default;
    std::array<uint8_t, 16> ip_{};
};

struct DirectAddrInfo {
    SocketAddr addr;
    std::optional<std::chrono::nanoseconds> last_payload;  // since data was last heard from it
    std::optional<std::chrono::nanoseconds> last_alive;    // since it was last known to work
};

struct RemoteInfo {
    NodeId node_id;
    std::vector<DirectAddrInfo> addrs;
    std::optional<RelayUrl> relay_url;
    std::optional<std::chrono::nanoseconds> relay_last_alive;
};

class NodeMap {
public:
    using Clock = std::chrono::steady_clock;

    void add_node_addr(const NodeAddr& addr, const Source& source);
    bool has_send_address(const NodeId& node) const;
    std::optional<NodeIdMappedAddr> mapped_addr(const NodeId& node) const;
    // A watcher of the node's connection type; fails when the node is unknown.
    std::expected<Watcher<ConnectionType>, Error> conn_type(const NodeId& node) const;
    std::optional<RemoteInfo> remote_info(const NodeId& node, Clock::time_point now = Clock::now()) const;
    std::vector<NodeId> nodes() const;

    // The socket's side. Where to send what QUIC addressed to `mapped`.
    std::optional<SocketAddr> send_addr(const NodeIdMappedAddr& mapped);
    // The address QUIC should see for a datagram from `from`: the node's
    // mapped address when `from` is one of a known node's addresses.
    std::optional<NodeIdMappedAddr> receive_from(const SocketAddr& from, Clock::time_point now);

private:
    struct NodeState {
        NodeState(NodeId id, NodeIdMappedAddr mapped) : id(id), mapped(mapped) {}
        NodeId id;
        NodeIdMappedAddr mapped;
        std::map<SocketAddr, std::optional<Clock::time_point>> direct;  // address -> last heard
        std::optional<RelayUrl> relay;
        std::vector<Source> sources;
        Watchable<ConnectionType> conn_type{ConnectionType::none()};
    };

    mutable std::mutex mutex_;
    std::map<NodeId, std::unique_ptr<NodeState>> nodes_;
    std::unordered_map<SocketAddr, NodeId> by_addr_;
    std::map<std::array<uint8_t, 16>, NodeId> by_mapped_;
    uint64_t next_mapped_ = 1;
};

}  // namespace pellix
