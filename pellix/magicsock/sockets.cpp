// Binding the UDP sockets, what the socket adapter reads of them, and the
// network report's view of them.
#include <fmt/format.h>

#include "pellix/base/log.hpp"
#include "pellix/magicsock/core.hpp"

namespace pellix {

namespace net = selvras::net;
namespace rt = selvras::rt;
using log::Level;

namespace {
constexpr std::string_view kTarget = "pellix::magicsock";

// Rebuilds the address with another port, keeping the IP and, for IPv6, the flowinfo and scope id.
SocketAddr with_port(const SocketAddr& addr, uint16_t port) {
    if (addr.is_v4()) {
        return SocketAddr::v4({addr.ip_bytes()[0], addr.ip_bytes()[1], addr.ip_bytes()[2], addr.ip_bytes()[3]}, port);
    }
    std::array<uint8_t, 16> ip{};
    std::copy(addr.ip_bytes().begin(), addr.ip_bytes().end(), ip.begin());
    return SocketAddr::v6(ip, port, addr.flowinfo(), addr.scope_id());
}

std::expected<SocketAddr, Error> local_of(const net::UdpSocket& socket) {
    auto local = socket.local_addr();
    if (!local) {
        return std::unexpected(Error(local.error().message()));
    }
    return SocketAddr::from_endpoint(*local);
}
// The network report's STUN sender over one of our sockets. The socket
// object stays the same across a rebind, so holding it is enough.
class StunSendSocket final : public netreport::UdpSendSocket {
public:
    explicit StunSendSocket(std::shared_ptr<net::UdpSocket> socket) : socket_(std::move(socket)) {}

    // Sends the datagram as a single segment, since the segment size equals its length; returns
    // the bytes sent or the socket's error code.
    std::expected<std::size_t, std::error_code> send_to(std::span<const uint8_t> datagram, const SocketAddr& to) override {
        const auto sent = socket_->try_send(to.to_endpoint(), datagram, datagram.size());
        if (sent.error) {
            return std::unexpected(sent.error);
        }
        return sent.sent;
    }

private:
    std::shared_ptr<net::UdpSocket> socket_;
};

}  // namespace

std::shared_ptr<netreport::UdpSendSocket> stun_send_socket(std::shared_ptr<net::UdpSocket> socket) {
    return std::make_shared<StunSendSocket>(std::move(socket));
}

// Binds the requested address; if that fails and a port was given, it retries once on port 0, so
// the system picks a free one; if the port was already 0, there is nothing to retry.
std::expected<std::shared_ptr<net::UdpSocket>, Error> bind_with_fallback(boost::asio::any_io_executor executor,
                                                                         SocketAddr at) {
    log::event(Level::debug, kTarget, "binding addr={}", at.to_string());
    auto bound = net::UdpSocket::bind(executor, at.to_endpoint());
    if (!bound) {
        log::event(Level::debug, kTarget, "failed to bind: {} addr={}", bound.error().message(), at.to_string());
        if (at.port() == 0) {
            return std::unexpected(Error(bound.error().message()));
        }
        bound = net::UdpSocket::bind(executor, with_port(at, 0).to_endpoint());
        if (!bound) {
            return std::unexpected(Error("failed to bind on fallback port", Error(bound.error().message())));
        }
        return std::move(*bound);
    }
    // On the first try's success, the local address must be readable, or the bind is reported
    // failed.
    auto local = local_of(**bound);
    if (!local) {
        return std::unexpected(Error("UDP socket not bound", local.error()));
    }
    log::event(Level::debug, kTarget, "successfully bound addr={} local_addr={}", at.to_string(), local->to_string());
    return std::move(*bound);
}

std::expected<BoundSockets, Error> bind_sockets(boost::asio::any_io_executor executor, std::optional<SocketAddr> v4,
                                                std::optional<SocketAddr> v6) {
    auto bound_v4 = bind_with_fallback(executor, v4.value_or(SocketAddr::v4({0, 0, 0, 0}, 0)));
    if (!bound_v4) {
        return std::unexpected(Error("bind IPv4 failed", bound_v4.error()));
    }
    auto local = local_of(**bound_v4);
    if (!local) {
        return std::unexpected(local.error());
    }
    // The default IPv6 port is one above IPv4's local port, with 65535 mapped to 65534 so it
    // cannot overflow: IPv4 at 40000 puts IPv6 at 40001, falling back to a system-chosen port if
    // that is taken.
    const uint16_t v6_port = local->port() == 65535 ? 65534 : static_cast<uint16_t>(local->port() + 1);
    BoundSockets out{std::move(*bound_v4), nullptr};
    // An IPv6 failure is only logged; out.v6 stays null, and later IPv6 sends fail with "no IPv6
    // connection".
    auto bound_v6 = bind_with_fallback(executor, v6.value_or(SocketAddr::v6({}, v6_port)));
    if (bound_v6) {
        out.v6 = std::move(*bound_v6);
    } else {
        log::event(Level::info, kTarget, "bind ignoring IPv6 bind failure: {}", bound_v6.error().chain());
    }
    return out;
}

std::shared_ptr<net::UdpSocket> MagicSock::Core::conn_for_addr(const SocketAddr& dst) const {
    return dst.is_v4() ? sockets.v4 : sockets.v6;
}

boost::asio::ip::udp::endpoint MagicSock::Core::local_addr() const {
    // Taken shared, so concurrent readers do not block each other while writers of the local
    // addresses are excluded.
    std::shared_lock lock(sockets.local_addrs_mutex);
    if (sockets.local_v6) {
        return sockets.local_v6->to_endpoint();
    }
    const auto v4 = sockets.local_v4.to_endpoint();
    return {boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, v4.address().to_v4()), v4.port()};
}

std::size_t MagicSock::Core::max_transmit_segments() const {
    // The smaller of the two limits, so a batch fits whichever socket it is sent on.
    const auto v4 = sockets.v4->max_transmit_segments();
    return sockets.v6 ? std::min(v4, sockets.v6->max_transmit_segments()) : v4;
}

std::size_t MagicSock::Core::max_receive_segments() const {
    const auto v4 = sockets.v4->max_receive_segments();
    // The larger of the two limits, so receive buffers can hold what either socket delivers.
    return sockets.v6 ? std::max(v4, sockets.v6->max_receive_segments()) : v4;
}

bool MagicSock::Core::may_fragment() const {
    return (sockets.v6 && sockets.v6->may_fragment()) || sockets.v4->may_fragment();
}

// Writable as soon as either socket or the relay send channel can take more.
bool MagicSock::Core::poll_writable(const rt::Waker& waker) {
    if (sockets.v4->poll_writable(waker)) {
        return true;
    }
    if (sockets.v6 && sockets.v6->poll_writable(waker)) {
        return true;
    }
    if (relay_datagram_send_channel.has_room()) {
        return true;
    }
    relay_datagram_send_channel.register_waker(waker);
    // Checking for room again after registering catches room freed between the first check and the
    // registration, which would otherwise leave the waker unwoken.
    return relay_datagram_send_channel.has_room();
}

std::set<DirectAddr> MagicSock::Core::local_direct_addrs() const {
    // Until the network report tells our public addresses, the addresses
    // we are bound to are what peers can reach (the loopback address
    // standing in for an unspecified one).
    std::set<DirectAddr> out;
    std::shared_lock lock(sockets.local_addrs_mutex);
    auto add = [&](const SocketAddr& bound) {
        const bool unspecified =
            std::all_of(bound.ip_bytes().begin(), bound.ip_bytes().end(), [](uint8_t b) { return b == 0; });
        if (!unspecified) {
            out.insert({bound, DirectAddrType::Local});
        } else if (bound.is_v4()) {
            out.insert({SocketAddr::v4({127, 0, 0, 1}, bound.port()), DirectAddrType::Local});
        } else {
            std::array<uint8_t, 16> loopback{};
            // Byte 15 set to 1 makes ::1.
            loopback[15] = 1;
            out.insert({SocketAddr::v6(loopback, bound.port()), DirectAddrType::Local});
        }
    };
    add(sockets.local_v4);
    if (sockets.local_v6) {
        add(*sockets.local_v6);
    }
    return out;
}

}  // namespace pellix
