// Two nodes behind two routers, in the namespace lab of pellix/testing:
// each row of the table gives the routers' NAT kinds and what the nodes
// must reach. The dialer knows only the other node's id and home relay;
// the direct path, where the NATs allow one, is found by the nodes. Each
// row asserts the connection type reached, how long it took and that every
// byte of a patterned stream arrived intact. A failure prints the lab's
// state (addresses, routes, nft counters) and both node maps.
//
// Needs root, namespaces and nft; skipped with the reason otherwise.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <set>
#include <thread>

#include "pellix/magicsock/core.hpp"
#include "pellix/testing/lab_node.hpp"
#include "pellix/testing/log_capture.hpp"

namespace pellix {
namespace {

namespace rt = selvras::rt;
using namespace std::chrono_literals;
using testing::LabNode;
using testing::Nat;
using testing::NatLab;
using testing::PatternResult;
using Kind = ConnectionType::Kind;
using Clock = std::chrono::steady_clock;

enum class Expect {
    direct,            // Direct within the row's time, and Direct at the end
    relayed_or_mixed,  // never Direct alone
    relay_only,        // never Direct; every datagram arrives through the relay (the
                       // sender may try a UDP candidate beside it: Mixed)
    delivered,         // any path; every byte arrives
};

// What happens once a third of the stream is written.
enum class Event {
    none,
    move_host_a,  // host a's address changes: a major link change, rebind, recovery
    kill_relay,   // the relay stops (the direct path carries on), and comes back
};

struct Row {
    const char* name;
    testing::NatLabOptions lab;
    Expect expect;
    // For `direct`: a bound on the time from the dial to Direct against a
    // path that is found late or by chance; how fast it is found is
    // nat_bench's figure (the rows print it), not a test's.
    std::chrono::milliseconds within{0};
    Event event = Event::none;
    uint64_t bytes = 4 << 20;
    uint16_t a_port = 0;                     // host a's node binds here (0: a free port)
    std::optional<bool> hair_pinning;        // what host a's network report must say
    std::optional<testing::Impairments> impair;  // on the direct path, both ways
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// The dialer's stream as the test thread watches it; outlives the task.
struct Progress {
    PatternResult result;
    std::atomic<uint64_t> sent{0};
    std::atomic<bool> done{false};
};

rt::awaitable<void> transfer(Endpoint from, NodeAddr peer, uint64_t bytes, Progress& p) {
    p.result = co_await testing::send_pattern(std::move(from), std::move(peer), std::string(testing::kPatternAlpn), bytes, &p.sent);
    p.done = true;
}

class NatTable : public ::testing::TestWithParam<Row> {};

TEST_P(NatTable, ReachesTheExpectedPathAndDeliversEveryByte) {
    const Row& row = GetParam();
    std::string why;
    auto lab = NatLab::create(row.lab, why);
    if (!lab) GTEST_SKIP() << "network namespaces unavailable: " << why;
    // Before the nodes: the dialer's task writes it until its runtime goes.
    Progress progress;
    testing::LogCapture logs(log::Level::debug);
    LabNode b(*lab, lab->host_b());
    LabNode a(*lab, lab->host_a());
    auto bound = b.bind(true);
    ASSERT_TRUE(bound) << bound.error();
    bound = a.bind(false, row.a_port);
    ASSERT_TRUE(bound) << bound.error();
    const NodeId peer = b.endpoint().node_id();
    // The time to Direct counts from the first datagram once both nodes
    // know their addresses and are on the relay; without UDP a node may
    // never learn its addresses. (A dial before the peer is on the relay
    // loses its first ping and call-me-maybe there; a later call-me-maybe
    // alone does not make the dialer known to the peer, so Direct waits for
    // three rounds of the 5 s ping timeout and heartbeat: about 15 s.)
    const bool ready = b.wait_ready(10s) && a.wait_ready(10s) && lab->relay().wait_for_clients(2, 10s);
    if (row.expect == Expect::direct) {
        ASSERT_TRUE(ready) << "no home relay or addresses after 10 s\n" << a.summary(peer) << b.summary(a.endpoint().node_id());
    }
    if (row.hair_pinning) {
        auto report = a.endpoint().magic_sock().core()->net_report.get();
        ASSERT_TRUE(report != nullptr);
        EXPECT_EQ(report->hair_pinning, row.hair_pinning);
    }
    if (row.impair) {
        // Between the two public addresses the reports found.
        auto public_of = [](const LabNode& n, std::string_view prefix) -> std::optional<SocketAddr> {
            for (const auto& d : n.endpoint().magic_sock().direct_addresses().get().value_or(std::set<DirectAddr>{})) {
                if (d.addr.to_string().starts_with(prefix)) return d.addr;
            }
            return std::nullopt;
        };
        const auto a_public = public_of(a, "198.51.100.1:"), b_public = public_of(b, "198.51.100.2:");
        ASSERT_TRUE(a_public && b_public) << a.summary(peer) << b.summary(a.endpoint().node_id());
        lab->impair_direct_path(a_public->port(), *b_public, *row.impair);
    }

    std::set<Kind> kinds, kinds_after_event;
    std::optional<Clock::duration> to_direct;
    const auto dialed = Clock::now();
    auto task = a.spawn(transfer(a.endpoint(), NodeAddr(peer, lab->relay_url(), {}), row.bytes, progress));
    // Watch the dialer's connection type until the stream is answered.
    bool happened = false;
    while (!progress.done && Clock::now() < dialed + 60s) {
        const auto type = a.conn_type(peer);
        kinds.insert(type.kind);
        if (happened) kinds_after_event.insert(type.kind);
        if (type.kind == Kind::Direct && !to_direct) to_direct = Clock::now() - dialed;
        if (!happened && progress.sent >= row.bytes / 3) {
            happened = true;
            if (row.event == Event::move_host_a) lab->move_host_a();
            if (row.event == Event::kill_relay) lab->stop_relay();
        }
        std::this_thread::sleep_for(5ms);
    }
    const bool finished = progress.done;
    const PatternResult& out = progress.result;
    const auto last = a.conn_type(peer);
    const auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    std::cout << fmt::format("[ row ] {} / {}: {} ms, Direct after {} ms, at the end {}\n", to_string(row.lab.router_a),
                             row.lab.same_lan ? "same LAN" : to_string(row.lab.router_b), ms(Clock::now() - dialed),
                             to_direct ? ms(*to_direct) : -1, last.debug_string());

    EXPECT_TRUE(finished) << "the stream was not answered within 60 s";
    EXPECT_EQ(out.error, "");
    EXPECT_EQ(out.seen, row.bytes);
    EXPECT_EQ(out.good, row.bytes);
    switch (row.expect) {
        case Expect::direct:
            EXPECT_TRUE(to_direct.has_value()) << "never Direct";
            if (to_direct) {
                EXPECT_LE(*to_direct, row.within) << ms(*to_direct) << " ms";
            }
            EXPECT_EQ(last.kind, Kind::Direct) << last.debug_string();
            break;
        case Expect::relayed_or_mixed:
            EXPECT_FALSE(kinds.contains(Kind::Direct));
            break;
        case Expect::relay_only:
            EXPECT_FALSE(kinds.contains(Kind::Direct));
            EXPECT_EQ(b.endpoint().metrics().magicsock->recv_data_ipv4.load(), 0u);
            EXPECT_GE(b.endpoint().metrics().magicsock->recv_data_relay.load(), row.bytes);
            break;
        case Expect::delivered:
            break;
    }
    if (row.event == Event::move_host_a) {
        EXPECT_TRUE(happened) << "the stream ended before a third was written";
        EXPECT_TRUE(logs.contains("link change detected: major? true")) << "host a's new address went unnoticed";
    }
    if (row.event == Event::kill_relay) {
        EXPECT_EQ(kinds_after_event, std::set<Kind>{Kind::Direct}) << "the direct path did not carry on alone";
        // Both nodes dial the relay again, backing off, once it is back.
        lab->restart_relay();
        EXPECT_TRUE(lab->relay().wait_for_clients(2, 30s)) << "the relay was not dialed again within 30 s";
    }
    if (!finished) task.abort();
    if (HasFailure()) {
        std::cout << "--- namespace state\n" << lab->describe() << "--- node maps\n"
                  << a.summary(peer) << b.summary(a.endpoint().node_id());
    }
}

const Row kRows[] = {
    // Relayed rows carry 1 MiB: the relay over TLS is the slow road.
    {"UdpDropped", {.router_a = Nat::udp_dropped, .router_b = Nat::endpoint_independent}, Expect::relay_only, {}, {}, 1 << 20},
    {"SameLan", {.router_a = Nat::endpoint_independent, .same_lan = true}, Expect::direct, 30s},
    {"EndpointIndependentAndFullyRandom", {.router_b = Nat::endpoint_dependent}, Expect::relayed_or_mixed, {}, {}, 1 << 20},
    {"BothEndpointIndependent", {}, Expect::direct, 30s, Event::none, 4 << 20, 0, false},
    // Both hosts behind router a, which hairpins UDP for host a's port: the
    // network report says so (masquerade alone does not hairpin, above).
    {"HairpinThroughOneRouter", {.same_lan = true, .hairpin_port = 41641}, Expect::direct, 30s, Event::none, 4 << 20, 41641, true},
    {"HostAMovesMidTransfer", {}, Expect::delivered, {}, Event::move_host_a, 16 << 20},
    {"RelayKilledOnADirectPath", {}, Expect::direct, 30s, Event::kill_relay, 16 << 20},
    {"LossDelayAndReorderingBothWays", {}, Expect::direct, 30s, Event::none, 1 << 20, 0, std::nullopt,
     testing::Impairments{.loss = 0.02, .reorder = 0.02, .delay = 50ms}},
};

INSTANTIATE_TEST_SUITE_P(Rows, NatTable, ::testing::ValuesIn(kRows), [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace pellix
