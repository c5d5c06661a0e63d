/*
 * Keeps one ICMP echo client per address family in a shared Inner, opened on first use and reused
 * by every later call. get_client locks the family's slot, returns the cached client if present,
 * and otherwise calls the opener, caching only a success. send picks the family from the target
 * address, sends one echo with a random 16-bit identifier and sequence 0, waits up to kIcmpTimeout
 * on the stored clock, logs the reply and returns its round-trip time. Failures come back as
 * PingError, marked client or echo.
 */
#include "pellix/netreport/pinger.hpp"

#include <random>

#include "pellix/base/log.hpp"

namespace pellix::netreport {

namespace net = selvras::net;
using log::Level;

namespace {
constexpr std::string_view kTarget = "pellix::net_report::ping";

uint16_t random_identifier() {
    // Seeded once per thread, so concurrent callers never share generator state.
    thread_local std::mt19937 generator{std::random_device{}()};
    return uint16_t(std::uniform_int_distribution<unsigned>(0, 0xffff)(generator));
}
}  // namespace

Pinger::Pinger(std::shared_ptr<rt::Clock> clock, IcmpOpener open) : inner_(std::make_shared<Inner>()) {
    inner_->clock = std::move(clock);
    // An empty opener is replaced by the system one, so `open` is never empty afterwards.
    inner_->open = open ? std::move(open) : IcmpOpener([](net::IcmpFamily family) { return net::IcmpClient::open(family); });
}

std::expected<net::IcmpClient, Error> Pinger::get_client(net::IcmpFamily family) const {
    // Every family other than v4 uses the v6 slot.
    Slot& slot = family == net::IcmpFamily::v4 ? inner_->v4 : inner_->v6;
    std::lock_guard lock(slot.mutex);
    if (slot.client) return *slot.client;
    auto opened = inner_->open(family);
    // A failed open leaves the slot empty, so the next call tries again; the system message
    // becomes the cause.
    if (!opened) {
        return std::unexpected(Error(family == net::IcmpFamily::v4 ? "failed to create IPv4 pinger" : "failed to create IPv6 pinger",
                                     Error(opened.error().message())));
    }
    slot.client = *opened;
    return *opened;
}

rt::awaitable<std::expected<Duration, PingError>> Pinger::send(boost::asio::ip::address addr,
                                                              std::span<const uint8_t> payload) const {
    // The coroutine keeps its own reference, so Inner and its clock stay alive across the await
    // even if the Pinger is destroyed.
    auto inner = inner_;
    const bool v4 = addr.is_v4();
    auto client = get_client(v4 ? net::IcmpFamily::v4 : net::IcmpFamily::v6);
    if (!client) co_return std::unexpected(PingError{PingError::Kind::client, client.error()});
    const uint16_t ident = random_identifier();
    log::event(Level::debug, kTarget, "Creating pinger addr={} ident={}", addr.to_string(), ident);
    auto reply = co_await client->echo(addr, ident, 0, payload, kIcmpTimeout, *inner->clock);
    if (!reply) co_return std::unexpected(PingError{PingError::Kind::echo, Error(reply.error())});
    // Prints "None" when the reply carried no TTL or hop limit.
    const std::string hops = reply->ttl ? std::to_string(*reply->ttl) : "None";
    const double ms = std::chrono::duration<double, std::milli>(reply->rtt).count();
    if (v4) {
        log::event(Level::debug, kTarget, "{} bytes from {}: icmp_seq={} ttl={} time={:.2f}ms", reply->size,
                   reply->from.to_string(), reply->sequence, hops, ms);
    } else {
        log::event(Level::debug, kTarget, "{} bytes from {}: icmp_seq={} hlim={} time={:.2f}ms", reply->size,
                   reply->from.to_string(), reply->sequence, hops, ms);
    }
    co_return reply->rtt;
}

}  // namespace pellix::netreport
