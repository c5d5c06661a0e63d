// Test support: a UDP proxy that damages traffic on purpose, the user-space
// stand-in for the kernel's netem (which this machine lacks). Datagrams from
// the first client that writes to it go to `target`, and the target's
// answers go back; on the way each datagram may be lost, corrupted,
// duplicated, delayed, reordered and held to a rate, with probabilities
// chosen by the test and a seeded random generator, so a run can be
// repeated. Each direction is impaired on its own with the same settings.
// Runs on a thread of its own until destroyed; any thread may call any member.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace pellix::testing {

struct Impairments {
    double loss = 0;
    double duplicate = 0;
    double reorder = 0;  // held back `reorder_by` more, so later datagrams overtake it
    double corrupt = 0;  // one bit flipped
    // Added to every datagram, each way (half the round trip it adds).
    std::chrono::microseconds delay{0};
    std::chrono::microseconds reorder_by{3000};
    // Bytes per second, each way; 0 for no limit. Datagrams beyond the rate
    // wait in a queue of at most `queue_bytes` and are dropped past it, as
    // a router's buffer would.
    uint64_t rate = 0;
    std::size_t queue_bytes = 256 << 10;
};

struct ProxyCounters {
    std::atomic<uint64_t> forwarded{0};  // copies sent, duplicates included
    std::atomic<uint64_t> lost{0};       // by `loss` or a cut
    std::atomic<uint64_t> duplicated{0};
    std::atomic<uint64_t> reordered{0};
    std::atomic<uint64_t> corrupted{0};
    std::atomic<uint64_t> overflowed{0};  // dropped by a full rate queue
};

class ImpairmentProxy {
public:
    // Where the two sockets bind, for a proxy inside a router's path.
    struct Binds {
        boost::asio::ip::udp::endpoint front;
        boost::asio::ip::udp::endpoint back;
    };
    // Without `binds` both sockets bind the target's address at free ports
    // (a loopback proxy).
    ImpairmentProxy(boost::asio::ip::udp::endpoint target, Impairments impairments, uint64_t seed,
                    std::optional<Binds> binds = std::nullopt);
    ~ImpairmentProxy();
    ImpairmentProxy(const ImpairmentProxy&) = delete;
    ImpairmentProxy& operator=(const ImpairmentProxy&) = delete;

    // Where clients send to.
    boost::asio::ip::udp::endpoint address() const;
    // Where the target sees the client's datagrams come from.
    boost::asio::ip::udp::endpoint forward_address() const;
    const ProxyCounters& counters() const;
    // Drops everything from now on (true) or passes traffic again (false).
    void set_cut(bool cut);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace pellix::testing
