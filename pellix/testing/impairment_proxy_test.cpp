// The impairment proxy against a plain UDP receiver on loopback: each
// impairment does what it says to a numbered burst of datagrams, and the
// counters agree with what arrived.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "pellix/testing/impairment_proxy.hpp"

namespace pellix::testing {
namespace {

using boost::asio::ip::udp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Arrival {
    uint32_t seq;
    bool intact;
    Clock::duration after;  // since the burst was sent
};

// Sends `count` datagrams of `size` bytes numbered from 0 through a proxy
// with `imp`, and collects what reaches the target until 300 ms pass with
// nothing new.
struct Burst {
    std::vector<Arrival> arrivals;
    std::unique_ptr<ImpairmentProxy> proxy;
};

Burst burst(const Impairments& imp, int count, std::size_t size = 200) {
    boost::asio::io_context io;
    udp::socket target(io, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    timeval wait{0, 300000};
    ::setsockopt(target.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    target.set_option(udp::socket::receive_buffer_size(4 << 20));
    Burst out;
    out.proxy = std::make_unique<ImpairmentProxy>(target.local_endpoint(), imp, 42);
    udp::socket client(io, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    const auto sent = Clock::now();
    for (int i = 0; i < count; ++i) {
        std::vector<uint8_t> datagram(size, static_cast<uint8_t>(i));
        const auto seq = static_cast<uint32_t>(i);
        std::memcpy(datagram.data(), &seq, sizeof seq);
        client.send_to(boost::asio::buffer(datagram), out.proxy->address());
    }
    std::vector<uint8_t> buffer(65536);
    for (;;) {
        const ssize_t n = ::recv(target.native_handle(), buffer.data(), buffer.size(), 0);
        if (n < 0) break;
        Arrival a{};
        std::memcpy(&a.seq, buffer.data(), sizeof a.seq);
        a.intact = std::size_t(n) == size && std::all_of(buffer.begin() + 4, buffer.begin() + n,
                                                          [&](uint8_t b) { return b == static_cast<uint8_t>(a.seq); });
        a.after = Clock::now() - sent;
        out.arrivals.push_back(a);
    }
    return out;
}

bool in_order(const std::vector<Arrival>& arrivals) {
    return std::is_sorted(arrivals.begin(), arrivals.end(), [](const Arrival& a, const Arrival& b) { return a.seq < b.seq; });
}

TEST(ImpairmentProxy, EachImpairmentShowsInWhatArrives) {
    constexpr int kCount = 400;
    struct Case {
        const char* name;
        Impairments imp;
    };
    const Case cases[] = {
        {"clean", {}},
        {"loss", {.loss = 0.25}},
        {"duplicate", {.duplicate = 0.2}},
        {"reorder", {.reorder = 0.2}},
        {"corrupt", {.corrupt = 0.1}},
        {"all at once", {.loss = 0.1, .duplicate = 0.1, .reorder = 0.1, .corrupt = 0.1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [arrivals, proxy] = burst(c.imp, kCount);
        const auto& counters = proxy->counters();
        const struct {
            uint64_t forwarded, lost, duplicated, reordered, corrupted;
        } n{counters.forwarded.load(), counters.lost.load(), counters.duplicated.load(), counters.reordered.load(),
          counters.corrupted.load()};
        EXPECT_EQ(arrivals.size(), kCount - n.lost + n.duplicated);
        EXPECT_EQ(n.forwarded, arrivals.size());
        // A corrupted datagram that was also duplicated arrives damaged twice.
        const auto damaged = uint64_t(std::count_if(arrivals.begin(), arrivals.end(), [](const Arrival& a) { return !a.intact; }));
        EXPECT_GE(damaged, n.corrupted);
        EXPECT_LE(damaged, 2 * n.corrupted);
        // Each chosen impairment happened a plausible number of times; the
        // others never did.
        auto plausible = [&](double p, uint64_t seen) {
            if (p == 0) return seen == 0;
            return seen > p * kCount / 2 && seen < p * kCount * 2;
        };
        EXPECT_TRUE(plausible(c.imp.loss, n.lost)) << n.lost;
        EXPECT_TRUE(plausible(c.imp.duplicate, n.duplicated)) << n.duplicated;
        EXPECT_TRUE(plausible(c.imp.corrupt, n.corrupted)) << n.corrupted;
        EXPECT_TRUE(plausible(c.imp.reorder, n.reordered)) << n.reordered;
        EXPECT_EQ(in_order(arrivals), c.imp.reorder == 0);
    }
}

TEST(ImpairmentProxy, DelayAndRateHoldDatagramsBack) {
    {
        SCOPED_TRACE("delay");
        auto [arrivals, proxy] = burst({.delay = 40ms}, 20);
        ASSERT_EQ(arrivals.size(), 20u);
        EXPECT_TRUE(in_order(arrivals));
        for (const auto& a : arrivals) EXPECT_GE(a.after, 40ms);
    }
    {
        SCOPED_TRACE("rate");
        // 100 datagrams of 1000 bytes at 500 kB/s: the last leaves 0.2 s after the first.
        auto [arrivals, proxy] = burst({.rate = 500'000, .queue_bytes = 1 << 20}, 100, 1000);
        ASSERT_EQ(arrivals.size(), 100u);
        EXPECT_TRUE(in_order(arrivals));
        EXPECT_GE(arrivals.back().after, 190ms);
        EXPECT_LT(arrivals.front().after, 100ms);
    }
    {
        SCOPED_TRACE("a full queue drops");
        // 50 kB/s drains one datagram per 20 ms: a burst of 100 into a queue
        // of 20 kB keeps some 20 of them however slowly the burst is sent.
        auto [arrivals, proxy] = burst({.rate = 50'000, .queue_bytes = 20'000}, 100, 1000);
        const uint64_t overflowed = proxy->counters().overflowed.load();
        EXPECT_GT(overflowed, 50u);
        EXPECT_EQ(arrivals.size() + overflowed, 100u);
        EXPECT_GE(arrivals.size(), 20u);
    }
}

}  // namespace
}  // namespace pellix::testing
