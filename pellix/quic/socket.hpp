// The socket a QUIC endpoint runs over: what the transport asks of it. The
// endpoint owns no socket; the layer under it (the magic socket, or a plain
// UDP socket in benchmarks) sends what the endpoint hands it and pushes
// received datagrams into the endpoint (`QuicEndpoint::on_datagrams`).
//
// Sends never wait. A send that answers would-block took none of the
// datagrams from `IoError::sent` on; the connection keeps them and sends
// them once `poll_writable` says the socket may take them. Every other
// answer means the datagrams are gone (sent, or lost as the network might
// lose them; QUIC's loss recovery covers that).
//
// Implementations are called from any thread at once.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/runtime/waker.hpp"

namespace pellix::quic {

// Datagrams to one destination: `contents` alone, or cut into datagrams of
// `segment_size` bytes (the last may be shorter).
struct Transmit {
    boost::asio::ip::udp::endpoint destination;
    std::span<const uint8_t> contents;
    std::size_t segment_size = 0;  // 0: one datagram
};

struct IoError {
    enum class Kind : uint8_t { NotConnected, WouldBlock, ConnectionReset, Other };
    Kind kind;
    std::string_view text;  // static text, when there is no system error
    std::error_code code;   // a system error, when there is one
    std::size_t sent = 0;   // would-block only: leading bytes that did go out

    static IoError would_block(std::string_view text, std::size_t sent = 0) {
        return {Kind::WouldBlock, text, {}, sent};
    }
    bool is_would_block() const { return kind == Kind::WouldBlock; }
    std::string to_string() const { return code ? code.message() : std::string(text); }
};

class DatagramSocket {
public:
    virtual ~DatagramSocket() = default;
    virtual std::expected<void, IoError> try_send(const Transmit& transmit) = 0;
    // True when a send may go through now; otherwise `waker` is woken when
    // one may (once per waker, however often it is registered).
    virtual bool poll_writable(const selvras::rt::Waker& waker) = 0;
    // The one local address every datagram of this socket comes from.
    virtual boost::asio::ip::udp::endpoint local_addr() const = 0;
};

}  // namespace pellix::quic
