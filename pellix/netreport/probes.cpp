/*
 * Runs the probes of a plan and folds each probe set into one report. run_probe waits out a
 * probe's delay, asks the report generation whether the probe still helps, resolves the relay's
 * target address and hands off to the STUN, ICMP, HTTPS or QUIC code. Each failure is tagged
 * ProbeOnly, which lets the set's other probes continue, or StopSet, which ends the set. STUN
 * probes register their transaction with the net-report actor, which later delivers the latency
 * and the observed address through a one-shot channel. run_probe_set collects a set's tasks in
 * completion order until one succeeds, one stops the set or none are left.
 */
#include "pellix/netreport/probes.hpp"

#include <fmt/format.h>

#include <random>

#include "pellix/base/log.hpp"
#include "platform/http/http_client.hpp"

namespace pellix::netreport {

using log::Level;
namespace http = selvras::http;

namespace {

// Log target for every event written here.
constexpr std::string_view kTarget = "pellix::net_report::probes";
// Sent as the ping payload; its length appears in both ping log lines.
constexpr std::string_view kIcmpPayload = "pellix icmp probe";
// Byte limit passed to with_body_cut_at for the /ping response; the latency is taken when the head
// arrives, not the body.
constexpr std::uint64_t kHttpsBodyRead = 8192;

// Puts the failure kind, its error and the probe on the error side of ProbeOutcome.
ProbeOutcome fail(ProbeFailure::Kind kind, Error error, const Probe& probe) {
    return std::unexpected(ProbeFailure{kind, std::move(error), probe});
}

// Gives the family by kind; Https counts as not IPv4, but probe_target_addr returns for it before
// the family is used.
bool is_v4_kind(ProbeProtocol k) {
    return k == ProbeProtocol::StunIpv4 || k == ProbeProtocol::IcmpV4 || k == ProbeProtocol::QuicIpv4;
}

stun::TransactionId random_txn() {
    // Each thread has its own generator, seeded once from random_device, so concurrent probes
    // share no generator; each byte takes the low 8 bits of one 64-bit draw.
    thread_local std::mt19937_64 generator{std::random_device{}()};
    stun::TransactionId id;
    for (auto& b : id) b = uint8_t(generator());
    return id;
}

std::string hex(std::span<const uint8_t> bytes) {
    std::string out;
    // Writes two lowercase hex digits per byte; used to log transaction IDs.
    for (uint8_t b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

SocketAddr with_port(const IpAddr& ip, uint16_t port) {
    // IPv4-mapped IPv6 answers become plain IPv4 socket addresses, so the address family matches
    // the address.
    if (ip.is_v4()) return SocketAddr::v4(ip.to_v4().to_bytes(), port);
    const auto v6 = ip.to_v6();
    if (v6.is_v4_mapped()) return SocketAddr::v4(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_bytes(), port);
    return SocketAddr::v6(v6.to_bytes(), port);
}

IpAddr ip_of(const SocketAddr& addr) { return addr.to_endpoint().address(); }

}  // namespace

std::string ProbeReport::debug_string() const {
    // An unset flag prints as None, a set one as Some(true) or Some(false).
    auto opt = [](const std::optional<bool>& v) -> std::string { return v ? (*v ? "Some(true)" : "Some(false)") : "None"; };
    return fmt::format(
        "ProbeReport {{ ipv4_can_send: {}, ipv6_can_send: {}, icmpv4: {}, icmpv6: {}, latency: {}, probe: {}, addr: {} }}",
        ipv4_can_send, ipv6_can_send, opt(icmpv4), opt(icmpv6),
        latency ? "Some(" + format_duration(*latency) + ")" : "None", probe.debug_string(),
        addr ? "Some(" + addr->to_string() + ")" : "None");
}

rt::awaitable<std::expected<std::optional<SocketAddr>, Error>> probe_target_addr(const DnsResolver& dns,
                                                                               const RelayNode& node,
                                                                               ProbeProtocol kind) {
    // Non-STUN kinds (ICMP, HTTPS, QUIC) are refused for a STUN-only node before any port is
    // chosen.
    const bool stun = kind == ProbeProtocol::StunIpv4 || kind == ProbeProtocol::StunIpv6;
    if (!stun && node.stun_only) co_return std::unexpected(Error("Relay node not suitable for non-STUN probes"));
    // A zero port means the default STUN port; ICMP also gets this port, which icmp_probe drops by
    // pinging only the IP.
    uint16_t port = node.stun_port == 0 ? kDefaultStunPort : node.stun_port;
    if (kind == ProbeProtocol::QuicIpv4 || kind == ProbeProtocol::QuicIpv6) {
        // QUIC kinds need the node's quic config and use its port, again with zero meaning the
        // default.
        if (!node.quic) co_return std::unexpected(Error("Relay node not suitable for QUIC address discovery probes"));
        port = node.quic->port == 0 ? kDefaultRelayQuicPort : node.quic->port;
    }
    // HTTPS needs no address here, because https_latency resolves the URL's host itself, so
    // success is an empty optional.
    if (kind == ProbeProtocol::Https) co_return std::optional<SocketAddr>();

    const auto& url = node.url.url();
    const bool v4 = is_v4_kind(kind);
    switch (url.host_type()) {
        // An address literal in the URL is used as written, but only for a probe of the same
        // family; for example, an IPv4 literal for a StunIpv6 probe is an error.
        case boost::urls::host_type::ipv4:
            if (!v4) co_return std::unexpected(Error("No suitable relay addr found"));
            co_return SocketAddr::v4(url.host_ipv4_address().to_bytes(), port);
        case boost::urls::host_type::ipv6:
            if (v4) co_return std::unexpected(Error("No suitable relay addr found"));
            co_return SocketAddr::v6(url.host_ipv6_address().to_bytes(), port);  // as written, not canonicalised
        case boost::urls::host_type::name: {
            const std::string host = url.host_name();
            // An empty name falls through to the "No valid hostname" error, as do the other host
            // types.
            if (host.empty()) break;
            log::event(Level::debug, kTarget, "Performing DNS {} lookup for relay addr hostname={}", v4 ? "A" : "AAAA", host);
            // One co_await per statement: g++ 12 destroys the result of a
            // co_await inside a conditional expression twice.
            std::expected<std::vector<IpAddr>, Error> found = std::vector<IpAddr>{};
            if (v4) {
                auto answer = co_await dns.lookup_ipv4_staggered(host, kDnsTimeout, kDnsStaggerMs);
                found = std::move(answer);
            } else {
                auto answer = co_await dns.lookup_ipv6_staggered(host, kDnsTimeout, kDnsStaggerMs);
                found = std::move(answer);
            }
            // A failed lookup keeps the resolver's error as the cause; an empty answer gives the
            // same message without a cause.
            if (!found) co_return std::unexpected(Error("No suitable relay addr found", found.error()));
            if (found->empty()) co_return std::unexpected(Error("No suitable relay addr found"));
            // Only the first answer is used.
            co_return with_port(found->front(), port);
        }
        default:
            break;
    }
    co_return std::unexpected(Error("No valid hostname in RelayUrl"));
}

rt::awaitable<ProbeOutcome> stun_probe(std::shared_ptr<UdpSendSocket> socket, SocketAddr relay_addr,
                                       NetReportAddr net_report, Probe probe, std::shared_ptr<rt::Clock> clock) {
    // A random ID per probe, registered with the actor together with the answer sender.
    const auto txn = random_txn();
    const auto request = stun::request(txn);
    auto [answer_tx, answer_rx] = rt::oneshot<std::pair<Duration, SocketAddr>>();
    auto [ack_tx, ack_rx] = rt::oneshot<std::monostate>();
    // The registration carries the request's start time and the sender through which the actor
    // later delivers a Duration and the observed SocketAddr.
    Inflight inflight{txn, Inflight::Awaits::response, clock->now(), std::move(answer_tx)};
    InFlightStun registration{std::move(inflight), std::move(ack_tx)};
    auto sent_registration = co_await net_report.send_message(NetReportMessage(std::move(registration)));
    if (!sent_registration) co_return fail(ProbeFailure::Kind::ProbeOnly, Error("channel closed"), probe);
    // The request is sent only after the actor acknowledges the registration, so the transaction
    // is known before any response can come back; a dropped ack fails only this probe.
    auto acked = co_await ack_rx.recv();
    if (!acked) co_return fail(ProbeFailure::Kind::ProbeOnly, Error(std::string(rt::to_string(acked.error()))), probe);

    const bool v4 = probe.protocol() == ProbeProtocol::StunIpv4;
    auto sent = socket->send_to(request, relay_addr);
    if (!sent) {
        Error error(fmt::format("Failed to send STUN request: {}", to_string(probe.protocol())), Error(sent.error().message()));
        // An unreachable network or host stops the whole set; any other send error fails only this
        // probe.
        const bool unreachable = sent.error() == std::errc::network_unreachable || sent.error() == std::errc::host_unreachable;
        if (unreachable) {
            log::event(Level::debug, kTarget, "{:#} relay_addr={}", error, relay_addr.to_string());
            co_return fail(ProbeFailure::Kind::StopSet, std::move(error), probe);
        }
        co_return fail(ProbeFailure::Kind::ProbeOnly, std::move(error), probe);
    }
    // A short datagram write counts as a failed probe.
    if (*sent < request.size()) {
        Error error(fmt::format("Failed to send full STUN request: {}", to_string(probe.protocol())));
        log::event(Level::error, kTarget, "{:#} relay_addr={} sent_len={} req_len={}", error, relay_addr.to_string(), *sent,
                   request.size());
        co_return fail(ProbeFailure::Kind::ProbeOnly, std::move(error), probe);
    }
    log::event(Level::debug, kTarget, "sending {} probe relay_addr={} txid={}", to_string(probe.protocol()),
               relay_addr.to_string(), hex(txn));
    ProbeReport report(probe);
    // can_send is set as soon as the request is out, before any answer; the flag and the sent
    // counter follow the probe's kind.
    if (v4) {
        report.ipv4_can_send = true;
        net_report.metrics()->stun_packets_sent_ipv4.fetch_add(1, std::memory_order_relaxed);
    } else {
        report.ipv6_can_send = true;
        net_report.metrics()->stun_packets_sent_ipv6.fetch_add(1, std::memory_order_relaxed);
    }
    // There is no timeout here: this waits until the actor answers, the channel closes or the task
    // is cancelled with its group.
    auto answer = co_await answer_rx.recv();
    if (!answer) co_return fail(ProbeFailure::Kind::ProbeOnly, Error(std::string(rt::to_string(answer.error()))), probe);
    report.latency = answer->first;
    report.addr = answer->second;
    co_return report;
}

rt::awaitable<ProbeOutcome> icmp_probe(Probe probe, SocketAddr relay_addr, Pinger pinger) {
    log::event(Level::debug, kTarget, "ICMP Ping started dst={} len={}", relay_addr.to_string(), kIcmpPayload.size());
    auto payload = std::span(reinterpret_cast<const uint8_t*>(kIcmpPayload.data()), kIcmpPayload.size());
    auto rtt = co_await pinger.send(ip_of(relay_addr), payload);
    if (!rtt) {
        // Only a client error (the pinger could not be created) stops the set; timeouts and any
        // other ping error fail only this probe.
        if (rtt.error().kind == PingError::Kind::client) {
            co_return fail(ProbeFailure::Kind::StopSet,
                           Error(fmt::format("Failed to create pinger ({:#}), aborting probeset", rtt.error().error)), probe);
        }
        co_return fail(ProbeFailure::Kind::ProbeOnly, rtt.error().error, probe);
    }
    log::event(Level::debug, kTarget, "ICMP ping done dst={} len={} latency={}", relay_addr.to_string(), kIcmpPayload.size(),
               format_duration(*rtt));
    ProbeReport report(probe);
    report.latency = *rtt;
    // The family comes from the target address: an IPv4 target sets ipv4_can_send and icmpv4, and
    // an IPv6 target sets the IPv6 pair.
    if (relay_addr.is_v4()) {
        report.ipv4_can_send = true;
        report.icmpv4 = true;
    } else {
        report.ipv6_can_send = true;
        report.icmpv6 = true;
    }
    co_return report;
}

rt::awaitable<std::expected<std::pair<Duration, IpAddr>, Error>> https_latency(RelayNodeRef node, DnsResolver dns,
                                                                             NetReportEnv env) {
    boost::urls::url url = node->url.into_url();
    // The request always goes to /ping on the relay URL's scheme, host and port, with the query
    // and fragment removed.
    url.set_path("/ping");
    url.remove_query();
    url.remove_fragment();
    http::ClientOptions options;
    options.max_redirects = 0;
    options.trusted_roots_pem = env.https_trusted_roots_pem;
    if (url.host_type() == boost::urls::host_type::name) {
        // A host name is resolved through the report's resolver (both families, staggered) and
        // pinned for the client on the port below; literal hosts skip this step.
        auto found = co_await dns.lookup_ipv4_ipv6_staggered(url.host_name(), kDnsTimeout, kDnsStaggerMs);
        if (!found) co_return std::unexpected(found.error());
        http::PinnedHost pin;
        pin.host = url.host_name();
        // Uses the URL's explicit port, else 80 for http and 443 for any other scheme.
        pin.port = url.has_port() ? url.port_number() : (url.scheme() == "http" ? 80 : 443);
        for (const IpAddr& ip : *found) pin.addresses.push_back(ip.to_string());
        options.pinned_hosts.push_back(std::move(pin));
    }
    auto client = http::Client::build(options);
    if (!client) co_return std::unexpected(Error(client.error().text()));

    // Shared with the on_head callback, which is moved into the sink; the coroutine reads the head
    // instant from it once the request returns.
    struct Seen {
        std::optional<Instant> head_at;
    };
    auto seen = std::make_shared<Seen>();
    auto clock = env.clock;
    // Taken after DNS and client setup, so the measured time covers what send_streaming does until
    // the head arrives, not the lookup.
    const Instant start = clock->now();
    http::BodySink sink;
    sink.on_head = [seen, clock](const http::ResponseHead&) { seen->head_at = clock->now(); };
    auto head = co_await client->send_streaming(http::Request::get(std::string(url.buffer())).with_body_cut_at(kHttpsBodyRead),
                                                std::move(sink));
    if (!head) {
        // An error that carries a status code is reported by its reason phrase, which is empty for
        // a nonstandard code.
        if (auto status = head.error().status_code()) {
            co_return std::unexpected(Error(fmt::format("Error response from server: '{}'",
                                                        http::standard_reason(*status).value_or(""))));
        }
        // Without a head, the transport error text is kept with its detail as the cause.
        if (!seen->head_at) co_return std::unexpected(Error(head.error().text(), Error(head.error().detail())));
        co_return std::unexpected(Error("missing HttpInfo from HttpConnector"));  // the head came, its connection is unknown
    }
    // A head outside 200–299, for example 404, is an error even though the request completed.
    if (head->status < 200 || head->status > 299) {
        co_return std::unexpected(
            Error(fmt::format("Error response from server: '{}'", http::standard_reason(head->status).value_or(""))));
    }
    boost::system::error_code ec;
    const IpAddr remote = boost::asio::ip::make_address(head->remote_ip, ec);
    if (ec) co_return std::unexpected(Error("missing HttpInfo from HttpConnector"));
    // Normally the head instant; the current time is used only if on_head never fired.
    const Duration latency = seen->head_at ? *seen->head_at - start : clock->now() - start;
    co_return std::pair{latency, remote};
}

rt::awaitable<ProbeOutcome> qad_probe(Probe probe, SocketAddr relay_addr, RelayUrl url,
                                      std::shared_ptr<const QuicConfig> quic_config,
                                      std::optional<IpMappedAddresses> ip_mapped_addrs) {
    // Without a QUIC endpoint no probe of the set can run, so the set stops.
    if (!quic_config) {
        co_return fail(ProbeFailure::Kind::StopSet, Error(fmt::format("No QUIC endpoint for {}", to_string(probe.protocol()))),
                       probe);
    }
    // With mapped addresses the destination is the one from get_or_assign; here it appears only in
    // the log line below.
    const SocketAddr destination = ip_mapped_addrs ? ip_mapped_addrs->get_or_assign(relay_addr).socket_address() : relay_addr;
    const auto& u = url.url();
    if (!u.has_authority() || u.host().empty()) {
        co_return fail(ProbeFailure::Kind::ProbeOnly, Error("URL must have 'host' to use QUIC address discovery probes"), probe);
    }
    auto client = make_qad_client_config(quic_config->ep, quic_config->client_config);
    // A config error fails only this probe.
    if (!client) co_return fail(ProbeFailure::Kind::ProbeOnly, client.error(), probe);
    // The observed address travels in a frame of the address-discovery
    // extension, which the QUIC transport cannot receive (see qad.hpp).
    log::event(Level::debug, kTarget, "QUIC address discovery to {} ({}) for {} is not available", destination.to_string(),
               relay_addr.to_string(), u.host());
    // Every probe that gets this far ends as a ProbeOnly failure, so a QUIC set whose probes all
    // pass the checks ends with "All probes in ProbeSet failed".
    co_return fail(ProbeFailure::Kind::ProbeOnly,
                   Error("QUIC address discovery unavailable: the QUIC transport cannot carry observed-address reports"),
                   probe);
}

rt::awaitable<ProbeOutcome> run_probe(ProbeContext context, Probe probe) {
    auto& env = context.resources.env;
    // Sleeps relative to this task's own start; a zero delay runs at once.
    if (probe.delay() != Duration::zero()) {
        log::event(Level::trace, kTarget, "delaying probe");
        co_await env.clock->sleep_until(env.clock->now() + probe.delay());
    }
    log::event(Level::debug, kTarget, "starting probe");

    // Asks the report generation, before any work, whether this probe's set is still worth
    // running; a closed channel, a dropped reply or a false answer each stop the whole set.
    auto [reply_tx, reply_rx] = rt::oneshot<bool>();
    ProbeWouldHelp question{probe, probe.node(), std::move(reply_tx)};
    auto asked = co_await context.reportgen.send(ReportgenMessage(std::move(question)));
    if (!asked) {
        log::event(Level::debug, kTarget, "Failed to check if probe would help: channel closed");
        co_return fail(ProbeFailure::Kind::StopSet, Error("channel closed"), probe);
    }
    auto helps = co_await reply_rx.recv();
    if (!helps) {
        co_return fail(ProbeFailure::Kind::StopSet,
                       Error("ReportCheck actor dropped sender while waiting for ProbeWouldHelp response"), probe);
    }
    if (!*helps) co_return fail(ProbeFailure::Kind::StopSet, Error("ReportCheck says probe set no longer useful"), probe);

    auto target = co_await probe_target_addr(context.resources.dns_resolver, *probe.node(), probe.protocol());
    // Address errors stop the set, since its other probes go to the same node with the same kind.
    if (!target) co_return fail(ProbeFailure::Kind::StopSet, Error("no relay node addr", target.error()), probe);

    // A placeholder only; the case for each enumerator below overwrites it.
    ProbeOutcome outcome = fail(ProbeFailure::Kind::ProbeOnly, Error(), probe);
    switch (probe.protocol()) {
        case ProbeProtocol::StunIpv4:
        case ProbeProtocol::StunIpv6: {
            // STUN needs the socket of the probe's family; a missing socket stops the set.
            auto socket = probe.protocol() == ProbeProtocol::StunIpv4 ? context.resources.stun_sock_v4
                                                                      : context.resources.stun_sock_v6;
            if (!socket) {
                co_return fail(ProbeFailure::Kind::StopSet,
                               Error(fmt::format("No socket for {}, aborting probeset", to_string(probe.protocol()))), probe);
            }
            outcome = co_await stun_probe(std::move(socket), **target, context.net_report, probe, env.clock);
            break;
        }
        case ProbeProtocol::IcmpV4:
        case ProbeProtocol::IcmpV6:
            outcome = co_await icmp_probe(probe, **target, context.pinger);
            break;
        case ProbeProtocol::Https: {
            log::event(Level::debug, kTarget, "sending probe HTTPS");
            // HTTPS always yields a report: a failed measurement is logged and leaves the latency
            // and both can_send flags unset, and run_probe_set still returns that report as the
            // set's success.
            ProbeReport report(probe);
            auto measured = co_await https_latency(probe.node(), context.resources.dns_resolver, env);
            if (measured) {
                log::event(Level::debug, kTarget, "latency latency={}", format_duration(measured->first));
                // can_send follows the family of the address the connection reached, not the
                // probe's kind.
                report.latency = measured->first;
                (measured->second.is_v4() ? report.ipv4_can_send : report.ipv6_can_send) = true;
            } else {
                log::event(Level::warn, kTarget, "https latency measurement failed: {:#}", measured.error());
            }
            outcome = std::move(report);
            break;
        }
        case ProbeProtocol::QuicIpv4:
        case ProbeProtocol::QuicIpv6:
            log::event(Level::debug, kTarget, "sending QUIC address discovery probe");
            outcome = co_await qad_probe(probe, **target, probe.node()->url, context.resources.quic_config,
                                         context.resources.ip_mapped_addrs);
            break;
    }
    if (outcome) log::event(Level::trace, kTarget, "probe successful");
    co_return outcome;
}

rt::awaitable<std::expected<ProbeReport, Error>> run_probe_set(rt::TaskGroup<ProbeOutcome> probes) {
    // The kind of the last ProbeOnly failure, used only in the final log; it stays empty if every
    // task ended with a join error.
    std::optional<ProbeProtocol> probe_proto;
    for (;;) {
        // join_next yields tasks in completion order; nothing left means no probe succeeded.
        auto next = co_await probes.join_next();
        if (!next) {
            log::event(Level::warn, kTarget, "no successful probes in ProbeSet probe_proto={}",
                       probe_proto ? fmt::format("Some({})", to_string(*probe_proto)) : std::string("None"));
            co_return std::unexpected(Error("All probes in ProbeSet failed"));
        }
        // A task that ended without an outcome (a join error) is logged and skipped, like a
        // ProbeOnly failure.
        if (!*next) {
            log::event(Level::warn, kTarget, "fatal probe set error, aborting: {}", next->error().message());
            continue;
        }
        ProbeOutcome& outcome = **next;
        // The first success in completion order wins, not the first in plan order.
        if (outcome) co_return std::move(*outcome);  // dropping the group cancels the rest
        ProbeFailure& failure = outcome.error();
        if (failure.kind == ProbeFailure::Kind::ProbeOnly) {
            probe_proto = failure.probe.protocol();
            log::event(Level::warn, kTarget, "probe failed: {:#} probe={}", failure.error, failure.probe.debug_string());
            continue;
        }
        log::event(Level::debug, kTarget, "probe set aborted: {:#} probe={}", failure.error, failure.probe.debug_string());
        // A StopSet failure aborts the remaining tasks and returns its error.
        probes.abort_all();
        co_return std::unexpected(std::move(failure.error));
    }
}

}  // namespace pellix::netreport
