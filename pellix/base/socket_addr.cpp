/*
 * A value type for an IPv4 or IPv6 UDP address: the address bytes, a port, and for IPv6 the flow
 * info and scope id. It converts to and from Boost.Asio endpoints and parses "a.b.c.d:port" and
 * "[v6]:port" text. It also gives a total order and a hash so it can be kept in sets and maps.
 */
#include "pellix/base/socket_addr.hpp"

#include <fmt/format.h>

#include <cstring>

namespace pellix {

SocketAddr SocketAddr::v4(std::array<uint8_t, 4> ip, uint16_t port) {
    SocketAddr a;
    a.v4_ = true;
    std::memcpy(a.ip_.data(), ip.data(), 4);
    a.port_ = port;
    return a;
}

SocketAddr SocketAddr::v6(std::array<uint8_t, 16> ip, uint16_t port, uint32_t flowinfo,
                          uint32_t scope_id) {
    SocketAddr a;
    a.v4_ = false;
    a.ip_ = ip;
    a.port_ = port;
    a.flowinfo_ = flowinfo;
    a.scope_id_ = scope_id;
    return a;
}

SocketAddr SocketAddr::from_endpoint(const boost::asio::ip::udp::endpoint& endpoint) {
    const auto address = endpoint.address();
    if (address.is_v4()) {
        return v4(address.to_v4().to_bytes(), endpoint.port());
    }
    // address_v6 holds no flow info, so it is read from the raw sockaddr_in6 and turned from
    // network to host byte order. to_endpoint writes it back the reverse way.
    const auto* raw = reinterpret_cast<const sockaddr_in6*>(endpoint.data());
    return v6(address.to_v6().to_bytes(), endpoint.port(), ntohl(raw->sin6_flowinfo),
              address.to_v6().scope_id());
}

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
    boost::system::error_code ec;
    std::string_view host;
    std::string_view port_text;
    // Bracketed text needs "]:" right after the address: "[::1]:8080" gives host "::1" and port
    // "8080".
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            return std::nullopt;
        }
        host = text.substr(1, close - 1);
        port_text = text.substr(close + 2);
    } else {
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos) {
            return std::nullopt;
        }
        host = text.substr(0, colon);
        port_text = text.substr(colon + 1);
        // Without brackets the last colon splits host from port, and a host containing another
        // colon is refused, so "::1:80" fails.
        if (host.find(':') != std::string_view::npos) {
            return std::nullopt;
        }
    }
    // At most five digits keeps the value under 100000, so the uint32 sum cannot overflow before
    // the 65535 check. An empty port is refused.
    if (port_text.empty() || port_text.size() > 5) {
        return std::nullopt;
    }
    uint32_t port = 0;
    for (char c : port_text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        port = port * 10 + static_cast<uint32_t>(c - '0');
    }
    if (port > 65535) {
        return std::nullopt;
    }
    auto address = boost::asio::ip::make_address(std::string(host), ec);
    if (ec) {
        return std::nullopt;
    }
    return from_endpoint({address, static_cast<uint16_t>(port)});
}

boost::asio::ip::udp::endpoint SocketAddr::to_endpoint() const {
    if (v4_) {
        std::array<uint8_t, 4> b;
        std::memcpy(b.data(), ip_.data(), 4);
        return {boost::asio::ip::address_v4(b), port_};
    }
    boost::asio::ip::udp::endpoint endpoint(boost::asio::ip::address_v6(ip_, scope_id_), port_);
    reinterpret_cast<sockaddr_in6*>(endpoint.data())->sin6_flowinfo = htonl(flowinfo_);
    return endpoint;
}

std::string SocketAddr::to_string() const {
    const auto endpoint = to_endpoint();
    if (v4_) {
        return fmt::format("{}:{}", endpoint.address().to_string(), port_);
    }
    return fmt::format("[{}]:{}", endpoint.address().to_string(), port_);
}

std::strong_ordering operator<=>(const SocketAddr& a, const SocketAddr& b) {
    // IPv4 sorts before IPv6, then by address bytes in network order (only 4 of them for IPv4),
    // then by port, flow info and scope id.
    if (a.v4_ != b.v4_) {
        return a.v4_ ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    const int c = std::memcmp(a.ip_.data(), b.ip_.data(), a.v4_ ? 4 : 16);
    if (c != 0) {
        return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    if (auto o = a.port_ <=> b.port_; o != 0) {
        return o;
    }
    if (auto o = a.flowinfo_ <=> b.flowinfo_; o != 0) {
        return o;
    }
    return a.scope_id_ <=> b.scope_id_;
}

}  // namespace pellix

std::size_t std::hash<pellix::SocketAddr>::operator()(const pellix::SocketAddr& a) const noexcept {
    // Folds in the family, each address byte and the port, and adds the scope id shifted up 20
    // bits. Flow info is left out, so addresses that differ only in it collide, and equal values
    // still hash alike.
    std::size_t h = a.is_v4() ? 4 : 6;
    for (uint8_t b : a.ip_bytes()) {
        h = h * 131 + b;
    }
    return h * 65599 + a.port() + (std::size_t{a.scope_id()} << 20);
}
