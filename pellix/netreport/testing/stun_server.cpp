/*
 * Each server here owns one UDP socket and one thread that polls it every 50 ms and stops when the
 * destructor sets `stop_` and joins. `StunServer` parses binding requests, counts them and answers
 * with `stun_response`, built for the sender's address or for the fixed one given. `NodeSocket`
 * sends datagrams without blocking, and its thread passes each received STUN datagram, with its
 * sender, to the address set by `forward_to`; until that is called they are dropped.
 */
#include "pellix/netreport/testing/stun_server.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/panic.hpp"

namespace pellix::netreport::testing {

namespace {

// Big-endian, as STUN fields are encoded on the wire.
void put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
    put16(out, uint16_t(v >> 16));
    put16(out, uint16_t(v));
}

// Returns the socket and fills `bound` with the address the kernel actually gave, so a port of 0
// comes back as the real port chosen.
int bind_udp(const SocketAddr& bind, SocketAddr& bound) {
    auto endpoint = bind.to_endpoint();
    const int fd = ::socket(endpoint.data()->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    SLV_ASSERT(fd >= 0, "a test UDP socket");
    const int on = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    SLV_ASSERT(::bind(fd, endpoint.data(), socklen_t(endpoint.size())) == 0, std::string("bind ") + bind.to_string() + ": " + std::strerror(errno));
    // The endpoint's full capacity is offered so an IPv6 address fits, then the endpoint is cut
    // down to the length getsockname reports.
    socklen_t length = socklen_t(endpoint.capacity());
    ::getsockname(fd, endpoint.data(), &length);
    endpoint.resize(length);
    bound = SocketAddr::from_endpoint(endpoint);
    return fd;
}

// Waits up to 50 ms for a datagram; its length, or -1.
ssize_t receive_from(int fd, std::vector<uint8_t>& buffer, boost::asio::ip::udp::endpoint& from) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) return -1;
    socklen_t length = socklen_t(from.capacity());
    const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), 0, from.data(), &length);
    if (n >= 0) from.resize(length);
    return n;
}

}  // namespace

// Layout: 20-byte header, XOR-MAPPED-ADDRESS, then FINGERPRINT; the header length is first written
// as 0 and patched once the body is known.
std::vector<uint8_t> stun_response(const stun::TransactionId& txn, const SocketAddr& mapped) {
    std::vector<uint8_t> out;
    put16(out, stun::message_type(stun::Class::SuccessResponse, stun::kMethodBinding));
    put16(out, 0);
    put32(out, stun::kMagicCookie);
    out.insert(out.end(), txn.begin(), txn.end());
    put16(out, stun::kAttrXorMappedAddress);
    const auto ip = mapped.ip_bytes();
    // Attribute value is 4 bytes of reserved, family and port plus the address: 8 for IPv4, 20 for
    // IPv6.
    put16(out, uint16_t(4 + ip.size()));
    out.push_back(0);
    out.push_back(mapped.is_v4() ? 1 : 2);
    // The port is XORed with the upper 16 bits of the cookie.
    put16(out, uint16_t(mapped.port() ^ (stun::kMagicCookie >> 16)));
    // The mask is four fixed bytes followed by the 12-byte transaction id; an IPv4 address uses
    // only the first four mask bytes, an IPv6 one all sixteen.
    std::array<uint8_t, 16> mask{0x21, 0x12, 0xA4, 0x42};
    std::copy(txn.begin(), txn.end(), mask.begin() + 4);
    for (std::size_t i = 0; i < ip.size(); ++i) out.push_back(ip[i] ^ mask[i]);
    // The length covers the fingerprint that follows.
    const uint16_t length = uint16_t(out.size() - 20 + 8);
    out[2] = uint8_t(length >> 8);
    out[3] = uint8_t(length);
    // The CRC runs over everything so far, including the header whose length already counts the
    // fingerprint, so the length must be patched before this line.
    const uint32_t crc = stun::crc32(out) ^ stun::kFingerprintXor;
    put16(out, stun::kAttrFingerprint);
    put16(out, 4);
    put32(out, crc);
    return out;
}

// `addr_` starts as the requested address and is overwritten by `bind_udp` with the bound one
// before the thread starts.
StunServer::StunServer(SocketAddr bind, std::optional<SocketAddr> lie) : addr_(bind), lie_(lie) {
    fd_ = bind_udp(bind, addr_);
    thread_ = std::thread([this] { serve(); });
}

StunServer::~StunServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
}

void StunServer::serve() {
    std::vector<uint8_t> buffer(2048);
    while (!stop_) {
        boost::asio::ip::udp::endpoint from;
        const ssize_t n = receive_from(fd_, buffer, from);
        if (n < 0) continue;
        auto txn = stun::parse_binding_request(std::span<const uint8_t>(buffer.data(), std::size_t(n)));
        if (!txn) continue;
        // Counted before the reply is sent, so a test that sees its response already sees the
        // count.
        ++requests_;
        // With no lie configured the mapped address is the sender's, as seen by this socket.
        const auto response = stun_response(*txn, lie_.value_or(SocketAddr::from_endpoint(from)));
        (void)::sendto(fd_, response.data(), response.size(), 0, from.data(), socklen_t(from.size()));
    }
}

NodeSocket::NodeSocket(SocketAddr bind) : addr_(bind) {
    fd_ = bind_udp(bind, addr_);
    thread_ = std::thread([this] { receive(); });
}

NodeSocket::~NodeSocket() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
}

void NodeSocket::forward_to(NetReportAddr addr) {
    std::lock_guard lock(mutex_);
    forward_.emplace(std::move(addr));
}

// Non-blocking: a full socket buffer comes back as an error code instead of stalling the caller.
std::expected<std::size_t, std::error_code> NodeSocket::send_to(std::span<const uint8_t> datagram, const SocketAddr& to) {
    const auto endpoint = to.to_endpoint();
    const ssize_t n = ::sendto(fd_, datagram.data(), datagram.size(), MSG_DONTWAIT, endpoint.data(), socklen_t(endpoint.size()));
    if (n < 0) return std::unexpected(std::error_code(errno, std::system_category()));
    return std::size_t(n);
}

void NodeSocket::receive() {
    std::vector<uint8_t> buffer(65536);
    while (!stop_) {
        boost::asio::ip::udp::endpoint from;
        const ssize_t n = receive_from(fd_, buffer, from);
        if (n < 0) continue;
        const std::span<const uint8_t> datagram(buffer.data(), std::size_t(n));
        if (!stun::is_stun(datagram)) continue;
        // The lock is held across the forward, so `forward_to` waits for a datagram in flight and
        // no datagram reaches a replaced target.
        std::lock_guard lock(mutex_);
        if (forward_) forward_->forward_stun_packet(datagram, SocketAddr::from_endpoint(from));
    }
}

}  // namespace pellix::netreport::testing
