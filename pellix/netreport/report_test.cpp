// The network report's values, merge rules and probe plan, as tables.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "pellix/netreport/probe_plan.hpp"
#include "pellix/netreport/qad.hpp"
#include "pellix/netreport/reportgen.hpp"

namespace pellix::netreport {
namespace {

using namespace std::chrono_literals;
using P = ProbeProtocol;

RelayUrl url(const std::string& name) { return *RelayUrl::parse("https://" + name + ".example/"); }
RelayNodeRef node(const std::string& name) {
    return std::make_shared<const RelayNode>(RelayNode{url(name), false, 0, RelayQuicConfig{0}});
}
// Copies the nodes out of the shared pointers that node() makes.
RelayMap map_of(std::vector<std::string> names) {
    std::vector<RelayNode> nodes;
    for (const auto& n : names) nodes.push_back(*node(n));
    return RelayMap::from_nodes(nodes);
}
const ProtocolSet kAll = {P::StunIpv4, P::StunIpv6, P::Https, P::IcmpV4, P::IcmpV6, P::QuicIpv4, P::QuicIpv6};

TEST(NetReportValues, DurationTexts) {
    // Covers each unit, a fraction whose leading zeros must stay (86.000001ms), and whole values
    // printed without a point.
    const std::vector<std::pair<Duration, std::string>> cases = {
        {0ns, "0ns"}, {1ns, "1ns"}, {1198ns, "1.198µs"}, {100ms, "100ms"}, {1500ms, "1.5s"},
        {std::chrono::nanoseconds(86'000'001), "86.000001ms"}, {3s, "3s"}};
    for (const auto& [d, text] : cases) EXPECT_EQ(format_duration(d), text);
}

TEST(NetReportValues, RelayLatenciesAndOptions) {
    RelayLatencies l;
    EXPECT_EQ(l.highest(), 100ms);
    l.update_min(url("a"), 40ms);
    // 40 then 30 then 35 ms for one relay: the minimum, 30 ms, stays.
    l.update_min(url("a"), 30ms);
    l.update_min(url("a"), 35ms);
    l.update_min(url("b"), 50ms);
    EXPECT_EQ(*l.get(url("a")), 30ms);
    // highest is taken over the stored minimums: b's 50 ms beats a's 30 ms.
    EXPECT_EQ(l.highest(), 50ms);
    // A URL whose text is a prefix of another's comes first.
    RelayLatencies order;
    order.update_min(*RelayUrl::parse("https://ab.example/x"), 1ms);
    order.update_min(*RelayUrl::parse("https://ab.example/"), 1ms);
    EXPECT_EQ(order.begin()->first.text(), "https://ab.example./");

    // With no socket and no QUIC configuration, only the three kinds enabled by default flags
    // remain.
    EXPECT_EQ(Options{}.probe_protocols(), (ProtocolSet{P::Https, P::IcmpV4, P::IcmpV6}));
    auto quic = std::make_shared<QuicConfig>();
    quic->ipv4 = true;
    quic->ipv6 = false;
    struct NoSocket : UdpSendSocket {
        // probe_protocols only checks that a socket is set, so this one never has to send.
        std::expected<std::size_t, std::error_code> send_to(std::span<const uint8_t>, const SocketAddr&) override { return 0; }
    };
    auto opts = Options{}.with_stun_sock_v4(std::make_shared<NoSocket>()).with_stun_sock_v6(std::make_shared<NoSocket>()).with_quic_config(quic);
    // QuicIpv6 is absent because quic->ipv6 is false.
    EXPECT_EQ(opts.probe_protocols(), (ProtocolSet{P::StunIpv4, P::StunIpv6, P::Https, P::IcmpV4, P::IcmpV6, P::QuicIpv4}));

    Report a, b;
    b.captive_portal = false;
    // The defaulted equality compares every field, so one set optional is enough to differ.
    EXPECT_NE(a, b);
}

// Each row is one probe report merged into the report built by the rows
// before it.
TEST(NetReportMerge, ProbeReportsIntoTheReport) {
    const SocketAddr A = *SocketAddr::parse("203.0.113.5:40000");
    const SocketAddr B = *SocketAddr::parse("203.0.113.5:40001");
    auto probe = [](P kind, const std::string& relay) { return Probe(kind, 0ns, node(relay)); };
    struct Row {
        P kind;
        std::string relay;
        std::optional<Duration> latency;
        std::optional<SocketAddr> addr;
        std::optional<bool> icmpv4;
        // after the row:
        bool udp;
        bool ipv4;
        std::optional<bool> varies;
        std::optional<bool> icmp_after;
        std::size_t v4_latencies;
    };
    // Traced: Https and IcmpV4 set neither udp nor a v4 latency, and IcmpV4 false sets icmpv4
    // false; STUN to b without address sets udp only; STUN to a with A sets ipv4, global_v4 and
    // the first v4 latency; QUIC to b with the same A makes the mapping known not to vary and
    // lifts icmpv4 to true; STUN to c with B, another port, makes it vary; the last row adds no
    // relay and its false does not lower icmpv4.
    const std::vector<Row> rows = {
        {P::Https, "a", 5ms, std::nullopt, std::nullopt, false, false, std::nullopt, std::nullopt, 0},
        {P::IcmpV4, "a", 4ms, std::nullopt, false, false, false, std::nullopt, false, 0},
        {P::StunIpv4, "b", 9ms, std::nullopt, std::nullopt, true, false, std::nullopt, false, 0},  // no address
        {P::StunIpv4, "a", 7ms, A, std::nullopt, true, true, std::nullopt, false, 1},
        {P::QuicIpv4, "b", 8ms, A, true, true, true, false, true, 2},
        {P::StunIpv4, "c", 6ms, B, std::nullopt, true, true, true, true, 3},
        {P::StunIpv4, "a", 3ms, A, false, true, true, true, true, 3},
    };
    Report report;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        ProbeReport pr(probe(r.kind, r.relay));
        pr.latency = r.latency;
        pr.addr = r.addr;
        pr.icmpv4 = r.icmpv4;
        merge_probe_report(report, pr);
        EXPECT_EQ(report.udp, r.udp) << i;
        EXPECT_EQ(report.ipv4, r.ipv4) << i;
        EXPECT_EQ(report.mapping_varies_by_dest_ip, r.varies) << i;
        EXPECT_EQ(report.icmpv4, r.icmp_after) << i;
        EXPECT_EQ(report.relay_v4_latency.size(), r.v4_latencies) << i;
    }
    EXPECT_EQ(*report.global_v4, A);  // never replaced
    // a answered in 5, 4, 7 and 3 ms across the rows, so its minimum is 3 ms.
    EXPECT_EQ(*report.relay_latency.get(url("a")), 3ms);
    // b answered in 9 ms and 8 ms; the smaller is kept.
    EXPECT_EQ(*report.relay_latency.get(url("b")), 8ms);

    // A slower answer for the same relay changes nothing.
    ProbeReport slower(probe(P::StunIpv4, "a"));
    slower.latency = 30ms;
    merge_probe_report(report, slower);
    EXPECT_EQ(*report.relay_latency.get(url("a")), 3ms);

    // icmp merge: unset+unset stays unset; true stays true.
    Report icmp;
    ProbeReport none(probe(P::Https, "a"));
    merge_probe_report(icmp, none);
    EXPECT_FALSE(icmp.icmpv4.has_value());
    icmp.icmpv4 = true;
    ProbeReport f(probe(P::IcmpV4, "a"));
    f.icmpv4 = false;
    merge_probe_report(icmp, f);
    EXPECT_EQ(icmp.icmpv4, true);
}

TEST(NetReportMerge, ProbeWouldHelp) {
    Report r;
    const auto a = node("a");
    // Every question uses relay a with no delay against the same report r, which the test grows
    // between asks.
    auto ask = [&](P kind) { return probe_would_help(r, Probe(kind, 0ns, a), *a); };
    EXPECT_TRUE(ask(P::Https));  // no latency for the relay yet
    r.relay_latency.update_min(a->url, 5ms);
    // Once relay_latency has an entry for a, an HTTPS probe stops helping while STUN of both
    // families still helps.
    EXPECT_FALSE(ask(P::Https));
    EXPECT_TRUE(ask(P::StunIpv6));
    EXPECT_TRUE(ask(P::StunIpv4));
    r.relay_v6_latency.update_min(a->url, 5ms);
    r.mapping_varies_by_dest_ip = false;
    EXPECT_FALSE(ask(P::StunIpv6));
    // With an IPv6 latency for a and a known mapping_varies_by_dest_ip, neither STUN kind helps
    // any more.
    EXPECT_FALSE(ask(P::StunIpv4));
}

TEST(QadMappedAddresses, TableAndClientConfig) {
    IpMappedAddresses table, other;
    const SocketAddr relay = *SocketAddr::parse("192.0.2.1:7842");
    const IpMappedAddr m = table.get_or_assign(relay);
    EXPECT_TRUE(IpMappedAddr::is_relay_mapped(m.bytes()));
    // A repeated registration returns the stored address without drawing a new serial.
    EXPECT_EQ(table.get_or_assign(relay), m);
    const IpMappedAddr next = other.get_or_assign(relay);  // one process-wide counter
    EXPECT_NE(next, m);
    // Same IP with another port is a separate key and gets a new address.
    EXPECT_NE(table.get_or_assign(*SocketAddr::parse("192.0.2.1:7843")), m);
    // Flow information and scope are not part of the key; the first
    // registration is kept whole.
    std::array<uint8_t, 16> ip{0x20, 0x01, 0x0d, 0xb8};
    // first and second share IP and port and differ only in the last two arguments, which the key
    // leaves out.
    const auto first = SocketAddr::v6(ip, 1, 7, 0);
    const auto second = SocketAddr::v6(ip, 1, 9, 3);
    const IpMappedAddr by_first = table.get_or_assign(first);
    EXPECT_EQ(table.get_or_assign(second), by_first);
    EXPECT_EQ(*table.ip_for_mapped(by_first), first);
    EXPECT_FALSE(table.mapped_for_ip(*SocketAddr::parse("192.0.2.9:1")).has_value());
    // next was assigned by the other table, so this table has no entry for it.
    EXPECT_FALSE(table.ip_for_mapped(next).has_value());
    // Every mapped socket address carries the fixed port.
    EXPECT_EQ(m.socket_addr().port(), 12345);

    QadTlsConfig tls{nullptr, {"h3", "other"}};
    // A null TLS context fails even with an ALPN list given; the message is compared exactly.
    EXPECT_EQ(make_qad_client_config(nullptr, tls).error().message(), "no initial cipher suite found");
}

// One row per plan: the sets in plan order as (kind, relay, delays).
struct PlanSet {
    P kind;
    std::string relay;
    std::vector<Duration> delays;
    friend bool operator==(const PlanSet&, const PlanSet&) = default;
};
// Reduces a plan to comparable rows of kind, one-letter relay name and the delays in set order.
std::vector<PlanSet> flatten(const ProbePlan& plan) {
    std::vector<PlanSet> out;
    for (const auto& set : plan.sets()) {
        // The relay is read from the set's first probe, so front() needs a non-empty set; every
        // set in these plans holds probes of one relay.
        PlanSet s{set.proto(), std::string(set.probes().front().node()->url.text().substr(8, 1)), {}};
        for (const auto& p : set.probes()) s.delays.push_back(p.delay());
        out.push_back(s);
    }
    return out;
}

TEST(ProbePlans, BuildersToTheNanosecond) {
    const InterfaceState both{true, true, {}, {}};
    const InterfaceState v4only{true, false, {}, {}};
    const InterfaceState none{false, false, {}, {}};
    // d0 is the schedule of sets that start at once, d3 the same three probes shifted by 300 ms.
    const std::vector<Duration> d0 = {0ms, 100ms, 200ms}, d3 = {300ms, 400ms, 500ms};

    Report last1;  // A 20 ms, B 10 ms, C 50 ms, D none; preferred A
    // The same values go into all three tables, so both families see a 20, b 10 and c 50 ms.
    for (auto [n, ms] : {std::pair{"a", 20}, {"b", 10}, {"c", 50}}) {
        last1.relay_latency.update_min(url(n), std::chrono::milliseconds(ms));
        last1.relay_v4_latency.update_min(url(n), std::chrono::milliseconds(ms));
        last1.relay_v6_latency.update_min(url(n), std::chrono::milliseconds(ms));
    }
    // In the expected plan a, the preferred relay, gets four probes 74 ms apart, b two 62 ms
    // apart, c one and d none; HTTPS and ICMP sets start at 112 ms with the same spacing, and the
    // IPv6 kinds stop at b.
    last1.preferred_relay = url("a");
    Report last2;  // A 30 ms, B none
    // In the expected plan a retransmits at 86 ms and the unmeasured b at 250 ms; HTTPS sets start
    // at 136 ms.
    last2.relay_latency.update_min(url("a"), 30ms);
    last2.relay_v4_latency.update_min(url("a"), 30ms);
    Report last3 = last1;  // no IPv6 latencies: the third relay gets none
    last3.relay_v6_latency = {};
    last3.preferred_relay.reset();
    Report tiny;
    // The expected second probes come 1 ns and 1198 ns after 50 ms, checking the delay to the
    // nanosecond.
    tiny.relay_latency.update_min(url("a"), 1ns);
    tiny.relay_latency.update_min(url("b"), 999ns);
    tiny.relay_v4_latency = tiny.relay_latency;

    struct Case {
        std::string name;
        ProbePlan plan;
        std::vector<PlanSet> expected;
    };
    // In initial plans STUN and QUIC sets start at 0 ms and HTTPS and ICMP sets at 300 ms, unless
    // no STUN or QUIC kind runs, when HTTPS and ICMP start at 0 ms; an IPv4-only interface drops
    // every IPv6 kind, and with no family only HTTPS remains.
    const std::vector<Case> cases = {
        {"initial, one relay, all kinds", ProbePlan::initial(map_of({"a"}), kAll, both),
         {{P::StunIpv4, "a", d0}, {P::StunIpv6, "a", d0}, {P::Https, "a", d3}, {P::IcmpV4, "a", d3},
          {P::IcmpV6, "a", d3}, {P::QuicIpv4, "a", d0}, {P::QuicIpv6, "a", d0}}},
        {"initial, two relays: the second gets the same delays",
         ProbePlan::initial(map_of({"a", "b"}), {P::StunIpv4, P::Https}, v4only),
         {{P::StunIpv4, "a", d0}, {P::StunIpv4, "b", d0}, {P::Https, "a", d3}, {P::Https, "b", d3}}},
        {"initial, default options", ProbePlan::initial(map_of({"a"}), Options{}.probe_protocols(), both),
         {{P::Https, "a", d0}, {P::IcmpV4, "a", d0}, {P::IcmpV6, "a", d0}}},
        {"initial, IPv4 only", ProbePlan::initial(map_of({"a"}), kAll, v4only),
         {{P::StunIpv4, "a", d0}, {P::Https, "a", d3}, {P::IcmpV4, "a", d3}, {P::QuicIpv4, "a", d0}}},
        {"initial, no family", ProbePlan::initial(map_of({"a"}), kAll, none), {{P::Https, "a", d0}}},
        {"last report without latencies", ProbePlan::with_last_report(map_of({"a"}), Report{}, kAll, both),
         flatten(ProbePlan::initial(map_of({"a"}), kAll, both))},
        {"last report: B, A (home), C; D left out",
         ProbePlan::with_last_report(map_of({"a", "b", "c", "d"}), last1, kAll, both),
         {{P::StunIpv4, "a", {0ms, 74ms, 148ms, 222ms}}, {P::StunIpv4, "b", {0ms, 62ms}}, {P::StunIpv4, "c", {0ms}},
          {P::StunIpv6, "a", {0ms, 74ms, 148ms, 222ms}}, {P::StunIpv6, "b", {0ms, 62ms}},
          {P::Https, "a", {112ms, 186ms, 260ms, 334ms}}, {P::Https, "b", {112ms, 174ms}}, {P::Https, "c", {112ms}},
          {P::IcmpV4, "a", {112ms, 186ms, 260ms, 334ms}}, {P::IcmpV4, "b", {112ms, 174ms}}, {P::IcmpV4, "c", {112ms}},
          {P::IcmpV6, "a", {112ms, 186ms, 260ms, 334ms}}, {P::IcmpV6, "b", {112ms, 174ms}},
          {P::QuicIpv4, "a", {0ms, 74ms, 148ms, 222ms}}, {P::QuicIpv4, "b", {0ms, 62ms}}, {P::QuicIpv4, "c", {0ms}},
          {P::QuicIpv6, "a", {0ms, 74ms, 148ms, 222ms}}, {P::QuicIpv6, "b", {0ms, 62ms}}}},
        {"last report: A 30 ms, B unmeasured", ProbePlan::with_last_report(map_of({"a", "b"}), last2, {P::StunIpv4, P::Https}, v4only),
         {{P::StunIpv4, "a", {0ms, 86ms}}, {P::StunIpv4, "b", {0ms, 250ms}}, {P::Https, "a", {136ms, 222ms}},
          {P::Https, "b", {136ms, 386ms}}}},
        {"third relay without IPv6 history", ProbePlan::with_last_report(map_of({"a", "b", "c"}), last3, {P::StunIpv6}, both),
         {{P::StunIpv6, "a", {0ms, 74ms}}, {P::StunIpv6, "b", {0ms, 62ms}}}},
        {"retransmit of 1 ns and 999 ns", ProbePlan::with_last_report(map_of({"a", "b"}), tiny, {P::StunIpv4}, v4only),
         {{P::StunIpv4, "a", {0ns, 50'000'001ns}}, {P::StunIpv4, "b", {0ns, 50'001'198ns}}}},
    };
    // On a mismatch the plan's display text is printed after the case name.
    for (const Case& c : cases) EXPECT_EQ(flatten(c.plan), c.expected) << c.name << "\n" << c.plan.display();
}

TEST(ProbePlans, DisplayAndPush) {
    ProbeSet set(P::StunIpv4);
    // Pushing a probe of another kind fails with this exact message and adds nothing.
    EXPECT_EQ(set.push(Probe(P::Https, 0ns, node("a"))).error().message(), "mismatching probe proto");
    EXPECT_TRUE(set.empty());
    // An empty relay map yields a plan with no sets, whose display is only the outer braces.
    EXPECT_EQ(ProbePlan::initial(RelayMap::empty(), kAll, InterfaceState{true, true, {}, {}}).display(), "ProbePlan {\n}\n");
    const auto plan = ProbePlan::with_last_report(map_of({"a"}), [] {
        Report r;
        r.relay_latency.update_min(url("a"), 10ms);
        return r;
    }(), {P::StunIpv4}, InterfaceState{true, false, {}, {}});
    // One relay at 10 ms, IPv4 only: one StunIpv4 set with probes at 0 and 62 ms, each on its own
    // indented line ending in a comma.
    EXPECT_EQ(plan.display(),
              "ProbePlan {\n    ProbeSet(\"StunIpv4\") {\n        STUN Ipv4 after 0ns to https://a.example./,\n"
              "        STUN Ipv4 after 62ms to https://a.example./,\n    }\n}\n");
}

}  // namespace
}  // namespace pellix::netreport
