// The network report as the magic socket uses it: one `NetReportClient`
// spawns the network-report actor, which runs at most one report generation
// at a time, keeps a five-minute history of reports, elects the preferred
// (home) relay with a stickiness rule, and hands every STUN answer that the
// magic socket receives to the probe waiting for its transaction.
//
//   NetReportClient client(port_mapper, dns, ip_mapped_addrs, metrics);
//   auto addr = client.addr();            // receive path: addr.forward_stun_packet(bytes, from)
//   auto reply = co_await client.request_report(relay_map, options);
//   if (reply) auto report = co_await clock_timeout(clock, 10s, reply->recv());
//
// A second request while a report runs is refused at once ("ignoring
// RunCheck request: reportgen actor already running"). Dropping the last
// copy of the client ends the actor (and its running generation); a reply
// then closes without a value. Make the client on a task of the runtime the
// actor should run on; any thread may use it after.
#pragma once

#include <map>
#include <memory>
#include <optional>

#include "pellix/netreport/messages.hpp"
#include "platform/runtime/runtime.hpp"

namespace pellix::netreport {

inline constexpr Duration kFullReportInterval = std::chrono::seconds(300);
inline constexpr Duration kHistoryWindow = std::chrono::seconds(300);

// The reports of the last five minutes, the last report and when the last
// full report was forced. Owned by the actor; plain value for tests.
class ReportHistory {
public:
    explicit ReportHistory(Instant created) : last_full_(created) {}

    // Whether a report starting at `now` must be full: more than 300 s
    // since the last forced one, or a last report without UDP behind a
    // captive portal. When it must, the last report is forgotten and
    // `now` becomes the last forced one.
    bool take_full_report_due(Instant now);

    // Elects the preferred relay of `report`, stores it under `now`, prunes
    // reports older than 300 s and makes it the last report.
    std::shared_ptr<const Report> add_report(Report report, Instant now);

    const std::shared_ptr<const Report>& last() const { return last_; }
    std::size_t size() const { return prev_.size(); }

private:
    Instant last_full_;
    std::map<Instant, std::shared_ptr<const Report>> prev_;
    std::shared_ptr<const Report> last_;
};

class NetReportClient {
public:
    NetReportClient(std::shared_ptr<PortMapper> port_mapper, DnsResolver dns_resolver,
                    std::optional<IpMappedAddresses> ip_mapped_addrs, std::shared_ptr<NetReportMetrics> metrics,
                    NetReportEnv env = {});

    // A client of an actor run elsewhere: a test that plays the actor reads
    // the requests from the queue behind `addr`.
    explicit NetReportClient(NetReportAddr addr) : addr_(std::move(addr)) {}

    NetReportAddr addr() const { return addr_; }

    // Queues a report request; the receiver carries the report or why there
    // is none. Fails only when the actor is gone.
    rt::awaitable<std::expected<rt::OneShotReceiver<ReportResult>, Error>> request_report(RelayMap relay_map,
                                                                                          Options opts) const;

private:
    NetReportClient(std::pair<rt::Sender<NetReportMessage>, rt::Receiver<NetReportMessage>> queue,
                    std::shared_ptr<PortMapper> port_mapper, DnsResolver dns_resolver,
                    std::optional<IpMappedAddresses> ip_mapped_addrs, std::shared_ptr<NetReportMetrics> metrics,
                    NetReportEnv env);

    NetReportAddr addr_;
    std::shared_ptr<rt::AbortOnDropHandle<void>> task_;
};

}  // namespace pellix::netreport
