// Test support: the network of the end-to-end tests and the NAT benchmark,
// in network namespaces joined by veth pairs (never in the application).
//
//   public 198.51.100.0/24 (a bridge in "pub")
//     198.51.100.10  relay (TLS, test authority), STUN :3478, record server
//                    (HTTP) and its DNS server (UDP)
//     198.51.100.1   router a's public side ── LAN 198.18.1.0/24 ── host a .2
//     198.51.100.2   router b's public side ── LAN 198.18.2.0/24 ── host b .2
//   (same_lan: host b is 198.18.1.3 on router a's LAN; router b is idle)
//
// Each router does what its `Nat` says with nft rules; every rule counts
// its packets, so `describe` shows which ones matched. Nothing routes out:
// the public side has no default route and no way to the host's network.
//
// Needs root, `ip` and `nft`; `create` says why not otherwise, and the
// tests skip. The caller's thread makes the servers inside "pub"; any
// thread may call any member afterwards except `move_host_a`, which the
// test's own thread calls.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "pellix-relay/testing/relay_server.hpp"
#include "pellix/base/node_addr.hpp"
#include "pellix/discovery/testing/record_server.hpp"
#include "pellix/netreport/testing/netns.hpp"
#include "pellix/netreport/testing/stun_server.hpp"
#include "pellix/testing/impairment_proxy.hpp"

namespace pellix::testing {

// How a router treats its LAN's traffic to the public side.
enum class Nat {
    none,                  // routes the LAN's own addresses, translates nothing
    endpoint_independent,  // masquerade: a socket keeps its public port for every destination
    endpoint_dependent,    // masquerade fully-random: a new public port per destination
    udp_dropped,           // masquerade for TCP; every forwarded UDP datagram but DNS is dropped
};

std::string_view to_string(Nat nat);

struct NatLabOptions {
    Nat router_a = Nat::endpoint_independent;
    Nat router_b = Nat::endpoint_independent;
    bool same_lan = false;
    // Router a sends UDP from its LAN for its own public address at this
    // port back in to host a (hairpinning for a node bound there).
    std::optional<uint16_t> hairpin_port;
};

class NatLab {
public:
    static constexpr const char* kPublicIp = "198.51.100.10";
    static constexpr const char* kDnsOrigin = "dns.selvras.test";

    // Null with `why` filled when the namespaces or nft cannot be had here.
    static std::unique_ptr<NatLab> create(NatLabOptions options, std::string& why);
    ~NatLab();
    NatLab(const NatLab&) = delete;
    NatLab& operator=(const NatLab&) = delete;

    netreport::testing::NetnsLab& netns() { return *lab_; }
    const std::string& public_ns() const { return pub_; }
    const std::string& router_a() const { return ra_; }
    const std::string& router_b() const { return rb_; }
    const std::string& host_a() const { return ha_; }
    const std::string& host_b() const { return hb_; }
    const std::string& host_a_ip() const { return ha_ip_; }
    const std::string& host_b_ip() const { return hb_ip_; }

    // The one relay, with the STUN server on its address.
    const RelayUrl& relay_url() const { return *relay_url_; }
    RelayMap relay_map() const;
    RelayServer& relay() { return *relay_; }
    netreport::testing::StunServer& stun() { return *stun_; }
    RecordServer& records() { return *records_; }
    // Stops the relay (every connection ends, the port refuses), and starts
    // it again on the same address.
    void stop_relay();
    void restart_relay();

    // Host a's LAN address moves to the next free one (198.18.1.12, ...),
    // the old one goes, and the default route follows.
    void move_host_a();

    // Router b sends TCP and UDP arriving for `port` on its public address
    // on to host b (a peer program's server, as iperf3's, behind the NAT).
    void forward_to_host_b(uint16_t port);

    // Puts an impairment proxy into router a's path from host a's node to
    // host b's node: router a hands the node's datagrams for `b_public` to
    // the proxy, which sends them on from router a's public address at
    // `a_public_port` (where the node's own NAT mapping is, so b's side sees
    // the address the node told it), and the answers come back the same
    // way. Both directions are impaired. Needs a NAT on router a.
    ImpairmentProxy& impair_direct_path(uint16_t a_public_port, const SocketAddr& b_public, Impairments impairments);

    // Every namespace's addresses, routes and nft rules with counters.
    std::string describe() const { return lab_->describe(); }

private:
    NatLab() = default;
    void start_relay(uint16_t port);
    void nat_rules(const std::string& router, const std::string& wan, const std::string& lan_cidr, Nat nat);

    std::unique_ptr<netreport::testing::NetnsLab> lab_;
    std::string pub_, ra_, rb_, ha_, hb_;
    std::string ha_ip_, hb_ip_, ha_dev_;
    int next_a_ = 12;
    std::optional<RelayUrl> relay_url_;
    uint16_t relay_port_ = 0;
    std::unique_ptr<RelayServer> relay_;
    std::unique_ptr<netreport::testing::StunServer> stun_;
    std::unique_ptr<RecordServer> records_;
    std::unique_ptr<ImpairmentProxy> proxy_;
};

}  // namespace pellix::testing
