// What the network-report actor is sent, the cheap address through which
// everyone sends it, and the bundle of resources each report generation and
// probe works with.
//
// `NetReportAddr` copies share the actor's queue (32 messages) and the
// counters; any thread may use them. `forward_stun_packet` never waits: it
// is what the magic socket's receive path calls for every STUN datagram.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "pellix-relay/dns/resolver.hpp"
#include "pellix-relay/protos/stun.hpp"
#include "pellix/base/error.hpp"
#include "pellix/base/node_addr.hpp"
#include "pellix/netreport/metrics.hpp"
#include "pellix/netreport/pinger.hpp"
#include "pellix/netreport/probe_plan.hpp"
#include "pellix/netreport/qad.hpp"
#include "pellix/netreport/report.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/oneshot.hpp"

namespace pellix::netreport {

inline constexpr std::size_t kActorQueueCapacity = 32;

// A finished report shared read-only, or why there is none.
using ReportResult = std::expected<std::shared_ptr<const Report>, Error>;

// A STUN transaction whose answer a probe (or the hairpin check) awaits.
// A probe waits for a binding success response; the hairpin check for its
// own binding request coming back. Neither takes the other kind of message.
struct Inflight {
    enum class Awaits { response, own_request };
    stun::TransactionId txn{};
    Awaits awaits = Awaits::response;
    Instant start;  // taken before registering; the elapsed time runs from it
    // (time since `start`, the address the answer reports).
    rt::OneShotSender<std::pair<Duration, SocketAddr>> s;
};

struct RunCheck {
    RelayMap relay_map;
    Options opts;
    rt::OneShotSender<ReportResult> response_tx;
};
struct ReportReady {
    Report report;
};
struct ReportAborted {
    Error err;
};
struct StunPacket {
    std::vector<uint8_t> payload;
    SocketAddr from_addr;
};
struct InFlightStun {
    Inflight inflight;
    rt::OneShotSender<std::monostate> ack;
};
using NetReportMessage = std::variant<RunCheck, ReportReady, ReportAborted, StunPacket, InFlightStun>;
std::string debug_string(const NetReportMessage& message);

class NetReportAddr {
public:
    NetReportAddr(rt::Sender<NetReportMessage> sender, std::shared_ptr<NetReportMetrics> metrics)
        : sender_(std::move(sender)), metrics_(std::move(metrics)) {}

    // Offers the datagram without waiting: a full queue drops and counts
    // it, a closed one drops it silently.
    void forward_stun_packet(std::span<const uint8_t> payload, const SocketAddr& from) const;
    // Waits for room; a gone actor gives the message back.
    rt::awaitable<std::expected<void, NetReportMessage>> send_message(NetReportMessage message) const;

    const std::shared_ptr<NetReportMetrics>& metrics() const { return metrics_; }

private:
    rt::Sender<NetReportMessage> sender_;
    std::shared_ptr<NetReportMetrics> metrics_;
};

class PortMapper;

// How the network report meets the system; the defaults are the real ones,
// tests replace them.
struct NetReportEnv {
    std::shared_ptr<rt::Clock> clock = std::make_shared<rt::SystemClock>();
    // The local interfaces as the probe plan sees them.
    std::function<InterfaceState()> read_interfaces;
    // Where the hairpin check's preparatory datagram goes (203.0.113.1:12345,
    // a documentation address that no network routes back).
    SocketAddr hairpin_prep_dst = SocketAddr::v4({203, 0, 113, 1}, 12345);
    // PEM roots the HTTPS probe trusts instead of the system's (tests).
    std::string https_trusted_roots_pem;
    // Opens the ICMP echo clients; the system's sockets when empty.
    IcmpOpener open_icmp;
};

// What every report generation and probe task works with.
struct ProbeResources {
    std::shared_ptr<UdpSendSocket> stun_sock_v4;
    std::shared_ptr<UdpSendSocket> stun_sock_v6;
    std::shared_ptr<const QuicConfig> quic_config;
    DnsResolver dns_resolver;
    std::optional<IpMappedAddresses> ip_mapped_addrs;
    std::shared_ptr<PortMapper> port_mapper;
    NetReportEnv env;
};

}  // namespace pellix::netreport
