// The messages a report generation is sent and the address they go through:
// a probe asks whether it would still help, the hairpin check answers, an
// abort timer ends the probing. `ReportgenAddr` copies share the actor's
// queue (32 messages); sends wait for room. Any thread.
#pragma once

#include <string>
#include <variant>

#include "pellix/netreport/probe_plan.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/oneshot.hpp"

namespace pellix::netreport {

struct HairpinResult {
    bool works = false;
};
struct ProbeWouldHelp {
    Probe probe;
    RelayNodeRef node;
    rt::OneShotSender<bool> reply;
};
struct AbortProbes {};
using ReportgenMessage = std::variant<HairpinResult, ProbeWouldHelp, AbortProbes>;
std::string debug_string(const ReportgenMessage& message);

class ReportgenAddr {
public:
    explicit ReportgenAddr(rt::Sender<ReportgenMessage> sender) : sender_(std::move(sender)) {}
    // Waits for room; fails (giving the message back) once the actor is gone.
    rt::awaitable<std::expected<void, rt::SendError<ReportgenMessage>>> send(ReportgenMessage message) const;

private:
    rt::Sender<ReportgenMessage> sender_;
};

}  // namespace pellix::netreport
