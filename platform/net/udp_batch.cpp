/*
 * Batches UDP sends and receives on non-blocking sockets. UdpSender::send either packs runs of
 * equal segments into a few UDP_SEGMENT messages, or falls back to send_each with one message per
 * datagram. Both paths go through send_all, which repeats sendmmsg until every prepared message
 * has gone or an error stops it. UdpReceiver prepares its headers once, resets the kernel-written
 * fields before each recvmmsg, and compacts the results by dropping truncated messages. It reads
 * each message's GRO segment size from the control data.
 */
#include "platform/net/udp_batch.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace selvras::net {

namespace {

// One message of segments must stay within one IP packet's length field.
constexpr std::size_t kMaxMessageBytes = 65000;
// Control room per received message, enough for the UDP_GRO int.
constexpr std::size_t kControlBytes = 64;

// Must be called straight after the failing call, before anything else can change errno.
std::error_code last_error() { return {errno, std::system_category()}; }

// Sends `count` prepared messages, going on after short counts; `done`
// tells how many went.
std::error_code send_all(int fd, mmsghdr* messages, unsigned count, unsigned& done) {
    // `done` counts messages, not datagrams. If sendmmsg sends 1 of 3, the next call starts at
    // message 1 with a count of 2. EINTR retries the call, and EAGAIN becomes would_block so
    // callers can test for one code.
    done = 0;
    while (done < count) {
        const int sent = ::sendmmsg(fd, messages + done, count - done, MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            const auto ec = last_error();
            if (ec.value() == EAGAIN || ec.value() == EWOULDBLOCK) {
                return std::make_error_code(std::errc::operation_would_block);
            }
            return ec;
        }
        done += static_cast<unsigned>(sent);
    }
    return {};
}

// Each message has a single iovec, so the first `done` iovecs are exactly the bytes of the
// messages that went.
std::size_t bytes_of(const iovec* iov, unsigned count) {
    std::size_t total = 0;
    for (unsigned i = 0; i < count; ++i) {
        total += iov[i].iov_len;
    }
    return total;
}

// Errors by which a kernel or device says it cannot segment for us.
bool offload_refused(const std::error_code& ec) {
    return ec.value() == EIO || ec.value() == EINVAL || ec.value() == ENOPROTOOPT || ec.value() == EOPNOTSUPP;
}

}  // namespace

// The setsockopt results are ignored; the caller sees what getsockopt reports, and a value stays 0
// if it cannot be read.
SocketBufferSizes grow_socket_buffers(int fd, int bytes) {
    SocketBufferSizes got;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    socklen_t length = sizeof got.receive;
    ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got.receive, &length);
    length = sizeof got.send;
    ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &got.send, &length);
    return got;
}

UdpSender::Result UdpSender::send(int fd, const sockaddr* to, socklen_t to_length, std::span<const uint8_t> data,
                                  std::size_t segment_size) {
    // Example: 3000 bytes with segment_size 0 or 5000 becomes one 3000-byte datagram.
    if (segment_size == 0 || segment_size >= data.size()) {
        segment_size = data.size();
    }
    if (segment_size == data.size() || !offloading()) {
        return send_each(fd, to, to_length, data, segment_size);
    }
    // Whole segments per message, within the length an IP packet can carry.
    const std::size_t per_message = std::clamp<std::size_t>(kMaxMessageBytes / segment_size, 1, kMaxSegments);
    const std::size_t message_bytes = per_message * segment_size;
    std::array<mmsghdr, kMaxSegments> messages{};
    std::array<iovec, kMaxSegments> iov{};
    std::array<std::array<std::byte, CMSG_SPACE(sizeof(uint16_t))>, kMaxSegments> control{};
    unsigned count = 0;
    // Each message covers up to per_message segments, and the last message takes whatever is left.
    for (std::size_t offset = 0; offset < data.size() && count < kMaxSegments; offset += message_bytes, ++count) {
        const std::size_t length = std::min(message_bytes, data.size() - offset);
        iov[count] = {const_cast<uint8_t*>(data.data() + offset), length};
        msghdr& m = messages[count].msg_hdr;
        m.msg_name = const_cast<sockaddr*>(to);
        m.msg_namelen = to_length;
        m.msg_iov = &iov[count];
        m.msg_iovlen = 1;
        // A message no longer than one segment is sent as a plain datagram without UDP_SEGMENT.
        // Example: 44×1452 + 700 bytes makes one 63888-byte segmented message and one plain
        // 700-byte message.
        if (length > segment_size) {
            m.msg_control = control[count].data();
            m.msg_controllen = control[count].size();
            cmsghdr* c = CMSG_FIRSTHDR(&m);
            c->cmsg_level = SOL_UDP;
            c->cmsg_type = UDP_SEGMENT;
            c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
            // A control message appears only when per_message is at least 2, so segment_size is at
            // most 32500 and fits in 16 bits.
            const auto size = static_cast<uint16_t>(segment_size);
            std::memcpy(CMSG_DATA(c), &size, sizeof size);
        }
    }
    unsigned done = 0;
    const auto ec = send_all(fd, messages.data(), count, done);
    const std::size_t sent = bytes_of(iov.data(), done);
    // `sent` is a whole number of messages, so data.subspan(sent) starts on a segment boundary.
    // Offload stays off for every later send of this sender, not just the rest of this one.
    if (ec && offload_refused(ec)) {
        // Nothing of the refused message left; from here on, one datagram
        // per message for the rest.
        offload_.store(false, std::memory_order_relaxed);
        auto rest = send_each(fd, to, to_length, data.subspan(sent), segment_size);
        return {rest.error, sent + rest.sent};
    }
    return {ec, sent};
}

UdpSender::Result UdpSender::send_each(int fd, const sockaddr* to, socklen_t to_length, std::span<const uint8_t> data,
                                       std::size_t segment_size) {
    // One message per datagram, at most kMaxSegments of them. Data past the 64th datagram is not
    // prepared, so `sent` then falls short of data.size().
    std::array<mmsghdr, kMaxSegments> messages{};
    std::array<iovec, kMaxSegments> iov{};
    unsigned count = 0;
    for (std::size_t offset = 0; offset < data.size() && count < kMaxSegments; offset += segment_size, ++count) {
        iov[count] = {const_cast<uint8_t*>(data.data() + offset), std::min(segment_size, data.size() - offset)};
        msghdr& m = messages[count].msg_hdr;
        m.msg_name = const_cast<sockaddr*>(to);
        m.msg_namelen = to_length;
        m.msg_iov = &iov[count];
        m.msg_iovlen = 1;
    }
    // Empty data gives the loop no iterations, yet one zero-length datagram is still sent.
    if (count == 0) {
        // An empty datagram is still a datagram.
        iov[0] = {const_cast<uint8_t*>(data.data()), 0};
        messages[0].msg_hdr = {const_cast<sockaddr*>(to), to_length, &iov[0], 1, nullptr, 0, 0};
        count = 1;
    }
    unsigned done = 0;
    const auto ec = send_all(fd, messages.data(), count, done);
    return {ec, bytes_of(iov.data(), done)};
}

// All messages share one contiguous buffer with slot i at i × message_bytes. The iovecs and header
// pointers are fixed here; the vectors are never resized afterwards, so those pointers stay valid.
UdpReceiver::UdpReceiver(std::size_t messages, std::size_t message_bytes)
    : message_bytes_(message_bytes),
      buffers_(new uint8_t[messages * message_bytes]),
      messages_(messages),
      headers_(messages),
      iov_(messages),
      control_(messages * kControlBytes) {
    for (std::size_t i = 0; i < messages; ++i) {
        iov_[i] = {buffers_.get() + i * message_bytes_, message_bytes_};
        msghdr& m = headers_[i].msg_hdr;
        m.msg_iov = &iov_[i];
        m.msg_iovlen = 1;
    }
}

// Returns false where the kernel has no UDP_GRO or refuses it; receive then simply sees no GRO
// control messages.
bool UdpReceiver::enable_coalescing(int fd) {
    const int on = 1;
    return ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
}

std::expected<std::span<const UdpReceiver::Message>, std::error_code> UdpReceiver::receive(int fd) {
    // Each recvmmsg overwrites msg_namelen, msg_controllen and msg_flags, so they are restored
    // before every call.
    const std::size_t n = messages_.size();
    for (std::size_t i = 0; i < n; ++i) {
        // The kernel writes back the lengths and flags of each message.
        msghdr& m = headers_[i].msg_hdr;
        m.msg_name = &messages_[i].from;
        m.msg_namelen = sizeof(sockaddr_storage);
        m.msg_control = control_.data() + i * kControlBytes;
        m.msg_controllen = kControlBytes;
        m.msg_flags = 0;
    }
    int got;
    do {
        got = ::recvmmsg(fd, headers_.data(), static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        const auto ec = last_error();
        if (ec.value() == EAGAIN || ec.value() == EWOULDBLOCK) {
            return std::unexpected(std::make_error_code(std::errc::operation_would_block));
        }
        return std::unexpected(ec);
    }
    std::size_t kept = 0;
    // Truncated messages are skipped and the kept ones are moved down, so the returned span has no
    // gaps. `data` still points at buffer slot i, not slot `kept`.
    for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
        msghdr& m = headers_[i].msg_hdr;
        if (m.msg_flags & MSG_TRUNC) {
            continue;  // larger than a buffer: not a datagram we can read whole
        }
        Message& out = messages_[kept];
        if (kept != i) {
            out.from = messages_[i].from;
        }
        out.from_length = m.msg_namelen;
        out.data = {buffers_.get() + i * message_bytes_, headers_[i].msg_len};
        // Without a UDP_GRO control message, the whole message is one datagram.
        out.segment_size = headers_[i].msg_len;
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
            if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
                int size = 0;
                std::memcpy(&size, CMSG_DATA(c), sizeof size);
                // A zero or negative size from the kernel keeps the whole-message default.
                if (size > 0) {
                    out.segment_size = static_cast<std::size_t>(size);
                }
            }
        }
        ++kept;
    }
    return std::span<const Message>(messages_.data(), kept);
}

}  // namespace selvras::net
