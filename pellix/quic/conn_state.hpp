// Inside the QUIC folder: the state of one connection and its streams, shared
// by the endpoint (which routes packets to it), its timer and the handles.
//
// Everything below `mutex` is guarded by it, the ngtcp2 connection and the
// GnuTLS session included; ngtcp2's callbacks run with it held. Every entry
// point holds a strong reference while it holds the lock.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <boost/asio/steady_timer.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "pellix/quic/connection.hpp"
#include "pellix/quic/endpoint.hpp"
#include "platform/runtime/detail/wait_queue.hpp"

namespace pellix::quic {

using WaitQueue = selvras::rt::detail::WaitQueue;

struct StreamState {
    StreamState(int64_t id, std::mutex& mutex, bool can_send, bool can_recv)
        : id(id), can_send(can_send), can_recv(can_recv), send_waiters(mutex), recv_waiters(mutex) {}

    const int64_t id;
    const bool can_send;
    const bool can_recv;

    // Sending: bytes stay in `chunks` until acknowledged, because ngtcp2
    // sends (and resends) them from there. A chunk is never appended to once
    // any of it was handed to ngtcp2.
    std::deque<std::vector<uint8_t>> chunks;
    uint64_t chunks_base = 0;  // stream offset of chunks.front()
    uint64_t written = 0;      // bytes the application gave
    uint64_t sent = 0;         // bytes handed to ngtcp2
    uint64_t acked = 0;
    bool fin_requested = false;
    bool fin_sent = false;
    bool queued = false;   // in the connection's send queue
    bool blocked = false;  // waiting for the peer's flow-control credit
    bool send_reset = false;
    std::optional<uint64_t> stopped_code;  // the peer's STOP_SENDING

    // Receiving: in-order data not yet read.
    std::deque<std::vector<uint8_t>> received;
    std::size_t front_pos = 0;
    uint64_t buffered = 0;
    bool fin_received = false;
    bool end_returned = false;
    bool read_stopped = false;
    std::optional<uint64_t> reset_code;  // the peer's RESET_STREAM

    bool closed = false;  // ngtcp2 has closed both directions
    WaitQueue send_waiters;
    WaitQueue recv_waiters;
};

struct ConnState : std::enable_shared_from_this<ConnState> {
    enum class Phase { Handshaking, Established, Closing, Draining, Finished };

    ConnState(std::shared_ptr<QuicEndpoint> endpoint, bool server,
              std::shared_ptr<const TransportConfig> transport, std::shared_ptr<const TlsContext> tls,
              std::vector<std::string> alpns, std::string server_name,
              boost::asio::ip::udp::endpoint local, boost::asio::ip::udp::endpoint remote);
    ~ConnState();

    // Creates the ngtcp2 connection and the TLS session.
    std::expected<void, std::string> start_client();
    std::expected<void, std::string> start_server(const ngtcp2_pkt_hd& initial, const ngtcp2_cid& scid);

    void on_datagram(std::span<const uint8_t> datagram, const boost::asio::ip::udp::endpoint& local,
                     const boost::asio::ip::udp::endpoint& remote);
    // Reads one datagram without answering yet; `answer` sends what the
    // datagrams read since asked for (acknowledgements, data, the close).
    void read_datagram(std::span<const uint8_t> datagram, const boost::asio::ip::udp::endpoint& local,
                       const boost::asio::ip::udp::endpoint& remote);
    void answer();
    void on_timer(uint64_t generation);
    void close_app(uint64_t code, std::string_view reason);

    // With `mutex` held.
    bool open_locked() const { return phase == Phase::Handshaking || phase == Phase::Established; }
    // True when the connection may have something to send.
    bool read_locked(std::span<const uint8_t> datagram, const boost::asio::ip::udp::endpoint& local,
                     const boost::asio::ip::udp::endpoint& remote);
    void flush_locked();
    // Sends what waits in `pending_sends`; true once nothing waits.
    bool send_pending_locked();
    // Keeps what the socket did not take of a run, in order.
    void keep_unsent_locked(const Transmit& run, std::size_t sent);
    // Asks the socket to wake us once it may take more.
    void wait_writable_locked();
    void arm_timer_locked();
    void close_locked(const ngtcp2_connection_close_error& ccerr, ConnectionError error);
    void drain_locked(ConnectionError error);
    void finish_locked(ConnectionError error);
    void wake_all_locked();
    void queue_stream_locked(StreamState& stream);
    std::shared_ptr<StreamState> add_stream_locked(int64_t id);
    void consumed_locked(StreamState& stream, uint64_t bytes);
    ConnectionError current_error_locked() const;

    const std::weak_ptr<QuicEndpoint> endpoint;
    const std::shared_ptr<DatagramSocket> socket;
    const bool server;
    const uint64_t stable_id;
    const std::shared_ptr<const TransportConfig> transport;
    const std::shared_ptr<const TlsContext> tls;
    const std::vector<std::string> alpns;
    const std::string server_name;
    const boost::asio::ip::udp::endpoint local;

    std::mutex mutex;
    boost::asio::ip::udp::endpoint remote;
    ngtcp2_conn* conn = nullptr;
    gnutls_session_t session = nullptr;
    ngtcp2_crypto_conn_ref conn_ref{};
    Phase phase = Phase::Handshaking;
    bool counted_as_handshake = true;
    bool handshake_data_ready = false;
    std::optional<ConnectionError> error;
    std::optional<std::string> verify_error;  // why our verifier refused the peer

    std::string alpn;
    std::vector<std::vector<uint8_t>> peer_certs;
    std::optional<CertificateType> peer_cert_type;
    bool resumed = false;
    uint64_t path_changes = 0;

    std::unordered_map<int64_t, std::shared_ptr<StreamState>> streams;
    // Streams the peer opened that were not accepted yet (they may have
    // ended already: their data waits here).
    std::deque<std::shared_ptr<StreamState>> incoming_bidi;
    std::deque<std::shared_ptr<StreamState>> incoming_uni;
    std::deque<int64_t> send_queue;
    std::vector<std::pair<int64_t, uint64_t>> stop_sending_received;
    uint64_t unflushed_credit = 0;
    std::vector<CidKey> cids;  // registered with the endpoint

    // Packets already built that the socket would not take yet (it answered
    // would-block): they go out, in order, before anything new is written.
    struct PendingRun {
        boost::asio::ip::udp::endpoint to;
        std::size_t segment_size;
        std::vector<uint8_t> data;
    };
    std::deque<PendingRun> pending_sends;
    selvras::rt::Waker writable_waker;  // made once; schedules a flush

    std::vector<uint8_t> close_packet;  // resent while closing
    unsigned close_resends = 0;
    ngtcp2_tstamp close_deadline = 0;

    boost::asio::steady_timer timer;
    bool timer_armed = false;
    ngtcp2_tstamp timer_at = 0;
    uint64_t timer_generation = 0;

    WaitQueue handshake_waiters{mutex};
    WaitQueue open_waiters{mutex};
    WaitQueue accept_waiters{mutex};
    WaitQueue closed_waiters{mutex};
};

// The application's hold on a connection: when the last handle goes, the
// connection is closed with code 0.
struct ConnRef {
    explicit ConnRef(std::shared_ptr<ConnState> s) : state(std::move(s)) {}
    ConnRef(const ConnRef&) = delete;
    ConnRef& operator=(const ConnRef&) = delete;
    ~ConnRef();
    std::shared_ptr<ConnState> state;
};

ngtcp2_tstamp now_ts();
void fill_random(uint8_t* dest, std::size_t length);

}  // namespace pellix::quic
