/*
 * Text forms and small operations for the report's shared values: duration text, probe-kind names,
 * the per-relay minimum latency table, the report's debug line, and the Options builders with the
 * probe kinds they enable. The debug strings build on format_duration and to_string;
 * probe_protocols looks only at which Options members are set and at the QUIC configuration's
 * family flags.
 */
#include "pellix/netreport/report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ranges>

#include "pellix/netreport/qad.hpp"

namespace pellix::netreport {

std::string format_duration(Duration duration) {
    const int64_t ns = duration.count();
    if (ns == 0) return "0ns";
    struct Unit {
        int64_t size;
        const char* name;
        int digits;
    };
    static constexpr Unit kUnits[] = {
        {1'000'000'000, "s", 9}, {1'000'000, "ms", 6}, {1'000, "µs", 3}, {1, "ns", 0}};
    const bool negative = ns < 0;
    // Negating in unsigned arithmetic keeps the most negative count from overflowing.
    const uint64_t magnitude = negative ? uint64_t(0) - uint64_t(ns) : uint64_t(ns);
    // Units run largest first, so the first unit not larger than the magnitude is used; the 1 ns
    // unit catches every nonzero value.
    for (const Unit& unit : kUnits) {
        const uint64_t size = uint64_t(unit.size);
        if (magnitude < size) continue;
        std::string out = fmt::format("{}{}", negative ? "-" : "", magnitude / size);
        if (const uint64_t rest = magnitude % size; rest != 0) {
            // The remainder is zero-padded to the unit's digits, then trailing zeros are cut; rest
            // is nonzero, so the loop stops on a nonzero digit. Example: 1198 ns gives 1 µs, rest
            // 198, "1.198µs"; 1.5e9 ns gives 1 s, rest "500000000" trimmed to "5", "1.5s";
            // 86000001 ns gives rest 1 as "000001", "86.000001ms".
            std::string fraction = fmt::format("{:0{}}", rest, unit.digits);
            while (fraction.back() == '0') fraction.pop_back();
            out += '.';
            out += fraction;
        }
        return out + unit.name;
    }
    return "0ns";  // not reached
}

std::string_view to_string(ProbeProtocol protocol) {
    switch (protocol) {
        case ProbeProtocol::StunIpv4: return "StunIpv4";
        case ProbeProtocol::StunIpv6: return "StunIpv6";
        case ProbeProtocol::Https: return "Https";
        case ProbeProtocol::IcmpV4: return "IcmpV4";
        case ProbeProtocol::IcmpV6: return "IcmpV6";
        case ProbeProtocol::QuicIpv4: return "QuicIpv4";
        case ProbeProtocol::QuicIpv6: return "QuicIpv6";
    }
    // Reached only for a value outside the listed enumerators.
    return "?";
}

std::string debug_string(const ProtocolSet& protocols) {
    std::string out = "{";
    // The set iterates in enum order; out.size() > 1 means an entry already follows the opening
    // brace.
    for (ProbeProtocol p : protocols) {
        if (out.size() > 1) out += ", ";
        out += to_string(p);
    }
    return out + "}";
}

void RelayLatencies::update_min(const RelayUrl& url, Duration latency) {
    // try_emplace stores only for a new URL; for a known one an equal or larger latency leaves the
    // stored value.
    auto [it, inserted] = map_.try_emplace(url, latency);
    if (!inserted && latency < it->second) it->second = latency;
}

void RelayLatencies::merge_min(const RelayLatencies& other) {
    for (const auto& [url, latency] : other.map_) update_min(url, latency);
}

Duration RelayLatencies::highest() const {
    if (map_.empty()) return std::chrono::milliseconds(100);
    // ranges::max needs a non-empty range, hence the early return above.
    return std::ranges::max(map_ | std::views::values);
}

std::optional<Duration> RelayLatencies::get(const RelayUrl& url) const {
    auto it = map_.find(url);
    return it == map_.end() ? std::nullopt : std::optional(it->second);
}

std::string RelayLatencies::debug_string() const {
    std::string out = "RelayLatencies({";
    bool first = true;
    for (const auto& [url, latency] : map_) {
        out += fmt::format("{}{}: {}", first ? "" : ", ", url.debug_string(), format_duration(latency));
        first = false;
    }
    return out + "})";
}

namespace {
// Optionals print as Some(...) or None, matching the rest of the debug line.
std::string opt(const std::optional<bool>& v) { return v ? (*v ? "Some(true)" : "Some(false)") : "None"; }
std::string opt(const std::optional<SocketAddr>& v) { return v ? "Some(" + v->to_string() + ")" : "None"; }
}  // namespace

std::string Report::debug_string() const {
    std::string portmap = "None";
    if (portmap_probe) {
        portmap = fmt::format("Some(PortMapProbe {{ upnp: {}, pcp: {}, nat_pmp: {} }})", portmap_probe->upnp,
                              portmap_probe->pcp, portmap_probe->nat_pmp);
    }
    // Doubled braces are literal braces in fmt format strings.
    return fmt::format(
        "Report {{ udp: {}, ipv6: {}, ipv4: {}, ipv6_can_send: {}, ipv4_can_send: {}, os_has_ipv6: {}, "
        "icmpv4: {}, icmpv6: {}, mapping_varies_by_dest_ip: {}, mapping_varies_by_dest_ipv6: {}, "
        "hair_pinning: {}, portmap_probe: {}, preferred_relay: {}, relay_latency: {}, relay_v4_latency: {}, "
        "relay_v6_latency: {}, global_v4: {}, global_v6: {}, captive_portal: {} }}",
        udp, ipv6, ipv4, ipv6_can_send, ipv4_can_send, os_has_ipv6, opt(icmpv4), opt(icmpv6),
        opt(mapping_varies_by_dest_ip), opt(mapping_varies_by_dest_ipv6), opt(hair_pinning), portmap,
        preferred_relay ? "Some(" + preferred_relay->debug_string() + ")" : "None", relay_latency.debug_string(),
        relay_v4_latency.debug_string(), relay_v6_latency.debug_string(), opt(global_v4), opt(global_v6),
        opt(captive_portal));
}

// Rvalue-qualified and moving *this out, so calls chain on a temporary, as in
// Options{}.with_stun_sock_v4(s).with_quic_config(c).
Options Options::with_stun_sock_v4(std::shared_ptr<UdpSendSocket> socket) && {
    stun_sock_v4 = std::move(socket);
    return std::move(*this);
}
Options Options::with_stun_sock_v6(std::shared_ptr<UdpSendSocket> socket) && {
    stun_sock_v6 = std::move(socket);
    return std::move(*this);
}
Options Options::with_quic_config(std::shared_ptr<const QuicConfig> config) && {
    quic_config = std::move(config);
    return std::move(*this);
}

ProtocolSet Options::probe_protocols() const {
    ProtocolSet out;
    if (stun_sock_v4) out.insert(ProbeProtocol::StunIpv4);
    if (stun_sock_v6) out.insert(ProbeProtocol::StunIpv6);
    if (https) out.insert(ProbeProtocol::Https);
    if (icmp_v4) out.insert(ProbeProtocol::IcmpV4);
    if (icmp_v6) out.insert(ProbeProtocol::IcmpV6);
    // A QUIC kind needs both a configuration and its family flag; a default QuicConfig (ipv4 true,
    // ipv6 false) enables only QuicIpv4.
    if (quic_config && quic_config->ipv4) out.insert(ProbeProtocol::QuicIpv4);
    if (quic_config && quic_config->ipv6) out.insert(ProbeProtocol::QuicIpv6);
    return out;
}

std::string Options::debug_string() const {
    // Sockets and the QUIC configuration show only whether they are set.
    return fmt::format("Options {{ stun_sock_v4: {}, stun_sock_v6: {}, quic_config: {}, icmp_v4: {}, icmp_v6: {}, https: {} }}",
                       stun_sock_v4 ? "Some(..)" : "None", stun_sock_v6 ? "Some(..)" : "None",
                       quic_config ? "Some(..)" : "None", icmp_v4, icmp_v6, https);
}

}  // namespace pellix::netreport
