/*
 * Sends ICMP or ICMPv6 echo requests and matches their replies, on a ping (datagram) socket or a
 * raw socket. open tries the kinds the options allow and starts a receive task on the current
 * runtime; whenever the socket is readable, that task drains every pending message. echo registers
 * a one-shot sender in a table keyed by identifier, sequence and source address, sends the packet,
 * and races the reply against the clock. deliver parses each message and hands it to the oldest
 * waiter for its key. The table is shared under a mutex, and an Owner shared by client copies
 * keeps the socket and task alive.
 */
#include "platform/net/icmp.hpp"

#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/runtime.hpp"

namespace selvras::net {

namespace {

using Clock = std::chrono::steady_clock;

// Internet checksum: sums big-endian 16-bit words, pads an odd last byte as a high byte, folds the
// carries back in and complements. For example, bytes 08 00 00 00 sum to 0x0800, giving 0xf7ff.
// The checksum field must be zero when this is computed.
uint16_t checksum(std::span<const uint8_t> bytes) {
    uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) sum += uint32_t(bytes[i] << 8 | bytes[i + 1]);
    if (bytes.size() % 2) sum += uint32_t(bytes.back() << 8);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return uint16_t(~sum);
}

// The ordering serves std::map. The source address is part of the key so that equal identifier and
// sequence pairs from different hosts stay apart.
struct Key {
    uint16_t identifier;
    uint16_t sequence;
    boost::asio::ip::address from;
    friend auto operator<=>(const Key& a, const Key& b) {
        return std::tie(a.identifier, a.sequence, a.from) <=> std::tie(b.identifier, b.sequence, b.from);
    }
    friend bool operator==(const Key&, const Key&) = default;
};

struct Arrival {
    Clock::time_point at;
    // ICMP message length including its 8-byte header, with any IPv4 header stripped.
    std::size_t size;
    std::optional<int> ttl;
};

}  // namespace

struct IcmpClient::Core {
    Core(IcmpFamily f, IcmpSocketKind k, int fd, boost::asio::any_io_executor ex)
        : family(f), kind(k), descriptor(ex, fd) {}

    IcmpFamily family;
    IcmpSocketKind kind;
    uint16_t socket_identifier = 0;  // a ping socket's, written over every request's
    boost::asio::posix::stream_descriptor descriptor;  // read by the receive task only

    std::mutex mutex;
    // One deque per key serves concurrent echoes with the same key in the order they registered.
    std::map<Key, std::deque<rt::OneShotSender<Arrival>>> waiting;

    // Parses one received message and hands it to its waiter.
    void deliver(std::span<const uint8_t> message, const boost::asio::ip::address& from, std::optional<int> ttl) {
        std::span<const uint8_t> icmp = message;
        // Only an IPv4 raw socket hands over the IP header. Its length is the low nibble times 4
        // (0x45 gives 20), and its TTL byte at offset 8 replaces any control-message value.
        if (family == IcmpFamily::v4 && kind == IcmpSocketKind::raw) {
            if (icmp.size() < 20) return;
            const std::size_t header = std::size_t(icmp[0] & 0x0f) * 4;
            if (header < 20 || icmp.size() < header) return;
            ttl = icmp[8];
            icmp = icmp.subspan(header);
        }
        if (icmp.size() < 8) return;
        const uint8_t reply_type = family == IcmpFamily::v4 ? uint8_t(ICMP_ECHOREPLY) : uint8_t(ICMP6_ECHO_REPLY);
        // Only echo replies with code 0 count; other ICMP messages, such as errors, are dropped.
        if (icmp[0] != reply_type || icmp[1] != 0) return;
        // Identifier and sequence sit big-endian in bytes 4 to 7. On a ping socket these carry the
        // kernel's identifier, which is why echo keys on socket_identifier.
        Key key{uint16_t(icmp[4] << 8 | icmp[5]), uint16_t(icmp[6] << 8 | icmp[7]), from};
        std::optional<rt::OneShotSender<Arrival>> waiter;
        {
            std::lock_guard lock(mutex);
            auto it = waiting.find(key);
            // A reply with no waiter is dropped, e.g. one that came after its timeout or one for
            // another process's raw socket.
            if (it == waiting.end()) return;
            waiter.emplace(std::move(it->second.front()));
            it->second.pop_front();
            if (it->second.empty()) waiting.erase(it);
        }
        (void)waiter->send(Arrival{Clock::now(), icmp.size(), ttl});
    }

    void read_all() {
        // 65536 bytes hold any IP datagram, whose length field is 16 bits.
        std::vector<uint8_t> buffer(65536);
        for (;;) {
            sockaddr_storage from{};
            iovec iov{buffer.data(), buffer.size()};
            alignas(cmsghdr) char control[256];
            msghdr msg{};
            msg.msg_name = &from;
            msg.msg_namelen = sizeof(from);
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof(control);
            // The socket was opened non-blocking and MSG_DONTWAIT is set too, so the loop drains
            // everything queued and returns at EAGAIN, back to receive_loop's readiness wait.
            const ssize_t n = ::recvmsg(descriptor.native_handle(), &msg, MSG_DONTWAIT);
            if (n < 0) return;  // would block, or an error the next send will show
            std::optional<int> ttl;
            // The TTL or hop limit arrives as an int only because open enabled IP_RECVTTL or
            // IPV6_RECVHOPLIMIT.
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
                int value = 0;
                if ((c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) ||
                    (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_HOPLIMIT)) {
                    std::memcpy(&value, CMSG_DATA(c), sizeof(value));
                    ttl = value;
                }
            }
            boost::asio::ip::address address;
            if (from.ss_family == AF_INET) {
                const auto* sin = reinterpret_cast<const sockaddr_in*>(&from);
                boost::asio::ip::address_v4::bytes_type b;
                std::memcpy(b.data(), &sin->sin_addr, 4);
                address = boost::asio::ip::address_v4(b);
            } else if (from.ss_family == AF_INET6) {
                const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&from);
                boost::asio::ip::address_v6::bytes_type b;
                std::memcpy(b.data(), &sin6->sin6_addr, 16);
                address = boost::asio::ip::address_v6(b);
            } else {
                // A sender address of another family cannot match a key, so the message is
                // skipped.
                continue;
            }
            deliver(std::span<const uint8_t>(buffer.data(), std::size_t(n)), address, ttl);
        }
    }
};

// The handles' shared part: its end stops the receive task, whose end
// closes the socket.
struct IcmpClient::Owner {
    // The receive task holds its own shared_ptr to Core, so the descriptor lives until that task
    // has ended.
    std::shared_ptr<Core> core;
    rt::AbortOnDropHandle<void> receiver;
};

namespace {

rt::awaitable<void> receive_loop(std::shared_ptr<IcmpClient::Core> core) {
    for (;;) {
        co_await core->descriptor.async_wait(boost::asio::posix::descriptor_base::wait_read,
                                             boost::asio::use_awaitable);
        core->read_all();
    }
}

int open_socket(IcmpFamily family, IcmpSocketKind kind) {
    const int domain = family == IcmpFamily::v4 ? AF_INET : AF_INET6;
    const int protocol = family == IcmpFamily::v4 ? int(IPPROTO_ICMP) : int(IPPROTO_ICMPV6);
    const int type = kind == IcmpSocketKind::datagram ? SOCK_DGRAM : SOCK_RAW;
    // Non-blocking, so that sendto and recvmsg never stall the runtime's thread.
    return ::socket(domain, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
}

}  // namespace

std::expected<IcmpClient, std::error_code> IcmpClient::open(IcmpFamily family, IcmpOpenOptions options) {
    // This error is returned when the options disallow both kinds.
    std::error_code last = std::make_error_code(std::errc::operation_not_permitted);
    // The datagram kind is tried first and raw only after it is disallowed or fails. The error of
    // the last failed attempt is returned.
    for (IcmpSocketKind kind : {IcmpSocketKind::datagram, IcmpSocketKind::raw}) {
        if ((kind == IcmpSocketKind::datagram && !options.allow_datagram) ||
            (kind == IcmpSocketKind::raw && !options.allow_raw)) {
            continue;
        }
        const int fd = open_socket(family, kind);
        if (fd < 0) {
            last = std::error_code(errno, std::system_category());
            continue;
        }
        const int on = 1;
        if (family == IcmpFamily::v4) {
            (void)::setsockopt(fd, IPPROTO_IP, IP_RECVTTL, &on, sizeof(on));
        } else {
            (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, &on, sizeof(on));
        }
        uint16_t identifier = 0;
        if (kind == IcmpSocketKind::datagram) {
            // Binding with port 0 makes the kernel choose the identifier it
            // will write into every request of this socket.
            sockaddr_storage local{};
            socklen_t length = 0;
            if (family == IcmpFamily::v4) {
                local.ss_family = AF_INET;
                length = sizeof(sockaddr_in);
            } else {
                local.ss_family = AF_INET6;
                length = sizeof(sockaddr_in6);
            }
            // getsockname reads back the port the kernel chose, which is the identifier it writes
            // into requests.
            if (::bind(fd, reinterpret_cast<sockaddr*>(&local), length) != 0 ||
                ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
                last = std::error_code(errno, std::system_category());
                ::close(fd);
                continue;
            }
            identifier = ntohs(family == IcmpFamily::v4 ? reinterpret_cast<sockaddr_in*>(&local)->sin_port
                                                        : reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
        }
        // The receive task and the descriptor run on the executor of the runtime that is current
        // when open is called.
        auto handle = rt::Handle::current();
        auto core = std::make_shared<Core>(family, kind, fd, handle.executor());
        core->socket_identifier = identifier;
        auto owner = std::make_shared<Owner>();
        owner->core = core;
        owner->receiver = rt::AbortOnDropHandle<void>(handle.spawn(receive_loop(core)));
        return IcmpClient(std::move(owner));
    }
    return std::unexpected(last);
}

IcmpFamily IcmpClient::family() const { return owner_->core->family; }
IcmpSocketKind IcmpClient::kind() const { return owner_->core->kind; }

rt::awaitable<std::expected<EchoReply, std::string>> IcmpClient::echo(boost::asio::ip::address destination,
                                                                      uint16_t identifier, uint16_t sequence,
                                                                      std::span<const uint8_t> payload,
                                                                      std::chrono::nanoseconds timeout,
                                                                      rt::Clock& clock) const {
    auto owner = owner_;  // the socket stays open while this echo waits
    Core& core = *owner->core;
    const bool v4 = core.family == IcmpFamily::v4;
    if (v4 != destination.is_v4()) co_return std::unexpected(std::string("address of the other family"));

    // The vector starts zeroed, so code and checksum are 0 until the IPv4 checksum is filled in.
    // Identifier and sequence are written big-endian after the type byte, and the payload follows
    // the 8-byte header.
    std::vector<uint8_t> packet(8 + payload.size());
    packet[0] = v4 ? uint8_t(ICMP_ECHO) : uint8_t(ICMP6_ECHO_REQUEST);
    packet[4] = uint8_t(identifier >> 8);
    packet[5] = uint8_t(identifier);
    packet[6] = uint8_t(sequence >> 8);
    packet[7] = uint8_t(sequence);
    std::ranges::copy(payload, packet.begin() + 8);
    if (v4) {
        const uint16_t sum = checksum(packet);  // the kernel fills it for ICMPv6 and ping sockets
        packet[2] = uint8_t(sum >> 8);
        packet[3] = uint8_t(sum);
    }

    // A ping socket's kernel replaces the caller's identifier, so the reply can only be matched
    // under the socket's own identifier.
    const uint16_t wire_identifier = core.kind == IcmpSocketKind::datagram ? core.socket_identifier : identifier;
    auto [reply_tx, reply_rx] = rt::oneshot<Arrival>();
    const Key key{wire_identifier, sequence, destination};
    {
        std::lock_guard lock(core.mutex);
        // The waiter is registered before sending so that a fast reply cannot arrive before it
        // exists.
        core.waiting[key].push_back(std::move(reply_tx));
    }
    // Leaves the table however the wait ends.
    struct Forget {
        Core& core;
        Key key;
        ~Forget() {
            std::lock_guard lock(core.mutex);
            auto it = core.waiting.find(key);
            if (it == core.waiting.end()) return;
            std::erase_if(it->second, [](const rt::OneShotSender<Arrival>& s) { return s.is_closed(); });
            if (it->second.empty()) core.waiting.erase(it);
        }
    };

    sockaddr_storage to{};
    socklen_t to_length = 0;
    if (v4) {
        auto* sin = reinterpret_cast<sockaddr_in*>(&to);
        sin->sin_family = AF_INET;
        auto bytes = destination.to_v4().to_bytes();
        std::memcpy(&sin->sin_addr, bytes.data(), 4);
        to_length = sizeof(sockaddr_in);
    } else {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&to);
        sin6->sin6_family = AF_INET6;
        auto bytes = destination.to_v6().to_bytes();
        std::memcpy(&sin6->sin6_addr, bytes.data(), 16);
        sin6->sin6_scope_id = destination.to_v6().scope_id();
        to_length = sizeof(sockaddr_in6);
    }
    // Round-trip time is the steady-clock difference between this instant and the arrival time
    // that deliver stamps.
    const auto sent_at = Clock::now();
    const ssize_t sent = ::sendto(core.descriptor.native_handle(), packet.data(), packet.size(), MSG_DONTWAIT,
                                  reinterpret_cast<sockaddr*>(&to), to_length);
    if (sent < 0) {
        const int error = errno;
        reply_rx.close();
        Forget forget{core, key};
        co_return std::unexpected(std::error_code(error, std::system_category()).message());
    }
    Forget forget{core, key};
    // The deadline uses the injected rt::Clock, while the round-trip time uses steady_clock, so a
    // clock that sets the timeout does not change measured times.
    auto deadline = clock.now() + timeout;
    // The inner coroutine races the receive against sleeping until the deadline. The outer one
    // maps the deadline case to nullopt, so nullopt means a timeout and an inner error means the
    // sender ended without a reply.
    auto arrival = co_await [&]() -> rt::awaitable<std::optional<std::expected<Arrival, rt::RecvError>>> {
        auto raced = co_await [&]() -> rt::awaitable<std::expected<std::expected<Arrival, rt::RecvError>, rt::Elapsed>> {
            rt::detail::Outcome<std::expected<Arrival, rt::RecvError>> out;
            co_await rt::detail::race(rt::detail::run_into(reply_rx.recv(), out), out.done, clock.sleep_until(deadline));
            co_return rt::detail::take_outcome<std::expected<Arrival, rt::RecvError>, rt::Elapsed>(out);
        }();
        if (!raced) co_return std::nullopt;
        co_return std::move(*raced);
    }();
    // Closing the receiver marks this echo's sender as closed, so Forget removes it if no reply
    // took it.
    reply_rx.close();
    if (!arrival) co_return std::unexpected(std::string("timed out"));
    if (!*arrival) co_return std::unexpected(std::string("the ICMP socket closed"));
    const Arrival& a = **arrival;
    co_return EchoReply{std::chrono::duration_cast<std::chrono::nanoseconds>(a.at - sent_at), a.size, destination,
                        sequence, a.ttl};
}

}  // namespace selvras::net
