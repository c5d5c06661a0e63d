// The QUIC endpoint: every connection of one node over one datagram socket,
// client and server alike. It owns no socket: the layer under it hands in
// each received datagram (`on_datagram`) and sends what the endpoint gives
// its `DatagramSocket` (socket.hpp). Connections are found by connection id; new server
// connections are made from Initial packets while the endpoint accepts and
// is within its limits, and wait in a bounded queue until accepted.
//
// Thread-safety: every member may be called from any thread. Locks: a
// connection's lock may be held while the endpoint's is taken, never the
// other way round.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "pellix/quic/connection.hpp"
#include "pellix/quic/socket.hpp"
#include "pellix/quic/tls.hpp"
#include "platform/runtime/awaitable.hpp"
#include "platform/runtime/detail/wait_queue.hpp"

namespace pellix::quic {

// Transport settings shared by the connections of an endpoint. The receive
// windows are finite so that a peer cannot make us buffer without bound; the
// maxima bound the windows' automatic growth.
struct TransportConfig {
    std::chrono::milliseconds max_idle_timeout{30'000};
    std::chrono::milliseconds keep_alive_interval{1'000};  // zero: no keep-alive
    std::chrono::milliseconds initial_rtt{333};
    std::chrono::milliseconds handshake_timeout{30'000};
    uint64_t max_concurrent_bidi_streams = 100;
    uint64_t max_concurrent_uni_streams = 100;
    uint64_t stream_receive_window = 1'250'000;
    uint64_t max_stream_receive_window = 16u << 20;
    uint64_t receive_window = 4u << 20;
    uint64_t max_receive_window = 24u << 20;
    uint64_t send_window = 10'000'000;  // unacknowledged bytes buffered per stream
};

// How much unauthenticated work the endpoint takes on.
struct EndpointLimits {
    std::size_t max_connections = 4096;  // every connection, closing ones included
    std::size_t max_handshakes = 256;    // handshaking, or waiting to be accepted
};

struct ClientConfig {
    std::shared_ptr<const TlsContext> tls;
    std::vector<std::string> alpns;
    std::shared_ptr<const TransportConfig> transport;
};

struct ServerConfig {
    std::shared_ptr<const TlsContext> tls;
    std::vector<std::string> alpns;  // empty: no ALPN is negotiated
    std::shared_ptr<const TransportConfig> transport;
};

// Datagrams that arrived in one piece from one sender: one datagram, or
// several of `segment_size` bytes back to back (the last may be shorter), as
// a socket that coalesces them hands them over.
struct ReceivedDatagrams {
    std::span<const uint8_t> data;
    std::size_t segment_size = 0;  // 0: `data` is one datagram
    boost::asio::ip::udp::endpoint remote;
};

// A connection id as a key of the endpoint's map.
struct CidKey {
    std::array<uint8_t, 20> bytes{};
    uint8_t length = 0;
    CidKey() = default;
    CidKey(const uint8_t* data, std::size_t size);
    friend bool operator==(const CidKey&, const CidKey&) = default;
};

// Keyed with a secret of the endpoint, so that peers who choose connection
// ids cannot make them collide on purpose.
struct CidHash {
    std::array<uint8_t, 16> key{};
    std::size_t operator()(const CidKey& cid) const;
};

// An incoming connection attempt; dropping it closes the attempt.
class Incoming {
public:
    Incoming(Incoming&&) noexcept = default;
    Incoming& operator=(Incoming&&) noexcept = default;
    Connecting accept() && { return std::move(connecting_); }
    boost::asio::ip::udp::endpoint remote_address() const { return connecting_.remote_address(); }

private:
    friend class QuicEndpoint;
    explicit Incoming(Connecting c) : connecting_(std::move(c)) {}
    Connecting connecting_;
};

class QuicEndpoint : public std::enable_shared_from_this<QuicEndpoint> {
public:
    // Timers of the connections run on `executor`.
    static std::shared_ptr<QuicEndpoint> create(boost::asio::any_io_executor executor,
                                                std::shared_ptr<DatagramSocket> socket,
                                                ServerConfig server, EndpointLimits limits = {});
    ~QuicEndpoint();

    // Later handshakes negotiate against this configuration.
    void set_server_config(ServerConfig config);

    // Starts a client connection to `remote`.
    std::expected<Connecting, std::string> connect(const ClientConfig& config,
                                                   const boost::asio::ip::udp::endpoint& remote,
                                                   const std::string& server_name);

    // The next incoming attempt, or none once the endpoint stopped accepting.
    selvras::rt::awaitable<std::optional<Incoming>> accept();
    // Waits until an attempt is queued or accepting stopped; takes nothing.
    selvras::rt::awaitable<void> wait_incoming();
    // A queued attempt, if any.
    std::optional<Incoming> try_accept();
    bool is_accepting() const;

    // A datagram that arrived from `remote`.
    void on_datagram(std::span<const uint8_t> datagram, const boost::asio::ip::udp::endpoint& remote);
    // Datagrams read from the socket in one go. Each connection they reach
    // reads all of its own before it answers, so one acknowledgement and one
    // burst of sending follow a batch.
    void on_datagrams(std::span<const ReceivedDatagrams> batch);

    // Stops accepting and closes every connection with `code` and `reason`.
    void close_all(uint64_t code, std::string_view reason);
    // Returns once no connection is left (each closed and drained).
    selvras::rt::awaitable<void> wait_idle();
    std::size_t connection_count() const;

    // Inside the QUIC folder: connections register their ids and leave.
    void add_cid(const CidKey& cid, const std::shared_ptr<ConnState>& conn);
    void remove_cid(const CidKey& cid);
    void connection_finished(ConnState& conn, bool was_handshaking);
    void handshake_finished();
    const std::array<uint8_t, 32>& reset_secret() const { return reset_secret_; }
    boost::asio::any_io_executor executor() const { return executor_; }
    const std::shared_ptr<DatagramSocket>& socket() const { return socket_; }

private:
    QuicEndpoint(boost::asio::any_io_executor executor, std::shared_ptr<DatagramSocket> socket,
                 ServerConfig server, EndpointLimits limits);
    // Hands one datagram to its connection, or starts, refuses or answers
    // with version negotiation. Returns the connection that read it and
    // still has to answer.
    std::shared_ptr<ConnState> route(std::span<const uint8_t> datagram, const boost::asio::ip::udp::endpoint& remote);
    void refuse(std::span<const uint8_t> datagram, const boost::asio::ip::udp::endpoint& remote);
    void negotiate_version(std::span<const uint8_t> datagram, const boost::asio::ip::udp::endpoint& remote);

    boost::asio::any_io_executor executor_;
    std::shared_ptr<DatagramSocket> socket_;
    EndpointLimits limits_;
    std::array<uint8_t, 32> reset_secret_{};

    mutable std::mutex mutex_;
    ServerConfig server_;
    bool accepting_ = true;
    std::unordered_map<CidKey, std::shared_ptr<ConnState>, CidHash> by_cid_;
    std::size_t connections_ = 0;
    std::size_t handshakes_ = 0;
    std::deque<Incoming> incoming_;
    selvras::rt::detail::WaitQueue incoming_waiters_{mutex_};
    selvras::rt::detail::WaitQueue idle_waiters_{mutex_};
};

}  // namespace pellix::quic
