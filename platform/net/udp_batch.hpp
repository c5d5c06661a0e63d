// Batched UDP I/O on a datagram socket: many datagrams per system call, and
// segmentation offload where the kernel has it.
//
// Sending: `UdpSender::send` takes a buffer of back-to-back datagrams of one
// size (the last may be shorter) and hands it to the kernel in one call: as
// a few large messages that the kernel cuts into datagrams (UDP_SEGMENT),
// or, where that is refused, as one message per datagram (sendmmsg).
// Receiving: `UdpReceiver::receive` reads up to a batch of messages in one
// call (recvmmsg); with `enable_coalescing` the kernel may hand several
// datagrams of one sender as one message of equal-sized segments (UDP_GRO),
// which `Message::segment_size` says how to cut.
//
// Both work on the native handle of a non-blocking socket and never wait.
// A `UdpSender` may be used from any thread at once; a `UdpReceiver` owns its
// buffers and belongs to one reader at a time.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <system_error>
#include <vector>

namespace selvras::net {

// Asks for socket buffers of `bytes` each way. The kernel caps the request
// at its limit (net.core.rmem_max / wmem_max) without failing; what the
// socket got is returned (the kernel counts twice the payload it stores).
struct SocketBufferSizes {
    int receive = 0;
    int send = 0;
};
SocketBufferSizes grow_socket_buffers(int fd, int bytes);

class UdpSender {
public:
    // The largest buffer one `send` takes.
    static constexpr std::size_t kMaxSegments = 64;

    explicit UdpSender(bool try_offload = true) : offload_(try_offload) {}

    // What one `send` did: the bytes at the front of `data` that went out
    // (whole datagrams), and the error that stopped it, if any.
    struct Result {
        std::error_code error;
        std::size_t sent = 0;
    };

    // Sends `data` to `to` as datagrams of `segment_size` bytes (the last
    // may be shorter; segment_size 0 or >= data.size(): one datagram). At
    // most kMaxSegments datagrams. Stops at the first error: on a full
    // buffer (would_block) the datagrams from `sent` on did not go, and the
    // caller may send them again once the socket is writable.
    Result send(int fd, const sockaddr* to, socklen_t to_length, std::span<const uint8_t> data,
                std::size_t segment_size);

    // Whether sends still use segmentation offload (it is turned off for
    // good the first time the kernel refuses it).
    bool offloading() const { return offload_.load(std::memory_order_relaxed); }

private:
    Result send_each(int fd, const sockaddr* to, socklen_t to_length, std::span<const uint8_t> data,
                     std::size_t segment_size);
    std::atomic<bool> offload_;
};

class UdpReceiver {
public:
    struct Message {
        std::span<uint8_t> data;  // the receiver's buffer: the reader may rewrite it in place
        std::size_t segment_size = 0;  // datagrams inside `data` are this long (the last may be shorter)
        sockaddr_storage from{};
        socklen_t from_length = 0;
    };

    // Room for `messages` messages of up to `message_bytes` each; the
    // buffers are reserved, not touched, until datagrams fill them.
    explicit UdpReceiver(std::size_t messages = 16, std::size_t message_bytes = 65536);
    UdpReceiver(const UdpReceiver&) = delete;
    UdpReceiver& operator=(const UdpReceiver&) = delete;

    // Asks the kernel to coalesce datagrams of one sender (UDP_GRO); false
    // when it cannot.
    static bool enable_coalescing(int fd);

    // Reads what is queued, up to the batch. The messages stay valid until
    // the next call. would_block when nothing was queued; other errors (an
    // ICMP error of an earlier send, say) are returned as they come.
    // Messages the kernel had to cut short are dropped.
    std::expected<std::span<const Message>, std::error_code> receive(int fd);

private:
    std::size_t message_bytes_;
    std::unique_ptr<uint8_t[]> buffers_;
    std::vector<Message> messages_;
    std::vector<mmsghdr> headers_;
    std::vector<iovec> iov_;
    std::vector<std::byte> control_;
};

}  // namespace selvras::net
