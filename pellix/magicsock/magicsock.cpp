#include "pellix/magicsock/magicsock.hpp"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <cstring>

#include "pellix/base/log.hpp"
#include "platform/net/udp_batch.hpp"
#include "platform/runtime/runtime.hpp"

namespace pellix {

namespace rt = selvras::rt;
using boost::asio::ip::udp;
using log::Level;

namespace {

constexpr std::string_view kTarget = "pellix::magicsock";
constexpr int kSocketBuffer = 8 << 20;
constexpr int kReceiveRounds = 16;  // batches read per wake-up before others get a turn

class Sockets final : public quic::DatagramSink {
public:
    Sockets(boost::asio::any_io_executor ex, std::shared_ptr<NodeMap> map, std::shared_ptr<MagicsockMetrics> metrics)
        : v4(ex), v6(ex), node_map(std::move(map)), metrics(std::move(metrics)) {}

    void send_datagram(const udp::endpoint& from, const udp::endpoint& to, std::span<const uint8_t> data) override {
        send_datagrams(from, to, data, data.size());
    }

    void send_datagrams(const udp::endpoint&, const udp::endpoint& to, std::span<const uint8_t> data,
                        std::size_t segment_size) override {
        udp::endpoint target = to;
        if (auto mapped = NodeIdMappedAddr::from_endpoint(to)) {
            auto real = node_map->send_addr(*mapped);
            if (!real) {
                return;  // no path to that node
            }
            target = real->to_endpoint();
        }
        const bool v4_target = target.address().is_v4();
        auto& socket = v4_target ? v4 : v6;
        if (!socket.is_open()) {
            return;
        }
        const auto ec = (v4_target ? send_v4 : send_v6)
                            .send(socket.native_handle(), target.data(), static_cast<socklen_t>(target.size()), data,
                                  segment_size).error;
        if (!ec) {
            const std::size_t segment = segment_size == 0 ? data.size() : segment_size;
            const std::size_t count = segment == 0 ? 1 : (data.size() + segment - 1) / segment;
            (v4_target ? metrics->send_ipv4 : metrics->send_ipv6).fetch_add(count, std::memory_order_relaxed);
        }
    }

    udp::socket v4;
    udp::socket v6;
    selvras::net::UdpSender send_v4;
    selvras::net::UdpSender send_v6;
    std::shared_ptr<NodeMap> node_map;
    std::shared_ptr<MagicsockMetrics> metrics;
};

}  // namespace

struct MagicSock::Inner {
    explicit Inner(MagicSockOptions o) : options(std::move(o)) {}

    MagicSockOptions options;
    NodeId me = options.secret_key.public_key();
    std::shared_ptr<NodeMap> node_map = std::make_shared<NodeMap>();
    std::shared_ptr<Sockets> sockets;
    std::shared_ptr<quic::QuicEndpoint> quic;
    udp::endpoint quic_local;
    std::vector<SocketAddr> bound;
    Watchable<std::optional<std::set<SocketAddr>>> direct_addresses{std::nullopt};
    Watchable<std::optional<RelayUrl>> home_relay{std::nullopt};
    std::atomic<bool> closing{false};
    std::atomic<bool> closed{false};
    std::vector<rt::JoinHandle<void>> tasks;  // set once at spawn
};

namespace {

rt::awaitable<void> receive_loop(std::shared_ptr<MagicSock::Inner> inner, bool v6) {
    auto& socket = v6 ? inner->sockets->v6 : inner->sockets->v4;
    selvras::net::UdpReceiver receiver;
    std::vector<quic::ReceivedDatagrams> batch;
    auto& metrics = *inner->options.metrics.magicsock;
    for (;;) {
        co_await socket.async_wait(udp::socket::wait_read, boost::asio::use_awaitable);
        for (int round = 0; round < kReceiveRounds; ++round) {
            auto got = receiver.receive(socket.native_handle());
            if (!got) {
                if (got.error() == std::errc::operation_would_block) {
                    break;
                }
                continue;  // an ICMP error of an earlier send, for example
            }
            batch.clear();
            for (const auto& message : *got) {
                udp::endpoint from;
                std::memcpy(from.data(), &message.from, message.from_length);
                from.resize(message.from_length);
                const std::size_t count =
                    message.segment_size == 0 ? 1
                                              : std::max<std::size_t>(1, (message.data.size() + message.segment_size - 1) /
                                                                             message.segment_size);
                metrics.recv_datagrams.fetch_add(count, std::memory_order_relaxed);
                if (count > 1) {
                    metrics.recv_gro_datagrams.fetch_add(count, std::memory_order_relaxed);
                }
                (v6 ? metrics.recv_data_ipv6 : metrics.recv_data_ipv4).fetch_add(count, std::memory_order_relaxed);
                std::optional<udp::endpoint> alias;
                if (auto mapped = inner->node_map->receive_from(SocketAddr::from_endpoint(from), NodeMap::Clock::now())) {
                    alias = mapped->socket_addr();
                }
                batch.push_back({message.data, message.segment_size, from, alias});
            }
            inner->quic->on_datagrams(batch, inner->quic_local);
        }
    }
}

std::expected<void, boost::system::error_code> bind(udp::socket& socket, const udp::endpoint& at) {
    boost::system::error_code ec;
    socket.open(at.protocol(), ec);
    if (ec) {
        return std::unexpected(ec);
    }
    if (at.address().is_v6()) {
        socket.set_option(boost::asio::ip::v6_only(true), ec);
    }
    socket.bind(at, ec);
    if (ec) {
        socket.close();
        return std::unexpected(ec);
    }
    socket.non_blocking(true, ec);
    // Bigger buffers carry bursts; the system may cap them lower. Datagrams
    // of one sender may come up coalesced where the kernel can.
    selvras::net::grow_socket_buffers(socket.native_handle(), kSocketBuffer);
    selvras::net::UdpReceiver::enable_coalescing(socket.native_handle());
    return {};
}

std::set<SocketAddr> own_addresses(const udp::endpoint& bound) {
    std::set<SocketAddr> out;
    if (!bound.address().is_unspecified()) {
        out.insert(SocketAddr::from_endpoint(bound));
    } else if (bound.address().is_v4()) {
        out.insert(SocketAddr::v4({127, 0, 0, 1}, bound.port()));
    } else {
        out.insert(SocketAddr::from_endpoint({boost::asio::ip::address_v6::loopback(), bound.port()}));
    }
    return out;
}

}  // namespace

std::expected<MagicSock, Error> MagicSock::spawn(MagicSockOptions options) {
    auto handle = rt::Handle::current();
    auto inner = std::make_shared<Inner>(std::move(options));
    auto& o = inner->options;
    inner->sockets = std::make_shared<Sockets>(handle.executor(), inner->node_map, o.metrics.magicsock);
    const udp::endpoint at_v4 =
        o.addr_v4 ? o.addr_v4->to_endpoint() : udp::endpoint(boost::asio::ip::address_v4::any(), 0);
    if (auto bound = bind(inner->sockets->v4, at_v4); !bound) {
        return std::unexpected(Error("bind IPv4 failed", Error(bound.error().message())));
    }
    const udp::endpoint at_v6 =
        o.addr_v6 ? o.addr_v6->to_endpoint() : udp::endpoint(boost::asio::ip::address_v6::any(), 0);
    if (auto bound = bind(inner->sockets->v6, at_v6); !bound) {
        log::event(Level::info, kTarget, "bind ignoring IPv6 bind failure: {}", bound.error().message());
    }
    std::set<SocketAddr> direct;
    inner->quic_local = inner->sockets->v4.local_endpoint();
    inner->bound.push_back(SocketAddr::from_endpoint(inner->quic_local));
    direct.merge(own_addresses(inner->quic_local));
    if (inner->sockets->v6.is_open()) {
        const auto local6 = inner->sockets->v6.local_endpoint();
        inner->bound.push_back(SocketAddr::from_endpoint(local6));
        direct.merge(own_addresses(local6));
    }
    inner->direct_addresses.set(direct);
    inner->quic = quic::QuicEndpoint::create(handle.executor(), inner->sockets, o.server_config, o.limits);
    for (const auto& known : o.node_map) {
        inner->node_map->add_node_addr(known, Source{Source::Kind::Saved, {}});
    }
    if (o.discovery) {
        o.discovery->publish(std::nullopt, direct);
    }
    inner->tasks.push_back(handle.spawn(receive_loop(inner, false)));
    if (inner->sockets->v6.is_open()) {
        inner->tasks.push_back(handle.spawn(receive_loop(inner, true)));
    }
    return MagicSock(std::move(inner));
}

const NodeId& MagicSock::node_id() const { return inner_->me; }

std::expected<void, Error> MagicSock::add_node_addr(NodeAddr addr, const Source& source) {
    const auto own = inner_->direct_addresses.get();
    std::size_t pruned = 0;
    if (own) {
        for (const auto& mine : *own) {
            if (addr.direct_addresses.erase(mine) > 0) {
                log::event(Level::debug, kTarget, "not adding our addr for node");
                ++pruned;
            }
        }
    }
    if (addr.is_empty()) {
        if (pruned > 0) {
            return std::unexpected(
                Error(fmt::format("empty addressing info, {} direct addresses have been pruned", pruned)));
        }
        return std::unexpected(Error("empty addressing info"));
    }
    inner_->node_map->add_node_addr(addr, source);
    return {};
}

bool MagicSock::has_send_address(const NodeId& node) const { return inner_->node_map->has_send_address(node); }

std::optional<NodeIdMappedAddr> MagicSock::get_mapping_addr(const NodeId& node) const {
    return inner_->node_map->mapped_addr(node);
}

NodeMap& MagicSock::node_map() const { return *inner_->node_map; }
quic::QuicEndpoint& MagicSock::endpoint() const { return *inner_->quic; }
const std::shared_ptr<Discovery>& MagicSock::discovery() const { return inner_->options.discovery; }
const EndpointMetrics& MagicSock::metrics() const { return inner_->options.metrics; }
Watchable<std::optional<std::set<SocketAddr>>>& MagicSock::direct_addresses() const {
    return inner_->direct_addresses;
}
Watchable<std::optional<RelayUrl>>& MagicSock::home_relay() const { return inner_->home_relay; }
const RelayMap& MagicSock::relay_map() const { return inner_->options.relay_map; }
udp::endpoint MagicSock::quic_local_addr() const { return inner_->quic_local; }
std::vector<SocketAddr> MagicSock::bound_addrs() const { return inner_->bound; }
bool MagicSock::is_closing() const { return inner_->closing.load(); }
bool MagicSock::is_closed() const { return inner_->closed.load(); }

rt::awaitable<void> MagicSock::close() const {
    auto inner = inner_;
    const auto me = inner->me.short_hex();
    log::event(Level::trace, kTarget, "close{{me={}}}: magicsock closing...", me);
    inner->quic->close_all(0, "");
    co_await inner->quic->wait_idle();
    if (inner->closed.load()) {
        co_return;
    }
    inner->closing.store(true);
    for (auto& task : inner->tasks) {
        task.abort();
    }
    inner->closed.store(true);
    std::size_t unfinished = 0;
    auto joined = co_await rt::timeout(std::chrono::milliseconds(100), [&]() -> rt::awaitable<void> {
        for (auto& task : inner->tasks) {
            auto result = co_await task.join();
            if (!result && result.error().is_panic()) {
                log::event(Level::warn, kTarget, "unexpected error in task shutdown: {}", result.error().message());
            }
        }
    }());
    if (joined) {
        log::event(Level::trace, kTarget, "tasks finished in time, shutdown complete");
    } else {
        for (auto& task : inner->tasks) {
            unfinished += task.is_finished() ? 0 : 1;
        }
        log::event(Level::warn, kTarget, "tasks didn't finish in time, aborting remaining {}/{} tasks", unfinished,
                   inner->tasks.size());
    }
    boost::system::error_code ec;
    inner->sockets->v4.close(ec);
    inner->sockets->v6.close(ec);
    log::event(Level::trace, kTarget, "magicsock closed");
}

}  // namespace pellix
