// The hairpin check of one report: does a datagram that the node sends from
// inside to its own public IPv4 address come back in? Its task binds a fresh
// socket and sends a preparatory datagram at once, then waits for the start
// (the first public IPv4 address a STUN probe reported), registers a STUN
// transaction with the report actor, sends a binding request to that
// address and waits 100 ms for the actor to see it arrive on the magic
// socket. The answer goes to the report generation as `HairpinResult`.
//
// Owned by the report generation: dropping the handle aborts the task.
#pragma once

#include <functional>
#include <optional>

#include "pellix/netreport/messages.hpp"
#include "pellix/netreport/reportgen_addr.hpp"
#include "platform/runtime/runtime.hpp"

namespace pellix::netreport {

inline constexpr Duration kHairpinWait = std::chrono::milliseconds(100);

class HairpinHandle {
public:
    // `on_end` is called once when the task ends (also when aborted), with
    // whether it delivered a `HairpinResult`.
    HairpinHandle(NetReportAddr net_report, ReportgenAddr reportgen, NetReportEnv env,
                  std::function<void(bool delivered)> on_end = {});
    HairpinHandle(HairpinHandle&&) noexcept = default;
    HairpinHandle& operator=(HairpinHandle&&) noexcept = default;
    ~HairpinHandle();

    // Starts the check once; later calls do nothing.
    void request_check(SocketAddr dst);
    bool requested() const { return !start_; }

private:
    std::optional<rt::OneShotSender<SocketAddr>> start_;
    rt::AbortOnDropHandle<void> task_;
};

}  // namespace pellix::netreport
