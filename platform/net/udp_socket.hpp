// A bound UDP socket as the networking stack's socket layer uses it: sends
// and receives never wait (batched, with segmentation offload both ways:
// udp_batch.hpp), a caller that finds the socket not ready hands in a
// `Waker` and is woken when it may be, and the socket can be bound again in
// place after a network change, so that every holder keeps its handle.
//
// Shared through std::shared_ptr by everyone who uses the socket. Any thread
// may send and poll for writability at once; receives are polled by one
// reader at a time (it owns the UdpReceiver). Wakers run on the executor the
// socket was made with. Locks: `fd_mutex_` (shared by sends and receives,
// exclusive for rebinding and closing), then the waker lists' mutex; no lock
// is held while a waker runs.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <system_error>
#include <vector>

#include "platform/net/udp_batch.hpp"
#include "platform/runtime/waker.hpp"

namespace selvras::net {

class UdpSocket : public std::enable_shared_from_this<UdpSocket> {
public:
    // Opens a non-blocking socket bound to `at` (IPv6 sockets take IPv6
    // only), with large buffers and receive coalescing where the kernel has it.
    static std::expected<std::shared_ptr<UdpSocket>, std::error_code> bind(boost::asio::any_io_executor executor,
                                                                            const boost::asio::ip::udp::endpoint& at);
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;
    ~UdpSocket();

    std::expected<boost::asio::ip::udp::endpoint, std::error_code> local_addr() const;
    // Binds a new socket to the address and port this one got when it was
    // bound and puts it in the old one's place; fails for a closed socket.
    // When that port was taken meanwhile, the failure is returned and the
    // socket goes on at a free port of the same address (local_addr tells
    // it); when even that fails, it is closed.
    std::error_code rebind();
    // Later sends and receives fail; every waiting waker is woken.
    void close();
    bool is_closed() const;

    // One non-waiting send of datagrams laid back to back (UdpSender::send).
    UdpSender::Result try_send(const boost::asio::ip::udp::endpoint& to, std::span<const uint8_t> contents,
                               std::size_t segment_size);

    // What is queued, read into `receiver` (valid until its next use); an
    // empty span when nothing is: `waker` is then woken once the socket may
    // be readable. Errors other than would-block come back as they are.
    std::expected<std::span<const UdpReceiver::Message>, std::error_code> poll_recv(UdpReceiver& receiver,
                                                                                   const rt::Waker& waker);
    // True when a send would find room now; otherwise `waker` (kept once
    // per waker) is woken when it may.
    bool poll_writable(const rt::Waker& waker);

    // Datagrams one send may carry, and one received message may hold.
    std::size_t max_transmit_segments() const { return UdpSender::kMaxSegments; }
    std::size_t max_receive_segments() const { return coalescing_ ? UdpSender::kMaxSegments : 1; }
    // The system may fragment what we send (we never set don't-fragment).
    bool may_fragment() const { return true; }

    int native_handle() const;

private:
    UdpSocket(boost::asio::any_io_executor executor, boost::asio::ip::udp::endpoint at);
    std::error_code open_locked();
    void arm_read_locked();
    void arm_write_locked();

    boost::asio::ip::udp::endpoint bound_at_;  // set at bind; a rebind onto a free port moves it
    mutable std::shared_mutex fd_mutex_;
    boost::asio::ip::udp::socket socket_;
    bool closed_ = false;
    bool coalescing_ = false;
    UdpSender sender_;

    std::mutex wakers_mutex_;
    rt::Waker read_waker_;
    bool read_armed_ = false;
    std::vector<rt::Waker> write_wakers_;
    bool write_armed_ = false;
};

}  // namespace selvras::net
