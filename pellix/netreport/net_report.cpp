/*
 * Runs the network-report actor, one coroutine draining a queue of messages, which starts at most
 * one report generation at a time, records each finished report in a history that elects the
 * preferred relay, and routes STUN datagrams to the probe waiting on their transaction.
 * NetReportClient builds the queue, keeps one sender in its NetReportAddr, gives another to the
 * actor so the actor can hand each generation an address back to itself, and spawns the actor. A
 * RunCheck parks its reply sender in active_ until ReportReady or ReportAborted answers it.
 * InFlightStun registers a transaction that StunPacket then consumes at most once.
 */
#include "pellix/netreport/net_report.hpp"

#include <fmt/format.h>

#include "pellix/base/log.hpp"
#include "pellix/netreport/reportgen.hpp"

namespace pellix::netreport {

using log::Level;

namespace {

constexpr std::string_view kTarget = "pellix::net_report";

// Two lowercase digits per byte, for logs: {0x0a, 0xff} gives "0aff", and an empty span gives "".
std::string hex(std::span<const uint8_t> bytes) {
    std::string out;
    for (uint8_t b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

// Lives in active_ from the accepted RunCheck until the generation reports back as ready or
// aborted.
struct ActiveReportRun {
    ReportgenHandle handle;
    rt::OneShotSender<ReportResult> response_tx;
};

class NetReportActor {
public:
    NetReportActor(rt::Sender<NetReportMessage> self, std::shared_ptr<NetReportMetrics> metrics,
                   std::shared_ptr<PortMapper> port_mapper, DnsResolver dns, std::optional<IpMappedAddresses> ip_mapped_addrs,
                   NetReportEnv env)
        : self_(std::move(self)),
          metrics_(std::move(metrics)),
          port_mapper_(std::move(port_mapper)),
          dns_(std::move(dns)),
          ip_mapped_addrs_(std::move(ip_mapped_addrs)),
          env_(std::move(env)),
          history_(env_.clock->now()) {}

    rt::awaitable<void> run(rt::Receiver<NetReportMessage> inbox) {
        log::event(Level::debug, kTarget, "net_report actor starting");
        for (;;) {
            auto message = co_await inbox.recv();
            // An empty receive means the queue yields nothing more, and the actor returns.
            if (!message) break;
            log::event(Level::trace, kTarget, "handling message msg={}", debug_string(*message));
            // Dispatches each message to the handle overload for its alternative.
            std::visit([this](auto&& m) { handle(std::move(m)); }, std::move(*message));
        }
    }

private:
    void handle(RunCheck m) {
        const ProtocolSet protocols = m.opts.probe_protocols();
        log::event(Level::trace, kTarget, "Attempting probes for protocols {}", debug_string(protocols));
        // The new request is answered at once with an error; the running generation and its reply
        // are left untouched.
        if (active_) {
            (void)m.response_tx.send(std::unexpected(Error("ignoring RunCheck request: reportgen actor already running")));
            return;
        }
        // Must come before spawning: when a full report is due, this also clears history_.last(),
        // so the generation below receives no previous report and plans from scratch.
        if (history_.take_full_report_due(env_.clock->now())) {
            metrics_->reports_full.fetch_add(1, std::memory_order_relaxed);
        }
        metrics_->reports.fetch_add(1, std::memory_order_relaxed);
        ProbeResources resources{m.opts.stun_sock_v4, m.opts.stun_sock_v6, m.opts.quic_config, dns_, ip_mapped_addrs_,
                                 port_mapper_, env_};
        // The generation gets its own address to this actor, which it uses to send InFlightStun,
        // ReportReady or ReportAborted back.
        auto handle = spawn_reportgen(NetReportAddr(self_, metrics_), history_.last(), std::move(m.relay_map), protocols,
                                      metrics_, std::move(resources));
        active_.emplace(ActiveReportRun{std::move(handle), std::move(m.response_tx)});
    }

    void handle(ReportReady m) {
        auto report = history_.add_report(std::move(m.report), env_.clock->now());
        log::event(Level::debug, kTarget, "{}", report->debug_string());
        // Transactions of the finished generation are dropped, so late answers to them are
        // discarded unmatched. This happens even when no run is active.
        in_flight_.clear();
        if (!active_) return;
        // active_ is emptied before the reply goes out, so the next RunCheck is accepted.
        auto run = std::move(*active_);
        active_.reset();
        (void)run.response_tx.send(report);
    }

    void handle(ReportAborted m) {
        in_flight_.clear();
        if (!active_) return;
        auto run = std::move(*active_);
        active_.reset();
        (void)run.response_tx.send(std::unexpected(Error("report aborted", std::move(m.err))));
    }

    void handle(InFlightStun m) {
        const auto txn = m.inflight.txn;
        // A second registration under the same transaction replaces the first. The ack is sent
        // only after insertion, so a probe that awaits it knows that an answer arriving later will
        // be matched.
        in_flight_.insert_or_assign(txn, std::move(m.inflight));
        (void)m.ack.send(std::monostate{});
    }

    void handle(StunPacket m) {
        const std::string src = m.from_addr.to_string();
        log::event(Level::trace, kTarget, "received STUN packet src={}", src);
        // With nothing in flight, packets are discarded before they are counted per family.
        if (in_flight_.empty()) return;
        (m.from_addr.is_v4() ? metrics_->stun_packets_recv_ipv4 : metrics_->stun_packets_recv_ipv6)
            .fetch_add(1, std::memory_order_relaxed);
        // A packet is tried as a response first and as a binding request only when it does not
        // parse as a response. The final branch logs the response parse error.
        if (auto response = stun::parse_response(m.payload)) {
            const auto& [txn, mapped] = *response;
            auto it = in_flight_.find(txn);
            // A probe's transaction is answered by a response only: the
            // hairpin check waits for its own request, never for an answer.
            if (it == in_flight_.end() || it->second.awaits != Inflight::Awaits::response) {
                log::event(Level::debug, kTarget, "received unexpected STUN message response src={} txn={}", src, hex(txn));
                return;
            }
            Inflight inflight = std::move(it->second);
            // Erased before the waiter is answered, so a duplicate response finds no transaction.
            in_flight_.erase(it);
            log::event(Level::debug, kTarget, "received known STUN packet src={} txn={}", src, hex(txn));
            (void)inflight.s.send({env_.clock->now() - inflight.start, mapped});
            return;
        } else if (auto request = stun::parse_binding_request(m.payload)) {
            auto it = in_flight_.find(*request);
            // Only the hairpin check takes a request, and takes its source: a
            // probe's transaction echoed back as a request says nothing
            // about our own address.
            if (it == in_flight_.end() || it->second.awaits != Inflight::Awaits::own_request) {
                log::event(Level::debug, kTarget, "unknown STUN request src={} txn={}", src, hex(*request));
                return;
            }
            Inflight inflight = std::move(it->second);
            in_flight_.erase(it);
            log::event(Level::debug, kTarget, "received our hairpin STUN request src={} txn={}", src, hex(*request));
            (void)inflight.s.send({env_.clock->now() - inflight.start, m.from_addr});
        } else {
            log::event(Level::debug, kTarget, "received invalid STUN response: {} src={}", to_string(response.error()), src);
        }
    }

    rt::Sender<NetReportMessage> self_;
    std::shared_ptr<NetReportMetrics> metrics_;
    std::shared_ptr<PortMapper> port_mapper_;
    DnsResolver dns_;
    std::optional<IpMappedAddresses> ip_mapped_addrs_;
    NetReportEnv env_;
    ReportHistory history_;
    // Transactions awaited by the running generation, keyed by STUN transaction id.
    std::map<stun::TransactionId, Inflight> in_flight_;
    std::optional<ActiveReportRun> active_;
};

}  // namespace

std::string debug_string(const NetReportMessage& message) {
    return std::visit(
        [](const auto& m) -> std::string {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, RunCheck>) {
                return fmt::format("RunCheck {{ relay_map: {} nodes, opts: {} }}", m.relay_map.size(), m.opts.debug_string());
            } else if constexpr (std::is_same_v<T, ReportReady>) {
                return "ReportReady { report: " + m.report.debug_string() + " }";
            } else if constexpr (std::is_same_v<T, ReportAborted>) {
                return fmt::format("ReportAborted {{ err: {:#} }}", m.err);
            } else if constexpr (std::is_same_v<T, StunPacket>) {
                return fmt::format("StunPacket {{ payload: {} bytes, from_addr: {} }}", m.payload.size(), m.from_addr.to_string());
            } else {
                return fmt::format("InFlightStun(Inflight {{ txn: {} }})", hex(m.inflight.txn));
            }
        },
        message);
}

// Never waits, because this runs on the receive path. Only a full queue is counted and logged as a
// drop; a send failing for another reason is ignored.
void NetReportAddr::forward_stun_packet(std::span<const uint8_t> payload, const SocketAddr& from) const {
    StunPacket packet{std::vector<uint8_t>(payload.begin(), payload.end()), from};
    auto offered = sender_.try_send(NetReportMessage(std::move(packet)));
    if (!offered && offered.error().is_full()) {
        metrics_->stun_packets_dropped.fetch_add(1, std::memory_order_relaxed);
        log::event(Level::warn, kTarget, "dropping stun packet from {}", from.to_string());
    }
}

// Waits for queue space. When the actor's queue is closed, the undelivered message is handed back
// in the error.
rt::awaitable<std::expected<void, NetReportMessage>> NetReportAddr::send_message(NetReportMessage message) const {
    auto sent = co_await sender_.send(std::move(message));
    if (!sent) {
        log::event(Level::error, kTarget, "net_report actor lost");
        co_return std::unexpected(std::move(sent.error().value));
    }
    co_return std::expected<void, NetReportMessage>();
}

bool ReportHistory::take_full_report_due(Instant now) {
    // Strictly greater: exactly 300 s after the last forced report is not stale yet, and 300 s
    // plus 1 ns is.
    const bool stale = now - last_full_ > kFullReportInterval;
    // Needs a last report with no UDP and captive_portal known to be true; an unknown
    // captive_portal does not force a full report.
    const bool portal = last_ && !last_->udp && last_->captive_portal == true;
    if (!stale && !portal) return false;
    // Forgetting the last report is what makes the next generation plan from scratch.
    last_.reset();
    last_full_ = now;
    return true;
}

std::shared_ptr<const Report> ReportHistory::add_report(Report r, Instant now) {
    const std::optional<RelayUrl> prev_relay = last_ ? last_->preferred_relay : std::nullopt;
    RelayLatencies best_recent;
    // Reports older than the window are pruned in the same pass that merges the rest; best_recent
    // keeps each relay's lowest latency seen within the window.
    for (auto it = prev_.begin(); it != prev_.end();) {
        if (now - it->first > kHistoryWindow) {
            it = prev_.erase(it);
            continue;
        }
        best_recent.merge_min(it->second->relay_latency);
        ++it;
    }
    // The incoming report joins the merge, so its own latencies count toward each relay's rank.
    best_recent.merge_min(r.relay_latency);

    Duration best_any{0};
    Duration old_latency{0};
    r.preferred_relay.reset();
    // Only relays measured in this report are candidates, ranked by their best latency over the
    // window. The strict comparison keeps the first relay visited on a tie. old_latency stays zero
    // when the previous relay was not measured now.
    for (const auto& [url, latency] : r.relay_latency) {
        if (prev_relay && url == *prev_relay) old_latency = latency;
        if (auto best = best_recent.get(url); best && (!r.preferred_relay || *best < best_any)) {
            best_any = *best;
            r.preferred_relay = url;
        }
    }
    // A new relay must beat the previous one's latency in this very report
    // by a third before it takes over.
    if (prev_relay && r.preferred_relay != prev_relay && old_latency != Duration::zero() &&
        best_any > old_latency / 3 * 2) {
        // Worked example: with an old latency of 30ms the threshold is 30ms / 3 * 2 = 20ms, so a
        // challenger at 21ms keeps the old relay and one at 20ms takes over. A zero old_latency
        // disables this rule.
        r.preferred_relay = prev_relay;
    }
    auto shared = std::make_shared<const Report>(std::move(r));
    // A second report stored at the same instant replaces the first.
    prev_.insert_or_assign(now, shared);
    last_ = shared;
    // The same stored report is returned and kept as last_.
    return shared;
}

NetReportClient::NetReportClient(std::shared_ptr<PortMapper> port_mapper, DnsResolver dns_resolver,
                                 std::optional<IpMappedAddresses> ip_mapped_addrs, std::shared_ptr<NetReportMetrics> metrics,
                                 NetReportEnv env)
    : NetReportClient(rt::channel<NetReportMessage>(kActorQueueCapacity), std::move(port_mapper), std::move(dns_resolver),
                      std::move(ip_mapped_addrs), std::move(metrics), std::move(env)) {}

// addr_ copies the sender and the actor takes the original, so both can enqueue messages. The
// actor alone owns the receiver.
NetReportClient::NetReportClient(std::pair<rt::Sender<NetReportMessage>, rt::Receiver<NetReportMessage>> queue,
                                 std::shared_ptr<PortMapper> port_mapper, DnsResolver dns_resolver,
                                 std::optional<IpMappedAddresses> ip_mapped_addrs, std::shared_ptr<NetReportMetrics> metrics,
                                 NetReportEnv env)
    : addr_(queue.first, metrics) {
    // The actor keeps a sender of its own queue to hand out addresses.
    auto actor = std::make_shared<NetReportActor>(std::move(queue.first), std::move(metrics), std::move(port_mapper),
                                                  std::move(dns_resolver), std::move(ip_mapped_addrs), std::move(env));
    // The handle sits behind a shared_ptr, so copies of the client share one actor task. The
    // lambda captures the actor by shared_ptr, which keeps it alive while run executes.
    task_ = std::make_shared<rt::AbortOnDropHandle<void>>(
        rt::spawn([actor, inbox = std::move(queue.second)]() mutable { return actor->run(std::move(inbox)); }));
}

rt::awaitable<std::expected<rt::OneShotReceiver<ReportResult>, Error>> NetReportClient::request_report(RelayMap relay_map,
                                                                                                       Options opts) const {
    auto [tx, rx] = rt::oneshot<ReportResult>();
    RunCheck check{std::move(relay_map), std::move(opts), std::move(tx)};
    auto sent = co_await addr_.send_message(NetReportMessage(std::move(check)));
    // Only a failed enqueue fails here. Refusals and aborts arrive later through the returned
    // receiver.
    if (!sent) co_return std::unexpected(Error("channel closed"));
    co_return std::move(rx);
}

}  // namespace pellix::netreport
