#include "platform/net/udp_socket.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "platform/runtime/runtime.hpp"

namespace net = selvras::net;
namespace rt = selvras::rt;
using boost::asio::ip::udp;

namespace {

udp::endpoint loopback() { return {boost::asio::ip::address_v4::loopback(), 0}; }

// Polls until something arrives, waiting on the waker in between.
rt::awaitable<std::vector<uint8_t>> receive_one(net::UdpSocket& socket, net::UdpReceiver& receiver) {
    rt::WakeSignal signal;
    for (;;) {
        auto got = socket.poll_recv(receiver, signal.waker());
        EXPECT_TRUE(got.has_value());
        if (!got) co_return std::vector<uint8_t>();
        if (!got->empty()) {
            auto data = got->front().data;
            co_return std::vector<uint8_t>(data.begin(), data.end());
        }
        co_await signal.wait();
    }
}

TEST(UdpSocket, AnEmptyPollRegistersTheWakerAndTheNextDatagramWakesIt) {
    auto runtime = rt::Runtime::multi_thread({.worker_threads = 1});
    auto a = net::UdpSocket::bind(runtime.handle().executor(), loopback());
    auto b = net::UdpSocket::bind(runtime.handle().executor(), loopback());
    ASSERT_TRUE(a && b);
    net::UdpReceiver receiver(4, 2048);
    auto reading = runtime.spawn([&]() -> rt::awaitable<std::vector<uint8_t>> {
        co_return co_await receive_one(**b, receiver);
    });
    const std::vector<uint8_t> hello{1, 2, 3};
    EXPECT_TRUE((*a)->poll_writable(rt::Waker()));
    auto sent = (*a)->try_send(*(*b)->local_addr(), hello, 0);
    EXPECT_FALSE(sent.error);
    EXPECT_EQ(sent.sent, 3u);
    EXPECT_EQ(reading.join_blocking(), hello);
}

TEST(UdpSocket, RebindingKeepsThePortAndClosingFailsEverything) {
    auto runtime = rt::Runtime::multi_thread({.worker_threads = 1});
    auto a = net::UdpSocket::bind(runtime.handle().executor(), loopback());
    auto b = net::UdpSocket::bind(runtime.handle().executor(), loopback());
    ASSERT_TRUE(a && b);
    const auto before = *(*b)->local_addr();
    ASSERT_FALSE((*b)->rebind());
    EXPECT_EQ(*(*b)->local_addr(), before);
    net::UdpReceiver receiver(4, 2048);
    auto reading = runtime.spawn([&]() -> rt::awaitable<std::vector<uint8_t>> {
        co_return co_await receive_one(**b, receiver);
    });
    EXPECT_FALSE((*a)->try_send(before, std::vector<uint8_t>{9}, 0).error);
    EXPECT_EQ(reading.join_blocking(), std::vector<uint8_t>{9});

    (*b)->close();
    EXPECT_TRUE((*b)->is_closed());
    EXPECT_EQ((*b)->try_send(*(*a)->local_addr(), std::vector<uint8_t>{1}, 0).error, std::errc::not_connected);
    EXPECT_FALSE((*b)->poll_recv(receiver, rt::Waker()));
    EXPECT_TRUE((*b)->poll_writable(rt::Waker()));
    EXPECT_TRUE((*b)->rebind());
}

bool close_on_exec(const net::UdpSocket& socket) { return (::fcntl(socket.native_handle(), F_GETFD) & FD_CLOEXEC) != 0; }

// A child process started while the socket is open must not keep it: its copy
// kept the port taken, so the rebind after a link change failed and left the
// socket dead. Where the port is taken all the same (here by a copy of our
// own), the rebind says so and the socket goes on at a free port.
TEST(UdpSocket, NoChildKeepsTheSocketAndARebindWhosePortIsTakenMovesToAFreeOne) {
    auto runtime = rt::Runtime::multi_thread({.worker_threads = 1});
    auto a = net::UdpSocket::bind(runtime.handle().executor(), loopback());
    auto b = net::UdpSocket::bind(runtime.handle().executor(), loopback());
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(close_on_exec(**b));
    const auto before = *(*b)->local_addr();
    const int holder = ::dup((*b)->native_handle());
    ASSERT_GE(holder, 0);
    EXPECT_EQ((*b)->rebind(), std::errc::address_in_use);
    ::close(holder);
    ASSERT_FALSE((*b)->is_closed());
    EXPECT_TRUE(close_on_exec(**b));
    const auto after = *(*b)->local_addr();
    EXPECT_EQ(after.address(), before.address());
    EXPECT_NE(after.port(), before.port());
    net::UdpReceiver receiver(4, 2048);
    auto reading = runtime.spawn([&]() -> rt::awaitable<std::vector<uint8_t>> {
        co_return co_await receive_one(**b, receiver);
    });
    EXPECT_FALSE((*a)->try_send(after, std::vector<uint8_t>{7}, 0).error);
    EXPECT_EQ(reading.join_blocking(), std::vector<uint8_t>{7});
    // The next rebind stays on the new port.
    EXPECT_FALSE((*b)->rebind());
    EXPECT_EQ(*(*b)->local_addr(), after);
}

}  // namespace
