// A UDP socket address as the networking stack keeps it: IPv4 address and
// port, or IPv6 address, port, flow information and scope id. Ordered IPv4
// before IPv6, then by address (as an unsigned number in network byte
// order), port, flow information and scope id: the order of the direct
// addresses of a node address.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pellix {

class SocketAddr {
public:
    static SocketAddr v4(std::array<uint8_t, 4> ip, uint16_t port);
    static SocketAddr v6(std::array<uint8_t, 16> ip, uint16_t port, uint32_t flowinfo = 0,
                         uint32_t scope_id = 0);
    static SocketAddr from_endpoint(const boost::asio::ip::udp::endpoint& endpoint);
    // "1.2.3.4:5" or "[::1]:5"; none for anything else.
    static std::optional<SocketAddr> parse(std::string_view text);

    bool is_v4() const { return v4_; }
    bool is_v6() const { return !v4_; }
    // The address bytes: 4 for IPv4, 16 for IPv6.
    std::span<const uint8_t> ip_bytes() const { return std::span(ip_).first(v4_ ? 4 : 16); }
    uint16_t port() const { return port_; }
    uint32_t flowinfo() const { return flowinfo_; }
    uint32_t scope_id() const { return scope_id_; }

    boost::asio::ip::udp::endpoint to_endpoint() const;
    std::string to_string() const;

    friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
    friend std::strong_ordering operator<=>(const SocketAddr& a, const SocketAddr& b);

private:
    SocketAddr() = default;
    bool v4_ = true;
    std::array<uint8_t, 16> ip_{};
    uint16_t port_ = 0;
    uint32_t flowinfo_ = 0;
    uint32_t scope_id_ = 0;
};

}  // namespace pellix

template <>
struct std::hash<pellix::SocketAddr> {
    std::size_t operator()(const pellix::SocketAddr& a) const noexcept;
};
