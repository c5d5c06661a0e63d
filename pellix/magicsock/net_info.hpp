// What the socket's actor needs of the network report and of port mapping,
// as interfaces, and the summary (`NetInfo`) it keeps of each report.
//
// `NetReporter` runs network reports: one request at a time is queued with
// `run_check`, which waits for room in the reporter's queue; the answer comes
// on the one-shot receiver it returns. `PortMapper` procures a mapping
// without waiting and shows the external address it holds. Both are shared
// by the socket and its actor; any thread may call them.
#pragma once

#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "pellix/base/error.hpp"
#include "pellix/base/node_addr.hpp"
#include "pellix/base/socket_addr.hpp"
#include "pellix/base/watchable.hpp"
#include "platform/runtime/awaitable.hpp"
#include "platform/runtime/oneshot.hpp"

namespace pellix {

struct PortMapProbe {
    bool upnp = false;
    bool pcp = false;
    bool nat_pmp = false;
    friend bool operator==(const PortMapProbe&, const PortMapProbe&) = default;
};

// One network report, as far as the socket reads it.
struct NetReport {
    bool udp = false;
    bool ipv6 = false;
    bool ipv4_can_send = false;
    bool os_has_ipv6 = false;
    std::optional<bool> icmpv4;
    std::optional<bool> icmpv6;
    std::optional<bool> mapping_varies_by_dest_ip;
    std::optional<bool> hair_pinning;
    std::optional<PortMapProbe> portmap_probe;
    std::optional<RelayUrl> preferred_relay;
    std::map<RelayUrl, std::chrono::nanoseconds> relay_v4_latency;
    std::map<RelayUrl, std::chrono::nanoseconds> relay_v6_latency;
    std::optional<SocketAddr> global_v4;
    std::optional<SocketAddr> global_v6;
    friend bool operator==(const NetReport&, const NetReport&) = default;
};

using NetReportAnswer = std::expected<std::shared_ptr<const NetReport>, Error>;

class NetReporter {
public:
    virtual ~NetReporter() = default;
    // Queues a report over `relay_map`, waiting for room; fails "channel
    // closed" when the reporter has ended.
    virtual selvras::rt::awaitable<std::expected<selvras::rt::OneShotReceiver<NetReportAnswer>, Error>> run_check(
        const RelayMap& relay_map) = 0;
};

// Until a reporter that probes the network is given: every check answers at
// once with a report that probed nothing but says UDP over IPv4 works, so
// the home relay is the relay map's fixed pick and the direct addresses are
// the local ones.
class UnprobedNetReporter final : public NetReporter {
public:
    selvras::rt::awaitable<std::expected<selvras::rt::OneShotReceiver<NetReportAnswer>, Error>> run_check(
        const RelayMap& relay_map) override;
};

class PortMapper {
public:
    virtual ~PortMapper() = default;
    // Asks for a mapping; never waits (a request that finds no room is dropped).
    virtual void procure_mapping() = 0;
    // The external address the mapping gives, while there is one.
    virtual Watchable<std::optional<SocketAddr>>& external_address() = 0;
    virtual void deactivate() = 0;
};

// No port-mapping service: never an external address.
class NoPortMapper final : public PortMapper {
public:
    void procure_mapping() override {}
    Watchable<std::optional<SocketAddr>>& external_address() override { return external_; }
    void deactivate() override {}

private:
    Watchable<std::optional<SocketAddr>> external_{std::nullopt};
};

// The actor's summary of a report.
struct NetInfo {
    std::optional<RelayUrl> preferred_relay;
    std::map<std::string, double> relay_latency;  // "<url>-v4" / "<url>-v6" -> seconds
    std::optional<PortMapProbe> portmap_probe;
    std::optional<bool> mapping_varies_by_dest_ip;
    std::optional<bool> hair_pinning;
    std::optional<bool> ipv6;
    std::optional<bool> os_has_ipv6;
    std::optional<bool> udp;
    std::optional<bool> icmpv4;
    std::optional<bool> icmpv6;
    bool have_port_map = false;

    // The summary of `report`; `preferred_relay` is the report's.
    static NetInfo from_report(const NetReport& report, bool have_port_map);
    // Equal but for the relay latencies, an ICMP result missing on one side
    // counting as equal.
    bool same_conditions(const NetInfo& other) const;
};

}  // namespace pellix
