#include "pellix/magicsock/node_map/node_map.hpp"

#include <gtest/gtest.h>

#include "platform/runtime/testing/manual_clock.hpp"

namespace pellix {
namespace {

namespace rt = selvras::rt;
using namespace std::chrono_literals;
constexpr Duration kNs{1};

SocketAddr addr(std::string_view text) { return *SocketAddr::parse(text); }
NodeId new_node() { return SecretKey::generate().public_key(); }
disco::TransactionId tx() { return disco::TransactionId::random(); }

struct Fixture {
    std::shared_ptr<rt::testing::ManualClock> clock = std::make_shared<rt::testing::ManualClock>(1'700'000'000);
    std::shared_ptr<MagicsockMetrics> metrics = std::make_shared<MagicsockMetrics>();
    RelayUrl relay = *RelayUrl::parse("https://relay.test./");
    NodeMap map{{}, metrics, clock};

    NodeIdMappedAddr mapped(const NodeId& node) { return *map.get_quic_mapped_addr_for_node_key(node); }
    std::optional<NodeId> udp_owner(const SocketAddr& from) {
        auto got = map.receive_udp(from);
        return got ? std::optional(got->first) : std::nullopt;
    }
};

TEST(NodeMap, OnlyAddressesGivenOrProvenFindANode) {
    Fixture f;
    const auto a = new_node(), b = new_node();
    const auto x = addr("192.0.2.1:1"), y = addr("192.0.2.2:2");
    // An unknown source makes no node; a ping from it (a box that opened) does.
    EXPECT_FALSE(f.udp_owner(x));
    EXPECT_EQ(f.map.node_count(), 0u);
    auto handled = f.map.handle_ping(a, SendAddr::udp(x), tx());
    ASSERT_TRUE(handled);
    EXPECT_EQ(handled->role, PingRole::NewPath);
    EXPECT_TRUE(handled->needs_ping_back);
    EXPECT_EQ(f.udp_owner(x), a);
    // A relay server naming a sender proves nothing: no node, no address.
    EXPECT_FALSE(f.map.receive_relay(f.relay, b));
    EXPECT_EQ(f.map.node_count(), 1u);
    // A ping through the relay does make the node, with that relay.
    ASSERT_TRUE(f.map.handle_ping(b, SendAddr::relay(f.relay), tx()));
    EXPECT_EQ(f.map.remote_info(b)->relay_url->relay_url, f.relay);
    EXPECT_EQ(f.map.receive_relay(f.relay, b), f.mapped(b));
    // An address given for another node moves to it; the first node keeps its path.
    f.map.add_node_addr(NodeAddr(b, std::nullopt, {x}), Source::app());
    EXPECT_EQ(f.udp_owner(x), b);
    EXPECT_EQ(f.map.remote_info(a)->addrs.size(), 1u);
    // Pongs and call-me-maybes from unknown nodes change nothing.
    const auto stranger = new_node();
    f.map.handle_pong(stranger, SendAddr::udp(y), disco::Pong{tx(), SendAddr::udp(y)});
    EXPECT_TRUE(f.map.handle_call_me_maybe(stranger, disco::CallMeMaybe{{y}}).empty());
    EXPECT_EQ(f.metrics->recv_disco_call_me_maybe_bad_disco.load(), 1u);
    EXPECT_EQ(f.map.node_count(), 2u);
    // Two scopes of one IPv6 address are one path.
    f.map.add_node_addr(NodeAddr(a, std::nullopt, {SocketAddr::v6({0xfe, 0x80, 15, 1}, 9, 0, 3)}), Source::app());
    EXPECT_EQ(f.udp_owner(SocketAddr::v6({0xfe, 0x80, 15, 1}, 9, 0, 7)), a);
}

TEST(NodeMap, AnAdvertisedAddressBelongsToTheNodeOnlyOnceAPongProvesIt) {
    Fixture f;
    const auto a = new_node(), b = new_node();
    const auto x = addr("192.0.2.1:1");
    f.map.add_node_addr(NodeAddr(a, f.relay, {}), Source::app());
    f.map.add_node_addr(NodeAddr(b, std::nullopt, {x}), Source::app());
    // `a` claims `x`: it gets a path to ping, not the address.
    const auto actions = f.map.handle_call_me_maybe(a, disco::CallMeMaybe{{x}});
    EXPECT_EQ(f.udp_owner(x), b);
    const SendPing* ping = nullptr;
    for (const auto& action : actions) {
        if (const auto* p = std::get_if<SendPing>(&action); p && p->dst == SendAddr::udp(x)) ping = p;
    }
    ASSERT_NE(ping, nullptr);
    f.map.notify_ping_sent(ping->id, ping->dst, ping->tx_id, ping->purpose);
    f.map.handle_pong(a, SendAddr::udp(x), disco::Pong{ping->tx_id, SendAddr::udp(addr("192.0.2.9:9"))});
    EXPECT_EQ(f.udp_owner(x), a);
}

TEST(NodeMap, PruningKeepsThirtyInactiveNodes) {
    struct Case {
        std::size_t inactive;
        bool one_never_used;
        std::size_t removed;
    };
    for (const auto& c : {Case{31, true, 1}, Case{30, true, 0}, Case{33, false, 3}}) {
        Fixture f;
        std::vector<NodeId> nodes;
        for (std::size_t i = 0; i < c.inactive; ++i) {
            nodes.push_back(new_node());
            f.map.add_node_addr(NodeAddr(nodes.back(), f.relay, {}), Source::app());
        }
        // Used 80 s to 50 s before the pruning, one second apart, oldest first.
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            if (!(c.one_never_used && i == 0)) {
                f.map.get_send_addrs(f.mapped(nodes[i]), true);
            }
            f.clock->advance(1s);
        }
        f.clock->advance(80s - Duration(1s) * static_cast<int64_t>(nodes.size()));
        const auto removed = f.map.prune_inactive();
        ASSERT_EQ(removed.size(), c.removed);
        for (std::size_t i = 0; i < c.removed; ++i) {
            EXPECT_EQ(removed[i], nodes[i]);
            EXPECT_FALSE(f.map.remote_info(nodes[i]));
        }
    }
    // Used exactly 45 s ago is active; active nodes are never pruned.
    Fixture f;
    std::vector<NodeId> nodes;
    for (int i = 0; i < 40; ++i) {
        nodes.push_back(new_node());
        f.map.add_node_addr(NodeAddr(nodes.back(), f.relay, {}), Source::app());
        f.map.get_send_addrs(f.mapped(nodes.back()), true);
    }
    f.clock->advance(45s);
    EXPECT_TRUE(f.map.prune_inactive().empty());
    f.clock->advance(kNs);
    EXPECT_EQ(f.map.prune_inactive().size(), 10u);
}

TEST(NodeMap, APrunedNodeLeavesNoAddressBehindAndItsLateMessagesFindNothing) {
    Fixture f;
    const auto gone = new_node();
    const auto x = addr("192.0.2.1:1");
    f.map.add_node_addr(NodeAddr(gone, std::nullopt, {x}), Source::app());
    const auto ping = f.map.handle_ping(gone, SendAddr::udp(x), tx())->needs_ping_back;
    ASSERT_TRUE(ping);
    f.map.get_send_addrs(f.mapped(gone), true);  // the least recently used of all
    f.clock->advance(1s);
    for (int i = 0; i < 31; ++i) {
        const auto other = new_node();
        f.map.add_node_addr(NodeAddr(other, f.relay, {}), Source::app());
        f.map.get_send_addrs(f.mapped(other), true);
    }
    f.clock->advance(46s);
    const auto removed = f.map.prune_inactive();
    ASSERT_EQ(removed.size(), 2u);
    EXPECT_EQ(removed.front(), gone);
    EXPECT_FALSE(f.map.remote_info(gone));
    EXPECT_FALSE(f.udp_owner(x));
    // Its id is never reused: a late ping notice finds nothing.
    f.map.notify_ping_sent(ping->id, ping->dst, ping->tx_id, ping->purpose);
    f.map.notify_ping_timeout(ping->id, ping->tx_id);
    EXPECT_EQ(f.map.node_count(), 30u);
}

TEST(NodeMap, OurOwnAddressIsForgottenButTheNodeStays) {
    Fixture f;
    const auto peer = new_node();
    const auto mine = addr("192.0.2.1:1");
    f.map.add_node_addr(NodeAddr(peer, f.relay, {mine}), Source::app());
    const auto before = f.mapped(peer);
    f.map.on_direct_addr_discovered({mine});
    // Its connection runs on over the relay under the same mapped address.
    EXPECT_EQ(f.map.get_quic_mapped_addr_for_node_key(peer), before);
    auto info = f.map.remote_info(peer);
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->addrs.empty());
    EXPECT_TRUE(f.map.conn_type(peer).has_value());
    auto sent = f.map.get_send_addrs(before, true);
    ASSERT_TRUE(sent);
    EXPECT_FALSE(sent->udp);
    EXPECT_EQ(sent->relay, f.relay);
    EXPECT_FALSE(f.udp_owner(mine));
}

TEST(NodeMap, PingsFromStrangersStopMakingNodesWhenTheMapIsFull) {
    Fixture f;
    for (std::size_t i = 0; i < kMaxNodes; ++i) {
        ASSERT_TRUE(f.map.handle_ping(new_node(), SendAddr::relay(f.relay), tx()));
    }
    const auto late = new_node();
    EXPECT_FALSE(f.map.handle_ping(late, SendAddr::relay(f.relay), tx()));
    EXPECT_FALSE(f.map.remote_info(late));
    // The application may still add the nodes it wants.
    f.map.add_node_addr(NodeAddr(late, f.relay, {}), Source::app());
    EXPECT_TRUE(f.map.handle_ping(late, SendAddr::relay(f.relay), tx()));
}

TEST(NodeMap, ConnectionTypeWatchAndRemoteInfo) {
    Fixture f;
    const auto peer = new_node();
    EXPECT_EQ(f.map.conn_type(peer).error().message(), "No endpoint for " + peer.debug_string() + " found");
    const auto x = addr("192.0.2.1:1");
    f.map.add_node_addr(NodeAddr(peer, f.relay, {x}), Source::app());
    auto watch = f.map.conn_type(peer);
    ASSERT_TRUE(watch);
    auto sent = f.map.get_send_addrs(f.mapped(peer), true);
    ASSERT_TRUE(sent);
    for (const auto& action : sent->actions) {
        if (const auto* p = std::get_if<SendPing>(&action); p && !p->dst.is_relay()) {
            f.map.notify_ping_sent(p->id, p->dst, p->tx_id, p->purpose);
            f.clock->advance(3ms);
            f.map.handle_pong(peer, p->dst, disco::Pong{p->tx_id, SendAddr::udp(x)});
        }
    }
    f.clock->advance(kTrustPongReceived);
    f.map.get_send_addrs(f.mapped(peer), true);
    auto info = f.map.remote_info(peer);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->conn_type, ConnectionType::mixed(x, f.relay));
    EXPECT_EQ(watch->try_updated()->value(), ConnectionType::mixed(x, f.relay));
    // The relay path has no pong: a mixed connection has no latency.
    EXPECT_FALSE(info->latency);
    ASSERT_EQ(info->addrs.size(), 1u);
    EXPECT_EQ(info->addrs[0].latency, 3ms);
}

TEST(NodeMap, APingTimesOutFiveSecondsAfterItWentOutUnlessItsPongCame) {
    Fixture f;
    const auto peer = new_node();
    const auto x = addr("192.0.2.1:1");
    f.map.add_node_addr(NodeAddr(peer, std::nullopt, {x}), Source::app());
    const auto sent = f.map.get_send_addrs(f.mapped(peer), true);
    ASSERT_TRUE(sent && !sent->actions.empty());
    const std::size_t id = std::get<SendPing>(sent->actions.front()).id;
    int woken = 0;
    const rt::Waker waker([&] { ++woken; });
    // No ping pending: nothing due, nothing to wait for but the next ping.
    auto taken = f.map.take_expired_pings(waker);
    EXPECT_TRUE(taken.due.empty());
    EXPECT_FALSE(taken.next);
    const Instant t0 = f.clock->now();
    const auto answered = tx(), unanswered = tx(), later = tx();
    f.map.notify_ping_sent(id, SendAddr::udp(x), answered, DiscoPingPurpose::Discovery);
    EXPECT_EQ(woken, 1);
    f.map.notify_ping_sent(id, SendAddr::udp(x), unanswered, DiscoPingPurpose::Discovery);
    f.map.handle_pong(peer, SendAddr::udp(x), disco::Pong{answered, SendAddr::udp(x)});
    f.clock->advance(1s);
    f.map.notify_ping_sent(id, SendAddr::udp(x), later, DiscoPingPurpose::StayinAlive);
    EXPECT_EQ(woken, 1);  // the waker is called once, for the first ping
    const auto due_at = [&](Duration since_t0) {
        f.clock->advance(t0 + since_t0 - f.clock->now());
        std::vector<disco::TransactionId> out;
        for (const auto& ping : f.map.take_expired_pings(waker).due) {
            EXPECT_EQ(ping.id, id);
            out.push_back(ping.tx);
        }
        return out;
    };
    struct Step {
        Duration at;
        std::vector<disco::TransactionId> due;
    };
    const Step steps[] = {
        {kPingTimeout - kNs, {}},
        {kPingTimeout, {unanswered}},  // the answered one lapses unseen
        {kPingTimeout, {}},            // each expiry is handed out once
        {kPingTimeout + 1s - kNs, {}},
        {kPingTimeout + 1s, {later}},
    };
    for (const auto& step : steps) {
        EXPECT_EQ(due_at(step.at), step.due) << debug_duration(step.at);
    }
    taken = f.map.take_expired_pings(waker);
    EXPECT_FALSE(taken.next);
    // Between deadlines the next one is named.
    const auto next = tx();
    f.map.notify_ping_sent(id, SendAddr::udp(x), next, DiscoPingPurpose::Discovery);
    EXPECT_EQ(woken, 2);
    EXPECT_EQ(f.map.take_expired_pings(waker).next, f.clock->now() + kPingTimeout);
}

TEST(NodeMap, InactiveNodesAreThoseUnusedForMoreThanFortyFiveSeconds) {
    Fixture f;
    const auto used = new_node(), never = new_node();
    f.map.add_node_addr(NodeAddr(used, f.relay, {}), Source::app());
    f.map.add_node_addr(NodeAddr(never, f.relay, {}), Source::app());
    std::unordered_map<std::size_t, NodeState> nodes;
    auto state = [&](const NodeId& id, bool active) {
        return NodeState(nodes.size(), {id, f.relay, active, Source::app()}, f.clock, f.metrics);
    };
    nodes.emplace(0, state(used, true));
    nodes.emplace(1, state(never, false));
    const Instant start = f.clock->now();
    EXPECT_EQ(select_inactive_nodes(nodes, start + 45s).size(), 1u);
    const auto both = select_inactive_nodes(nodes, start + 45s + kNs);
    EXPECT_EQ(both.size(), 2u);
}

// The road of one connection, told with two node maps and the messages
// carried by hand: relay only, then a call-me-maybe, pings both ways, a
// pong that makes the path direct, and relay again once trust lapses.
TEST(NodeMap, TheRoadOfOneConnection) {
    Fixture f;
    NodeMap& a = f.map;
    NodeMap b({}, f.metrics, f.clock);
    const auto a_id = new_node(), b_id = new_node();
    const auto a_addr = addr("192.0.2.1:1"), b_addr = addr("192.0.2.2:2");
    a.add_node_addr(NodeAddr(b_id, f.relay, {}), Source::app());
    const auto to_b = *a.get_quic_mapped_addr_for_node_key(b_id);

    // The first transmit finds only the relay, and asks for a full ping
    // with a call-me-maybe.
    auto first = *a.get_send_addrs(to_b, true);
    EXPECT_FALSE(first.udp);
    EXPECT_EQ(first.relay, f.relay);
    ASSERT_EQ(first.actions.size(), 2u);
    const auto relay_ping = std::get<SendPing>(first.actions[0]);
    EXPECT_TRUE(relay_ping.dst.is_relay());
    EXPECT_EQ(std::get<SendCallMeMaybe>(first.actions[1]).dst_node, b_id);
    a.notify_ping_sent(relay_ping.id, relay_ping.dst, relay_ping.tx_id, relay_ping.purpose);

    // Through the relay, `b` meets `a` by its ping and answers it there.
    ASSERT_TRUE(b.handle_ping(a_id, SendAddr::relay(f.relay), relay_ping.tx_id));
    a.handle_pong(b_id, SendAddr::relay(f.relay), disco::Pong{relay_ping.tx_id, SendAddr::relay(f.relay)});
    EXPECT_TRUE(a.remote_info(b_id)->relay_url->latency);

    // The call-me-maybe lists `a`'s address: `b` pings it.
    const auto pings = b.handle_call_me_maybe(a_id, disco::CallMeMaybe{{a_addr}});
    const SendPing* b_ping = nullptr;
    for (const auto& action : pings) {
        if (const auto* p = std::get_if<SendPing>(&action); p && p->dst == SendAddr::udp(a_addr)) b_ping = p;
    }
    ASSERT_NE(b_ping, nullptr);
    b.notify_ping_sent(b_ping->id, b_ping->dst, b_ping->tx_id, b_ping->purpose);

    // It arrives over UDP: a new path, answered with a pong and a ping back.
    const auto handled = a.handle_ping(b_id, SendAddr::udp(b_addr), b_ping->tx_id);
    ASSERT_TRUE(handled);
    EXPECT_EQ(handled->role, PingRole::NewPath);
    ASSERT_TRUE(handled->needs_ping_back);
    EXPECT_EQ(handled->needs_ping_back->dst, SendAddr::udp(b_addr));
    b.handle_pong(a_id, SendAddr::udp(a_addr), disco::Pong{b_ping->tx_id, SendAddr::udp(b_addr)});
    EXPECT_EQ(b.get_send_addrs(*b.get_quic_mapped_addr_for_node_key(a_id), true)->udp, a_addr);

    // The ping back's pong makes `b_addr` a's best address.
    const auto& back = *handled->needs_ping_back;
    a.notify_ping_sent(back.id, back.dst, back.tx_id, back.purpose);
    f.clock->advance(4ms);
    EXPECT_EQ(b.handle_ping(a_id, SendAddr::udp(a_addr), back.tx_id)->role, PingRole::Activate);
    a.handle_pong(b_id, SendAddr::udp(b_addr), disco::Pong{back.tx_id, SendAddr::udp(a_addr)});
    auto direct = *a.get_send_addrs(to_b, true);
    EXPECT_EQ(direct.udp, b_addr);
    EXPECT_FALSE(direct.relay);
    EXPECT_EQ(a.conn_type(b_id)->get().value(), ConnectionType::direct(b_addr));
    EXPECT_EQ(a.receive_udp(b_addr)->first, b_id);

    // Without payload or pongs the trust lapses after 6.5 s: UDP and relay.
    f.clock->advance(kTrustPongReceived);
    auto mixed = *a.get_send_addrs(to_b, true);
    EXPECT_EQ(mixed.udp, b_addr);
    EXPECT_EQ(mixed.relay, f.relay);
    EXPECT_EQ(a.conn_type(b_id)->get().value(), ConnectionType::mixed(b_addr, f.relay));
    // a: none to relay, relay to direct, direct to mixed; b: none to direct
    // (both maps share the counters).
    EXPECT_EQ(f.metrics->num_relay_conns_added.load(), 2u);
    EXPECT_EQ(f.metrics->num_relay_conns_removed.load(), 1u);
    EXPECT_EQ(f.metrics->num_direct_conns_added.load(), 2u);
    EXPECT_EQ(f.metrics->nodes_contacted_directly.load(), 2u);
}

}  // namespace
}  // namespace pellix
