// The captive-portal check of a full report: one plain-HTTP GET of
// "/generate_204" on port 80 of a relay server, with a challenge header the
// relay must echo. Anything but a 204 with the right echo is a portal.
#pragma once

#include <expected>
#include <optional>

#include "pellix-relay/dns/resolver.hpp"
#include "pellix/base/error.hpp"
#include "pellix/base/node_addr.hpp"
#include "pellix/netreport/report.hpp"
#include "platform/runtime/clock.hpp"

namespace pellix::netreport {

inline constexpr std::chrono::milliseconds kCaptivePortalDelay{200};
inline constexpr std::chrono::milliseconds kCaptivePortalTimeout{2000};

struct CaptivePortalError {
    Error error;
    bool connection_failed = false;  // no connection to the server came about
};

// True: a portal intercepts. False also when no relay can answer the check.
rt::awaitable<std::expected<bool, CaptivePortalError>> check_captive_portal(DnsResolver dns, RelayMap relay_map);

// The side task of a full report: waits 200 ms, then runs the check under a
// 2 s limit on `clock`; absent when it ended without a verdict.
rt::awaitable<std::optional<bool>> captive_portal_task(DnsResolver dns, RelayMap relay_map, std::shared_ptr<rt::Clock> clock);

}  // namespace pellix::netreport
