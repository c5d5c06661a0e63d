// The local network interfaces as the system reports them now: the
// addresses of every interface that is up, and the default IPv4 route.
// Reads getifaddrs and /proc/net/route; no state; any thread.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <optional>
#include <string>
#include <vector>

namespace selvras::net {

struct InterfaceAddress {
    std::string interface;
    boost::asio::ip::address address;
};

struct DefaultRoute {
    std::string interface;
    std::optional<boost::asio::ip::address_v4> gateway;  // none for a direct route
};

struct Interfaces {
    std::vector<InterfaceAddress> addresses;  // of interfaces that are up
    std::optional<DefaultRoute> default_route_v4;
};

Interfaces read_interfaces();

}  // namespace selvras::net
