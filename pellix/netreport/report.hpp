// The values every piece of the network report shares: the `Report` one
// report generation produces, its per-relay latency tables, the `Options`
// with which a requester says which probes may run, and the probe kinds.
//
// Plain values (a finished report is shared read-only as
// `std::shared_ptr<const Report>`); any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "pellix/base/node_addr.hpp"
#include "pellix/base/socket_addr.hpp"

namespace selvras::rt {}

namespace pellix {
struct QuicConfig;
}

namespace pellix::netreport {

namespace rt = selvras::rt;

// Durations are exact to the nanosecond; instants are those of the clock
// the network report runs on.
using Duration = std::chrono::nanoseconds;
using Instant = std::chrono::steady_clock::time_point;

// The largest unit of s, ms, µs and ns whose whole part is not zero, then a
// point and the remaining fraction without trailing zeros: "100ms", "1.5s",
// "1.198µs"; zero is "0ns".
std::string format_duration(Duration duration);

// The kinds of probe, in their sort order.
enum class ProbeProtocol : uint8_t { StunIpv4, StunIpv6, Https, IcmpV4, IcmpV6, QuicIpv4, QuicIpv6 };
std::string_view to_string(ProbeProtocol protocol);
using ProtocolSet = std::set<ProbeProtocol>;
// "{StunIpv4, Https}"
std::string debug_string(const ProtocolSet& protocols);

// Per relay, one latency; ordered by the URL's text.
class RelayLatencies {
public:
    using Map = std::map<RelayUrl, Duration>;

    // Inserts, or keeps the smaller of the stored and the new latency.
    void update_min(const RelayUrl& url, Duration latency);
    void merge_min(const RelayLatencies& other);
    // The largest latency; 100 ms when empty.
    Duration highest() const;
    std::optional<Duration> get(const RelayUrl& url) const;
    std::size_t size() const { return map_.size(); }
    bool empty() const { return map_.empty(); }
    Map::const_iterator begin() const { return map_.begin(); }
    Map::const_iterator end() const { return map_.end(); }
    std::string debug_string() const;

    friend bool operator==(const RelayLatencies&, const RelayLatencies&) = default;

private:
    Map map_;
};

// Which port-mapping protocols the gateway answered.
struct PortMapProbe {
    bool upnp = false;
    bool pcp = false;
    bool nat_pmp = false;
    friend bool operator==(const PortMapProbe&, const PortMapProbe&) = default;
};

struct Report {
    bool udp = false;            // a STUN or QUIC probe got an answer
    bool ipv6 = false;           // such a probe reported a public IPv6 address
    bool ipv4 = false;           // ... a public IPv4 address
    bool ipv6_can_send = false;  // some probe could send over IPv6
    bool ipv4_can_send = false;
    bool os_has_ipv6 = false;  // [::1]:0 could be bound
    std::optional<bool> icmpv4;
    std::optional<bool> icmpv6;
    std::optional<bool> mapping_varies_by_dest_ip;
    std::optional<bool> mapping_varies_by_dest_ipv6;
    std::optional<bool> hair_pinning;
    std::optional<PortMapProbe> portmap_probe;
    std::optional<RelayUrl> preferred_relay;  // set by the report actor only
    RelayLatencies relay_latency;             // the smallest latency of any probe
    RelayLatencies relay_v4_latency;          // of STUN and QUIC probes with an IPv4 address
    RelayLatencies relay_v6_latency;
    std::optional<SocketAddr> global_v4;  // the first public IPv4 address seen
    std::optional<SocketAddr> global_v6;
    std::optional<bool> captive_portal;

    std::string debug_string() const;
    friend bool operator==(const Report&, const Report&) = default;
};

// The socket a STUN probe sends from: the magic socket's, shared with the
// network report, which only ever sends on it (answers come back through the
// magic socket's receive path). Any thread; never waits.
class UdpSendSocket {
public:
    virtual ~UdpSendSocket() = default;
    // Bytes accepted, or the system's error.
    virtual std::expected<std::size_t, std::error_code> send_to(std::span<const uint8_t> datagram,
                                                                const SocketAddr& to) = 0;
};

// What one report generation may do.
struct Options {
    std::shared_ptr<UdpSendSocket> stun_sock_v4;  // enables StunIpv4
    std::shared_ptr<UdpSendSocket> stun_sock_v6;  // enables StunIpv6
    // Enables QuicIpv4 / QuicIpv6 by its flags.
    std::shared_ptr<const QuicConfig> quic_config;
    bool icmp_v4 = true;
    bool icmp_v6 = true;
    bool https = true;

    Options with_stun_sock_v4(std::shared_ptr<UdpSendSocket> socket) &&;
    Options with_stun_sock_v6(std::shared_ptr<UdpSendSocket> socket) &&;
    Options with_quic_config(std::shared_ptr<const QuicConfig> config) &&;
    ProtocolSet probe_protocols() const;
    std::string debug_string() const;
};

}  // namespace pellix::netreport
