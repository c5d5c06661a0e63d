// QUIC connections and streams on ngtcp2, as handles.
//
// A `Connection` is a handle to one established connection; copies share it.
// Streams hold the connection too: it stays open while any handle exists and
// is closed with code 0 when the last one goes. Every handle operation is
// safe from any thread and any runtime; waits are cancellable (the kit's
// operation_aborted). A handle never outlives the state it points at: after
// the connection ends, operations fail with the connection's error.
//
// Streams: a `SendStream` buffers what is written until the peer has
// acknowledged it (at most the send window per stream; `write` waits for
// room); a `RecvStream` hands data on in order and opens the flow-control
// window as it is read. Dropping a `SendStream` finishes it; dropping a
// `RecvStream` that has not reached its end asks the peer to stop sending.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "pellix/quic/tls.hpp"
#include "platform/runtime/awaitable.hpp"

namespace pellix::quic {

// Why a connection ended (or could not start).
struct ConnectionError {
    enum class Kind : uint8_t {
        ApplicationClosed,  // the peer closed it with an application code
        ConnectionClosed,   // the peer closed it with a transport error
        TransportError,     // this side found a protocol or handshake error
        LocallyClosed,      // this side closed it
        TimedOut,           // nothing heard within the idle timeout
        Refused,            // the endpoint turned it away (closed, or at its limits)
    };
    Kind kind = Kind::LocallyClosed;
    uint64_t code = 0;   // application or transport error code
    std::string reason;  // the peer's reason phrase, or what went wrong here

    // The TLS alert the code carries (transport codes 0x100..0x1ff), if any.
    std::optional<uint8_t> tls_alert() const;
    std::string to_string() const;
    friend bool operator==(const ConnectionError&, const ConnectionError&) = default;
};

// A stream operation that failed.
struct StreamError {
    enum class Kind : uint8_t {
        ConnectionLost,  // the connection ended; see `connection`
        Stopped,         // the peer asked us to stop sending (code)
        Reset,           // the peer abandoned its side of the stream (code)
        Closed,          // this side already finished, reset or stopped the stream
        TooLong,         // read_to_end: more data than the limit
        FinishedEarly,   // read_exact: the stream ended first
    };
    Kind kind = Kind::Closed;
    uint64_t code = 0;
    ConnectionError connection;

    std::string to_string() const;
};

struct ConnState;
struct StreamState;
struct ConnRef;

class SendStream {
public:
    SendStream(SendStream&&) noexcept;
    SendStream& operator=(SendStream&&) noexcept;
    ~SendStream();

    int64_t id() const;
    // Buffers up to data.size() bytes (at least one), waiting for room.
    selvras::rt::awaitable<std::expected<std::size_t, StreamError>> write(std::span<const uint8_t> data);
    selvras::rt::awaitable<std::expected<void, StreamError>> write_all(std::span<const uint8_t> data);
    // No more data: the stream ends after what was written.
    std::expected<void, StreamError> finish();
    // Abandons the stream; unsent data is dropped.
    void reset(uint64_t code);
    // Waits until the peer has acknowledged everything including the end,
    // or the stream failed.
    selvras::rt::awaitable<std::expected<void, StreamError>> stopped_or_acked();

private:
    friend class Connection;
    friend struct ConnState;
    SendStream(std::shared_ptr<ConnRef> conn, std::shared_ptr<StreamState> stream);
    std::shared_ptr<ConnRef> conn_;
    std::shared_ptr<StreamState> stream_;
};

class RecvStream {
public:
    RecvStream(RecvStream&&) noexcept;
    RecvStream& operator=(RecvStream&&) noexcept;
    ~RecvStream();

    int64_t id() const;
    // Up to `max` bytes; none at the end of the stream.
    selvras::rt::awaitable<std::expected<std::optional<std::vector<uint8_t>>, StreamError>> read(
        std::size_t max);
    // Fills `out` completely; FinishedEarly when the stream ends first.
    selvras::rt::awaitable<std::expected<void, StreamError>> read_exact(std::span<uint8_t> out);
    // Everything up to the end; TooLong beyond `limit` bytes.
    selvras::rt::awaitable<std::expected<std::vector<uint8_t>, StreamError>> read_to_end(
        std::size_t limit);
    // Asks the peer to stop sending; buffered data is discarded.
    void stop(uint64_t code);

private:
    friend class Connection;
    friend struct ConnState;
    RecvStream(std::shared_ptr<ConnRef> conn, std::shared_ptr<StreamState> stream);
    std::shared_ptr<ConnRef> conn_;
    std::shared_ptr<StreamState> stream_;
};

// A handle that does not keep the connection open; it can tell whether the
// connection still exists and pass it path-change news.
class WeakConnection {
public:
    WeakConnection() = default;
    // True when the connection still existed.
    bool network_path_changed() const;
    bool alive() const;

private:
    friend class Connection;
    friend class Connecting;
    std::weak_ptr<ConnState> state_;
};

class Connection {
public:
    Connection(const Connection&) = default;
    Connection& operator=(const Connection&) = default;
    Connection(Connection&&) noexcept = default;
    Connection& operator=(Connection&&) noexcept = default;
    virtual ~Connection() = default;

    // Constant for the connection's life, unique among live connections.
    uint64_t stable_id() const;
    bool is_server() const;
    boost::asio::ip::udp::endpoint remote_address() const;
    // The negotiated ALPN (empty when none was).
    std::string alpn() const;
    // The certificates the peer presented (end-entity first) and their type.
    std::vector<std::vector<uint8_t>> peer_certificates() const;
    std::optional<CertificateType> peer_certificate_type() const;
    // Whether the TLS session was resumed from an earlier connection.
    bool session_resumed() const;
    std::chrono::nanoseconds rtt() const;

    selvras::rt::awaitable<std::expected<std::pair<SendStream, RecvStream>, ConnectionError>> open_bi() const;
    selvras::rt::awaitable<std::expected<SendStream, ConnectionError>> open_uni() const;
    // The next stream the peer opened, or the connection's end.
    selvras::rt::awaitable<std::expected<std::pair<SendStream, RecvStream>, ConnectionError>> accept_bi() const;
    selvras::rt::awaitable<std::expected<RecvStream, ConnectionError>> accept_uni() const;

    // Closes the connection with an application code and reason; every
    // operation then fails with LocallyClosed. Idempotent.
    void close(uint64_t code, std::string_view reason) const;
    // Waits for the connection's end and tells why.
    selvras::rt::awaitable<ConnectionError> closed() const;
    // The end, if it came already.
    std::optional<ConnectionError> close_reason() const;

    WeakConnection weak() const;

protected:
    friend class Connecting;
    explicit Connection(std::shared_ptr<ConnRef> ref) : ref_(std::move(ref)) {}
    std::shared_ptr<ConnRef> ref_;
};

// A connection whose handshake is under way. Dropping it closes the attempt.
class Connecting {
public:
    Connecting(Connecting&&) noexcept = default;
    Connecting& operator=(Connecting&&) noexcept = default;

    // Waits until the peer's first TLS flight was processed, then gives the
    // negotiated ALPN (empty when none was), or the connection's end.
    selvras::rt::awaitable<std::expected<std::string, ConnectionError>> alpn();
    // Waits for the handshake to complete.
    selvras::rt::awaitable<std::expected<Connection, ConnectionError>> handshake();
    boost::asio::ip::udp::endpoint remote_address() const;
    WeakConnection weak() const;

private:
    friend class QuicEndpoint;
    explicit Connecting(std::shared_ptr<ConnRef> ref) : ref_(std::move(ref)) {}
    std::shared_ptr<ConnRef> ref_;
};

}  // namespace pellix::quic
