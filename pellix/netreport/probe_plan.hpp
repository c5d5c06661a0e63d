// The probe plan of one report generation: which probes go to which relay
// and how long after the start each one waits. A `ProbeSet` holds the probes
// of one kind to one relay (repeated attempts at growing delays); the plan is
// the ordered set of them. Built once per report, before any probe runs, by
// `ProbePlan::initial` (no previous report) or `ProbePlan::with_last_report`.
//
// Plain values; every probe holds its own reference to its relay node.
#pragma once

#include <compare>
#include <expected>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "pellix/base/error.hpp"
#include "pellix/base/node_addr.hpp"
#include "pellix/netreport/report.hpp"

namespace pellix::netreport {

// What the plan reads of the local interfaces (the report generation reads
// them from the system).
struct InterfaceState {
    bool have_v4 = false;  // an IPv4 address whose first octet is not 127
    bool have_v6 = false;  // a non-loopback address in 2000::/3 or fc00::/7
    std::vector<std::string> addresses;  // of the interfaces that are up
    std::optional<std::string> default_route;
    std::string debug_string() const;
};

using RelayNodeRef = std::shared_ptr<const RelayNode>;

// Orders relay nodes by URL text, then stun_only, stun_port and quic
// (an absent quic first).
std::strong_ordering compare_nodes(const RelayNode& a, const RelayNode& b);

class Probe {
public:
    Probe(ProbeProtocol kind, Duration delay, RelayNodeRef node)
        : kind_(kind), delay_(delay), node_(std::move(node)) {}

    ProbeProtocol protocol() const { return kind_; }
    Duration delay() const { return delay_; }
    const RelayNodeRef& node() const { return node_; }

    // "STUN Ipv4 after 100ms to https://relay.example./"
    std::string display() const;
    // "StunIpv4 { delay: 100ms, node: RelayNode { ... } }"
    std::string debug_string() const;

    friend bool operator==(const Probe& a, const Probe& b) { return (a <=> b) == 0; }
    friend std::strong_ordering operator<=>(const Probe& a, const Probe& b);

private:
    ProbeProtocol kind_;
    Duration delay_;
    RelayNodeRef node_;
};

class ProbeSet {
public:
    explicit ProbeSet(ProbeProtocol proto) : proto_(proto) {}

    // Appends the probe; one of another kind is refused ("mismatching probe
    // proto") and the set stays as it was.
    std::expected<void, Error> push(Probe probe);

    ProbeProtocol proto() const { return proto_; }
    const std::vector<Probe>& probes() const { return probes_; }
    bool empty() const { return probes_.empty(); }

    friend bool operator==(const ProbeSet& a, const ProbeSet& b) { return (a <=> b) == 0; }
    friend std::strong_ordering operator<=>(const ProbeSet& a, const ProbeSet& b);

private:
    ProbeProtocol proto_;
    std::vector<Probe> probes_;
};

class ProbePlan {
public:
    static ProbePlan initial(const RelayMap& relay_map, const ProtocolSet& protocols, const InterfaceState& if_state);
    static ProbePlan with_last_report(const RelayMap& relay_map, const Report& last, const ProtocolSet& protocols,
                                      const InterfaceState& if_state);

    const std::set<ProbeSet>& sets() const { return sets_; }
    const ProtocolSet& protocols() const { return protocols_; }
    // The plan line by line, as logged.
    std::string display() const;

    friend bool operator==(const ProbePlan&, const ProbePlan&) = default;

private:
    explicit ProbePlan(ProtocolSet protocols) : protocols_(std::move(protocols)) {}
    // Enters a set holding at least one probe of an allowed kind.
    void add_if_enabled(ProbeSet set);
    // The largest delay of the probes in the plan, zero without probes.
    Duration max_delay() const;
    bool has_non_latency_sets() const;

    std::set<ProbeSet> sets_;
    ProtocolSet protocols_;
};

}  // namespace pellix::netreport
