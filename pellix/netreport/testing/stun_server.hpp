// STUN test peers for the network report's tests and benchmark (never in
// the application): a binding-response encoder, a STUN server on a UDP
// port that answers with the sender's address (or, lying, with one it was
// told), and `NodeSocket`, the stand-in for the magic socket: a UDP socket
// the probes send from whose receive thread forwards every STUN datagram to
// the network-report actor.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "pellix-relay/protos/stun.hpp"
#include "pellix/netreport/messages.hpp"

namespace pellix::netreport::testing {

// A binding success response carrying XOR-MAPPED-ADDRESS and FINGERPRINT.
std::vector<uint8_t> stun_response(const stun::TransactionId& txn, const SocketAddr& mapped);

class StunServer {
public:
    // Serves on `bind` (port 0: a free one) on a thread of its own.
    explicit StunServer(SocketAddr bind, std::optional<SocketAddr> lie = std::nullopt);
    ~StunServer();
    StunServer(const StunServer&) = delete;
    StunServer& operator=(const StunServer&) = delete;

    SocketAddr addr() const { return addr_; }
    std::size_t requests() const { return requests_.load(); }

private:
    void serve();
    int fd_ = -1;
    SocketAddr addr_;
    std::optional<SocketAddr> lie_;
    std::atomic<std::size_t> requests_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class NodeSocket final : public UdpSendSocket {
public:
    // Binds `bind` (IPv4 or IPv6; port 0: a free one).
    explicit NodeSocket(SocketAddr bind);
    ~NodeSocket() override;

    // From now on, STUN datagrams go to `addr`.
    void forward_to(NetReportAddr addr);
    SocketAddr local_addr() const { return addr_; }
    std::expected<std::size_t, std::error_code> send_to(std::span<const uint8_t> datagram, const SocketAddr& to) override;

private:
    void receive();
    int fd_ = -1;
    SocketAddr addr_;
    std::mutex mutex_;
    std::optional<NetReportAddr> forward_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace pellix::netreport::testing
