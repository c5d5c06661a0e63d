/*
 * Builds one network report inside a single coroutine actor. It starts the port-mapping task, the
 * captive-portal task (only when there is no previous report) and every planned probe set. It then
 * loops: each pass drains the internal event channel into pending slots, handles at most one
 * pending item or incoming ReportgenMessage, and starts over. Probe results are merged into
 * report_ by merge_probe_report. Once enough relays have a latency, the actor schedules a delayed
 * AbortProbes into its own queue. When every OutstandingTasks flag is false, the report goes to
 * the net_report actor; if the total deadline passes first, spawn_reportgen sends ReportAborted
 * instead.
 */
#include "pellix/netreport/reportgen.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <fmt/format.h>

#include <deque>

#include "pellix/base/log.hpp"
#include "pellix/netreport/captive_portal.hpp"
#include "pellix/netreport/hairpin.hpp"
#include "pellix/netreport/port_mapping.hpp"
#include "platform/net/interfaces.hpp"

namespace pellix::netreport {

using log::Level;

namespace {

constexpr std::string_view kTarget = "pellix::net_report::reportgen";
constexpr std::size_t kEventCapacity = 1 << 16;  // never reached: a few per probe set

using SetResult = std::expected<ProbeReport, Error>;

// What the actor's own tasks tell its loop.
struct ProbeSetDone {
    // The outer expected holds a JoinError when the set's task did not complete. The inner
    // SetResult holds the set's own error or its ProbeReport. run() logs the first kind of failure
    // and silently skips the second.
    std::expected<SetResult, rt::JoinError> result;
};
// Sent once, after every set task has been joined. If no set results are still queued when run()
// sees it, probing ends.
struct ProbeSetsEmpty {};
struct PortmapDone {
    // Copied into report_.portmap_probe exactly as received, so an empty result leaves the report
    // without a port-mapping probe.
    std::optional<PortMapProbe> result;
};
struct CaptiveDone {
    // Copied into report_.captive_portal exactly as received; empty means the check reached no
    // verdict.
    std::optional<bool> result;
};
struct HairpinEnded {
    // False means the hairpin check ended without delivering a HairpinResult message. run() then
    // stops waiting for one; when true, the HairpinResult message itself clears the flag.
    bool delivered;
};
using Event = std::variant<ProbeSetDone, ProbeSetsEmpty, PortmapDone, CaptiveDone, HairpinEnded>;

// Combines ICMP reachability so that a true is never lost. An unknown value takes the incoming
// one, a known false takes the incoming value (or false if that is unknown), and a known true
// stays true. For example, into=false with from=true gives true; into=true with from=false stays
// true; into=empty with from=empty stays empty.
void merge_icmp(std::optional<bool>& into, const std::optional<bool>& from) {
    if (!into) {
        into = from;
    } else if (!*into) {
        into = from.value_or(false);
    }
}

// Runs the plan's sets, each over its own probe tasks, and reports each
// set's end; dropping this task cancels them all.
rt::awaitable<void> run_probe_sets(ProbePlan plan, ProbeContext context, rt::Sender<Event> events) {
    rt::TaskGroup<SetResult> sets;
    for (const ProbeSet& set : plan.sets()) {
        rt::TaskGroup<ProbeOutcome> probes;
        for (const Probe& probe : set.probes()) {
            // Each probe task captures its own copy of the context and probe, so the tasks do not
            // depend on this loop's variables.
            probes.spawn([context, probe]() { return run_probe(context, probe); });
        }
        // The probe group is moved into its set's task, so each set owns its probes and aborting
        // the set takes them with it.
        sets.spawn([probes = std::move(probes)]() mutable { return run_probe_set(std::move(probes)); });
    }
    // join_next yields results in completion order and returns empty once no set is left. Each
    // joined set, whether it succeeded or failed to join, becomes one ProbeSetDone. The single
    // ProbeSetsEmpty therefore always comes after all of them.
    for (;;) {
        auto next = co_await sets.join_next();
        if (!next) break;
        (void)events.try_send(Event(ProbeSetDone{std::move(*next)}));
    }
    (void)events.try_send(Event(ProbeSetsEmpty{}));
}

// Sleeps on the actor's clock for delay, then posts AbortProbes through the actor's own address.
// If the actor's queue is already closed, the send fails and only a trace line is written. The
// caller spawns this without keeping a handle.
rt::awaitable<void> abort_probes_after(Duration delay, ReportgenAddr addr, std::shared_ptr<rt::Clock> clock) {
    co_await clock->sleep_until(clock->now() + delay);
    ReportgenMessage abort{AbortProbes{}};
    auto sent = co_await addr.send(std::move(abort));
    if (!sent) log::event(Level::trace, kTarget, "Failed to abort all probes: channel closed");
}

// Tests IPv6 support by opening a UDP IPv6 socket and binding it to loopback on port 0, which lets
// the OS pick any free port. An error from either open or bind yields false. The socket closes
// when the function returns.
bool os_has_ipv6() {
    boost::asio::io_context io;
    boost::asio::ip::udp::socket socket(io);
    boost::system::error_code ec;
    socket.open(boost::asio::ip::udp::v6(), ec);
    if (!ec) socket.bind(boost::asio::ip::udp::endpoint(boost::asio::ip::address_v6::loopback(), 0), ec);
    return !ec;
}

// Holds report_ and every task started for it. Only run() and the methods it calls touch this
// state, so none of it needs locking.
class ReportgenActor {
public:
    ReportgenActor(NetReportAddr net_report, std::shared_ptr<const Report> last, RelayMap relay_map, ProtocolSet protocols,
                   std::shared_ptr<NetReportMetrics> metrics, ProbeResources resources)
        : net_report_(std::move(net_report)),
          last_(std::move(last)),
          relay_map_(std::move(relay_map)),
          protocols_(std::move(protocols)),
          metrics_(std::move(metrics)),
          resources_(std::move(resources)),
          clock_(resources_.env.clock) {
        // The message queue: probes, the hairpin check and abort timers write to it through
        // ReportgenAddr copies, and only the run loop reads it.
        auto [tx, rx] = rt::channel<ReportgenMessage>(kActorQueueCapacity);
        msg_tx_.emplace(std::move(tx));
        msg_rx_.emplace(std::move(rx));
        // The event queue is written only by the actor's own tasks and the hairpin callback;
        // drain_events empties it without waiting.
        auto [etx, erx] = rt::channel<Event>(kEventCapacity);
        events_tx_.emplace(std::move(etx));
        events_rx_.emplace(std::move(erx));
        // Must come after the event channel exists, because the callback copies events_tx_. The
        // hairpin check gets the actor's address to deliver HairpinResult, and uses the callback
        // to report whether that delivery happened.
        hairpin_.emplace(net_report_, ReportgenAddr(*msg_tx_), resources_.env,
                         [events = *events_tx_](bool delivered) { (void)events.try_send(Event(HairpinEnded{delivered})); });
    }

    rt::awaitable<std::expected<void, Error>> run();

private:
    void start_probe_sets();
    void stop_probing();
    void on_probe_report(const ProbeReport& probe_report);
    void on_message(ReportgenMessage message);
    void drain_events();
    // Uses the highest relay latency seen so far, doubled when there is no previous report. For
    // example, a highest latency of 40 ms gives 40 ms with last_ and 80 ms without.
    Duration abort_delay() const {
        const Duration highest = report_.relay_latency.highest();
        return last_ ? highest : highest * 2;
    }

    NetReportAddr net_report_;
    std::shared_ptr<const Report> last_;
    RelayMap relay_map_;
    ProtocolSet protocols_;
    std::shared_ptr<NetReportMetrics> metrics_;
    ProbeResources resources_;
    std::shared_ptr<rt::Clock> clock_;

    // Held in optionals so the constructor body can make each channel pair and then emplace both
    // ends.
    std::optional<rt::Sender<ReportgenMessage>> msg_tx_;
    std::optional<rt::Receiver<ReportgenMessage>> msg_rx_;
    std::optional<rt::Sender<Event>> events_tx_;
    std::optional<rt::Receiver<Event>> events_rx_;
    std::optional<HairpinHandle> hairpin_;

    Report report_;
    OutstandingTasks outstanding_;
    // Aborting this cancels run_probe_sets and, through it, every set and probe task.
    rt::AbortOnDropHandle<void> probe_sets_;
    // Counts sets not yet taken from set_results_. It is zeroed when the probe deadline hits and
    // is only used for the closing log line.
    std::size_t sets_running_ = 0;
    rt::AbortOnDropHandle<void> port_mapping_task_;
    rt::AbortOnDropHandle<void> captive_task_;

    // Events taken from the channel and not yet handled.
    std::deque<ProbeSetDone> set_results_;
    // Once true it is never reset.
    bool sets_empty_ = false;
    std::optional<PortmapDone> portmap_done_;
    std::optional<CaptiveDone> captive_done_;
    std::optional<HairpinEnded> hairpin_ended_;
};

// Takes every event currently queued, without waiting, and files it by kind. Set results queue up
// in arrival order. For the other kinds, a later event of the same kind overwrites an earlier one
// still pending.
void ReportgenActor::drain_events() {
    for (;;) {
        auto event = events_rx_->try_recv();
        if (!event) return;
        std::visit(
            [&](auto&& e) {
                using T = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<T, ProbeSetDone>) {
                    set_results_.push_back(std::move(e));
                } else if constexpr (std::is_same_v<T, ProbeSetsEmpty>) {
                    sets_empty_ = true;
                } else if constexpr (std::is_same_v<T, PortmapDone>) {
                    portmap_done_ = std::move(e);
                } else if constexpr (std::is_same_v<T, CaptiveDone>) {
                    captive_done_ = std::move(e);
                } else {
                    // The only remaining alternative is HairpinEnded.
                    hairpin_ended_ = e;
                }
            },
            std::move(*event));
    }
}

// Reads interfaces through the environment hook if one is set, otherwise from the system. The plan
// is built from last_ when present, or from scratch. Must run after the constructor has created
// msg_tx_ and events_tx_, since both are copied here.
void ReportgenActor::start_probe_sets() {
    InterfaceState if_state = resources_.env.read_interfaces ? resources_.env.read_interfaces() : read_system_interfaces();
    log::event(Level::debug, kTarget, "Local interfaces if_state={}", if_state.debug_string());
    ProbePlan plan = last_ ? ProbePlan::with_last_report(relay_map_, *last_, protocols_, if_state)
                           : ProbePlan::initial(relay_map_, protocols_, if_state);
    log::event(Level::trace, kTarget, "probe plan plan={}", plan.display());
    // One count per set; run() decrements it for each ProbeSetDone it handles.
    sets_running_ = plan.sets().size();
    // Carries the actor's address so each probe can send ProbeWouldHelp before it runs.
    ProbeContext context{ReportgenAddr(*msg_tx_), net_report_, Pinger(clock_, resources_.env.open_icmp), resources_};
    probe_sets_ = rt::AbortOnDropHandle<void>(rt::spawn(run_probe_sets(std::move(plan), std::move(context), *events_tx_)));
    outstanding_.probes = true;
}

// Clears the probes flag so the loop ignores any later set results. It does not abort probe_sets_
// itself; that happens at the probe deadline or after the loop. If UDP already worked, port
// mapping and captive-portal results are also dropped here.
void ReportgenActor::stop_probing() {
    log::event(Level::trace, kTarget, "handle abort probes");
    outstanding_.probes = false;
    if (report_.udp) {
        // Their answers would no longer be read; stop them doing the work.
        outstanding_.port_mapper = false;
        outstanding_.captive_task = false;
        port_mapping_task_.abort();
        captive_task_.abort();
    }
}

// Merges the result first, because both checks below read the merged report. The first time a
// global IPv4 address is known, one hairpin check is requested; requested() keeps it to one. The
// target is min(kEnoughRelays, relay count): 5 relays gives 3, 2 relays gives 2. The delayed abort
// is spawned when the number of relays with a latency equals that target.
void ReportgenActor::on_probe_report(const ProbeReport& probe_report) {
    log::event(Level::debug, kTarget, "finished probe probe_report={}", probe_report.debug_string());
    merge_probe_report(report_, probe_report);
    if (report_.global_v4 && hairpin_ && !hairpin_->requested()) {
        hairpin_->request_check(*report_.global_v4);
        outstanding_.hairpin = true;
    }
    const std::size_t enough = std::min(kEnoughRelays, relay_map_.size());
    if (report_.relay_latency.size() == enough) {
        const Duration delay = abort_delay();
        log::event(Level::debug, kTarget, "Have enough probe reports, aborting further probes soon reports={} delay={}",
                   report_.relay_latency.size(), format_duration(delay));
        (void)rt::spawn(abort_probes_after(delay, ReportgenAddr(*msg_tx_), clock_));
    }
}

// HairpinResult fills the report and clears the hairpin wait. ProbeWouldHelp is answered at once
// through its one-shot reply; a failed reply means the asking probe is already gone. Every other
// message, meaning AbortProbes, stops probing.
void ReportgenActor::on_message(ReportgenMessage message) {
    log::event(Level::trace, kTarget, "handling message msg={}", debug_string(message));
    if (auto* hairpin = std::get_if<HairpinResult>(&message)) {
        report_.hair_pinning = hairpin->works;
        outstanding_.hairpin = false;
    } else if (auto* question = std::get_if<ProbeWouldHelp>(&message)) {
        const bool helps = probe_would_help(report_, question->probe, *question->node);
        if (!question->reply.send(helps)) {
            log::event(Level::debug, kTarget, "probe dropped before ProbeWouldHelp response sent");
        }
    } else {
        stop_probing();
    }
}

// The IPv6 test and the side tasks start before the probes, and both deadlines are measured from
// after the probes are spawned. Each pass handles one item in a fixed priority: total deadline,
// probe deadline, port mapping, probe sets, captive portal, messages, hairpin failure. Otherwise
// it waits. Every handled item uses continue, so the completion check at the top runs again before
// anything else.
rt::awaitable<std::expected<void, Error>> ReportgenActor::run() {
    using namespace boost::asio::experimental::awaitable_operators;
    log::event(Level::debug, kTarget, "reportstate actor starting port_mapper={}", resources_.port_mapper != nullptr);
    report_.os_has_ipv6 = os_has_ipv6();
    if (resources_.port_mapper) {
        port_mapping_task_ = rt::AbortOnDropHandle<void>(
            rt::spawn([mapper = resources_.port_mapper, events = *events_tx_]() -> rt::awaitable<void> {
                auto result = co_await port_mapping_task(mapper);
                (void)events.try_send(Event(PortmapDone{result}));
            }));
        outstanding_.port_mapper = true;
    }
    if (!last_) {
        captive_task_ = rt::AbortOnDropHandle<void>(rt::spawn(
            [dns = resources_.dns_resolver, map = relay_map_, clock = clock_, events = *events_tx_]() -> rt::awaitable<void> {
                auto result = co_await captive_portal_task(dns, map, clock);
                (void)events.try_send(Event(CaptiveDone{result}));
            }));
        outstanding_.captive_task = true;
    }
    start_probe_sets();
    const Instant total_deadline = clock_->now() + kTotalTimeout;
    Instant probes_deadline = clock_->now() + kProbesTimeout;

    for (;;) {
        log::event(Level::trace, kTarget, "tick; awaiting tasks awaiting={}", outstanding_.debug_string());
        // Checked before draining, so the loop exits as soon as the last flag clears, even with
        // events still queued.
        if (!outstanding_.probes && !outstanding_.port_mapper && !outstanding_.captive_task && !outstanding_.hairpin) {
            log::event(Level::debug, kTarget, "all tasks done");
            break;
        }
        drain_events();
        const Instant now = clock_->now();
        if (now >= total_deadline) {
            log::event(Level::trace, kTarget, "tick: total_timer expired");
            co_return std::unexpected(Error("report timed out"));
        }
        // The deadline is re-armed so it cannot fire on every following pass. All set tasks are
        // aborted and the count zeroed. stop_probing then also cancels port mapping and the
        // captive check if UDP already worked.
        if (now >= probes_deadline) {
            log::event(Level::warn, kTarget, "tick: probes timed out");
            probes_deadline = now + kProbesTimeout;
            probe_sets_.abort();
            sets_running_ = 0;
            stop_probing();
            continue;
        }
        if (outstanding_.port_mapper && portmap_done_) {
            log::event(Level::debug, kTarget, "tick: portmapper probe report report={}", portmap_done_->result.has_value());
            report_.portmap_probe = portmap_done_->result;
            portmap_done_.reset();
            outstanding_.port_mapper = false;
            continue;
        }
        // Set results are always handled before the end marker, since run_probe_sets sends the
        // marker after every result. If the marker is seen with no results left, every set has
        // finished, so probing stops.
        if (outstanding_.probes && (!set_results_.empty() || sets_empty_)) {
            if (set_results_.empty()) {
                stop_probing();
                continue;
            }
            ProbeSetDone done = std::move(set_results_.front());
            set_results_.pop_front();
            --sets_running_;
            // A join failure is logged. A set that returned its own error adds nothing to the
            // report and is dropped silently.
            if (!done.result) {
                log::event(Level::warn, kTarget, "probes task error: {}", done.result.error().message());
            } else if (*done.result) {
                on_probe_report(**done.result);
            }
            log::event(Level::trace, kTarget, "tick: probes handled");
            continue;
        }
        if (outstanding_.captive_task && captive_done_) {
            log::event(Level::trace, kTarget, "tick: captive portal task done");
            report_.captive_portal = captive_done_->result;
            captive_done_.reset();
            outstanding_.captive_task = false;
            continue;
        }
        // Messages are read only when no higher-priority pending event is waiting, and one message
        // is handled per pass.
        if (auto message = msg_rx_->try_recv()) {
            on_message(std::move(*message));
            continue;
        }
        // When delivered is true, the HairpinResult message clears the flag in on_message instead.
        if (outstanding_.hairpin && hairpin_ended_ && !hairpin_ended_->delivered) {
            // The check failed after it was asked for: no answer will come,
            // so the report goes on without one.
            log::event(Level::debug, kTarget, "hairpin check ended without a result");
            outstanding_.hairpin = false;
            continue;
        }
        // Wakes on whichever comes first: a queued event, a queued message, or the nearer
        // deadline. The next pass then drains and re-checks everything.
        const Instant wake = std::min(total_deadline, probes_deadline);
        co_await (events_rx_->ready() || msg_rx_->ready() || clock_->sleep_until(wake));
    }
    if (sets_running_ > 0) {
        log::event(Level::debug, kTarget, "aborting {} probe sets, already have enough reports", sets_running_);
    }
    // The report is complete, so any sets still running are cancelled before it is sent.
    probe_sets_.abort();
    log::event(Level::debug, kTarget, "Sending report to net_report actor");
    NetReportMessage ready{ReportReady{report_}};
    auto sent = co_await net_report_.send_message(std::move(ready));
    // On failure spawn_reportgen tries to send ReportAborted to the same actor and ignores whether
    // that works.
    if (!sent) co_return std::unexpected(Error("net_report actor lost"));
    co_return std::expected<void, Error>();
}

}  // namespace

std::string OutstandingTasks::debug_string() const {
    return fmt::format("OutstandingTasks {{ probes: {}, port_mapper: {}, captive_task: {}, hairpin: {} }}", probes,
                       port_mapper, captive_task, hairpin);
}

// Only results with a latency update latencies and addresses. A STUN or QUIC probe, over either
// family, marks UDP as working and records the observed address for its family: IPv4 if the
// address is v4, otherwise IPv6. A second address that differs from the first sets the matching
// "varies" flag, and once set it stays true. For example, v4 addresses A then B set
// mapping_varies_by_dest_ip; a later A leaves it set. The can-send flags are OR'd, and ICMP uses
// merge_icmp.
void merge_probe_report(Report& report, const ProbeReport& pr) {
    if (pr.latency) {
        const RelayUrl& url = pr.probe.node()->url;
        report.relay_latency.update_min(url, *pr.latency);
        const ProbeProtocol kind = pr.probe.protocol();
        const bool udp_kind = kind == ProbeProtocol::StunIpv4 || kind == ProbeProtocol::StunIpv6 ||
                              kind == ProbeProtocol::QuicIpv4 || kind == ProbeProtocol::QuicIpv6;
        if (udp_kind) {
            report.udp = true;
            if (pr.addr && pr.addr->is_v4()) {
                report.ipv4 = true;
                report.relay_v4_latency.update_min(url, *pr.latency);
                if (!report.global_v4) {
                    report.global_v4 = *pr.addr;
                } else if (*report.global_v4 != *pr.addr) {
                    report.mapping_varies_by_dest_ip = true;
                } else if (!report.mapping_varies_by_dest_ip) {
                    report.mapping_varies_by_dest_ip = false;
                }
            } else if (pr.addr) {
                report.ipv6 = true;
                report.relay_v6_latency.update_min(url, *pr.latency);
                if (!report.global_v6) {
                    report.global_v6 = *pr.addr;
                } else if (*report.global_v6 != *pr.addr) {
                    report.mapping_varies_by_dest_ipv6 = true;
                    log::event(Level::warn, kTarget, "IPv6 Address detected by STUN varies by destination");
                } else if (!report.mapping_varies_by_dest_ipv6) {
                    report.mapping_varies_by_dest_ipv6 = false;
                }
            }
        }
    }
    report.ipv4_can_send = report.ipv4_can_send || pr.ipv4_can_send;
    report.ipv6_can_send = report.ipv6_can_send || pr.ipv6_can_send;
    merge_icmp(report.icmpv4, pr.icmpv4);
    merge_icmp(report.icmpv6, pr.icmpv6);
}

// True when the relay has no latency yet, when it is an IPv6 STUN probe and no IPv6 latency exists
// at all, or when it is an IPv4 STUN probe and the IPv4 mapping has not yet been seen to vary. For
// example, QUIC over IPv4 to a relay already measured gives false.
bool probe_would_help(const Report& report, const Probe& probe, const RelayNode& node) {
    if (!report.relay_latency.get(node.url)) return true;
    if (probe.protocol() == ProbeProtocol::StunIpv6 && report.relay_v6_latency.empty()) return true;
    if (probe.protocol() == ProbeProtocol::StunIpv4 && !report.mapping_varies_by_dest_ip) return true;
    return false;
}

InterfaceState read_system_interfaces() {
    const auto system = selvras::net::read_interfaces();
    InterfaceState out;
    for (const auto& a : system.addresses) {
        out.addresses.push_back(a.interface + " " + a.address.to_string());
        if (a.address.is_v4()) {
            if (a.address.to_v4().to_bytes()[0] != 127) out.have_v4 = true;
        } else {
            const auto b = a.address.to_v6().to_bytes();
            if ((b[0] & 0xe0) == 0x20 || (b[0] & 0xfe) == 0xfc) out.have_v6 = true;
        }
    }
    if (system.default_route_v4) {
        out.default_route = system.default_route_v4->interface +
                            (system.default_route_v4->gateway ? " via " + system.default_route_v4->gateway->to_string() : "");
    }
    return out;
}

// The actor sits in a shared_ptr captured by the task, so it lives as long as the task runs. A
// failed run() becomes a ReportAborted message whose send result is ignored. Dropping the returned
// handle aborts the task.
ReportgenHandle spawn_reportgen(NetReportAddr net_report, std::shared_ptr<const Report> last, RelayMap relay_map,
                                ProtocolSet protocols, std::shared_ptr<NetReportMetrics> metrics,
                                ProbeResources resources) {
    auto actor = std::make_shared<ReportgenActor>(net_report, std::move(last), std::move(relay_map), std::move(protocols),
                                                  std::move(metrics), std::move(resources));
    return ReportgenHandle(rt::spawn([actor, net_report]() -> rt::awaitable<void> {
        auto result = co_await actor->run();
        if (result) {
            log::event(Level::debug, kTarget, "reportgen actor finished");
            co_return;
        }
        NetReportMessage aborted{ReportAborted{result.error()}};
        (void)co_await net_report.send_message(std::move(aborted));
    }));
}

}  // namespace pellix::netreport

namespace pellix::netreport {

// Any alternative other than the first two prints as AbortProbes.
std::string debug_string(const ReportgenMessage& message) {
    if (const auto* h = std::get_if<HairpinResult>(&message)) return fmt::format("HairpinResult({})", h->works);
    if (const auto* q = std::get_if<ProbeWouldHelp>(&message)) {
        return fmt::format("ProbeWouldHelp({}, {})", q->probe.debug_string(), q->node->url.text());
    }
    return "AbortProbes";
}

// Logs the queue capacity, then waits for room. The channel's error, which hands back the message,
// is returned unchanged.
rt::awaitable<std::expected<void, rt::SendError<ReportgenMessage>>> ReportgenAddr::send(ReportgenMessage message) const {
    log::event(Level::trace, kTarget, "sending {} to channel with cap {}", debug_string(message), sender_.capacity());
    co_return co_await sender_.send(std::move(message));
}

}  // namespace pellix::netreport
