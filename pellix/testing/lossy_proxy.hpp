// Test support: a UDP proxy that damages traffic on purpose. Datagrams from
// the first client that writes to it go to `target`, and the target's
// answers go back; on the way each datagram may be lost, duplicated,
// delayed (which reorders it) or corrupted, with probabilities chosen by
// the test and a seeded random generator, so a run can be repeated. Runs on
// a thread of its own until destroyed.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <cstdint>
#include <memory>

namespace pellix::testing {

struct Impairments {
    double loss = 0;
    double duplicate = 0;
    double reorder = 0;  // held back for `delay`, so later datagrams overtake it
    double corrupt = 0;
    std::chrono::microseconds delay{3000};
};

struct ProxyCounters {
    std::atomic<uint64_t> forwarded{0};
    std::atomic<uint64_t> lost{0};
    std::atomic<uint64_t> duplicated{0};
    std::atomic<uint64_t> reordered{0};
    std::atomic<uint64_t> corrupted{0};
};

class LossyProxy {
public:
    LossyProxy(boost::asio::ip::udp::endpoint target, Impairments impairments, uint64_t seed);
    ~LossyProxy();
    LossyProxy(const LossyProxy&) = delete;
    LossyProxy& operator=(const LossyProxy&) = delete;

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
