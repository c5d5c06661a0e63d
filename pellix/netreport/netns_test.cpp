// Reports inside network namespaces made by the test: relays and STUN
// servers (ours and coturn's turnserver) on one side, the node on the
// other, with a NAT router between them where the case asks for one.
// Skipped, with the reason, where namespaces cannot be made.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>

#include "pellix-relay/clock_timeout.hpp"
#include "pellix/netreport/net_report.hpp"
#include "pellix/netreport/port_mapping.hpp"
#include "pellix/netreport/probes.hpp"
#include "pellix/netreport/testing/netns.hpp"
#include "pellix/netreport/testing/portal_server.hpp"
#include "pellix/netreport/testing/stun_server.hpp"

namespace pellix::netreport {
namespace {

using namespace std::chrono_literals;
using testing::NetnsLab;
namespace rt = selvras::rt;
namespace net = selvras::net;

#define NEED_LAB(lab)                                                   \
    std::string why;                                                    \
    auto lab = NetnsLab::create(why);                                   \
    if (!lab) GTEST_SKIP() << "network namespaces unavailable: " << why

// The independent peers come from scripts/debian-packages.txt.
#define NEED_PROGRAM(program)                                                          \
    if (std::system("command -v " program " >/dev/null") != 0)                         \
    GTEST_SKIP() << program " is not installed (scripts/setup installs it)"

// Turns a literal "ip:port" into a SocketAddr for the lab fixtures; every caller passes fixed,
// well-formed text.
SocketAddr addr(const std::string& text) { return *SocketAddr::parse(text); }

// Builds a relay whose URL host is the bare IP and whose STUN port is 3478. With stun_only set,
// the relay takes part only in STUN probing.
RelayNode relay(const std::string& ip, bool stun_only = false) {
    return RelayNode{*RelayUrl::parse("https://" + ip + "/"), stun_only, 3478, std::nullopt};
}

// A resolver aimed at loopback port 53 of whichever namespace the client runs in. Every relay URL
// here is an IP literal.
DnsResolver unused_dns() {
    DnsResolverOptions o;
    o.name_servers = {{boost::asio::ip::make_address("127.0.0.1"), 53}};
    return DnsResolver(o);
}

// Pairs the report with the node socket's bound address, so tests can check that the reported
// public port is the socket's own port.
struct Outcome {
    ReportResult result;
    SocketAddr node;  // the node socket's own address
};

// One full report from a fresh client in `ns`: STUN from a node socket
// bound there, plus what `tweak` allows.
Outcome report_in(const NetnsLab& lab, const std::string& ns, RelayMap map, std::function<void(Options&)> tweak = {},
                  std::shared_ptr<PortMapper> mapper = nullptr) {
    // Entering first matters: the runtime's worker threads and the node socket are created after
    // this point, and new threads inherit the creating thread's network namespace, so all of them
    // live in `ns`.
    auto inside = lab.enter(ns);
    auto runtime = rt::Runtime::multi_thread({.worker_threads = 2});
    // Bound to every address on an ephemeral port; the kernel's chosen port is read back after the
    // report so tests can compare it with global_v4.
    auto socket = std::make_shared<testing::NodeSocket>(addr("0.0.0.0:0"));
    auto result = runtime.block_on([&]() -> rt::awaitable<ReportResult> {
        NetReportClient client(mapper, unused_dns(), std::nullopt, std::make_shared<NetReportMetrics>());
        // The node socket is tied to the client before the report is requested, so that STUN
        // answers arriving on it have somewhere to go.
        socket->forward_to(client.addr());
        Options options = Options{}.with_stun_sock_v4(socket);
        // The lab links carry only IPv4 addresses, so IPv6 ICMP probing would only add failures.
        options.icmp_v6 = false;
        // The tweak runs after the defaults, so a test can override anything set above, including
        // removing the STUN socket.
        if (tweak) tweak(options);
        // request_report can fail before any probing starts; that error is passed through
        // unchanged.
        auto reply = co_await client.request_report(map, options);
        if (!reply) co_return std::unexpected(reply.error());
        rt::SystemClock clock;
        // clock_timeout gives an empty result once 10 s pass. Otherwise it holds the channel's
        // value, which is itself empty when the sender went away, and `**answer` is the report
        // result.
        auto answer = co_await clock_timeout(clock, 10s, reply->recv());
        if (!answer) co_return std::unexpected(Error("no report within 10 s"));
        if (!*answer) co_return std::unexpected(Error("reply channel closed"));
        co_return std::move(**answer);
    });
    // local_addr is read only after block_on has returned, when the socket has surely been bound.
    return {std::move(result), socket->local_addr()};
}

// ------------------------------------------------------------------------

TEST(NetReportNamespaces, FullReportAgainstOurRelaysAndCoturn) {
    // Declares `why` in this scope, so the macro can appear only once per block; a skip returns
    // from the test.
    NEED_LAB(lab);
    NEED_PROGRAM("turnserver");
    // Two namespaces: the client side `c` and the server side `s`, joined by one link on a shared
    // /24.
    const auto c = lab->add("c"), s = lab->add("s");
    lab->link(c, "198.51.100.2/24", s, "198.51.100.10/24");
    // Two more server addresses go on `s`'s loopback. `c` reaches them through its on-link /24
    // route, since Linux by default answers ARP for any local address on any interface.
    lab->sh(s, "ip addr add 198.51.100.11/32 dev lo && ip addr add 198.51.100.12/32 dev lo");
    // coturn listens on the third address only, so it cannot clash with our servers on the other
    // two.
    lab->spawn(s, "exec turnserver --stun-only -n --no-cli --no-tls --no-dtls -L 198.51.100.12 -p 3478 --log-file stdout");
    // Held in optionals so they can be built inside the namespace scope below and still outlive it
    // for the whole test.
    std::optional<testing::StunServer> a, b;
    {
        // The servers' sockets bind inside `s`. The guard leaves the namespace at the end of the
        // block, so the rest of the test runs where it started.
        auto inside = lab->enter(s);
        a.emplace(addr("198.51.100.10:3478"));
        b.emplace(addr("198.51.100.11:3478"));
    }
    // spawn returns before coturn has bound its socket; probing earlier would find nothing there.
    lab->wait_for_socket(s, "udp", "198.51.100.12:3478");  // coturn's, not ours
    const auto map = RelayMap::from_nodes({relay("198.51.100.10"), relay("198.51.100.11"), relay("198.51.100.12", true)});
    // No HTTPS endpoint exists in the lab, so HTTPS probing is turned off.
    auto [result, node] = report_in(*lab, c, map, [](Options& o) { o.https = false; });
    ASSERT_TRUE(result.has_value()) << result.error().chain();
    const Report& r = **result;
    EXPECT_TRUE(r.udp);
    EXPECT_TRUE(r.ipv4);
    EXPECT_TRUE(r.ipv4_can_send);
    ASSERT_TRUE(r.global_v4.has_value());
    // Without NAT, the address the servers see is the client's own link address with the node
    // socket's port.
    EXPECT_EQ(r.global_v4->to_string(), fmt::format("198.51.100.2:{}", node.port()));
    // Three servers on three destination IPs all saw one mapping, so it does not vary by
    // destination.
    EXPECT_EQ(r.mapping_varies_by_dest_ip, false);
    EXPECT_EQ(r.relay_latency.size(), 3u);  // coturn's answer counts like ours
    EXPECT_EQ(r.relay_v4_latency.size(), 3u);
    EXPECT_EQ(r.hair_pinning, true);  // no NAT: our own address reaches us
    EXPECT_TRUE(r.preferred_relay.has_value());
}

// A STUN server that reports a false address: the report takes it (nothing
// can tell), but the hairpin request sent there never comes back.
TEST(NetReportNamespaces, ALyingStunServerGivesNoHairpin) {
    NEED_LAB(lab);
    const auto c = lab->add("c"), s = lab->add("s");
    lab->link(c, "198.51.100.2/24", s, "198.51.100.10/24");
    std::optional<testing::StunServer> liar;
    {
        auto inside = lab->enter(s);
        liar.emplace(addr("198.51.100.10:3478"), addr("198.51.100.99:4000"));
    }
    auto [result, node] = report_in(*lab, c, RelayMap::from_nodes({relay("198.51.100.10")}), [](Options& o) { o.https = false; });
    ASSERT_TRUE(result.has_value()) << result.error().chain();
    // The report accepts the false address as the public one.
    EXPECT_EQ((*result)->global_v4, addr("198.51.100.99:4000"));
    // The hairpin check goes to the false address, where nothing listens, so no echo returns.
    EXPECT_EQ((*result)->hair_pinning, false);
}

// Behind an nft masquerade rule the public address is the router's; with
// fully-random port mapping it varies by destination.
TEST(NetReportNamespaces, BehindMasquerade) {
    // Checked once before the loop; a missing nft skips both modes.
    NEED_PROGRAM("nft");
    // Each mode builds its own lab, so the nft rule and the conntrack state of the first run
    // cannot affect the second.
    for (bool fully_random : {false, true}) {
        NEED_LAB(lab);
        const auto c = lab->add("c"), r = lab->add("r"), s = lab->add("s");
        lab->link(c, "198.18.0.2/24", r, "198.18.0.1/24");
        // link returns the two interface names; `wan` is the router's side, which the masquerade
        // rule matches by name.
        auto [wan, server_side] = lab->link(r, "198.51.100.1/24", s, "198.51.100.10/24");
        lab->sh(s, "ip addr add 198.51.100.11/32 dev lo && ip addr add 198.51.100.12/32 dev lo");
        // The client reaches the server subnet only through the router, so every probe crosses the
        // NAT.
        lab->sh(c, "ip route add default via 198.18.0.1");
        // The process id keeps concurrent test runs from sharing one rules file.
        const std::string rules = fmt::format("/tmp/{}-nat.nft", ::getpid());
        // Doubled braces are fmt escapes for literal nft braces. The rule masquerades whatever
        // leaves `wan`, optionally with fully-random source ports.
        std::ofstream(rules) << fmt::format(
            "table ip nat {{\n  chain post {{\n    type nat hook postrouting priority 100;\n    oifname \"{}\" masquerade{}\n  }}\n}}\n", wan,
            fully_random ? " fully-random" : "");
        // Forwarding must be on for the router to pass the client's packets at all; the NAT table
        // is loaded right after.
        lab->sh(r, "sysctl -qw net.ipv4.ip_forward=1 && nft -f " + rules);
        std::vector<std::unique_ptr<testing::StunServer>> servers;
        {
            auto inside = lab->enter(s);
            // Plain servers of ours on all three addresses; no coturn is needed here.
            for (const char* ip : {"198.51.100.10:3478", "198.51.100.11:3478", "198.51.100.12:3478"}) {
                servers.push_back(std::make_unique<testing::StunServer>(addr(ip)));
            }
        }
        const auto map = RelayMap::from_nodes({relay("198.51.100.10"), relay("198.51.100.11"), relay("198.51.100.12")});
        auto [result, node] = report_in(*lab, c, map, [](Options& o) { o.https = false; });
        ASSERT_TRUE(result.has_value()) << result.error().chain();
        const Report& rep = **result;
        ASSERT_TRUE(rep.global_v4.has_value());
        // Only the IP bytes are compared, since masquerade may rewrite the port. The expected
        // bytes are the router's WAN address.
        EXPECT_EQ(std::vector<uint8_t>(rep.global_v4->ip_bytes().begin(), rep.global_v4->ip_bytes().end()),
                  (std::vector<uint8_t>{198, 51, 100, 1}))
            << rep.global_v4->to_string();
        // With fully-random, each destination gets a new source port, so the three servers see
        // different mappings; without it they see one.
        EXPECT_EQ(rep.mapping_varies_by_dest_ip, fully_random) << fully_random;
        // Replies to the router's own public address are not looped back to the client, so the
        // hairpin echo is lost.
        EXPECT_EQ(rep.hair_pinning, false);  // masquerade does not hairpin
        std::remove(rules.c_str());
    }
}

// Without UDP (no STUN socket) the full report waits for the captive-portal
// check: a relay's echo, a portal's page, and nobody answering on port 80.
TEST(NetReportNamespaces, CaptivePortalAsScripted) {
    // The portal server for each case is created inside the loop; only the link is shared.
    NEED_LAB(lab);
    const auto c = lab->add("c"), s = lab->add("s");
    lab->link(c, "198.51.100.2/24", s, "198.51.100.10/24");
    // Each case pairs a server mode with the expected captive_portal value. An empty mode starts
    // no server.
    const std::vector<std::pair<std::optional<testing::PortalServer::Mode>, std::optional<bool>>> cases = {
        {testing::PortalServer::Mode::relay, false},
        {testing::PortalServer::Mode::portal, true},
        {std::nullopt, std::nullopt},  // connection refused: no verdict
    };
    for (const auto& [mode, expected] : cases) {
        // Declared inside the loop, so each case's server is destroyed, and port 80 freed, before
        // the next one binds.
        std::optional<testing::PortalServer> portal;
        if (mode) {
            auto inside = lab->enter(s);
            // Binds inside `s` on port 80 of the relay's address, where the portal check connects.
            portal.emplace(addr("198.51.100.10:80"), *mode);
        }
        // Removing the STUN socket is what makes udp false. Without UDP, the report has to wait
        // for the portal verdict.
        auto [result, node] = report_in(*lab, c, RelayMap::from_nodes({relay("198.51.100.10")}), [](Options& o) {
            o.stun_sock_v4 = nullptr;
            o.https = false;
        });
        ASSERT_TRUE(result.has_value()) << result.error().chain();
        EXPECT_FALSE((*result)->udp);
        // The mode is printed as an int, with -1 for the no-server case, to tell failures apart.
        EXPECT_EQ((*result)->captive_portal, expected) << (mode ? int(*mode) : -1);
        // ICMP still reaches the relay address regardless of what listens on port 80.
        EXPECT_EQ((*result)->icmpv4, true);  // the ICMP probes measured the relay meanwhile
    }
}

// Drops CAP_NET_RAW from the calling thread's effective set until dropped.
struct NoRawSockets {
    // Version 3 header with pid 0, which capget and capset take as the calling thread.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 spreads the 64 capability bits over two 32-bit data structs; these hold the sets
    // restored on destruction.
    __user_cap_data_struct saved[2]{};
    NoRawSockets() {
        ::syscall(SYS_capget, &header, saved);
        // Only the effective set is lowered; permitted is kept, so the destructor's capset can
        // raise the bit again.
        __user_cap_data_struct lowered[2] = {saved[0], saved[1]};
        // CAP_NET_RAW / 32 picks the word and % 32 the bit within it; for CAP_NET_RAW (13) that is
        // bit 13 of word 0.
        lowered[CAP_NET_RAW / 32].effective &= ~(1u << (CAP_NET_RAW % 32));
        ::syscall(SYS_capset, &header, lowered);
    }
    // Restores exactly what the constructor read, on the same thread.
    ~NoRawSockets() { ::syscall(SYS_capset, &header, saved); }
};

TEST(NetReportNamespaces, IcmpWithPingSocketsRawFallbackAndNeither) {
    // Each case below changes the `c` namespace's ping sysctl and, for the last one, this thread's
    // capabilities.
    NEED_LAB(lab);
    const auto c = lab->add("c"), s = lab->add("s");
    lab->link(c, "198.51.100.2/24", s, "198.51.100.10/24");
    struct Case {
        std::string name;
        bool ping_sockets;
        bool raw;
        std::optional<net::IcmpSocketKind> kind;
    };
    // Each case gives the expected socket kind, or none when neither ping nor raw sockets can be
    // opened.
    const std::vector<Case> cases = {
        {"ping sockets", true, true, net::IcmpSocketKind::datagram},
        {"raw fallback", false, true, net::IcmpSocketKind::raw},
        {"neither", false, false, std::nullopt},
    };
    for (const Case& k : cases) {
        // A group range of 0 to 2147483647 lets every group open ping sockets. A range whose
        // minimum exceeds its maximum ("1 0") lets none, forcing the raw fallback.
        lab->sh(c, k.ping_sockets ? "sysctl -qw net.ipv4.ping_group_range=\"0 2147483647\""
                                  : "sysctl -qw net.ipv4.ping_group_range=\"1 0\"");
        // Entered after the sysctl, which runs through a shell in `c` and does not need this
        // thread there.
        auto inside = lab->enter(c);
        // Capabilities are per thread, so the drop affects only this thread; the single-threaded
        // runtime below keeps the probe on it.
        std::optional<NoRawSockets> no_raw;
        if (!k.raw) no_raw.emplace();
        auto runtime = rt::Runtime::current_thread();
        runtime.block_on([&]() -> rt::awaitable<void> {
            // No opener is given, so the system's ICMP sockets are used: a ping socket first, else
            // raw.
            Pinger pinger(std::make_shared<rt::SystemClock>());
            auto client = pinger.get_client(net::IcmpFamily::v4);
            // A client exists exactly in the cases that name a kind.
            EXPECT_EQ(client.has_value(), k.kind.has_value()) << k.name;
            if (client) {
                EXPECT_EQ(client->kind(), *k.kind) << k.name;
                // A second probe shares the client's socket.
                auto again = pinger.get_client(net::IcmpFamily::v4);
                EXPECT_TRUE(again.has_value());
            } else {
                // The message names the family, and the system's error is kept as the cause.
                EXPECT_EQ(client.error().message(), "failed to create IPv4 pinger") << k.name;
                EXPECT_NE(client.error().cause(), nullptr);
            }
            auto relay_node = std::make_shared<const RelayNode>(relay("198.51.100.10"));
            // Zero delay, so the probe runs at once against the relay's address.
            auto outcome = co_await icmp_probe(Probe(ProbeProtocol::IcmpV4, 0ns, relay_node), addr("198.51.100.10:3478"), pinger);
            if (k.kind) {
                EXPECT_TRUE(outcome.has_value()) << k.name << ": " << outcome.error().error.chain();
                if (outcome) {
                    EXPECT_EQ(outcome->icmpv4, true);
                    EXPECT_TRUE(outcome->ipv4_can_send);
                    EXPECT_FALSE(outcome->icmpv6.has_value());
                    // A real echo took some measurable time.
                    EXPECT_GT(*outcome->latency, 0ns);
                }
            } else {
                EXPECT_FALSE(outcome.has_value());
                if (!outcome) {
                    // With no client possible, the probe set is stopped, and the pinger's error is
                    // nested in the message.
                    EXPECT_EQ(outcome.error().kind, ProbeFailure::Kind::StopSet);
                    EXPECT_TRUE(outcome.error().error.message().starts_with("Failed to create pinger (failed to create IPv4 pinger: "))
                        << outcome.error().error.message();
                }
            }
        });
    }
}

// Each route type fails the STUN send its own way; only an unreachable
// destination stops the whole probe set.
TEST(NetReportNamespaces, RouteTypesAndTheirOutcomes) {
    NEED_LAB(lab);
    // Only the client namespace is needed: the routes reject the packets before anything is sent.
    const auto c = lab->add("c");
    // Three route types, each to its own address, so each case differs in route alone.
    lab->sh(c, "ip route add unreachable 198.51.100.10/32 && ip route add prohibit 198.51.100.11/32 && "
               "ip route add blackhole 198.51.100.12/32");
    const std::vector<std::tuple<std::string, std::string, ProbeFailure::Kind>> cases = {
        {"unreachable", "198.51.100.10", ProbeFailure::Kind::StopSet},
        {"prohibit", "198.51.100.11", ProbeFailure::Kind::ProbeOnly},
        {"blackhole", "198.51.100.12", ProbeFailure::Kind::ProbeOnly},
    };
    auto inside = lab->enter(c);
    auto runtime = rt::Runtime::current_thread();
    // One node socket serves all three probes; a failed send does not close it.
    auto socket = std::make_shared<testing::NodeSocket>(addr("0.0.0.0:0"));
    runtime.block_on([&]() -> rt::awaitable<void> {
        // No port mapper; the client exists only to provide its address to stun_probe.
        NetReportClient client(nullptr, unused_dns(), std::nullopt, std::make_shared<NetReportMetrics>());
        for (const auto& [name, ip, kind] : cases) {
            auto node = std::make_shared<const RelayNode>(relay(ip));
            auto outcome = co_await stun_probe(socket, addr(ip + ":3478"), client.addr(), Probe(ProbeProtocol::StunIpv4, 0ns, node),
                                               std::make_shared<rt::SystemClock>());
            EXPECT_FALSE(outcome.has_value()) << name;
            if (!outcome) {
                // Only the unreachable route stops the whole set. Prohibit and blackhole fail just
                // this probe, though all three fail at the send.
                EXPECT_EQ(outcome.error().kind, kind) << name;
                EXPECT_EQ(outcome.error().error.message(), "Failed to send STUN request: StunIpv4") << name;
            }
        }
    });
}

// The port-mapping probe against Debian's miniupnpd on the router.
TEST(NetReportNamespaces, PortMappingProbeAgainstMiniupnpd) {
    NEED_LAB(lab);
    NEED_PROGRAM("miniupnpd");
    NEED_PROGRAM("nft");
    const auto c = lab->add("c"), r = lab->add("r"), s = lab->add("s");
    // `lan` is the router's interface name on the client link, used as miniupnpd's listening
    // interface.
    auto [client_side, lan] = lab->link(c, "198.18.0.2/24", r, "198.18.0.1/24");
    // miniupnpd answers NAT-PMP with "network failure" while its external
    // address is a reserved one (a documentation range, say), so the WAN
    // side gets a routable-looking one; nothing leaves the lab anyway.
    auto [wan, server_side] = lab->link(r, "11.0.0.1/24", s, "11.0.0.10/24");
    lab->sh(c, "ip route add default via 198.18.0.1");
    const std::string base = fmt::format("/tmp/{}-miniupnpd", ::getpid());
    // The empty miniupnpd chains are jumped to from the hooked chains, so the rules miniupnpd adds
    // there take effect. The table is named `filter` to match upnp_table_name in the config.
    std::ofstream(base + ".nft") << "table inet filter {\n chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; }\n"
                                    " chain miniupnpd { }\n chain prerouting_miniupnpd { }\n chain postrouting_miniupnpd { }\n"
                                    " chain prerouting { type nat hook prerouting priority -100; jump prerouting_miniupnpd; }\n"
                                    " chain postrouting { type nat hook postrouting priority 100; jump postrouting_miniupnpd; }\n}\n";
    // The allow line admits only the client subnet on unprivileged ports, and the deny line
    // rejects all others.
    std::ofstream(base + ".conf") << fmt::format(
        "ext_ifname={}\nlistening_ip={}\nhttp_port=0\nenable_natpmp=yes\nenable_upnp=yes\nsecure_mode=yes\n"
        "uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b\nupnp_table_name=filter\nupnp_nat_table_name=filter\n"
        "allow 1024-65535 198.18.0.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n",
        wan, lan);
    // Forwarding plus the skeleton tables must exist before miniupnpd starts and fills its chains.
    lab->sh(r, "sysctl -qw net.ipv4.ip_forward=1 && nft -f " + base + ".nft");
    // `-d` keeps miniupnpd in the foreground, so spawn owns the process.
    lab->spawn(r, fmt::format("exec miniupnpd -d -f {}.conf -P {}.pid", base, base));
    // Port 5351 is where NAT-PMP and PCP answer; probing before it is bound would fail both.
    lab->wait_for_socket(r, "udp", ":5351");

    auto inside = lab->enter(c);
    auto runtime = rt::Runtime::current_thread();
    auto result = runtime.block_on([&]() -> rt::awaitable<PortMapProbeResult> {
        // probe needs a current runtime handle, which exists here because this runs inside
        // block_on.
        auto mapper = std::make_shared<PortMapClient>();
        auto reply = mapper->probe();
        auto answer = co_await reply.recv();
        // An empty receive means the sending side was dropped without an answer.
        if (!answer) co_return std::unexpected(Error("no answer"));
        co_return std::move(*answer);
    });
    ASSERT_TRUE(result.has_value()) << result.error().chain();
    EXPECT_TRUE(result->upnp);
    EXPECT_TRUE(result->nat_pmp);
    EXPECT_TRUE(result->pcp);
    // Clears the files written for nft and miniupnpd.
    for (const char* ext : {".nft", ".conf", ".pid"}) std::remove((base + ext).c_str());
}

}  // namespace
}  // namespace pellix::netreport
