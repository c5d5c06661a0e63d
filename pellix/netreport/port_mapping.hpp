// The port-mapping service, as the network report and the magic socket use
// it: the report's probe asks which of UPnP, PCP and NAT-PMP the local
// gateway answers; the magic socket asks for a mapping of its port and
// watches the external address the mapping gives. The service is behind
// `PortMapper` (a test gives its own); `PortMapClient` is the real one,
// which probes the default IPv4 gateway directly and procures no mapping.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>

#include "pellix/base/error.hpp"
#include "pellix/base/socket_addr.hpp"
#include "pellix/base/watchable.hpp"
#include "pellix/netreport/report.hpp"
#include "platform/runtime/awaitable.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/oneshot.hpp"

namespace pellix::netreport {

using PortMapProbeResult = std::expected<PortMapProbe, Error>;

// A port-mapping service; shared by the magic socket, its actor, the report
// actor and its generations. Any thread.
class PortMapper {
public:
    virtual ~PortMapper() = default;
    // Queues one probe without waiting. The reply holds the outcome or the
    // probe's error (at once when the service cannot take the request); it
    // closes without a value when the service drops the request.
    virtual rt::OneShotReceiver<PortMapProbeResult> probe() = 0;
    // Asks for a mapping of the socket's port; never waits (a request that
    // finds no room is dropped). By default there is no mapping to ask for.
    virtual void procure_mapping() {}
    // The external address the mapping gives, while there is one; by
    // default never one.
    virtual Watchable<std::optional<SocketAddr>>& external_address() { return no_external_address_; }
    // Gives up the mapping for good (the socket closes).
    virtual void deactivate() {}

private:
    Watchable<std::optional<SocketAddr>> no_external_address_{std::nullopt};
};

// Sends the probe when first awaited and turns the reply into the report's
// field: absent on an error or a dropped request (each logged once).
rt::awaitable<std::optional<PortMapProbe>> port_mapping_task(std::shared_ptr<PortMapper> mapper);

// Probes the default IPv4 gateway: an SSDP search for an Internet gateway
// device (to the gateway and to 239.255.255.250:1900), a NAT-PMP external
// address request and a PCP announce (both to port 5351), all at once, each
// given `wait` for its answer. Each probe runs as a task of the runtime
// `probe` is called on. Any thread.
class PortMapClient final : public PortMapper {
public:
    explicit PortMapClient(std::shared_ptr<rt::Clock> clock = std::make_shared<rt::SystemClock>(),
                           std::chrono::milliseconds wait = std::chrono::milliseconds(500));
    rt::OneShotReceiver<PortMapProbeResult> probe() override;

private:
    std::shared_ptr<rt::Clock> clock_;
    std::chrono::milliseconds wait_;
};

}  // namespace pellix::netreport
