/*
 * Drives NodeState and PathState with a manual clock that moves only when a test advances it, so
 * every elapsed time a rule sees is exact. A Fixture builds a node for a freshly generated peer
 * key, with or without a relay. Its helpers simulate a ping answered after a chosen latency and
 * collect the destinations of returned ping actions. Most tests are tables whose cases sit on both
 * sides of a bound, often one nanosecond apart, so each threshold is pinned from below and above.
 * Cases that need an untouched node build a new Fixture.
 */
#include "pellix/magicsock/node_map/node_state.hpp"

#include <gtest/gtest.h>

#include "platform/runtime/testing/manual_clock.hpp"

namespace pellix {
namespace {

namespace rt = selvras::rt;
using namespace std::chrono_literals;
// One nanosecond, the smallest Duration step; adding it to a bound gives the first instant past
// that bound.
constexpr Duration kNs{1};

// Dereferences the parse result unchecked, so every literal address in these tests must parse.
SocketAddr addr(std::string_view text) { return *SocketAddr::parse(text); }

struct Fixture {
    // Time starts at a fixed nonzero instant and moves only through advance, so tests can compare
    // instants for exact equality.
    std::shared_ptr<rt::testing::ManualClock> clock = std::make_shared<rt::testing::ManualClock>(1'700'000'000);
    // Shared with the node so tests can read its counters directly.
    std::shared_ptr<MagicsockMetrics> metrics = std::make_shared<MagicsockMetrics>();
    NodeId peer = SecretKey::generate().public_key();
    RelayUrl relay = *RelayUrl::parse("https://relay.test./");

    // The node is created from the app source with an optional relay, and the direct addresses
    // then go through the same update call later steps use, with no relay passed there.
    NodeState node(bool with_relay, std::set<SocketAddr> direct = {}, bool active = false) {
        NodeState out(0, {peer, with_relay ? std::optional(relay) : std::nullopt, active, Source::app()}, clock,
                      metrics);
        out.update_from_node_addr(std::nullopt, direct, Source::app());
        return out;
    }
    Instant now() const { return clock->now(); }
    void advance(Duration d) { clock->advance(d); }

    // A ping to `to` answered after `latency`: the path gets a pong and the
    // address is offered as best.
    void ponged(NodeState& n, const SocketAddr& to, Duration latency) {
        // A fresh transaction id per call, so the pong below matches this ping alone.
        const auto tx = disco::TransactionId::random();
        // Recording the ping gives the pong a sent transaction to match; the latency the node sees
        // is the time advanced between the two.
        n.ping_sent(SendAddr::udp(to), tx, DiscoPingPurpose::Discovery);
        advance(latency);
        // The pong's reported source address is arbitrary; the path that counts is `to`, the one
        // it arrived on.
        ASSERT_TRUE(n.handle_pong(disco::Pong{tx, SendAddr::udp(addr("192.0.2.99:1"))}, SendAddr::udp(to)));
    }
    // Keeps the destination of each SendPing action and drops every other PingAction alternative.
    std::vector<SendAddr> ping_destinations(const std::vector<PingAction>& actions) {
        std::vector<SendAddr> out;
        for (const auto& a : actions) {
            if (const auto* p = std::get_if<SendPing>(&a)) out.push_back(p->dst);
        }
        return out;
    }
};

// A fresh path gets a first ping, a repeat of the same transaction id and then a new id after
// `gap`; the window is inclusive, so 7.5 s is still a heartbeat and one nanosecond more
// reactivates.
TEST(PathState, PingRolesFollowTheHeartbeatWindow) {
    Fixture f;
    const auto a = disco::TransactionId::random(), b = disco::TransactionId::random();
    struct Case {
        Duration gap;
        PingRole role;
    };
    const Case cases[] = {{5s, PingRole::LikelyHeartbeat},
                          {7500ms, PingRole::LikelyHeartbeat},
                          {7500ms + kNs, PingRole::Activate}};
    for (const auto& c : cases) {
        PathState path(f.peer, SendAddr::udp(addr("192.0.2.1:1")), Source::app(), f.now());
        // A path with no ping on record activates whatever the time.
        EXPECT_EQ(path.handle_ping(a, f.now()), PingRole::Activate);  // the first ping ever
        const Instant first = path.last_got_ping->first;
        // Duplicates are found by transaction id alone, so even a late repeat is a duplicate.
        EXPECT_EQ(path.handle_ping(a, f.now() + c.gap), PingRole::Duplicate);
        EXPECT_EQ(path.last_got_ping->first, first);  // a duplicate changes nothing
        // The new id is measured from the first ping's time, since the duplicate did not move it.
        EXPECT_EQ(path.handle_ping(b, f.now() + c.gap), c.role) << debug_duration(c.gap);
    }
}

// The same address is reported again by several sources after a pong. Each source appears once, in
// the order first seen, and a repeat only resets its time. The pong record is never touched.
TEST(NodeState, AKnownAddressRenewsItsSourceAndKeepsItsHistory) {
    Fixture f;
    const auto x = addr("192.0.2.1:1");
    auto n = f.node(false, {x});
    f.ponged(n, x, 2ms);
    // The pong's time, which every step expects unchanged.
    const Instant first = f.now();
    f.advance(1s);
    struct Step {
        Source source;
        std::vector<std::pair<Source, Duration>> sources;  // by the time since, after the step
    };
    const Step steps[] = {
        {Source::app(), {{Source::app(), 0s}}},  // the same source: its time moves, no second entry
        {Source::discovery("dns"), {{Source::app(), 1s}, {Source::discovery("dns"), 0s}}},
        {Source::named_app("a"), {{Source::app(), 2s}, {Source::discovery("dns"), 1s}, {Source::named_app("a"), 0s}}},
        {Source::discovery("dns"), {{Source::app(), 3s}, {Source::discovery("dns"), 0s}, {Source::named_app("a"), 1s}}},
    };
    for (const auto& step : steps) {
        n.update_from_node_addr(std::nullopt, {x}, step.source);
        // Paths are keyed by IpPort, so the socket address is converted for the lookup.
        const auto& path = n.udp_paths().paths.at(IpPort::from(x));
        std::vector<std::pair<Source, Duration>> seen;
        // Ages are measured from each source's last report to the current time.
        for (const auto& [source, at] : path.sources) seen.emplace_back(source, elapsed(at, f.now()));
        EXPECT_EQ(seen, step.sources) << step.source.debug_string();
        // The pong stays: only the source's time changed.
        ASSERT_TRUE(path.recent_pong);
        EXPECT_EQ(path.recent_pong->pong_at, first);
        f.advance(1s);
    }
}

// Pings recorded exactly 5 s ago keep both paths out of a full ping; one nanosecond later the
// relay and the direct path are both due again.
TEST(NodeState, FullPingsSkipPathsPingedWithinFiveSeconds) {
    struct Case {
        Duration since;
        bool pinged;
    };
    for (const auto& c : {Case{5s, false}, Case{5s + kNs, true}}) {
        Fixture f;
        auto n = f.node(true, {addr("192.0.2.1:1")});
        const auto first = n.send_pings(f.now());
        ASSERT_EQ(f.ping_destinations(first).size(), 2u);  // the relay and the direct path
        for (const auto& dst : f.ping_destinations(first)) {
            // Only pings reported as sent start the hold; the second part below shows unreported
            // ones come straight back.
            n.ping_sent(dst, disco::TransactionId::random(), DiscoPingPurpose::Discovery);
        }
        f.advance(c.since);
        EXPECT_EQ(f.ping_destinations(n.send_pings(f.now())).size(), c.pinged ? 2u : 0u) << debug_duration(c.since);
    }
    // Pings never reported sent are due again at once.
    Fixture f;
    auto n = f.node(false, {addr("192.0.2.1:1")});
    EXPECT_EQ(n.send_pings(f.now()).size(), 1u);
    EXPECT_EQ(n.send_pings(f.now()).size(), 1u);
    // Nothing to ping still counts as a full ping.
    auto empty = f.node(false);
    EXPECT_TRUE(empty.send_pings(f.now()).empty());
    // The full-ping time is set to now even though no action came back.
    EXPECT_EQ(empty.last_full_ping(), f.now());
}

// After a pong the best address alone is returned up to 6499 ms; from 6500 ms the relay comes with
// it while the direct address is still returned.
TEST(NodeState, TrustOfTheBestAddressLastsSixAndAHalfSeconds) {
    Fixture f;
    const auto path = addr("192.0.2.1:1");
    auto n = f.node(true, {path});
    f.ponged(n, path, 2ms);
    const Instant confirmed = f.now();
    struct Step {
        Duration at;  // after the pong
        bool relay_too;
    };
    for (const auto& s : {Step{6499ms, false}, Step{6500ms, true}}) {
        // Sets the clock to an absolute offset from the pong, whatever earlier steps advanced.
        f.clock->advance(confirmed + s.at - f.now());
        const auto sent = n.get_send_addrs(true);
        EXPECT_EQ(sent.udp, path);
        EXPECT_EQ(sent.relay.has_value(), s.relay_too) << debug_duration(s.at);
    }
    // Payload on the best address renews the trust from its arrival.
    n.receive_udp(IpPort::from(path), f.now());
    // Payload sets the trust to its arrival time plus kTrustPongReceived.
    EXPECT_EQ(n.udp_paths().best_addr.inner()->trust_until, f.now() + kTrustPongReceived);
    // An offer of the same address at exactly the deadline still finds it
    // trusted: it only renews the trust, the latency stays.
    auto best = n.udp_paths().best_addr;
    const Instant deadline = *best.inner()->trust_until;
    best.offer(path, 50ms, TrustSource::PongReceived, deadline, deadline);
    EXPECT_EQ(best.inner()->addr.latency, 2ms);
    // The renewed trust counts from the offer's instant, here the old deadline.
    EXPECT_EQ(best.inner()->trust_until, deadline + kTrustPongReceived);
    // A different address of equal latency does not replace a trusted one.
    best.offer(addr("192.0.2.2:1"), 2ms, TrustSource::PongReceived, f.now(), f.now());
    EXPECT_EQ(best.addr(), path);
}

// A timed-out keep-alive ping on the best path clears the best address and the path's pong when
// its last payload is 6 s old, but keeps both when it is 4 s old. The timed-out ping's record is
// cleared either way.
TEST(NodeState, AMissedPongClearsTheBestAddressOnlyOfADeadPath) {
    struct Case {
        Duration payload_ago;  // when the ping times out
        bool kept;
    };
    for (const auto& c : {Case{4s, true}, Case{6s, false}}) {
        Fixture f;
        const auto path = addr("192.0.2.1:1");
        auto n = f.node(false, {path});
        f.ponged(n, path, 1ms);
        // Ages the pong by 10 s, so the payload that follows is the path's freshest sign of life.
        f.advance(10s);
        n.receive_udp(IpPort::from(path), f.now());
        const auto tx = disco::TransactionId::random();
        n.ping_sent(SendAddr::udp(path), tx, DiscoPingPurpose::StayinAlive);
        f.advance(c.payload_ago);
        n.ping_timeout(tx);
        EXPECT_EQ(n.udp_paths().best_addr.addr().has_value(), c.kept) << debug_duration(c.payload_ago);
        EXPECT_EQ(n.udp_paths().paths.at(IpPort::from(path)).recent_pong.has_value(), c.kept);
        EXPECT_FALSE(n.udp_paths().paths.at(IpPort::from(path)).last_ping.has_value());
    }
    // A ping to another address never touches the best address.
    Fixture f;
    const auto best = addr("192.0.2.1:1"), other = addr("192.0.2.2:1");
    auto n = f.node(false, {best, other});
    f.ponged(n, best, 1ms);
    const auto tx = disco::TransactionId::random();
    n.ping_sent(SendAddr::udp(other), tx, DiscoPingPurpose::Discovery);
    // An hour, far past any bound, so only the address the ping went to decides what is cleared.
    f.advance(1h);
    n.ping_timeout(tx);
    EXPECT_EQ(n.udp_paths().best_addr.addr(), best);
    n.ping_timeout(tx);  // already settled: nothing
}

TEST(NodeState, FullPingAndKeepAliveBounds) {
    // A slow best address gets a full ping every 60 whole seconds; 5 ms is not slow.
    struct Slow {
        Duration latency;
        Duration since_full_ping;
        bool wanted;
    };
    // Both conditions must hold: latency strictly above 5 ms and at least 60 s since the full
    // ping.
    const Slow slow[] = {{5ms, 60s, false}, {5ms + kNs, 59s, false}, {5ms + kNs, 60s, true}};
    for (const auto& c : slow) {
        Fixture f;
        const auto path = addr("192.0.2.1:1");
        auto n = f.node(false, {path});
        // Records the full ping's time, the base from which since_full_ping counts.
        n.send_pings(f.now());
        f.ponged(n, path, c.latency);
        // Subtracts the latency the ponged helper already advanced, so exactly since_full_ping
        // passes after the full ping.
        f.advance(c.since_full_ping - c.latency);
        n.receive_udp(IpPort::from(path), f.now());  // keeps the address trusted
        EXPECT_EQ(n.want_call_me_maybe(f.now()), c.wanted) << debug_duration(c.latency);
    }
    // Keep-alive pings: at least 2 whole seconds after the last ping on the
    // best address.
    for (const auto& [gap, ping] : {std::pair{Duration(1900ms), false}, std::pair{Duration(2s), true}}) {
        Fixture f;
        const auto path = addr("192.0.2.1:1");
        auto n = f.node(false, {path});
        n.send_pings(f.now());
        f.ponged(n, path, 1ms);
        // A keep-alive ping recorded right after the pong starts the two-second count.
        n.ping_sent(SendAddr::udp(path), disco::TransactionId::random(), DiscoPingPurpose::StayinAlive);
        f.advance(gap);
        n.receive_udp(IpPort::from(path), f.now());  // in use, and the address stays trusted
        const auto actions = n.stayin_alive();
        // Requires exactly one action, checked first, and that it be a StayinAlive ping; std::get
        // would throw on any other alternative.
        const bool pinged =
            actions.size() == 1 && std::get<SendPing>(actions[0]).purpose == DiscoPingPurpose::StayinAlive;
        EXPECT_EQ(pinged, ping) << debug_duration(gap);
    }
    // Only a session used within 45 s (45 s itself included) is kept alive.
    for (const auto& [idle, active] : {std::pair{Duration(45s), true}, std::pair{Duration(45s + kNs), false}}) {
        Fixture f;
        auto n = f.node(false, {addr("192.0.2.1:1")});
        // The send lookup at the start is the session's last use.
        n.get_send_addrs(true);
        f.advance(idle);
        EXPECT_EQ(!n.stayin_alive().empty(), active) << debug_duration(idle);
    }
}

TEST(NodeState, PruningKeepsTwentyDeadPaths) {
    struct Case {
        std::size_t dead;
        bool one_never_alive;
        std::size_t pruned;
    };
    // With 21 dead paths, one of which never showed life, just that one is removed. With 20, none
    // are. With 25 that all showed life once, 5 are removed, so at most twenty dead paths stay.
    for (const auto& c : {Case{21, true, 1}, Case{20, true, 0}, Case{25, false, 5}}) {
        Fixture f;
        auto n = f.node(false);
        std::set<SocketAddr> dead;
        for (std::size_t i = 0; i < c.dead; ++i) {
            dead.insert(SocketAddr::v4({192, 0, 2, static_cast<uint8_t>(i + 1)}, 1));
        }
        n.update_from_node_addr(std::nullopt, dead, Source::app());
        // Every path but the first heard from once, at a different time.
        for (const auto& a : dead) {
            if (a == *dead.begin() && c.one_never_alive) continue;
            n.receive_udp(IpPort::from(a), f.now());  // payload: a sign of life
            // Spaces the signs of life one second apart, so every path has a different age.
            f.advance(1s);
        }
        // The newest payload is now 121 s old, past the 120 s life window checked below.
        f.advance(121s);
        n.prune_direct_addresses();
        EXPECT_EQ(n.udp_paths().paths.size(), c.dead - c.pruned);
        if (c.one_never_alive && c.pruned > 0) {
            EXPECT_FALSE(n.udp_paths().paths.contains(IpPort::from(*dead.begin())));
        }
    }
    // Life within 120 s (to the nanosecond) protects a path among 100 dead.
    Fixture f;
    auto n = f.node(false);
    std::set<SocketAddr> dead;
    for (int i = 0; i < 100; ++i) {
        dead.insert(SocketAddr::v4({198, 51, static_cast<uint8_t>(i / 200), static_cast<uint8_t>(i % 200 + 1)}, 1));
    }
    n.update_from_node_addr(std::nullopt, dead, Source::app());
    const auto exactly = addr("192.0.2.1:1"), recent = addr("192.0.2.2:1");
    // Adds two more paths; the hundred stay known, since pruning later keeps twenty of them beside
    // these two.
    n.update_from_node_addr(std::nullopt, {exactly, recent}, Source::app());
    n.receive_udp(IpPort::from(exactly), f.now());
    f.advance(1s);
    n.receive_udp(IpPort::from(recent), f.now());
    // `exactly` is now 120 s past its payload and `recent` 119 s, and both are kept.
    f.advance(119s);
    n.prune_direct_addresses();
    // Twenty dead paths plus the two live ones.
    EXPECT_EQ(n.udp_paths().paths.size(), 22u);
    EXPECT_TRUE(n.udp_paths().paths.contains(IpPort::from(exactly)));
    EXPECT_TRUE(n.udp_paths().paths.contains(IpPort::from(recent)));
}

TEST(NodeState, ConnectionTypeChangesAreCounted) {
    Fixture f;
    const auto path = addr("192.0.2.1:1");
    auto n = f.node(false);
    auto& m = *f.metrics;
    auto counts = [&] {
        return std::array<uint64_t, 4>{m.num_direct_conns_added.load(), m.num_direct_conns_removed.load(),
                                       m.num_relay_conns_added.load(), m.num_relay_conns_removed.load()};
    };
    struct Step {
        const char* what;
        std::function<void()> change;
        ConnectionType::Kind kind;
        std::array<uint64_t, 4> counts;  // direct added/removed, relay added/removed
    };
    // Counts are cumulative. Moving from direct to mixed adds a relay count and removes a direct
    // one, the pong's move to direct does the reverse, and so does the lapse of trust. Forgetting
    // the path moves the kind to Relay without touching a counter.
    const Step steps[] = {
        {"nothing known", [] {}, ConnectionType::Kind::None, {0, 0, 0, 0}},
        {"an unconfirmed path, no relay", [&] { n.update_from_node_addr(std::nullopt, {path}, Source::app()); },
         ConnectionType::Kind::Direct, {1, 0, 0, 0}},
        {"a relay too", [&] { n.update_from_node_addr(f.relay, {}, Source::app()); }, ConnectionType::Kind::Mixed,
         {1, 1, 2, 0}},
        {"a pong", [&] { f.ponged(n, path, 1ms); }, ConnectionType::Kind::Direct, {2, 1, 2, 1}},
        {"trust lapsed", [&] { f.advance(kTrustPongReceived); }, ConnectionType::Kind::Mixed, {2, 2, 3, 1}},
        {"path gone", [&] { n.forget_direct_path(IpPort::from(path), BestAddrClearReason::Inactive); },
         ConnectionType::Kind::Relay, {2, 2, 3, 1}},
    };
    for (const auto& s : steps) {
        // Names the failing step in assertion output.
        SCOPED_TRACE(s.what);
        s.change();
        n.get_send_addrs(true);
        EXPECT_EQ(n.conn_type().get().kind, s.kind);
        EXPECT_EQ(counts(), s.counts);
    }
    // Adding the relay with no best address counted the relay once more
    // (above: 2); the contacts are counted once each.
    EXPECT_EQ(m.nodes_contacted.load(), 1u);
    EXPECT_EQ(m.nodes_contacted_directly.load(), 1u);
}

// A call-me-maybe lists seven unusable addresses and 40 usable ones. Only 32 become paths.
TEST(NodeState, ACallMeMaybeMakesPathsOfAtMostThirtyTwoUsableAddressesAndPingsArePaced) {
    Fixture f;
    auto n = f.node(true);
    disco::CallMeMaybe message;
    message.my_numbers = {addr("0.0.0.0:1"), addr("224.0.0.1:1"), addr("255.255.255.255:1"), addr("192.0.2.1:0"),
                          addr("[::]:1"), addr("[ff02::1]:1"), addr("[fe80::1]:1")};
    // Forty usable addresses, more than the 32 paths kept.
    for (int i = 0; i < 40; ++i) {
        message.my_numbers.push_back(SocketAddr::v4({203, 0, 113, static_cast<uint8_t>(i + 1)}, 7));
    }
    const auto first = f.ping_destinations(n.handle_call_me_maybe(message));
    EXPECT_EQ(n.udp_paths().paths.size(), 32u);
    EXPECT_EQ(n.udp_paths().paths.begin()->first, IpPort::from(addr("203.0.113.1:7")));
    // The relay and the 32 direct paths.
    EXPECT_EQ(first.size(), 33u);
    // The same message again at once: the paths are due again (a
    // call-me-maybe clears their ping times), but the node's direct pings for
    // this interval are spent; only the relay is pinged.
    EXPECT_EQ(f.ping_destinations(n.handle_call_me_maybe(message)).size(), 1u);
    // Once kPingTimeout has passed, the direct pings are allowed again, so all 33 return.
    f.advance(kPingTimeout);
    EXPECT_EQ(f.ping_destinations(n.handle_call_me_maybe(message)).size(), 33u);
}

// A call-me-maybe listing only the best address keeps that address's trust and pong but drops the
// other path's pong. An empty one clears the best address's trust and the last call-me-maybe time.
TEST(NodeState, ACallMeMaybeWithoutTheBestAddressClearsItsTrust) {
    Fixture f;
    const auto best = addr("192.0.2.1:1"), other = addr("192.0.2.2:1");
    auto n = f.node(true, {best, other});
    f.ponged(n, best, 1ms);
    f.ponged(n, other, 1ms);
    // A message whose my_numbers holds only the best address.
    n.handle_call_me_maybe(disco::CallMeMaybe{{best}});
    EXPECT_TRUE(n.udp_paths().best_addr.inner()->trust_until.has_value());
    EXPECT_TRUE(n.udp_paths().paths.at(IpPort::from(best)).recent_pong.has_value());
    EXPECT_FALSE(n.udp_paths().paths.at(IpPort::from(other)).recent_pong.has_value());
    n.handle_call_me_maybe(disco::CallMeMaybe{});
    EXPECT_FALSE(n.udp_paths().best_addr.inner()->trust_until.has_value());
    EXPECT_FALSE(n.last_call_me_maybe().has_value());
}

TEST(NodeState, AResetForgetsTheBestAddressButNotThePongs) {
    Fixture f;
    const auto fast = addr("192.0.2.1:1"), slow = addr("192.0.2.2:1");
    auto n = f.node(false, {fast, slow});
    // The slow path is ponged first, so the fast pong is the most recent and the lowest latency.
    f.ponged(n, slow, 9ms);
    f.ponged(n, fast, 3ms);
    n.reset();
    EXPECT_TRUE(n.udp_paths().best_addr.is_empty());
    EXPECT_FALSE(n.last_full_ping().has_value());
    const Instant pong_at = n.udp_paths().paths.at(IpPort::from(fast)).recent_pong->pong_at;
    // With no best address, the lookup picks the lowest-latency ponged path and trusts it for
    // kTrustLowestLatencyPath counted from that pong's time, not from now.
    EXPECT_EQ(n.get_send_addrs(false).udp, fast);
    EXPECT_EQ(n.udp_paths().best_addr.inner()->trust_until, pong_at + kTrustLowestLatencyPath);
}

TEST(NodeState, PathSummaryText) {
    Fixture f;
    auto n = f.node(false, {addr("192.0.2.1:1"), addr("192.0.2.2:1")});
    n.receive_udp(IpPort::from(addr("192.0.2.1:1")), f.now());
    // Both paths were reported by the app when the node was built, so both sources read 45 s.
    f.advance(45s);
    EXPECT_EQ(summarize_node_paths(n.udp_paths().paths, f.now()),
              "[192.0.2.1:1{ active last-source: app(45s ago)}, 192.0.2.2:1{ last-source: app(45s ago)}]");
    // A payload 45 s old still marks the path active; one nanosecond later the mark is gone and
    // the age shows all nine fraction digits.
    f.advance(kNs);
    EXPECT_EQ(summarize_node_paths(n.udp_paths().paths, f.now()),
              "[192.0.2.1:1{ last-source: app(45.000000001s ago)}, 192.0.2.2:1{ last-source: app(45.000000001s ago)}]");
    EXPECT_EQ(summarize_node_paths({}, f.now()), "[]");
}

// A candidate beats the current address only if it differs and is strictly faster. The IPv6 side,
// candidate or current, counts at nine tenths of its latency. An IPv4 candidate of 9.5 ms thus
// loses to IPv6 at 10 ms (counted 9 ms), while 8 ms wins.
TEST(AddrLatency, IPv6WinsWithinTenPercent) {
    struct Case {
        const char* candidate;
        Duration candidate_latency;
        const char* current;
        Duration current_latency;
        bool beats;
    };
    const Case cases[] = {
        {"192.0.2.1:1", 10ms, "192.0.2.1:1", 20ms, false},        // the same address
        {"192.0.2.2:1", 10ms, "192.0.2.1:1", 20ms, true},
        {"192.0.2.2:1", 20ms, "192.0.2.1:1", 20ms, false},
        {"[2001:db8::1]:1", 10ms, "192.0.2.1:1", 9ms + 1ns, true},   // 10 ms / 10 * 9 = 9 ms
        {"[2001:db8::1]:1", 10ms, "192.0.2.1:1", 9ms, false},
        {"192.0.2.1:1", 9500us, "[2001:db8::1]:1", 10ms, false},     // the IPv6 address holds
        {"192.0.2.1:1", 8ms, "[2001:db8::1]:1", 10ms, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ((AddrLatency{addr(c.candidate), c.candidate_latency}.beats({addr(c.current), c.current_latency})),
                  c.beats)
            << c.candidate << " " << debug_duration(c.candidate_latency) << " against " << c.current;
    }
    // Trailing zeros of the fraction are dropped and the unit follows the size.
    EXPECT_EQ(debug_duration(1500ms), "1.5s");
    EXPECT_EQ(debug_duration(250ms), "250ms");
    EXPECT_EQ(debug_duration(7ns), "7ns");
}

}  // namespace
}  // namespace pellix
