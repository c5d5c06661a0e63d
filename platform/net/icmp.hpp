// ICMP echo for one address family over one socket: a datagram ICMP socket
// (a "ping socket", allowed to unprivileged groups by
// net.ipv4.ping_group_range) where the system allows it, else a raw ICMP
// socket (CAP_NET_RAW). Replies are matched to their requests by the
// identifier as it went on the wire, the sequence number and the source
// address; with a ping socket the kernel writes the socket's own identifier
// over the requested one.
//
// An `IcmpClient` is a shared handle: copies share the socket, the table of
// waiting requests and the receive task, which ends (closing the socket)
// when the last copy is dropped. `open` spawns that task on the calling
// task's runtime. `echo` may be awaited by many tasks at once.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include "platform/runtime/awaitable.hpp"
#include "platform/runtime/clock.hpp"

namespace selvras::net {

enum class IcmpFamily { v4, v6 };

enum class IcmpSocketKind { datagram, raw };

struct IcmpOpenOptions {
    bool allow_datagram = true;
    bool allow_raw = true;
};

struct EchoReply {
    std::chrono::nanoseconds rtt{0};
    std::size_t size = 0;  // of the ICMP message
    boost::asio::ip::address from;
    uint16_t sequence = 0;
    // Time to live (IPv4) or hop limit (IPv6), when the system told it.
    std::optional<int> ttl;
};

class IcmpClient {
public:
    // The system's error of the last kind tried when neither kind opens.
    static std::expected<IcmpClient, std::error_code> open(IcmpFamily family, IcmpOpenOptions options = {});

    // Sends one echo request and waits for its reply at most `timeout` on
    // `clock`. Errors: "timed out", or the socket's error text.
    rt::awaitable<std::expected<EchoReply, std::string>> echo(boost::asio::ip::address destination,
                                                              uint16_t identifier, uint16_t sequence,
                                                              std::span<const uint8_t> payload,
                                                              std::chrono::nanoseconds timeout,
                                                              rt::Clock& clock) const;

    IcmpFamily family() const;
    IcmpSocketKind kind() const;

    struct Core;

private:
    struct Owner;
    explicit IcmpClient(std::shared_ptr<Owner> owner) : owner_(std::move(owner)) {}
    std::shared_ptr<Owner> owner_;
};

}  // namespace selvras::net
