// The network report's counters, shared by the report client, every address
// of its actor and each report generation. Only ever incremented, by one,
// atomically; nothing in the system reads them back (diagnostics and tests).
#pragma once

#include <atomic>
#include <cstdint>

namespace pellix {

struct NetReportMetrics {
    // STUN datagrams the receive path offered while the actor's queue was full.
    std::atomic<uint64_t> stun_packets_dropped{0};
    // Binding requests sent by STUN probes, per family.
    std::atomic<uint64_t> stun_packets_sent_ipv4{0};
    std::atomic<uint64_t> stun_packets_sent_ipv6{0};
    // STUN datagrams examined while a transaction was in flight, per source family.
    std::atomic<uint64_t> stun_packets_recv_ipv4{0};
    std::atomic<uint64_t> stun_packets_recv_ipv6{0};
    // Report generations started, and those forced to be full.
    std::atomic<uint64_t> reports{0};
    std::atomic<uint64_t> reports_full{0};
};

}  // namespace pellix
