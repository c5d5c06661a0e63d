// The probe runner: one `Probe` of a plan carried out and turned into a
// `ProbeReport` or a `ProbeFailure` (its delay, the "would it still help"
// question, the relay's address, then the probe of its kind: STUN, ICMP
// echo, HTTPS latency or QUIC address discovery), and `run_probe_set`,
// which takes the first success of a set's probes.
//
// Each probe runs as its own task of the runtime kit; cancelling it at any
// wait abandons it without a result.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "pellix/base/error.hpp"
#include "pellix/netreport/messages.hpp"
#include "pellix/netreport/pinger.hpp"
#include "pellix/netreport/probe_plan.hpp"
#include "pellix/netreport/reportgen_addr.hpp"
#include "platform/runtime/task_group.hpp"

namespace pellix::netreport {

inline constexpr std::chrono::milliseconds kDnsTimeout{3000};
inline const std::vector<uint64_t> kDnsStaggerMs = {200, 300};

struct ProbeReport {
    explicit ProbeReport(Probe p) : probe(std::move(p)) {}

    bool ipv4_can_send = false;
    bool ipv6_can_send = false;
    std::optional<bool> icmpv4;
    std::optional<bool> icmpv6;
    std::optional<Duration> latency;
    Probe probe;
    std::optional<SocketAddr> addr;  // the node's address as the relay saw it

    std::string debug_string() const;
};

struct ProbeFailure {
    enum class Kind { StopSet, ProbeOnly };
    Kind kind;
    Error error;
    Probe probe;
};

using ProbeOutcome = std::expected<ProbeReport, ProbeFailure>;

// What a probe task holds besides its probe.
struct ProbeContext {
    ReportgenAddr reportgen;
    NetReportAddr net_report;
    Pinger pinger;
    ProbeResources resources;
};

rt::awaitable<ProbeOutcome> run_probe(ProbeContext context, Probe probe);

// The relay's socket address for the kind; none for Https.
rt::awaitable<std::expected<std::optional<SocketAddr>, Error>> probe_target_addr(const DnsResolver& dns,
                                                                               const RelayNode& node,
                                                                               ProbeProtocol kind);

rt::awaitable<ProbeOutcome> stun_probe(std::shared_ptr<UdpSendSocket> socket, SocketAddr relay_addr,
                                       NetReportAddr net_report, Probe probe, std::shared_ptr<rt::Clock> clock);

rt::awaitable<ProbeOutcome> icmp_probe(Probe probe, SocketAddr relay_addr, Pinger pinger);

// (latency to the response head, the connection's remote address).
rt::awaitable<std::expected<std::pair<Duration, IpAddr>, Error>> https_latency(RelayNodeRef node, DnsResolver dns,
                                                                             NetReportEnv env);

rt::awaitable<ProbeOutcome> qad_probe(Probe probe, SocketAddr relay_addr, RelayUrl url,
                                      std::shared_ptr<const QuicConfig> quic_config,
                                      std::optional<IpMappedAddresses> ip_mapped_addrs);

// The first successful report of the set's probe tasks (in the order they
// end), the first StopSet failure, or "All probes in ProbeSet failed".
// Cancels the probes it does not need.
rt::awaitable<std::expected<ProbeReport, Error>> run_probe_set(rt::TaskGroup<ProbeOutcome> probes);

}  // namespace pellix::netreport
