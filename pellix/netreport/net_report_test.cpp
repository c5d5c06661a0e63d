// The network-report actor and the report generation on a manual clock: the
// relay election and its history, the forced full reports, the STUN
// demultiplexing, the busy refusal, the enough-relays abort, the timers.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "pellix/netreport/net_report.hpp"
#include "pellix/netreport/port_mapping.hpp"
#include "pellix/netreport/testing/stun_server.hpp"
#include "platform/runtime/test_util.hpp"
#include "platform/runtime/testing/manual_clock.hpp"

namespace pellix::netreport {
namespace {

using namespace std::chrono_literals;
using selvras::rt::testing::ManualClock;
using selvras::rt::testing::settle;
namespace rt = selvras::rt;

RelayUrl url(const std::string& name) { return *RelayUrl::parse("https://" + name + ".example/"); }

// ---------------------------------------------------------------- election

TEST(ReportHistory, ElectionWithStickinessAndTheFiveMinuteWindow) {
    ManualClock clock(1'700'000'000);
    const Instant t0 = clock.now();
    auto report = [](std::vector<std::pair<std::string, Duration>> latencies) {
        Report r;
        for (auto& [n, l] : latencies) r.relay_latency.update_min(url(n), l);
        return r;
    };
    struct Step {
        std::string name;
        Duration at;
        Report report;
        std::optional<std::string> preferred;
    };
    const std::vector<Step> steps = {
        {"first report: the lowest latency", 0s, report({{"a", 30ms}, {"b", 40ms}}), "a"},
        {"a tie goes to the smaller URL", 10s, report({{"b", 30ms}, {"a", 30ms}}), "a"},
        {"21 ms does not beat 30 ms", 20s, report({{"a", 30ms}, {"b", 21ms}}), "a"},
        {"20.000001 ms does not either", 30s, report({{"a", 30ms}, {"b", 20'000'001ns}}), "a"},
        {"20 ms switches", 40s, report({{"a", 30ms}, {"b", 20ms}}), "b"},
        {"the previous relay unmeasured: no stickiness", 50s, report({{"c", 90ms}, {"d", 95ms}}), "c"},
        {"b's 20 ms of 40 s is still its rank", 200s, report({{"b", 60ms}, {"c", 45ms}}), "b"},
        {"no latencies: no preferred relay", 210s, report({}), std::nullopt},
        {"past 300 s the old 20 ms no longer counts", 341s, report({{"b", 60ms}, {"c", 45ms}}), "c"},
    };
    ReportHistory history(t0);
    for (const Step& s : steps) {
        auto stored = history.add_report(s.report, t0 + s.at);
        if (s.preferred) {
            ASSERT_TRUE(stored->preferred_relay.has_value()) << s.name;
            EXPECT_EQ(*stored->preferred_relay, url(*s.preferred)) << s.name;
        } else {
            EXPECT_FALSE(stored->preferred_relay.has_value()) << s.name;
        }
        EXPECT_EQ(history.last(), stored);
    }
    EXPECT_LE(history.size(), 4u);  // the reports older than 300 s were pruned
}

TEST(ReportHistory, ForcedFullReports) {
    ManualClock clock(1'700'000'000);
    const Instant t0 = clock.now();
    ReportHistory history(t0);
    history.add_report(Report{}, t0);
    EXPECT_FALSE(history.take_full_report_due(t0 + 300s));  // exactly 300 s: not yet
    EXPECT_NE(history.last(), nullptr);
    EXPECT_TRUE(history.take_full_report_due(t0 + 300s + 1ns));
    EXPECT_EQ(history.last(), nullptr);  // planned from scratch
    EXPECT_FALSE(history.take_full_report_due(t0 + 301s));

    Report portal;
    portal.captive_portal = true;  // and no UDP
    history.add_report(portal, t0 + 302s);
    EXPECT_TRUE(history.take_full_report_due(t0 + 303s));
    Report unknown;  // no UDP, captive portal unknown
    history.add_report(unknown, t0 + 304s);
    EXPECT_FALSE(history.take_full_report_due(t0 + 305s));
}

// ------------------------------------------------------- actor fixtures

// A socket that only records what the probes send.
struct RecordingSocket final : UdpSendSocket {
    std::vector<std::pair<std::vector<uint8_t>, SocketAddr>> sent;
    std::expected<std::size_t, std::error_code> send_to(std::span<const uint8_t> d, const SocketAddr& to) override {
        sent.emplace_back(std::vector<uint8_t>(d.begin(), d.end()), to);
        return d.size();
    }
};

// A port mapper whose answer the test gives.
struct ScriptedPortMapper final : PortMapper {
    std::optional<rt::OneShotSender<PortMapProbeResult>> pending;
    rt::OneShotReceiver<PortMapProbeResult> probe() override {
        auto [tx, rx] = rt::oneshot<PortMapProbeResult>();
        pending.emplace(std::move(tx));
        return std::move(rx);
    }
};

// A UDP socket of the test that plays the NAT's public address: what the
// hairpin check sends there can be handed back to the actor.
struct PublicAddress {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    SocketAddr addr = SocketAddr::v4({127, 0, 0, 1}, 0);
    PublicAddress() {
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
        socklen_t len = sizeof(sin);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
        addr = SocketAddr::v4({127, 0, 0, 1}, ntohs(sin.sin_port));
    }
    ~PublicAddress() { ::close(fd); }
    std::optional<std::pair<std::vector<uint8_t>, SocketAddr>> take() {
        std::vector<uint8_t> buf(2048);
        sockaddr_in from{};
        socklen_t len = sizeof(from);
        ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) return std::nullopt;
        buf.resize(std::size_t(n));
        std::array<uint8_t, 4> ip;
        std::memcpy(ip.data(), &from.sin_addr, 4);
        return std::pair{buf, SocketAddr::v4(ip, ntohs(from.sin_port))};
    }
};

struct Harness {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'700'000'000);
    std::shared_ptr<RecordingSocket> socket = std::make_shared<RecordingSocket>();
    std::shared_ptr<NetReportMetrics> metrics = std::make_shared<NetReportMetrics>();
    std::size_t answered = 0;

    NetReportEnv env() const {
        NetReportEnv e;
        e.clock = clock;
        e.read_interfaces = [] { return InterfaceState{true, false, {}, {}}; };
        e.hairpin_prep_dst = SocketAddr::v4({127, 0, 0, 1}, 9);
        return e;
    }
    static DnsResolver dns() {
        DnsResolverOptions o;
        o.name_servers = {{boost::asio::ip::make_address("127.0.0.1"), 9}};
        return DnsResolver(o);
    }
    // STUN-only relays get no captive-portal request and no HTTPS probes.
    static RelayMap relays(int count, bool stun_only = true) {
        std::vector<RelayNode> nodes;
        for (int i = 0; i < count; ++i) {
            nodes.push_back(RelayNode{*RelayUrl::parse(fmt::format("https://127.0.0.{}/", 11 + i)), stun_only, 3478, std::nullopt});
        }
        return RelayMap::from_nodes(nodes);
    }
    Options options() const {
        Options o = Options{}.with_stun_sock_v4(socket);
        o.https = o.icmp_v4 = o.icmp_v6 = false;
        return o;
    }
    // Answers every request sent so far with `mapped`, from its relay.
    void answer(const NetReportAddr& addr, const SocketAddr& mapped) {
        for (; answered < socket->sent.size(); ++answered) {
            const auto& [bytes, to] = socket->sent[answered];
            auto txn = stun::parse_binding_request(bytes);
            ASSERT_TRUE(txn.has_value());
            addr.forward_stun_packet(testing::stun_response(*txn, mapped), to);
        }
    }
};

template <class F>
void run_current(F body) {
    auto runtime = rt::Runtime::current_thread();
    runtime.block_on(std::move(body));
}

rt::awaitable<void> drive(int rounds = 200) { co_await settle(rounds); }

// ------------------------------------------------------ STUN demultiplexing

TEST(NetReportActor, StunDemultiplexing) {
    run_current([]() -> rt::awaitable<void> {
        Harness h;
        NetReportClient client(nullptr, Harness::dns(), std::nullopt, h.metrics, h.env());
        auto addr = client.addr();
        const SocketAddr relay = *SocketAddr::parse("192.0.2.1:3478");
        const SocketAddr mapped = *SocketAddr::parse("203.0.113.7:5000");

        // Nothing in flight: discarded before any counting.
        stun::TransactionId stray{9};
        addr.forward_stun_packet(testing::stun_response(stray, mapped), relay);
        co_await drive();
        EXPECT_EQ(h.metrics->stun_packets_recv_ipv4.load(), 0u);

        auto reg = [&](uint8_t id, Inflight::Awaits awaits) -> rt::awaitable<rt::OneShotReceiver<std::pair<Duration, SocketAddr>>> {
            auto [tx, rx] = rt::oneshot<std::pair<Duration, SocketAddr>>();
            auto [ack_tx, ack_rx] = rt::oneshot<std::monostate>();
            stun::TransactionId txn{};
            txn[0] = id;
            InFlightStun message{Inflight{txn, awaits, h.clock->now(), std::move(tx)}, std::move(ack_tx)};
            auto sent = co_await addr.send_message(NetReportMessage(std::move(message)));
            EXPECT_TRUE(sent.has_value());
            auto acked = co_await ack_rx.recv();
            EXPECT_TRUE(acked.has_value());
            co_return std::move(rx);
        };
        auto txn = [](uint8_t id) {
            stun::TransactionId t{};
            t[0] = id;
            return t;
        };

        // A known response: the waiter gets the reported address and the time since its start.
        auto probe = co_await reg(1, Inflight::Awaits::response);
        h.clock->advance(7ms);
        addr.forward_stun_packet(testing::stun_response(txn(1), mapped), relay);
        co_await drive();
        auto got = probe.try_recv();
        EXPECT_TRUE(got.has_value());
        if (got) {
            EXPECT_EQ(got->second, mapped);
            EXPECT_EQ(got->first, 7ms);
        }

        // The duplicate finds no transaction (and keeps another waiter waiting).
        auto other = co_await reg(2, Inflight::Awaits::response);
        addr.forward_stun_packet(testing::stun_response(txn(1), mapped), relay);
        co_await drive();
        EXPECT_FALSE(other.try_recv().has_value());

        // Our own hairpin request coming back: the waiter gets its source.
        auto hairpin = co_await reg(3, Inflight::Awaits::own_request);
        const SocketAddr nat = *SocketAddr::parse("203.0.113.7:6000");
        addr.forward_stun_packet(stun::request(txn(3)), nat);
        co_await drive();
        auto hp = hairpin.try_recv();
        EXPECT_TRUE(hp.has_value());
        if (hp) { EXPECT_EQ(hp->second, nat); }

        // A probe's transaction echoed back as a request is not an answer:
        // its source is the echoing server, not our address.
        addr.forward_stun_packet(stun::request(txn(2)), relay);
        // And a response carrying the hairpin's transaction is not hairpinning.
        auto hairpin2 = co_await reg(4, Inflight::Awaits::own_request);
        addr.forward_stun_packet(testing::stun_response(txn(4), mapped), relay);
        co_await drive();
        EXPECT_FALSE(other.try_recv().has_value());
        EXPECT_FALSE(hairpin2.try_recv().has_value());
        EXPECT_GE(h.metrics->stun_packets_recv_ipv4.load(), 4u);

        // 32 queued while the actor is not running: the 33rd is dropped and counted.
        for (int i = 0; i < 33; ++i) addr.forward_stun_packet(testing::stun_response(stray, mapped), relay);
        EXPECT_EQ(h.metrics->stun_packets_dropped.load(), 1u);
        co_await drive();
    });
}

// ------------------------------------------------- reports on the clock

TEST(NetReportActor, FullThenIncrementalReportWithEnoughRelaysAndBusyRefusal) {
    run_current([]() -> rt::awaitable<void> {
        Harness h;
        PublicAddress nat;
        NetReportClient client(nullptr, Harness::dns(), std::nullopt, h.metrics, h.env());
        auto addr = client.addr();

        // HTTPS probes, due later, keep their sets running: only the
        // enough-relays abort ends the probing early.
        Options options = h.options();
        options.https = true;
        for (bool full : {true, false}) {
            auto reply = co_await client.request_report(Harness::relays(3, false), options);
            EXPECT_TRUE(reply.has_value());
            if (!reply) co_return;
            auto refused = co_await client.request_report(Harness::relays(3), h.options());
            co_await drive();
            auto refusal = refused->try_recv();
            EXPECT_TRUE(refusal.has_value() && !refusal->has_value());
            if (refusal && !*refusal) { EXPECT_EQ(refusal->error().message(), "ignoring RunCheck request: reportgen actor already running"); }

            EXPECT_EQ(h.socket->sent.size(), h.answered + 3);  // one first attempt per relay
            h.clock->advance(40ms);
            h.answer(addr, nat.addr);
            co_await drive();
            // The hairpin check sent its request to our public address; the NAT hairpins.
            auto hairpin = nat.take();
            EXPECT_TRUE(hairpin.has_value());
            if (hairpin) addr.forward_stun_packet(hairpin->first, hairpin->second);
            co_await drive();

            // Enough relays: probing ends the slowest latency later (doubled for a full report).
            const auto wait = full ? 80ms : 40ms;
            h.clock->advance(wait - 1ms);
            co_await drive();
            EXPECT_FALSE(reply->try_recv().has_value()) << full;
            h.clock->advance(1ms);
            co_await drive();
            auto result = reply->try_recv();
            EXPECT_TRUE(result.has_value() && result->has_value()) << full;
            if (!result || !*result) co_return;
            const Report& r = ***result;
            EXPECT_TRUE(r.udp);
            EXPECT_TRUE(r.ipv4);
            EXPECT_EQ(r.global_v4, nat.addr);
            EXPECT_EQ(r.mapping_varies_by_dest_ip, false);
            EXPECT_EQ(r.hair_pinning, true);
            EXPECT_EQ(r.relay_latency.size(), 3u);
            EXPECT_EQ(r.relay_latency.highest(), 40ms);
            EXPECT_TRUE(r.preferred_relay.has_value());
            EXPECT_FALSE(r.captive_portal.has_value());  // no longer awaited once UDP worked
        }
        EXPECT_EQ(h.metrics->reports.load(), 2u);
        EXPECT_EQ(h.metrics->reports_full.load(), 0u);
        EXPECT_EQ(h.metrics->stun_packets_sent_ipv4.load(), 6u);
    });
}

TEST(NetReportActor, UdpBlockedWaitsForThePortMapperUntilFiveSeconds) {
    for (bool answers : {true, false}) {
        run_current([answers]() -> rt::awaitable<void> {
            Harness h;
            auto mapper = std::make_shared<ScriptedPortMapper>();
            NetReportClient client(mapper, Harness::dns(), std::nullopt, h.metrics, h.env());
            auto reply = co_await client.request_report(Harness::relays(2), h.options());
            co_await drive();
            // Nothing answers: the probe timer at 3 s stops the probing, the
            // port mapper is still awaited.
            for (int i = 0; i < 40; ++i) {
                h.clock->advance(100ms);
                co_await drive(20);
            }
            EXPECT_FALSE(reply->try_recv().has_value());
            EXPECT_EQ(h.socket->sent.size(), 6u);  // three attempts per relay
            if (answers) {
                EXPECT_TRUE(mapper->pending.has_value());
                (void)mapper->pending->send(PortMapProbe{true, false, false});
            }
            for (int i = 0; i < 11; ++i) {
                h.clock->advance(100ms);
                co_await drive(20);
            }
            auto result = reply->try_recv();
            EXPECT_TRUE(result.has_value());
            if (!result) co_return;
            if (answers) {
                EXPECT_TRUE(result->has_value());
                if (*result) {
                    EXPECT_EQ((**result)->portmap_probe, (PortMapProbe{true, false, false}));
                    EXPECT_FALSE((**result)->udp);
                    EXPECT_EQ((**result)->captive_portal, false);  // STUN-only relays: nothing to ask
                }
            } else {
                EXPECT_FALSE(result->has_value());
                if (!*result) { EXPECT_EQ(result->error().chain(), "report aborted: report timed out"); }
            }
        });
    }
}

// A hairpin check that fails after it was requested used to leave the
// report waiting for an answer that could not come, until the 5 s timer
// threw the whole report away. Now the report goes on without it.
TEST(NetReportActor, AFailedHairpinCheckDoesNotStallTheReport) {
    run_current([]() -> rt::awaitable<void> {
        Harness h;
        NetReportClient client(nullptr, Harness::dns(), std::nullopt, h.metrics, h.env());
        auto reply = co_await client.request_report(Harness::relays(1), h.options());
        co_await drive();
        // A lying server reports a broadcast address: the hairpin request cannot be sent there.
        h.answer(client.addr(), *SocketAddr::parse("255.255.255.255:1"));
        co_await drive();
        h.clock->advance(10ms);
        co_await drive();
        auto result = reply->try_recv();
        EXPECT_TRUE(result.has_value() && result->has_value());
        if (result && *result) {
            EXPECT_TRUE((**result)->udp);
            EXPECT_FALSE((**result)->hair_pinning.has_value());
        }
    });
}

}  // namespace
}  // namespace pellix::netreport
