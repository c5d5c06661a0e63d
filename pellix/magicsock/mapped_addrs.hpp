// The addresses the QUIC transport sees instead of real ones. Every remote
// node stands for itself towards QUIC as a private IPv6 address that this
// process hands out (`NodeIdMappedAddr`); relay servers reached for QUIC
// address discovery have theirs in the network report's table
// (`IpMappedAddr`). Both lie under fd15:70a:510b::/48:
//
//   bytes 0..6   fd 15 07 0a 51 0b   the fixed prefix
//   bytes 6..8   00 00 node, 00 01 relay server
//   bytes 8..16  a 64-bit value, most significant byte first
//
// Handed to QUIC as a socket address, a mapped address has port 12345 and no
// flow information or scope; recognising one looks at the 16 bytes alone.
// Plain values; `generate` may be called from any thread.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <variant>

#include "pellix/base/socket_addr.hpp"
#include "pellix/netreport/qad.hpp"

namespace pellix {

namespace detail {
// The address with `subnet` and `value` under the mapped prefix.
std::array<uint8_t, 16> mapped_bytes(uint16_t subnet, uint64_t value);
boost::asio::ip::udp::endpoint mapped_socket_addr(const std::array<uint8_t, 16>& bytes);
std::string mapped_text(const std::array<uint8_t, 16>& bytes);
}  // namespace detail

class NodeIdMappedAddr {
public:
    // The next address of a process-wide counter that starts at 1: unique
    // for the life of the process, never reused.
    static NodeIdMappedAddr generate();
    explicit NodeIdMappedAddr(const std::array<uint8_t, 16>& bytes) : bytes_(bytes) {}

    const std::array<uint8_t, 16>& bytes() const { return bytes_; }
    // [address]:12345
    boost::asio::ip::udp::endpoint socket_addr() const { return detail::mapped_socket_addr(bytes_); }
    // "NodeIdMappedAddr(fd15:70a:510b::1)"
    std::string to_string() const;

    friend bool operator==(const NodeIdMappedAddr&, const NodeIdMappedAddr&) = default;
    friend auto operator<=>(const NodeIdMappedAddr&, const NodeIdMappedAddr&) = default;

private:
    std::array<uint8_t, 16> bytes_;
};


// What a destination address stands for: a node, a relay server, or
// neither (every IPv4 address, an IPv4-mapped IPv6 one included).
using MappedAddr = std::variant<std::monostate, NodeIdMappedAddr, IpMappedAddr>;
MappedAddr classify_mapped_addr(const boost::asio::ip::udp::endpoint& destination);

// One of this node's own direct addresses and how it was learned.
enum class DirectAddrType : uint8_t { Unknown, Local, Stun, Portmapped, Stun4LocalPort };
std::string_view to_string(DirectAddrType type);

struct DirectAddr {
    SocketAddr addr;
    DirectAddrType typ = DirectAddrType::Unknown;
    // "DirectAddr { addr: 1.2.3.4:5, typ: Local }"
    std::string debug_string() const;
    friend bool operator==(const DirectAddr&, const DirectAddr&) = default;
    friend auto operator<=>(const DirectAddr&, const DirectAddr&) = default;
};

}  // namespace pellix

template <>
struct std::hash<pellix::NodeIdMappedAddr> {
    std::size_t operator()(const pellix::NodeIdMappedAddr& a) const noexcept;
};
