// The report generation actor: produces one `Report`. It plans the probes,
// runs every probe set at once, merges each probe's result, drives the
// hairpin, captive-portal and port-mapping checks, stops probing once enough
// relays answered (or at its 3 s probe timer), and sends the report (or why
// it gave up, at its 5 s total timer) to the network-report actor.
//
// One task owns the actor and its report; probes reach it only through
// `ReportgenAddr` messages. Dropping the handle aborts the task and
// everything it started, and nothing is sent.
#pragma once

#include <memory>
#include <string>

#include "pellix/netreport/messages.hpp"
#include "pellix/netreport/probes.hpp"
#include "platform/runtime/runtime.hpp"

namespace pellix::netreport {

inline constexpr Duration kTotalTimeout = std::chrono::seconds(5);
inline constexpr Duration kProbesTimeout = std::chrono::seconds(3);
inline constexpr std::size_t kEnoughRelays = 3;

using ReportgenHandle = rt::AbortOnDropHandle<void>;

// What the loop still waits for; the generation is complete when all four
// are false.
struct OutstandingTasks {
    bool probes = false;
    bool port_mapper = false;
    bool captive_task = false;
    bool hairpin = false;
    std::string debug_string() const;
};

// `last` none: a full report (planned from scratch, with the captive-portal
// check and a doubled abort delay).
ReportgenHandle spawn_reportgen(NetReportAddr net_report, std::shared_ptr<const Report> last, RelayMap relay_map,
                                ProtocolSet protocols, std::shared_ptr<NetReportMetrics> metrics,
                                ProbeResources resources);

// The merge of one probe's result into the report under construction.
void merge_probe_report(Report& report, const ProbeReport& probe_report);
// Whether a probe about to start could still add to the report.
bool probe_would_help(const Report& report, const Probe& probe, const RelayNode& node);

// The interface state of this machine as the plan reads it.
InterfaceState read_system_interfaces();

}  // namespace pellix::netreport
