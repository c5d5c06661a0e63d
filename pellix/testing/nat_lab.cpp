#include "pellix/testing/nat_lab.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "pellix-relay/client/stream.hpp"
#include "platform/http/testing/test_certificates.hpp"

namespace pellix::testing {

using netreport::testing::NetnsLab;

std::string_view to_string(Nat nat) {
    switch (nat) {
        case Nat::none: return "no NAT";
        case Nat::endpoint_independent: return "endpoint-independent mapping";
        case Nat::endpoint_dependent: return "endpoint-dependent mapping (fully-random)";
        case Nat::udp_dropped: return "UDP dropped";
    }
    return "?";
}

std::unique_ptr<NatLab> NatLab::create(NatLabOptions options, std::string& why) {
    if (std::system("command -v nft >/dev/null 2>&1") != 0) {
        why = "nft (nftables) is not installed";
        return nullptr;
    }
    auto lab = NetnsLab::create(why);
    if (!lab) return nullptr;
    std::unique_ptr<NatLab> self(new NatLab());
    self->lab_ = std::move(lab);
    auto& n = *self->lab_;
    self->pub_ = n.add("pub");
    self->ra_ = n.add("ra");
    self->rb_ = n.add("rb");
    self->ha_ = n.add("ha");
    self->hb_ = n.add("hb");

    // The public side: one bridge that the servers' address and both
    // routers' public sides sit on.
    n.sh(self->pub_, fmt::format("ip link add pub type bridge && ip addr add {}/24 dev pub && ip link set pub up", kPublicIp));
    auto wan = [&](const std::string& router, const char* ip) {
        auto [outside, bridge_end] = n.link(router, fmt::format("{}/24", ip), self->pub_, "");
        n.sh(self->pub_, fmt::format("ip link set {} master pub", bridge_end));
        return outside;
    };
    // A router's LAN: a bridge with its address; hosts join it.
    auto lan = [&](const std::string& router, const char* cidr) {
        n.sh(router, fmt::format("ip link add lan type bridge && ip addr add {} dev lan && ip link set lan up", cidr));
    };
    auto host = [&](const std::string& h, const std::string& router, const std::string& ip, const char* gateway) {
        auto [dev, bridge_end] = n.link(h, ip + "/24", router, "");
        n.sh(router, fmt::format("ip link set {} master lan", bridge_end));
        n.sh(h, fmt::format("ip route add default via {}", gateway));
        return dev;
    };
    const auto wan_a = wan(self->ra_, "198.51.100.1");
    const auto wan_b = wan(self->rb_, "198.51.100.2");
    lan(self->ra_, "198.18.1.1/24");
    lan(self->rb_, "198.18.2.1/24");
    self->ha_ip_ = "198.18.1.2";
    self->ha_dev_ = host(self->ha_, self->ra_, self->ha_ip_, "198.18.1.1");
    if (options.same_lan) {
        self->hb_ip_ = "198.18.1.3";
        host(self->hb_, self->ra_, self->hb_ip_, "198.18.1.1");
    } else {
        self->hb_ip_ = "198.18.2.2";
        host(self->hb_, self->rb_, self->hb_ip_, "198.18.2.1");
    }
    self->nat_rules(self->ra_, wan_a, "198.18.1.0/24", options.router_a);
    self->nat_rules(self->rb_, wan_b, "198.18.2.0/24", options.router_b);
    if (options.hairpin_port) {
        n.sh(self->ra_, fmt::format("nft add rule inet lab prerouting_nat ip saddr 198.18.1.0/24 ip daddr 198.51.100.1 udp dport {0} "
                                    "counter dnat ip to {1}:{0} && "
                                    "nft add rule inet lab postrouting_nat ip saddr 198.18.1.0/24 ip daddr 198.18.1.0/24 ct status dnat "
                                    "counter masquerade",
                                    *options.hairpin_port, self->ha_ip_));
    }
    if (options.router_a == Nat::none) n.sh(self->pub_, "ip route add 198.18.1.0/24 via 198.51.100.1");
    if (options.router_b == Nat::none) n.sh(self->pub_, "ip route add 198.18.2.0/24 via 198.51.100.2");

    relay::add_test_trust_anchor(selvras::http::testing::test_certificates().ca_pem);
    {
        auto inside = n.enter(self->pub_);
        self->start_relay(0);
        self->stun_ = std::make_unique<netreport::testing::StunServer>(
            *SocketAddr::parse(fmt::format("{}:{}", kPublicIp, kDefaultStunPort)));
        self->records_ = RecordServer::start(kDnsOrigin, kPublicIp);
    }
    // A network that drops UDP still answers its hosts' name lookups (its
    // own resolver does): DNS to the lab's name server gets through.
    const auto dns_port = self->records_->dns_server().second;
    for (const auto& [router, nat] : {std::pair{self->ra_, options.router_a}, std::pair{self->rb_, options.router_b}}) {
        if (nat != Nat::udp_dropped) continue;
        n.sh(router, fmt::format("nft insert rule inet lab forwarding ip daddr {0} udp dport {1} counter accept && "
                                 "nft insert rule inet lab forwarding ip saddr {0} udp sport {1} counter accept",
                                 kPublicIp, dns_port));
    }
    return self;
}

NatLab::~NatLab() {
    proxy_.reset();
    relay_.reset();
    stun_.reset();
    records_.reset();
}

void NatLab::nat_rules(const std::string& router, const std::string& wan, const std::string& lan_cidr, Nat nat) {
    std::string rules = "table inet lab {\n  chain forwarding {\n    type filter hook forward priority 0; policy accept;\n";
    if (nat == Nat::udp_dropped) rules += "    meta l4proto udp counter drop\n";
    rules += "    counter\n  }\n";
    // Unsolicited UDP for the router itself is dropped before its
    // connection entry is confirmed: an entry left by a peer's early
    // hole-punching datagram would take the port that the host's own
    // mapping toward that peer needs.
    rules += fmt::format("  chain inbound {{\n    type filter hook input priority 0; policy accept;\n"
                         "    iifname \"{}\" meta l4proto udp ct state new counter drop\n  }}\n", wan);
    if (nat != Nat::none) {
        rules += "  chain prerouting_nat {\n    type nat hook prerouting priority -100;\n  }\n";
        rules += fmt::format("  chain postrouting_nat {{\n    type nat hook postrouting priority 100;\n"
                             "    ip saddr {} oifname \"{}\" counter masquerade{}\n  }}\n",
                             lan_cidr, wan, nat == Nat::endpoint_dependent ? " fully-random" : "");
    }
    rules += "}\n";
    const std::string file = fmt::format("/tmp/{}-{}.nft", ::getpid(), router);
    std::ofstream(file) << rules;
    // A LAN bridge's frames stay out of the router's IP hooks (where the
    // host loads bridge netfilter, each namespace starts with it on): a
    // hairpinned datagram, DNATed back to a host on the same bridge, would
    // otherwise be switched at layer 2 past the masquerade rule and reach
    // the host with its own address as source, which the host drops.
    lab_->sh(router, "sysctl -qw net.ipv4.ip_forward=1 && "
                     "{ [ ! -e /proc/sys/net/bridge ] || sysctl -qw net.bridge.bridge-nf-call-iptables=0 net.bridge.bridge-nf-call-ip6tables=0; } && "
                     "nft -f " + file);
    std::remove(file.c_str());
}

RelayMap NatLab::relay_map() const {
    return RelayMap::from_nodes({RelayNode{relay_url(), false, kDefaultStunPort, std::nullopt}});
}

void NatLab::start_relay(uint16_t port) {
    const auto& certs = selvras::http::testing::test_certificates();
    relay_ = RelayServer::start({.tls = relay::TlsServerIdentity{certs.server_certificate.string(), certs.server_key.string()},
                                 .ip = kPublicIp,
                                 .port = port});
    relay_port_ = relay_->port();
    relay_url_ = relay_->url();
}

void NatLab::stop_relay() {
    relay_->disconnect_all();
    relay_.reset();
}

void NatLab::restart_relay() {
    relay_.reset();
    auto inside = lab_->enter(pub_);
    start_relay(relay_port_);
}

void NatLab::forward_to_host_b(uint16_t port) {
    lab_->sh(rb_, fmt::format("nft add rule inet lab prerouting_nat ip daddr 198.51.100.2 meta l4proto {{ tcp, udp }} th dport {} "
                              "counter dnat ip to {}",
                              port, hb_ip_));
}

ImpairmentProxy& NatLab::impair_direct_path(uint16_t a_public_port, const SocketAddr& b_public, Impairments impairments) {
    namespace ip = boost::asio::ip;
    {
        auto inside = lab_->enter(ra_);
        proxy_ = std::make_unique<ImpairmentProxy>(
            b_public.to_endpoint(), impairments, 1,
            ImpairmentProxy::Binds{ip::udp::endpoint(ip::address_v4::any(), 0), ip::udp::endpoint(ip::address_v4::any(), a_public_port)});
    }
    lab_->sh(ra_, fmt::format("nft add rule inet lab prerouting_nat ip saddr {} ip daddr {} udp dport {} counter dnat ip to 198.18.1.1:{}", ha_ip_,
                              b_public.to_endpoint().address().to_string(), b_public.port(), proxy_->address().port()));
    return *proxy_;
}

void NatLab::move_host_a() {
    const std::string old_ip = ha_ip_;
    ha_ip_ = fmt::format("198.18.1.{}", next_a_++);
    // The old one goes first: removing a primary address takes the
    // secondaries of its subnet with it.
    lab_->sh(ha_, fmt::format("ip addr del {}/24 dev {} && ip addr add {}/24 dev {} && "
                              "ip route replace default via 198.18.1.1",
                              old_ip, ha_dev_, ha_ip_, ha_dev_));
}

}  // namespace pellix::testing
