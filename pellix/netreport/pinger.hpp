// The ICMP echo clients of one report: one per address family, opened when
// the first ICMP probe of that family needs it and shared by every ICMP
// probe of the report. A failed open is not remembered: the next probe of
// that family tries again.
//
// A `Pinger` is a shared handle; copies share both slots. `get_client` holds
// the family's slot lock only for the lookup and the (non-waiting) open.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>

#include "pellix/base/error.hpp"
#include "pellix/netreport/report.hpp"
#include "platform/net/icmp.hpp"
#include "platform/runtime/clock.hpp"

namespace pellix::netreport {

using IcmpOpener = std::function<std::expected<selvras::net::IcmpClient, std::error_code>(selvras::net::IcmpFamily)>;

// Why an echo gave no round-trip time.
struct PingError {
    enum class Kind { client, echo } kind;
    Error error;
};

inline constexpr Duration kIcmpTimeout = std::chrono::seconds(5);

class Pinger {
public:
    // `open` defaults to the system's ICMP sockets (a ping socket, else raw).
    explicit Pinger(std::shared_ptr<rt::Clock> clock, IcmpOpener open = {});

    // "failed to create IPv4 pinger" / "... IPv6 ..." with the system's error.
    std::expected<selvras::net::IcmpClient, Error> get_client(selvras::net::IcmpFamily family) const;
    // One echo (random identifier, sequence 0) answered within 5 s: its
    // round-trip time.
    rt::awaitable<std::expected<Duration, PingError>> send(boost::asio::ip::address addr,
                                                           std::span<const uint8_t> payload) const;

private:
    struct Slot {
        std::mutex mutex;
        std::optional<selvras::net::IcmpClient> client;
    };
    struct Inner {
        std::shared_ptr<rt::Clock> clock;
        IcmpOpener open;
        Slot v4;
        Slot v6;
    };
    std::shared_ptr<Inner> inner_;
};

}  // namespace pellix::netreport
