/*
 * Builds the probe schedule of one report generation: for each relay it fills one ProbeSet per
 * probe kind with timed attempts, then enters the sets that are non-empty and enabled into the
 * plan's ordered set. initial gives every relay of the map three STUN/QUIC attempts and then three
 * HTTPS/ICMP attempts after them. with_last_report ranks relays by the latency in the last report,
 * covers only the fastest three and spaces attempts by each relay's measured latency. In both
 * builders the HTTPS/ICMP start is fixed once, from the largest delay in the plan after the first
 * relay's STUN/QUIC sets. The ordering operators compare probes by kind, delay and node contents,
 * and sets by kind and then by probes, so equal plans compare equal.
 */
#include "pellix/netreport/probe_plan.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "platform/panic.hpp"

namespace pellix::netreport {

using namespace std::chrono_literals;

namespace {

// In an initial plan each kind gets three attempts per relay, 100ms apart, so the delays are 0,
// 100 and 200ms.
constexpr int kInitialAttempts = 3;
constexpr Duration kInitialStep = 100ms;
// Extra wait before HTTPS/ICMP in an initial plan, added only when a STUN or QUIC set was entered.
constexpr Duration kInitialLatencyWait = 100ms;
// Gap between attempts to a relay that has no latency in the last report; a measured relay uses
// 120% of its latency instead.
constexpr Duration kDefaultRetransmit = 200ms;
// In plans built from the last report, this step is added once per attempt index on top of the
// retransmit gap.
constexpr Duration kAttemptStep = 50ms;
// How many relays, fastest first, a plan built from the last report covers.
constexpr std::size_t kRelaysFromLastReport = 3;

std::string_view display_text(ProbeProtocol kind) {
    switch (kind) {
        case ProbeProtocol::StunIpv4: return "STUN Ipv4";
        case ProbeProtocol::StunIpv6: return "STUN Ipv6";
        case ProbeProtocol::Https: return "HTTPS";
        case ProbeProtocol::IcmpV4: return "ICMPv4";
        case ProbeProtocol::IcmpV6: return "ICMPv6";
        case ProbeProtocol::QuicIpv4: return "QAD Ipv4";
        case ProbeProtocol::QuicIpv6: return "QAD Ipv6";
    }
    // Reached only for a value outside the enumerators, since every case returns.
    return "?";
}

// A builder pushes only probes of the set's own kind; a refusal is our bug.
void push_or_die(ProbeSet& set, Probe probe, std::string_view message) {
    // Panics with the caller's text followed by the push error's message.
    auto pushed = set.push(std::move(probe));
    if (!pushed) selvras::panic(fmt::format("{}: {}", message, pushed.error().message()));
}

// A fresh instance per relay holds one empty set of each of the seven kinds; the builders fill
// them, and add_if_enabled drops the sets left empty.
struct Sets {
    ProbeSet stun4{ProbeProtocol::StunIpv4}, stun6{ProbeProtocol::StunIpv6};
    ProbeSet quic4{ProbeProtocol::QuicIpv4}, quic6{ProbeProtocol::QuicIpv6};
    ProbeSet https{ProbeProtocol::Https}, icmp4{ProbeProtocol::IcmpV4}, icmp6{ProbeProtocol::IcmpV6};
};

}  // namespace

std::string InterfaceState::debug_string() const {
    // An absent default route prints as "None".
    return fmt::format("InterfaceState {{ have_v4: {}, have_v6: {}, addresses: [{}], default_route: {} }}", have_v4,
                       have_v6, fmt::join(addresses, ", "), default_route.value_or("None"));
}

// Compares field by field on the node contents, not on the shared pointer, so two references to
// equal nodes compare equal.
std::strong_ordering compare_nodes(const RelayNode& a, const RelayNode& b) {
    if (auto c = a.url <=> b.url; c != 0) return c;
    if (auto c = a.stun_only <=> b.stun_only; c != 0) return c;
    if (auto c = a.stun_port <=> b.stun_port; c != 0) return c;
    return a.quic <=> b.quic;
}

std::string Probe::display() const {
    return fmt::format("{} after {} to {}", display_text(kind_), format_duration(delay_), node_->url.text());
}

std::string Probe::debug_string() const {
    const RelayNode& n = *node_;
    return fmt::format("{} {{ delay: {}, node: RelayNode {{ url: {}, stun_only: {}, stun_port: {}, quic: {} }} }}",
                       to_string(kind_), format_duration(delay_), n.url.debug_string(), n.stun_only, n.stun_port,
                       n.quic ? fmt::format("Some(RelayQuicConfig {{ port: {} }})", n.quic->port) : "None");
}

std::strong_ordering operator<=>(const Probe& a, const Probe& b) {
    if (auto c = a.kind_ <=> b.kind_; c != 0) return c;
    if (auto c = a.delay_ <=> b.delay_; c != 0) return c;
    return compare_nodes(*a.node_, *b.node_);
}

// On a kind mismatch probes_ is left untouched and the error is returned; push_or_die turns that
// error into a panic.
std::expected<void, Error> ProbeSet::push(Probe probe) {
    if (probe.protocol() != proto_) return std::unexpected(Error("mismatching probe proto"));
    probes_.push_back(std::move(probe));
    return {};
}

// Sets order by kind first, so the plan's std::set yields all sets of one kind together, in enum
// order, then orders them by their probe lists; a set equal to one already held is not inserted
// again.
std::strong_ordering operator<=>(const ProbeSet& a, const ProbeSet& b) {
    if (auto c = a.proto_ <=> b.proto_; c != 0) return c;
    return std::lexicographical_compare_three_way(a.probes_.begin(), a.probes_.end(), b.probes_.begin(),
                                                  b.probes_.end());
}

void ProbePlan::add_if_enabled(ProbeSet set) {
    // Empty sets and sets of kinds not in protocols_ are dropped silently, so the builders fill
    // every kind regardless of which kinds are enabled.
    if (!set.empty() && protocols_.contains(set.proto())) sets_.insert(std::move(set));
}

Duration ProbePlan::max_delay() const {
    Duration out{0};
    for (const ProbeSet& set : sets_) {
        for (const Probe& probe : set.probes()) out = std::max(out, probe.delay());
    }
    return out;
}

// True when any STUN or QUIC set is present; HTTPS and ICMP count as latency-only sets.
bool ProbePlan::has_non_latency_sets() const {
    return std::ranges::any_of(sets_, [](const ProbeSet& set) {
        return set.proto() != ProbeProtocol::Https && set.proto() != ProbeProtocol::IcmpV4 &&
               set.proto() != ProbeProtocol::IcmpV6;
    });
}

ProbePlan ProbePlan::initial(const RelayMap& relay_map, const ProtocolSet& protocols, const InterfaceState& if_state) {
    ProbePlan plan(protocols);
    std::optional<Duration> https_start;
    // Every relay of the map gets the same schedule; only the node differs between iterations.
    for (const auto& [url, node] : relay_map.nodes()) {
        Sets s;
        for (int a = 0; a < kInitialAttempts; ++a) {
            // a = 0, 1, 2 gives delays of 0, 100ms and 200ms.
            const Duration delay = a * kInitialStep;
            // have_v4 switches both STUN and QUIC over IPv4, and have_v6 does the same for IPv6.
            if (if_state.have_v4) {
                push_or_die(s.stun4, Probe(ProbeProtocol::StunIpv4, delay, node), "adding StunIpv4 probe to a StunIpv4 probe set");
                push_or_die(s.quic4, Probe(ProbeProtocol::QuicIpv4, delay, node), "adding QuicIpv4 probe to a QuicIpv4 probe set");
            }
            if (if_state.have_v6) {
                push_or_die(s.stun6, Probe(ProbeProtocol::StunIpv6, delay, node), "adding StunIpv6 probe to a StunIpv6 probe set");
                push_or_die(s.quic6, Probe(ProbeProtocol::QuicIpv6, delay, node), "adding QuicIpv6 probe to a QuicAddrIpv6 probe set");
            }
        }
        plan.add_if_enabled(std::move(s.stun4));
        plan.add_if_enabled(std::move(s.stun6));
        plan.add_if_enabled(std::move(s.quic4));
        plan.add_if_enabled(std::move(s.quic6));
        for (int a = 0; a < kInitialAttempts; ++a) {
            // Fixed on the first relay, after its STUN/QUIC sets are entered and before any HTTPS
            // set exists, so every relay's latency probes share one start. For example, with STUN
            // over IPv4 enabled max_delay is 200ms.
            if (!https_start) https_start = plan.max_delay();
            // Continuing the example, 200ms + 100ms = 300ms, so HTTPS and ICMP go at 300, 400 and
            // 500ms; with no STUN/QUIC set in the plan they go at 0, 100 and 200ms.
            const Duration base = *https_start + (plan.has_non_latency_sets() ? kInitialLatencyWait : Duration{0});
            const Duration delay = base + a * kInitialStep;
            push_or_die(s.https, Probe(ProbeProtocol::Https, delay, node), "adding Https probe to a Https probe set");
            // ICMP follows the same per-family switches as STUN, while HTTPS is filled on every
            // relay.
            if (if_state.have_v4) {
                push_or_die(s.icmp4, Probe(ProbeProtocol::IcmpV4, delay, node), "adding Icmp probe to an Icmp probe set");
            }
            if (if_state.have_v6) {
                push_or_die(s.icmp6, Probe(ProbeProtocol::IcmpV6, delay, node), "adding IcmpIpv6 probe to and IcmpIpv6 probe set");
            }
        }
        plan.add_if_enabled(std::move(s.https));
        plan.add_if_enabled(std::move(s.icmp4));
        plan.add_if_enabled(std::move(s.icmp6));
    }
    return plan;
}

ProbePlan ProbePlan::with_last_report(const RelayMap& relay_map, const Report& last, const ProtocolSet& protocols,
                                      const InterfaceState& if_state) {
    // With no relay latencies in the last report there is nothing to rank by, so the full initial
    // plan is built.
    if (last.relay_latency.empty()) return initial(relay_map, protocols, if_state);
    ProbePlan plan(protocols);
    const bool had_stun_v4 = !last.relay_v4_latency.empty();
    const bool had_stun_v6 = !last.relay_v6_latency.empty();
    // True when both families were measured last time and IPv6 is up now; in that case the third
    // relay probes a single family.
    const bool had_both = if_state.have_v6 && had_stun_v4 && had_stun_v6;

    std::vector<RelayNodeRef> order;
    for (const auto& [url, node] : relay_map.nodes()) order.push_back(node);
    // Measured relays first by latency; the map's URL order breaks ties.
    std::ranges::stable_sort(order, [&](const RelayNodeRef& a, const RelayNodeRef& b) {
        auto la = last.relay_latency.get(a->url);
        auto lb = last.relay_latency.get(b->url);
        if (la && lb) return *la < *lb;
        // An unmeasured relay never sorts before a measured one; two unmeasured relays compare
        // equal and keep their map order.
        return la.has_value() && !lb.has_value();
    });

    std::optional<Duration> https_start;
    // Only the first three relays of the ranking get probes; any relay past them is left out of
    // this plan.
    for (std::size_t i = 0; i < order.size() && i < kRelaysFromLastReport; ++i) {
        const RelayNodeRef& node = order[i];
        // The two fastest relays get two attempts and the third gets one; the last report's
        // preferred relay gets four wherever it ranks.
        int attempts = i < 2 ? 2 : 1;
        if (last.preferred_relay && *last.preferred_relay == node->url) attempts = 4;
        bool do4 = if_state.have_v4;
        bool do6 = if_state.have_v6;
        // Within the three-relay limit only index 2 reaches here. With had_both it is even, so it
        // probes IPv4 only; otherwise it keeps have_v4 and probes IPv6 only if the last report had
        // IPv6 STUN latency.
        if (i >= 2) {
            if (had_both) {
                do4 = i % 2 == 0;
                do6 = i % 2 == 1;
            } else {
                do6 = if_state.have_v6 && had_stun_v6;
            }
        }
        const auto latency = last.relay_latency.get(node->url);
        // For example, a 50ms latency gives a 60ms gap, and an unmeasured relay uses 200ms.
        const Duration retransmit = latency ? *latency * 120 / 100 : kDefaultRetransmit;

        Sets s;
        for (int k = 0; k < attempts; ++k) {
            // With a 60ms gap, k = 0..3 gives 0, 110, 220 and 330ms.
            const Duration delay = k * retransmit + k * kAttemptStep;
            if (do4) {
                push_or_die(s.stun4, Probe(ProbeProtocol::StunIpv4, delay, node), "Pushing StunIpv4 Probe to StunIpv4 ProbeSet");
                push_or_die(s.quic4, Probe(ProbeProtocol::QuicIpv4, delay, node), "adding QuicIpv4 probe to a QuicAddrIpv4 probe set");
            }
            if (do6) {
                push_or_die(s.stun6, Probe(ProbeProtocol::StunIpv6, delay, node), "Pushing StunIpv6 Probe to StunIpv6 ProbeSet");
                push_or_die(s.quic6, Probe(ProbeProtocol::QuicIpv6, delay, node), "adding QuicIpv6 probe to a QuicAddrIpv6 probe set");
            }
        }
        plan.add_if_enabled(std::move(s.stun4));
        plan.add_if_enabled(std::move(s.stun6));
        plan.add_if_enabled(std::move(s.quic4));
        plan.add_if_enabled(std::move(s.quic6));
        // Set after the fastest relay's STUN/QUIC sets are entered: for example 110ms for two
        // attempts at a 60ms gap, or zero if none of those sets was entered.
        if (!https_start) https_start = plan.max_delay();
        for (int k = 0; k < attempts; ++k) {
            // Continuing the example, 110 + 0 + 50 = 160ms and 110 + 60 + 100 = 270ms; unlike the
            // initial plan there is no extra wait, only the per-attempt step.
            const Duration delay = *https_start + k * retransmit + (k + 1) * kAttemptStep;
            push_or_die(s.https, Probe(ProbeProtocol::Https, delay, node), "Pushing Https Probe to an Https ProbeSet");
            if (do4) push_or_die(s.icmp4, Probe(ProbeProtocol::IcmpV4, delay, node), "Pushing IcmpV4 Probe to an Icmp ProbeSet");
            if (do6) push_or_die(s.icmp6, Probe(ProbeProtocol::IcmpV6, delay, node), "Pusying IcmpV6 Probe to an IcmpV6 ProbeSet");
        }
        plan.add_if_enabled(std::move(s.https));
        plan.add_if_enabled(std::move(s.icmp4));
        plan.add_if_enabled(std::move(s.icmp6));
    }
    return plan;
}

std::string ProbePlan::display() const {
    // Sets print in the plan's set order, with each probe on its own line through Probe::display.
    std::string out = "ProbePlan {\n";
    for (const ProbeSet& set : sets_) {
        out += fmt::format("    ProbeSet(\"{}\") {{\n", to_string(set.proto()));
        for (const Probe& probe : set.probes()) out += fmt::format("        {},\n", probe.display());
        out += "    }\n";
    }
    return out + "}\n";
}

}  // namespace pellix::netreport
