// One path to a node: a direct UDP socket address, or the relay server
// through which the node is reached. Names where pings go and where pongs
// came from. A plain value, copied freely; any thread.
#pragma once

#include <fmt/format.h>

#include <string>
#include <variant>

#include "pellix/base/node_addr.hpp"
#include "pellix/base/socket_addr.hpp"

namespace pellix {

class SendAddr {
public:
    static SendAddr udp(SocketAddr addr) { return SendAddr(Value(addr)); }
    static SendAddr relay(RelayUrl url) { return SendAddr(Value(std::move(url))); }

    bool is_relay() const { return std::holds_alternative<RelayUrl>(value_); }
    // The UDP address, or null for a relay path.
    const SocketAddr* udp_addr() const { return std::get_if<SocketAddr>(&value_); }
    // The relay URL, or null for a UDP path.
    const RelayUrl* relay_url() const { return std::get_if<RelayUrl>(&value_); }

    // "UDP(192.0.2.1:7)" or "Relay(https://relay.example./)".
    std::string to_string() const;
    // "Udp(192.0.2.1:7)" or "Relay(https://relay.example./)".
    std::string debug_string() const;

    friend bool operator==(const SendAddr&, const SendAddr&) = default;

private:
    using Value = std::variant<SocketAddr, RelayUrl>;
    explicit SendAddr(Value v) : value_(std::move(v)) {}
    Value value_;
};

}  // namespace pellix
