/*
 * Checks UdpSender and UdpReceiver against each other over loopback sockets. Each case sends a
 * buffer of datagrams, with and without segmentation offload and receive coalescing. drain reads
 * until the expected count arrives, cuts every message at its segment size, and the pieces are
 * compared with what was sent. A second test covers empty and oversized datagrams, and a third the
 * growth of the socket buffers.
 */
#include "platform/net/udp_batch.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace net = selvras::net;

namespace {

// A non-blocking UDP socket on 127.0.0.1 with an ephemeral port.
struct Socket {
    // The address is zeroed, so binding uses port 0 and the kernel picks one; getsockname then
    // fills in that port.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    Socket() {
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length), 0);
    }
    ~Socket() { ::close(fd); }
    const sockaddr* name() const { return reinterpret_cast<const sockaddr*>(&addr); }
};

// Every datagram that arrives within a moment, each cut out of its message.
std::vector<std::vector<uint8_t>> drain(net::UdpReceiver& receiver, const Socket& socket, std::size_t expected) {
    std::vector<std::vector<uint8_t>> out;
    while (out.size() < expected) {
        pollfd p{socket.fd, POLLIN, 0};
        if (::poll(&p, 1, 2000) != 1) {
            break;
        }
        auto got = receiver.receive(socket.fd);
        if (!got) {
            // would_block is tolerated because readiness from poll can be gone by the time receive
            // runs.
            EXPECT_EQ(got.error(), std::errc::operation_would_block);
            continue;
        }
        for (const auto& m : *got) {
            EXPECT_EQ(m.from_length, sizeof(sockaddr_in));
            // An empty message gives no loop pass below, so it is added here as one empty
            // datagram.
            if (m.data.empty()) {
                out.emplace_back();
            }
            for (std::size_t at = 0; at < m.data.size(); at += m.segment_size) {
                const auto piece = m.data.subspan(at, std::min(m.segment_size, m.data.size() - at));
                out.emplace_back(piece.begin(), piece.end());
            }
        }
    }
    return out;
}

// Datagrams of `size` bytes (the last `last` bytes), each filled with its index.
std::vector<uint8_t> datagrams(std::size_t count, std::size_t size, std::size_t last) {
    // Byte values wrap at 256. Example: count 3, size 100, last 1 gives 201 bytes: 100 zeros, 100
    // ones, then a single 2.
    std::vector<uint8_t> out;
    for (std::size_t i = 0; i < count; ++i) {
        out.insert(out.end(), i + 1 == count ? last : size, static_cast<uint8_t>(i));
    }
    return out;
}

TEST(UdpBatch, SegmentsArriveAsTheDatagramsTheyWere) {
    struct Case {
        bool offload;
        bool coalesce;
        std::size_t count, size, last;
    };
    // Traced through send: 45×1452 with a 700-byte last goes as a 44-segment message plus a plain
    // 700-byte one. 64×1200 packs 54 segments (64800 bytes) and then 10 (12000 bytes).
    const Case cases[] = {
        {true, true, 45, 1452, 700},   // one message of 45 segments, shorter last
        {true, false, 64, 1200, 1200},  // two messages of segments, cut again by the kernel
        {false, true, 10, 1452, 1452},  // one datagram per message
        {false, false, 3, 100, 1},
        {true, true, 1, 1452, 1452},  // a single datagram takes no segmentation
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "offload " << c.offload << " coalesce " << c.coalesce << " count "
                                        << c.count);
        Socket from, to;
        if (c.coalesce) {
            EXPECT_TRUE(net::UdpReceiver::enable_coalescing(to.fd));
        }
        net::UdpSender sender(c.offload);
        const auto data = datagrams(c.count, c.size, c.last);
        // The segment size is the case's size; with one datagram it reaches data.size(), so
        // send_each is used.
        const auto sent = sender.send(from.fd, to.name(), sizeof to.addr, data, c.size);
        ASSERT_FALSE(sent.error);
        EXPECT_EQ(sent.sent, data.size());
        // 65536-byte slots can hold a coalesced message of up to 64 KiB.
        net::UdpReceiver receiver(8, 65536);
        const auto got = drain(receiver, to, c.count);
        ASSERT_EQ(got.size(), c.count);
        for (std::size_t i = 0; i < c.count; ++i) {
            EXPECT_EQ(got[i], std::vector<uint8_t>(i + 1 == c.count ? c.last : c.size, static_cast<uint8_t>(i)));
        }
    }
}

TEST(UdpBatch, EmptyAndOversizedDatagrams) {
    Socket from, to;
    net::UdpSender sender;
    // Empty data with segment 0 sends one zero-length datagram.
    ASSERT_FALSE(sender.send(from.fd, to.name(), sizeof to.addr, {}, 0).error);
    const std::vector<uint8_t> big(2000, 7);
    // Segment 0 makes the 2000 bytes a single datagram.
    ASSERT_FALSE(sender.send(from.fd, to.name(), sizeof to.addr, big, 0).error);
    ASSERT_FALSE(sender.send(from.fd, to.name(), sizeof to.addr, std::vector<uint8_t>(10, 9), 0).error);
    // A receiver of 1 KiB messages cannot hold the 2000 bytes: that datagram
    // is dropped, the ones around it arrive.
    net::UdpReceiver receiver(4, 1024);
    const auto got = drain(receiver, to, 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0].empty());
    EXPECT_EQ(got[1], std::vector<uint8_t>(10, 9));
}

TEST(UdpBatch, SocketBuffersGrowUpToWhatTheSystemAllows) {
    Socket s;
    const auto before = net::grow_socket_buffers(s.fd, 4096);
    // 8 << 20 is 8 MiB, which the kernel may cap, so the test only checks that the sizes do not
    // shrink.
    const auto after = net::grow_socket_buffers(s.fd, 8 << 20);
    EXPECT_GE(after.receive, before.receive);
    EXPECT_GE(after.send, before.send);
    EXPECT_GT(after.receive, 0);
}

}  // namespace
