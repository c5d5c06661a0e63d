/*
 * Probes the default IPv4 gateway for three port-mapping protocols at once: UPnP through an SSDP
 * search, NAT-PMP, and PCP. Each protocol runs as its own task in a task group and uses a fresh
 * UDP socket through `ask`. It sets its own flag in one shared PortMapProbe, which is returned
 * after every task ends. PortMapClient::probe starts this on the current runtime and hands the
 * result back through a oneshot channel. port_mapping_task consumes such a channel from any
 * PortMapper, turning every failure into "no mapping info" with a log line.
 */
#include "pellix/netreport/port_mapping.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <string_view>

#include "pellix-relay/clock_timeout.hpp"
#include "pellix/base/log.hpp"
#include "platform/net/interfaces.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/task_group.hpp"

namespace pellix::netreport {

using log::Level;
using boost::asio::ip::udp;

namespace {

constexpr std::string_view kTarget = "pellix::net_report::portmap";
constexpr uint16_t kPortMapPort = 5351;
constexpr uint16_t kSsdpPort = 1900;

// Sends `request` from a fresh socket to each destination and waits for the
// first answer that `accept` takes; false when none came in time.
rt::awaitable<bool> ask(std::vector<udp::endpoint> destinations, std::vector<uint8_t> request,
                        bool (*accept)(std::span<const uint8_t>), rt::Clock& clock, std::chrono::milliseconds wait) {
    auto executor = co_await boost::asio::this_coro::executor;
    udp::socket socket(executor);
    boost::system::error_code ec;
    socket.open(udp::v4(), ec);
    if (ec) co_return false;
    // Sends go to every destination before any listening, and the one socket then takes an answer
    // from any of them.
    for (const auto& to : destinations) socket.send_to(boost::asio::buffer(request), to, 0, ec);
    // clock_timeout yields empty when `wait` runs out, which value_or below turns into false.
    auto answered = co_await clock_timeout(clock, wait, [&]() -> rt::awaitable<bool> {
        std::array<uint8_t, 2048> buffer;
        for (;;) {
            udp::endpoint from;
            auto [error, n] = co_await socket.async_receive_from(
                boost::asio::buffer(buffer), from, boost::asio::as_tuple(boost::asio::use_awaitable));
            if (error) co_return false;
            // Datagrams that do not match are skipped; only a match, a receive error or the
            // deadline ends the loop.
            if (accept(std::span<const uint8_t>(buffer.data(), n))) co_return true;
        }
    }());
    co_return answered.value_or(false);
}

// Needs at least 12 bytes. Bytes 2 and 3 form the 16-bit result code, so both must be zero for
// success.
bool nat_pmp_answer(std::span<const uint8_t> a) {
    // version 0, opcode 128 (external address answer), result 0
    return a.size() >= 12 && a[0] == 0 && a[1] == 128 && a[2] == 0 && a[3] == 0;
}

// Needs at least 24 bytes; byte 2 is not checked.
bool pcp_answer(std::span<const uint8_t> a) {
    // version 2, response bit with the announce opcode, result 0
    return a.size() >= 24 && a[0] == 2 && a[1] == 0x80 && a[3] == 0;
}

// Accepts a 200 status line mentioning InternetGatewayDevice anywhere in the datagram.
bool ssdp_answer(std::span<const uint8_t> a) {
    std::string_view text(reinterpret_cast<const char*>(a.data()), a.size());
    return text.starts_with("HTTP/1.1 200") && text.find("InternetGatewayDevice") != std::string_view::npos;
}

// A 24-byte request with lifetime 0. The client's four address bytes fill bytes 20 to 23.
std::vector<uint8_t> pcp_announce(const boost::asio::ip::address_v4& client) {
    std::vector<uint8_t> out(24, 0);
    out[0] = 2;  // version; opcode 0 (announce); lifetime 0
    out[18] = 0xff;
    out[19] = 0xff;
    auto bytes = client.to_bytes();
    std::ranges::copy(bytes, out.begin() + 20);
    return out;
}

// The address this host uses towards `gateway`.
boost::asio::ip::address_v4 local_address_towards(const boost::asio::ip::address_v4& gateway) {
    // Connecting a UDP socket sends nothing; it only makes the kernel choose the source address
    // for that route.
    boost::asio::io_context io;
    udp::socket socket(io);
    boost::system::error_code ec;
    socket.open(udp::v4(), ec);
    if (!ec) socket.connect(udp::endpoint(gateway, kPortMapPort), ec);
    // Falls back to the any address when no socket or route is available, so the PCP request still
    // goes out.
    if (ec) return boost::asio::ip::address_v4::any();
    return socket.local_endpoint(ec).address().to_v4();
}

// The member pointer selects which flag this task sets. The three tasks each write a different
// member of the one shared object.
rt::awaitable<void> probe_one(bool PortMapProbe::*flag, std::shared_ptr<PortMapProbe> out,
                              std::vector<udp::endpoint> destinations, std::vector<uint8_t> request,
                              bool (*accept)(std::span<const uint8_t>), std::shared_ptr<rt::Clock> clock,
                              std::chrono::milliseconds wait) {
    (*out).*flag = co_await ask(std::move(destinations), std::move(request), accept, *clock, wait);
}

rt::awaitable<PortMapProbeResult> probe_gateway(std::shared_ptr<rt::Clock> clock, std::chrono::milliseconds wait) {
    const auto interfaces = selvras::net::read_interfaces();
    // Without an IPv4 default route that has a gateway, there is nothing to probe, and the result
    // is an error.
    if (!interfaces.default_route_v4 || !interfaces.default_route_v4->gateway) {
        co_return std::unexpected(Error("no gateway found"));
    }
    const auto gateway = *interfaces.default_route_v4->gateway;
    const std::string search =
        "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
        "MAN: \"ssdp:discover\"\r\nMX: 1\r\n\r\n";
    auto out = std::make_shared<PortMapProbe>();
    rt::TaskGroup<void> group;
    std::vector<uint8_t> ssdp(search.begin(), search.end());
    // SSDP goes both to the gateway directly and to the multicast group, on port 1900.
    group.spawn(probe_one(&PortMapProbe::upnp, out,
                          {udp::endpoint(gateway, kSsdpPort),
                           udp::endpoint(boost::asio::ip::make_address_v4("239.255.255.250"), kSsdpPort)},
                          std::move(ssdp), ssdp_answer, clock, wait));
    // Two zero bytes: version 0 and opcode 0, the external-address request.
    group.spawn(probe_one(&PortMapProbe::nat_pmp, out, {udp::endpoint(gateway, kPortMapPort)}, {0, 0}, nat_pmp_answer,
                          clock, wait));
    group.spawn(probe_one(&PortMapProbe::pcp, out, {udp::endpoint(gateway, kPortMapPort)},
                          pcp_announce(local_address_towards(gateway)), pcp_answer, clock, wait));
    // Drains the group until every task has finished, so all three flags are final before the copy
    // below.
    for (;;) {
        auto next = co_await group.join_next();
        if (!next) break;
    }
    co_return *out;
}

}  // namespace

// There are two failure levels: a broken channel is logged as a warning, while a failed probe is
// only debug.
rt::awaitable<std::optional<PortMapProbe>> port_mapping_task(std::shared_ptr<PortMapper> mapper) {
    auto reply = mapper->probe();
    auto result = co_await reply.recv();
    if (!result) {
        log::event(Level::warn, kTarget, "skipping port mapping: {}", rt::to_string(result.error()));
        co_return std::nullopt;
    }
    if (!*result) {
        log::event(Level::debug, kTarget, "skipping port mapping: {}", result->error().chain());
        co_return std::nullopt;
    }
    co_return **result;
}

PortMapClient::PortMapClient(std::shared_ptr<rt::Clock> clock, std::chrono::milliseconds wait)
    : clock_(std::move(clock)), wait_(wait) {}

rt::OneShotReceiver<PortMapProbeResult> PortMapClient::probe() {
    // The sender moves into the task and the receiver goes back to the caller, so the caller never
    // waits on the spawning itself.
    auto [tx, rx] = rt::oneshot<PortMapProbeResult>();
    auto handle = rt::Handle::try_current();
    // Outside a runtime, the receiver gets an immediate error instead of a task.
    if (!handle) {
        (void)tx.send(std::unexpected(Error("port mapping service not running")));
        return std::move(rx);
    }
    // The task holds its own copies of the clock and wait, so it does not depend on this
    // PortMapClient staying alive. A failed send, when the receiver was dropped, is ignored.
    handle->spawn([tx = std::move(tx), clock = clock_, wait = wait_]() mutable -> rt::awaitable<void> {
        auto result = co_await probe_gateway(clock, wait);
        (void)tx.send(std::move(result));
    });
    return std::move(rx);
}

}  // namespace pellix::netreport
