// The endpoint's counters: three shared groups of atomic counters, all 0 at
// the start. Nothing in the system reads them back; they are kept for
// diagnostics and tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "pellix/netreport/metrics.hpp"

namespace pellix {

// Each use expands to a complete declaration ending in its own semicolon, so invocations sit side
// by side without separators. Every counter starts at zero.
#define PELLIX_COUNTER(name) std::atomic<uint64_t> name{0};

struct MagicsockMetrics {
    // Holding std::atomic members makes this struct neither copyable nor movable, which is why it
    // is reached through shared_ptr below.
    PELLIX_COUNTER(re_stun_calls) PELLIX_COUNTER(update_direct_addrs) PELLIX_COUNTER(send_ipv4)
    PELLIX_COUNTER(send_ipv6) PELLIX_COUNTER(send_relay) PELLIX_COUNTER(send_relay_error)
    PELLIX_COUNTER(send_data) PELLIX_COUNTER(send_data_network_down) PELLIX_COUNTER(recv_data_relay)
    PELLIX_COUNTER(recv_data_ipv4) PELLIX_COUNTER(recv_data_ipv6) PELLIX_COUNTER(recv_datagrams)
    PELLIX_COUNTER(recv_gro_datagrams) PELLIX_COUNTER(send_disco_udp) PELLIX_COUNTER(send_disco_relay)
    PELLIX_COUNTER(sent_disco_udp) PELLIX_COUNTER(sent_disco_relay) PELLIX_COUNTER(sent_disco_ping)
    PELLIX_COUNTER(sent_disco_pong) PELLIX_COUNTER(sent_disco_call_me_maybe) PELLIX_COUNTER(recv_disco_bad_key)
    PELLIX_COUNTER(recv_disco_bad_parse) PELLIX_COUNTER(recv_disco_udp) PELLIX_COUNTER(recv_disco_relay)
    PELLIX_COUNTER(recv_disco_ping) PELLIX_COUNTER(recv_disco_pong) PELLIX_COUNTER(recv_disco_call_me_maybe)
    PELLIX_COUNTER(recv_disco_call_me_maybe_bad_disco) PELLIX_COUNTER(relay_home_change)
    PELLIX_COUNTER(num_direct_conns_added) PELLIX_COUNTER(num_direct_conns_removed)
    PELLIX_COUNTER(num_relay_conns_added) PELLIX_COUNTER(num_relay_conns_removed) PELLIX_COUNTER(actor_tick_main)
    PELLIX_COUNTER(actor_tick_msg) PELLIX_COUNTER(actor_tick_re_stun) PELLIX_COUNTER(actor_tick_portmap_changed)
    PELLIX_COUNTER(actor_tick_direct_addr_heartbeat) PELLIX_COUNTER(actor_tick_direct_addr_update_receiver)
    PELLIX_COUNTER(actor_link_change) PELLIX_COUNTER(actor_tick_other) PELLIX_COUNTER(nodes_contacted)
    PELLIX_COUNTER(nodes_contacted_directly) PELLIX_COUNTER(connection_handshake_success)
    PELLIX_COUNTER(connection_became_direct)
    // Relay datagrams too long for a receive buffer, dropped.
    PELLIX_COUNTER(recv_relay_too_long)
};

// Counters for port-mapping probes and mappings, declared with the same macro and also starting at
// zero.
struct PortmapperMetrics {
    PELLIX_COUNTER(probes_started) PELLIX_COUNTER(local_port_updates) PELLIX_COUNTER(mapping_attempts)
    PELLIX_COUNTER(mapping_failures) PELLIX_COUNTER(external_address_updated) PELLIX_COUNTER(upnp_probes)
    PELLIX_COUNTER(upnp_probes_failed) PELLIX_COUNTER(upnp_available) PELLIX_COUNTER(upnp_gateway_updated)
    PELLIX_COUNTER(pcp_probes) PELLIX_COUNTER(pcp_available)
};

#undef PELLIX_COUNTER

// Each default-constructed EndpointMetrics allocates three fresh counter groups. Copying it copies
// only the pointers, so every copy increments and reads the same counters.
struct EndpointMetrics {
    // make_shared value-initialises the group, and each atomic field also has its own zero
    // initialiser, so no counter starts with an indeterminate value.
    std::shared_ptr<MagicsockMetrics> magicsock = std::make_shared<MagicsockMetrics>();
    std::shared_ptr<NetReportMetrics> net_report = std::make_shared<NetReportMetrics>();
    // A net-report group and a portmapper group sit alongside the magicsock one, letting those
    // components bump their counters through a pointer shared with the endpoint.
    std::shared_ptr<PortmapperMetrics> portmapper = std::make_shared<PortmapperMetrics>();
};

}  // namespace pellix
