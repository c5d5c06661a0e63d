// Fuzz target: datagrams into a server endpoint. The input is a list of
// datagrams, each a 2-byte big-endian length and its bytes; all come from one
// client address. Whatever arrives, the endpoint answers or drops it and
// never crashes.
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <memory>

#include "pellix/endpoint/node_cert.hpp"
#include "pellix/endpoint/tls.hpp"
#include "pellix/quic/endpoint.hpp"

namespace {

class Discard final : public pellix::quic::DatagramSocket {
public:
    std::expected<void, pellix::quic::IoError> try_send(const pellix::quic::Transmit&) override { return {}; }
    bool poll_writable(const selvras::rt::Waker&) override { return true; }
    boost::asio::ip::udp::endpoint local_addr() const override {
        return {boost::asio::ip::address_v4::loopback(), 4433};
    }
};

const pellix::TlsConfig& server_tls() {
    static const pellix::TlsConfig config(pellix::TlsAuthentication::RawPublicKey, [] {
        std::array<uint8_t, 32> seed{};
        seed[0] = 1;
        return pellix::SecretKey::from_bytes(seed);
    }());
    return config;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using boost::asio::ip::udp;
    boost::asio::io_context io;
    const auto& tls = server_tls();
    auto endpoint = pellix::quic::QuicEndpoint::create(
        io.get_executor(), std::make_shared<Discard>(),
        tls.make_server_config({"/pellix-bytes/4"}, false, std::make_shared<pellix::quic::TransportConfig>()));
    const udp::endpoint remote(boost::asio::ip::address_v4::loopback(), 5544);
    std::size_t at = 0;
    while (at + 2 <= size) {
        const std::size_t length = (std::size_t{data[at]} << 8) | data[at + 1];
        at += 2;
        const std::size_t n = std::min(length, size - at);
        endpoint->on_datagram(std::span<const uint8_t>(data + at, n), remote);
        at += n;
    }
    endpoint->close_all(0, "");
    io.poll();
    return 0;
}
