// A bare QUIC endpoint of ours on one plain UDP socket (no magic socket: no
// node map, relay or disco), for the benchmarks that compare the magic
// socket with plain QUIC (quic_bench, magicsock_bench). Header-only: each
// benchmark is one program.
#pragma once

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/endpoint/tls.hpp"
#include "pellix/quic/endpoint.hpp"
#include "pellix/quic/socket.hpp"
#include "platform/net/udp_socket.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/waker.hpp"

namespace bench {

// A bare QUIC endpoint's socket: one plain UDP socket through the same
// batched UDP layer, no node map, no relay, no disco. A send that would block
// keeps its datagrams for later, as on the magic socket.
class DirectUdp final : public pellix::quic::DatagramSocket {
public:
    explicit DirectUdp(std::shared_ptr<selvras::net::UdpSocket> socket) : socket_(std::move(socket)) {}
    std::expected<void, pellix::quic::IoError> try_send(const pellix::quic::Transmit& t) override {
        const auto sent = socket_->try_send(t.destination, t.contents, t.segment_size);
        if (sent.error == std::errc::operation_would_block) {
            return std::unexpected(pellix::quic::IoError::would_block("pending", sent.sent));
        }
        return {};
    }
    bool poll_writable(const selvras::rt::Waker& waker) override { return socket_->poll_writable(waker); }
    boost::asio::ip::udp::endpoint local_addr() const override { return *socket_->local_addr(); }

    // Pushes what arrives into `quic`, forever.
    selvras::rt::awaitable<void> receive(std::shared_ptr<pellix::quic::QuicEndpoint> quic) {
        selvras::rt::WakeSignal signal;
        selvras::net::UdpReceiver receiver(16, 65536);
        std::vector<pellix::quic::ReceivedDatagrams> batch;
        batch.reserve(16);
        for (;;) {
            auto got = socket_->poll_recv(receiver, signal.waker());
            if (got && got->empty()) {
                co_await signal.wait();
                continue;
            }
            if (!got) continue;
            batch.clear();
            for (const auto& m : *got) {
                boost::asio::ip::udp::endpoint from;
                std::memcpy(from.data(), &m.from, m.from_length);
                from.resize(m.from_length);
                batch.push_back({m.data, m.segment_size, from});
                datagrams.fetch_add(m.segment_size == 0 ? 1 : (m.data.size() + m.segment_size - 1) / m.segment_size,
                                    std::memory_order_relaxed);
            }
            quic->on_datagrams(batch);
        }
    }
    std::atomic<uint64_t> datagrams{0};

private:
    std::shared_ptr<selvras::net::UdpSocket> socket_;
};

struct BareEndpoint {
    pellix::SecretKey key = pellix::SecretKey::generate();
    pellix::TlsConfig tls{pellix::TlsAuthentication::RawPublicKey, key};
    std::shared_ptr<DirectUdp> socket;
    std::shared_ptr<pellix::quic::QuicEndpoint> quic;
    selvras::rt::JoinHandle<void> receiving;

    // On `at` (by default a free port of 127.0.0.1), serving `alpn`.
    BareEndpoint(const selvras::rt::Handle& runtime, std::shared_ptr<const pellix::quic::TransportConfig> transport, std::string_view alpn,
                 boost::asio::ip::udp::endpoint at = {boost::asio::ip::address_v4::loopback(), 0}) {
        socket = std::make_shared<DirectUdp>(*selvras::net::UdpSocket::bind(runtime.executor(), at));
        std::vector<std::string> alpns{std::string(alpn)};
        quic = pellix::quic::QuicEndpoint::create(runtime.executor(), socket,
                                          tls.make_server_config(std::move(alpns), false, transport));
        receiving = runtime.spawn(socket->receive(quic));
    }
    ~BareEndpoint() { receiving.abort(); }
};

}  // namespace bench
