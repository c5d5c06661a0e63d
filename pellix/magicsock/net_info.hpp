// The summary (`NetInfo`) the socket's actor keeps of each network report.
// The report itself, its client and the port-mapping service are the
// network report's (pellix/netreport/).
#pragma once

#include <map>
#include <optional>
#include <string>

#include "pellix/base/node_addr.hpp"
#include "pellix/netreport/report.hpp"

namespace pellix {

// The actor's summary of a report.
struct NetInfo {
    std::optional<RelayUrl> preferred_relay;
    std::map<std::string, double> relay_latency;  // "<url>-v4" / "<url>-v6" -> seconds
    std::optional<netreport::PortMapProbe> portmap_probe;
    std::optional<bool> mapping_varies_by_dest_ip;
    std::optional<bool> hair_pinning;
    std::optional<bool> ipv6;
    std::optional<bool> os_has_ipv6;
    std::optional<bool> udp;
    std::optional<bool> icmpv4;
    std::optional<bool> icmpv6;
    bool have_port_map = false;

    // The summary of `report`; `preferred_relay` is the report's.
    static NetInfo from_report(const netreport::Report& report, bool have_port_map);
    // Equal but for the relay latencies, an ICMP result missing on one side
    // counting as equal.
    bool same_conditions(const NetInfo& other) const;
};

}  // namespace pellix
