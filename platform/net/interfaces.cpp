/*
 * Lists the local interface addresses and the default IPv4 route at the moment of the call.
 * read_interfaces walks getifaddrs, keeping one entry per address of an interface that is up, with
 * IPv6 scope ids kept. It then parses /proc/net/route for the first default route that is up.
 * Nothing is cached; each call reads the system again.
 */
#include "platform/net/interfaces.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace selvras::net {

namespace {

// /proc/net/route: "Iface Destination Gateway Flags ..." in host-order hex.
std::optional<DefaultRoute> read_default_route_v4() {
    std::ifstream in("/proc/net/route");
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string iface, destination, gateway;
        unsigned flags = 0;
        fields >> iface >> destination >> gateway >> std::hex >> flags;
        // Only a route to 00000000 that carries the up flag counts; lines that fail to parse are
        // skipped, and the first match in file order is returned.
        if (!fields || destination != "00000000" || (flags & 0x1) == 0) continue;  // RTF_UP
        DefaultRoute route{iface, std::nullopt};
        const uint32_t raw = uint32_t(std::stoul(gateway, nullptr, 16));
        // A route without the gateway flag, or with a zero gateway, is a direct route, so
        // `gateway` stays empty.
        if ((flags & 0x2) != 0 && raw != 0) {  // RTF_GATEWAY
            boost::asio::ip::address_v4::bytes_type bytes;
            std::memcpy(bytes.data(), &raw, 4);  // the kernel's byte order is the address's
            route.gateway = boost::asio::ip::address_v4(bytes);
        }
        return route;
    }
    return std::nullopt;
}

}  // namespace

Interfaces read_interfaces() {
    Interfaces out;
    ifaddrs* list = nullptr;
    // When getifaddrs fails, `addresses` stays empty, but the default route is still read below.
    if (::getifaddrs(&list) == 0) {
        for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
            if (it->ifa_addr == nullptr || (it->ifa_flags & IFF_UP) == 0) continue;
            if (it->ifa_addr->sa_family == AF_INET) {
                boost::asio::ip::address_v4::bytes_type bytes;
                std::memcpy(bytes.data(), &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr, 4);
                out.addresses.push_back({it->ifa_name, boost::asio::ip::address_v4(bytes)});
            } else if (it->ifa_addr->sa_family == AF_INET6) {
                const auto* sin6 = reinterpret_cast<sockaddr_in6*>(it->ifa_addr);
                boost::asio::ip::address_v6::bytes_type bytes;
                std::memcpy(bytes.data(), &sin6->sin6_addr, 16);
                // The scope id is kept, so a link-local address on two interfaces gives two
                // distinct addresses.
                out.addresses.push_back({it->ifa_name, boost::asio::ip::address_v6(bytes, sin6->sin6_scope_id)});
            }
        }
        ::freeifaddrs(list);
    }
    out.default_route_v4 = read_default_route_v4();
    return out;
}

}  // namespace selvras::net
