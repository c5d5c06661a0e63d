/*
 * Tests the socket actor and the socket around it on a real two-worker runtime, with a manual
 * clock and fakes for the network report, port mapper, network monitor and relay actor. `Sock`
 * builds one socket wired to all the fakes. Each test then drives it by answering report requests,
 * firing monitor changes or advancing the clock, and watches the outcome through metrics, captured
 * log lines, the relay actor's commands and the core's watchables. The actor runs on worker
 * threads, so checks poll with `eventually`, and a short real sleep followed by a negative check
 * shows that something did not happen. Report requests are answered strictly oldest first.
 */
#include "pellix/magicsock/actor.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <deque>
#include <functional>
#include <thread>

#include "pellix/netreport/testing/stun_server.hpp"
#include "pellix/testing/log_capture.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/testing/manual_clock.hpp"

namespace pellix {
namespace {

namespace rt = selvras::rt;
namespace net = selvras::net;
using namespace std::chrono_literals;
using pellix::testing::LogCapture;

// Both helpers dereference the parse result unchecked, so they take only literals known to parse.
SocketAddr addr(std::string_view text) { return *SocketAddr::parse(text); }
RelayUrl relay_url() { return *RelayUrl::parse("https://relay.test./"); }

// Polls every millisecond on the steady wall clock, never the manual clock, and checks once before
// the first sleep. It returns false only after `timeout` has passed with `done` still false.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The network-report actor, played by the test: it takes the requests from
// the client's queue and gives the answers, one request at a time.
class FakeReporter {
public:
    // The client posts into a queue this fake reads itself, so every request the socket makes ends
    // up as a message that `take_locked` collects.
    FakeReporter() {
        auto queue = rt::channel<netreport::NetReportMessage>(netreport::kActorQueueCapacity);
        client_.emplace(netreport::NetReportAddr(std::move(queue.first), std::make_shared<NetReportMetrics>()));
        inbox_.emplace(std::move(queue.second));
    }
    netreport::NetReportClient client() const { return *client_; }
    // Drains the queue first, so the count includes requests sent since the previous call.
    std::size_t checks() {
        std::lock_guard lock(mutex_);
        take_locked();
        return checks_;
    }
    // Answers the oldest open request.
    void answer(netreport::ReportResult answer) {
        // The reply goes to the oldest collected `RunCheck`; if none is open, the assertion
        // returns from `answer` without replying. The send's result is ignored, so an answer to a
        // requester that has stopped waiting is simply dropped.
        std::lock_guard lock(mutex_);
        take_locked();
        ASSERT_FALSE(replies_.empty());
        (void)replies_.front().send(std::move(answer));
        replies_.pop_front();
    }
    // The STUN datagrams the socket handed over, with their sources.
    std::vector<netreport::StunPacket> stun_packets() {
        std::lock_guard lock(mutex_);
        take_locked();
        return stun_;
    }
    // The actor ends: its queue closes.
    void go_away() {
        // Dropping the receiver closes the client's channel, so the socket's next request fails.
        // Later drains do nothing, while replies and packets already collected stay.
        std::lock_guard lock(mutex_);
        inbox_.reset();
    }

private:
    // Caller holds `mutex_`. A `RunCheck` keeps its reply sender and is counted, a `StunPacket` is
    // kept, and any other message kind is read and dropped.
    void take_locked() {
        if (!inbox_) return;
        while (auto message = inbox_->try_recv()) {
            if (auto* check = std::get_if<netreport::RunCheck>(&*message)) {
                replies_.push_back(std::move(check->response_tx));
                ++checks_;
            } else if (auto* packet = std::get_if<netreport::StunPacket>(&*message)) {
                stun_.push_back(std::move(*packet));
            }
        }
    }

    std::mutex mutex_;
    std::optional<netreport::NetReportClient> client_;
    std::optional<rt::Receiver<netreport::NetReportMessage>> inbox_;
    std::deque<rt::OneShotSender<netreport::ReportResult>> replies_;
    std::vector<netreport::StunPacket> stun_;
    std::size_t checks_ = 0;
};

class FakePortMapper final : public netreport::PortMapper {
public:
    // Answers every probe at once with an error, so a probe never waits on a gateway.
    rt::OneShotReceiver<netreport::PortMapProbeResult> probe() override {
        auto [tx, rx] = rt::oneshot<netreport::PortMapProbeResult>();
        (void)tx.send(std::unexpected(Error("no gateway in this test")));
        return std::move(rx);
    }
    void procure_mapping() override { ++procured; }
    // The test sets this watchable directly to make the socket see a new external address.
    Watchable<std::optional<SocketAddr>>& external_address() override { return external; }
    void deactivate() override { deactivated = true; }
    std::atomic<int> procured{0};
    std::atomic<bool> deactivated{false};
    Watchable<std::optional<SocketAddr>> external{std::nullopt};
};

// A monitor whose changes the test makes; `interface_state` waits while the
// test holds it.
class FakeMonitor final : public net::NetMonitor {
public:
    // Keeps exactly one callback, replacing any earlier one, and always hands out token 1;
    // `unsubscribe` clears it.
    rt::awaitable<std::expected<Token, std::error_code>> subscribe(Callback callback) override {
        std::lock_guard lock(mutex_);
        callback_ = std::move(callback);
        co_return Token{1};
    }
    rt::awaitable<void> unsubscribe(Token) override {
        std::lock_guard lock(mutex_);
        callback_ = nullptr;
        co_return;
    }
    rt::awaitable<net::InterfaceState> interface_state() override {
        // `hold_` starts out cancelled, so this wait normally ends at once. `hold()` swaps in a
        // fresh token that parks any later call here until `release()`. The one interface carries
        // two addresses, which the major link-change test counts.
        co_await hold_.cancelled();
        net::InterfaceState state;
        state.interfaces.push_back(
            {"eth0", 2, true, false, {boost::asio::ip::make_address("10.1.2.3"), boost::asio::ip::make_address("fd00::3")}});
        co_return state;
    }
    rt::awaitable<std::expected<void, std::error_code>> network_change() override {
        ++network_changes;
        co_return std::expected<void, std::error_code>{};
    }
    // Runs what the monitor runs for one change, on `runtime`.
    void change(rt::Runtime& runtime, bool is_major) {
        // The callback is copied under the lock and run on the runtime, so the test thread never
        // blocks on the actor's link-change channel. The test fails if nothing has subscribed.
        Callback callback;
        {
            std::lock_guard lock(mutex_);
            callback = callback_;
        }
        ASSERT_TRUE(callback);
        runtime.spawn([callback, is_major]() -> rt::awaitable<void> { co_await callback(is_major); });
    }
    void hold() { hold_ = rt::CancellationToken(); }
    void release() { hold_.cancel(); }
    std::atomic<int> network_changes{0};

private:
    std::mutex mutex_;
    Callback callback_;
    // Already cancelled, so `interface_state` does not block until a test calls `hold()`.
    rt::CancellationToken hold_ = [] {
        rt::CancellationToken released;
        released.cancel();
        return released;
    }();
};

// A socket on loopback with fakes around it and a relay actor that keeps its
// inputs for the test.
struct Sock {
    rt::Runtime runtime = rt::Runtime::multi_thread({.worker_threads = 2});
    std::shared_ptr<rt::testing::ManualClock> clock = std::make_shared<rt::testing::ManualClock>(1'700'000'000);
    std::shared_ptr<FakeReporter> reporter = std::make_shared<FakeReporter>();
    std::shared_ptr<FakePortMapper> mapper = std::make_shared<FakePortMapper>();
    std::shared_ptr<FakeMonitor> monitor = std::make_shared<FakeMonitor>();
    std::shared_ptr<std::optional<RelayActorInputs>> relay = std::make_shared<std::optional<RelayActorInputs>>();
    std::optional<MagicSock> sock;

    // Spawns a socket on loopback ports the OS picks, with a fresh secret key, in which the clock,
    // report, port mapper, monitor and relay actor are all the fakes above.
    explicit Sock(RelayMap relay_map = RelayMap::from_nodes({RelayNode{relay_url()}}),
                  bool relay_ignores_stop = false) {
        runtime.block_on([&]() -> rt::awaitable<void> {
            MagicSockOptions options(SecretKey::generate());
            options.addr_v4 = addr("127.0.0.1:0");
            options.addr_v6 = addr("[::1]:0");
            options.clock = clock;
            options.relay_map = std::move(relay_map);
            options.net_report = reporter->client();
            options.port_mapper = mapper;
            options.net_monitor = [m = monitor]() -> rt::awaitable<std::expected<std::shared_ptr<net::NetMonitor>, Error>> {
                co_return m;
            };
            // Keeps the relay actor's inputs for the test. The task ends when the stop token is
            // cancelled; with `relay_ignores_stop` it waits on a fresh token that nothing cancels,
            // so only an abort ends it.
            options.relay_actor = [held = relay, relay_ignores_stop](const MagicSock&, RelayActorInputs inputs) {
                auto stop = relay_ignores_stop ? rt::CancellationToken() : inputs.stop;
                held->emplace(std::move(inputs));
                return [](rt::CancellationToken stop) -> rt::awaitable<void> { co_await stop.cancelled(); }(stop);
            };
            auto spawned = co_await MagicSock::spawn(std::move(options));
            EXPECT_TRUE(spawned.has_value()) << (spawned ? "" : spawned.error().chain());
            sock.emplace(std::move(*spawned));
        });
    }
    // Tests that close and reset `sock` themselves leave nothing to close here.
    ~Sock() {
        if (sock) close();
    }
    void close() {
        runtime.block_on([&]() -> rt::awaitable<void> { co_await sock->close(); });
    }
    MagicSock::Core& core() const { return *sock->core(); }
    const MagicsockMetrics& m() const { return core().m; }
    // Drains every command queued to the relay actor so far, so each call returns only the new
    // ones.
    std::vector<RelayActorCommand> commands() {
        std::vector<RelayActorCommand> out;
        while (auto c = (*relay)->commands.try_recv()) out.push_back(std::move(*c));
        return out;
    }
    // An update counts as running whenever `update_running` holds a value.
    bool updating() const { return core().update_running.get().has_value(); }
};

// Starts from a report with UDP and IPv4 sending on, which `fill` may then change.
std::shared_ptr<const netreport::Report> report_with(std::function<void(netreport::Report&)> fill) {
    auto report = std::make_shared<netreport::Report>();
    report->udp = true;
    report->ipv4_can_send = true;
    fill(*report);
    return report;
}

TEST(SocketActor, HeartbeatsKeepAFiveSecondGridAndTheFirstUpdateRunsAtStart) {
    // The re-STUN timer is due at start, so one report request and one port-mapping request are
    // expected before any clock change.
    Sock s;
    // The re-STUN timer starts due: the first update asks for a report.
    ASSERT_TRUE(eventually([&] { return s.reporter->checks() == 1; }));
    EXPECT_EQ(s.m().re_stun_calls.load(), 1u);
    EXPECT_EQ(s.mapper->procured.load(), 1);
    s.reporter->answer(netreport::ReportResult(nullptr));
    ASSERT_TRUE(eventually([&] { return !s.updating(); }));

    // Waits until both timed sleeps, re-STUN and heartbeat, are registered, so that the advances
    // below wake them.
    ASSERT_TRUE(s.clock->wait_for_sleepers(2));
    // One nanosecond short of the first grid point at 5 s, so no heartbeat yet; the following 1 ns
    // reaches it exactly.
    s.clock->advance(5s - 1ns);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(s.m().actor_tick_direct_addr_heartbeat.load(), 0u);
    s.clock->advance(1ns);
    ASSERT_TRUE(eventually([&] { return s.m().actor_tick_direct_addr_heartbeat.load() == 1; }));
    // Ticks missed while the loop was away come back to back, on the grid.
    s.clock->advance(11s);
    ASSERT_TRUE(eventually([&] { return s.m().actor_tick_direct_addr_heartbeat.load() == 3; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(s.m().actor_tick_direct_addr_heartbeat.load(), 3u);
    s.clock->advance(4s);  // 20 s: the fourth
    ASSERT_TRUE(eventually([&] { return s.m().actor_tick_direct_addr_heartbeat.load() == 4; }));
}

TEST(SocketActor, RequestsDuringAnUpdateFoldIntoOneFollowUpWithTheLastReason) {
    LogCapture logs;
    Sock s;
    ASSERT_TRUE(eventually([&] { return s.reporter->checks() == 1; }));
    // All three requests arrive while the first update waits for its report, so they should fold
    // into a single follow-up that carries only the last reason.
    for (auto reason : {"periodic", "portmap_updated", "link-change-minor"}) {
        s.sock->re_stun(reason);
    }
    s.reporter->answer(netreport::ReportResult(nullptr));
    ASSERT_TRUE(eventually([&] { return s.reporter->checks() == 2; }));
    EXPECT_TRUE(logs.contains("starting direct addr update (link-change-minor)"));
    EXPECT_EQ(logs.count("starting direct addr update ("), 2u);
    EXPECT_FALSE(logs.contains("direct addr update done (periodic)"));  // the follow-up started at once
    s.reporter->answer(netreport::ReportResult(nullptr));
    ASSERT_TRUE(eventually([&] { return !s.updating(); }));
    EXPECT_TRUE(logs.contains("direct addr update done (link-change-minor)"));
    EXPECT_EQ(s.reporter->checks(), 2u);
    // The periodic timer is re-armed one fresh 20..26 s period on.
    const auto line = logs.matching("scheduling periodic_stun to run in ").back();
    const int seconds = std::stoi(line.substr(line.rfind(' ') + 1));
    EXPECT_GE(seconds, 20);
    EXPECT_LE(seconds, 26);
}

TEST(SocketActor, AnUpdateEndsWhateverTheReportDoes) {
    LogCapture logs;
    Sock s;
    ASSERT_TRUE(eventually([&] { return s.reporter->checks() == 1; }));
    // No answer in 10 s of the clock: a time-out, and the update still ends.
    ASSERT_TRUE(s.clock->wait_for_sleepers(3));
    s.clock->advance(kNetReportWait);
    ASSERT_TRUE(eventually([&] { return !s.updating(); }));
    EXPECT_TRUE(logs.contains("failed to generate net_report report for: periodic: net_report report timeout"));
    // A reporter that has gone ends the update at once; a wanted follow-up then starts.
    s.reporter->go_away();
    s.sock->re_stun("portmap_updated");
    ASSERT_TRUE(eventually([&] { return logs.contains("unable to start net_report generation: channel closed"); }));
    ASSERT_TRUE(eventually([&] { return !s.updating(); }));
    EXPECT_TRUE(logs.contains("net_report actor lost"));
}

TEST(SocketActor, AnEmptyRelayMapUpdateEndsEvenWithTheActorsQueueFull) {
    // With an empty relay map, the first update ends and our direct addresses get a value before
    // the test goes on.
    Sock s(RelayMap::empty());
    ASSERT_TRUE(eventually([&] { return !s.updating() && s.core().direct_addrs.get().has_value(); }));
    // Park the actor in a major link change, then fill its queue.
    s.monitor->hold();
    s.monitor->change(s.runtime, true);
    // The change asked for an update; the actor is held before it could run it.
    ASSERT_TRUE(eventually([&] { return s.updating(); }));
    // Posts notices until `try_send` fails, leaving the actor's queue full.
    while (s.core().actor_sender.try_send(SocketActorMessage(ActorNetworkChange{}))) {
    }
    // A second actor over the same socket runs the update the first one
    // would: it cannot post to its own full queue, so it ends the update itself.
    auto queue = rt::channel<SocketActorMessage>(1);
    // Shares the socket's core, so its update works on the same `update_running` state; the
    // receiver given here is never read.
    SocketActor actor(s.sock->core(), std::move(queue.second), rt::CancellationToken(), s.monitor,
                      s.reporter->client(), netreport::Options{});
    s.runtime.block_on([&]() -> rt::awaitable<void> { co_await actor.update_net_info("link-change-major"); });
    // The update must have ended inside `update_net_info`, without any report request.
    EXPECT_FALSE(s.updating());
    EXPECT_EQ(s.reporter->checks(), 0u);
    // Unparks the first actor, so that it can finish and the socket can close in the destructor.
    s.monitor->release();
}

TEST(SocketActor, ReportsSetTheHomeRelayTheSummaryAndOurAddresses) {
    Sock s;
    ASSERT_TRUE(eventually([&] { return s.reporter->checks() == 1; }));
    const uint16_t port = s.core().sockets.port;
    const auto stun_v4 = addr("203.0.113.7:41000");
    (void)s.mapper->external.set(addr("198.51.100.9:5000"));
    s.reporter->answer(netreport::ReportResult(report_with([&](netreport::Report& r) {
        r.ipv4_can_send = false;
        r.global_v4 = stun_v4;
        r.mapping_varies_by_dest_ip = true;
        r.global_v6 = addr("[2001:db8::5]:41001");
        r.relay_v4_latency.update_min(relay_url(), 12ms);
        r.relay_v6_latency.update_min(relay_url(), 30ms);
    })));
    // (The new external address asked for a follow-up update, left unanswered.)
    ASSERT_TRUE(eventually([&] { return s.core().direct_addrs.get()->size() == 6; }));
    const std::set<DirectAddr> want{
        {addr("198.51.100.9:5000"), DirectAddrType::Portmapped},
        {stun_v4, DirectAddrType::Stun},
        {SocketAddr::v4({203, 0, 113, 7}, port), DirectAddrType::Stun4LocalPort},
        {addr("[2001:db8::5]:41001"), DirectAddrType::Stun},
        {s.sock->bound_addrs()[0], DirectAddrType::Local},
    };
    std::set<DirectAddr> got = *s.core().direct_addrs.get();
    // The second bound address is removed so the comparison covers only the five listed.
    got.erase(DirectAddr{s.sock->bound_addrs()[1], DirectAddrType::Local});
    EXPECT_EQ(got, want);
    // No preferred relay and none yet: the relay map's fixed pick, told to the relay actor.
    EXPECT_EQ(s.core().my_relay.get(), relay_url());
    const auto commands = s.commands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(std::get<HomeRelayChanged>(commands[0]).url, relay_url());
    EXPECT_NE(s.core().net_report.get(), nullptr);
}

// Every STUN datagram that reaches the socket goes to the report with its
// source: answers to the probes, and binding requests (the hairpin check's
// own request comes back as one). Nothing of them reaches QUIC.
TEST(SocketActor, StunDatagramsGoToTheReport) {
    Sock s;
    stun::TransactionId txn{};
    // Any fixed transaction id works; the request and the response carry the same one.
    txn.fill(7);
    const auto request = stun::request(txn);
    const auto response = netreport::testing::stun_response(txn, addr("203.0.113.7:41000"));
    boost::asio::io_context io;
    boost::asio::ip::udp::socket peer(io, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    // A binding request and a response, sent from a loopback peer to the socket's IPv4 address.
    for (const auto* datagram : {&request, &response}) {
        peer.send_to(boost::asio::buffer(*datagram), s.sock->bound_addrs()[0].to_endpoint());
    }
    ASSERT_TRUE(eventually([&] { return s.reporter->stun_packets().size() == 2; }));
    const auto packets = s.reporter->stun_packets();
    EXPECT_EQ(packets[0].payload, request);
    EXPECT_EQ(packets[1].payload, response);
    EXPECT_EQ(packets[0].from_addr, SocketAddr::from_endpoint(peer.local_endpoint()));
    // The zero count shows that neither STUN datagram was counted as a received datagram.
    EXPECT_EQ(s.m().recv_datagrams.load(), 0u);
}

TEST(NetInfo, SameConditionsIgnoresLatenciesAndAMissingIcmpResult) {
    NetInfo base;
    base.udp = true;
    base.ipv6 = false;
    base.icmpv4 = true;
    base.preferred_relay = relay_url();
    const struct {
        const char* name;
        std::function<void(NetInfo&)> change;
        bool same;
    } cases[] = {
        {"identical", [](NetInfo&) {}, true},
        {"latencies", [](NetInfo& i) { i.relay_latency["x-v4"] = 0.5; }, true},
        {"icmpv4 missing", [](NetInfo& i) { i.icmpv4.reset(); }, true},
        {"icmpv4 differs", [](NetInfo& i) { i.icmpv4 = false; }, false},
        {"preferred relay", [](NetInfo& i) { i.preferred_relay = *RelayUrl::parse("https://other.test./"); }, false},
        {"udp missing", [](NetInfo& i) { i.udp.reset(); }, false},
        {"port map", [](NetInfo& i) { i.have_port_map = true; }, false},
        {"probe", [](NetInfo& i) { i.portmap_probe = netreport::PortMapProbe{true, false, false}; }, false},
    };
    // Each case changes one field of a copy of `base` and checks whether `same_conditions` still
    // holds.
    for (const auto& c : cases) {
        NetInfo other = base;
        c.change(other);
        EXPECT_EQ(base.same_conditions(other), c.same) << c.name;
    }
    netreport::Report report;
    report.relay_v4_latency.update_min(relay_url(), 1500ms);
    report.relay_v6_latency.update_min(relay_url(), 2s + 250ms);
    // Latencies are keyed by the relay URL plus "-v4" or "-v6" and given in seconds: 1500 ms
    // becomes 1.5, and 2 s plus 250 ms becomes 2.25.
    const auto info = NetInfo::from_report(report, false);
    EXPECT_EQ(info.relay_latency.at("https://relay.test./-v4"), 1.5);
    EXPECT_EQ(info.relay_latency.at("https://relay.test./-v6"), 2.25);
}

TEST(SocketActor, LinkChangesInTheirOrder) {
    LogCapture logs;
    Sock s;
    ASSERT_TRUE(eventually([&] { return s.reporter->checks() == 1; }));
    s.reporter->answer(netreport::ReportResult(nullptr));
    ASSERT_TRUE(eventually([&] { return !s.updating(); }));
    (void)s.commands();

    // Minor: only a re-STUN; sockets, relay and nodes untouched.
    s.monitor->change(s.runtime, false);
    ASSERT_TRUE(eventually([&] { return logs.contains("re_stun: link-change-minor"); }));
    ASSERT_TRUE(eventually([&] { return s.reporter->checks() == 2; }));
    s.reporter->answer(netreport::ReportResult(nullptr));
    ASSERT_TRUE(eventually([&] { return !s.updating(); }));
    EXPECT_TRUE(s.commands().empty());
    EXPECT_FALSE(logs.contains("reset_endpoint_states"));

    // Major: rebind, re-STUN, our interfaces to the relay actor, node reset.
    const auto bound = s.sock->bound_addrs();
    s.monitor->change(s.runtime, true);
    ASSERT_TRUE(eventually([&] { return logs.contains("reset_endpoint_states"); }));
    const auto restun = logs.first("re_stun: link-change-major");
    ASSERT_GE(restun, 0);
    // The captured log fixes the order: detection, then re-STUN, then the reset of node paths.
    EXPECT_LT(logs.first("link change detected: major? true"), restun);
    EXPECT_LT(restun, logs.first("reset_endpoint_states"));
    EXPECT_FALSE(logs.contains("failed to rebind"));
    // The rebind keeps the same bound addresses.
    EXPECT_EQ(s.sock->bound_addrs(), bound);
    const auto commands = s.commands();
    ASSERT_EQ(commands.size(), 1u);
    // The two local IPs are the fake monitor's eth0 addresses.
    EXPECT_EQ(std::get<VerifyConnections>(commands[0]).local_ips.size(), 2u);

    // A network-change notice is handed to the monitor.
    s.sock->network_change();
    ASSERT_TRUE(eventually([&] { return s.monitor->network_changes.load() == 1; }));
}

TEST(MagicSockClose, TheTasksGetTheirGraceOnTheClock) {
    {
        LogCapture logs;
        Sock s;
        // All tasks honour the stop, so close finishes within its grace, deactivates the port
        // mapper and leaves the socket closed.
        s.close();
        EXPECT_TRUE(logs.contains("tasks finished in time, shutdown complete"));
        EXPECT_FALSE(logs.contains("didn't finish"));
        EXPECT_TRUE(s.mapper->deactivated.load());
        EXPECT_TRUE(s.sock->is_closed());
        s.sock.reset();
    }
    // A relay task that ignores the stop is aborted once 100 ms have passed.
    LogCapture logs;
    Sock s(RelayMap::from_nodes({RelayNode{relay_url()}}), true);
    // Closing runs on its own thread, because it blocks until the manual clock passes the grace
    // period.
    std::thread closer([&] { s.close(); });
    ASSERT_TRUE(eventually([&] { return s.sock->is_closed(); }));
    // At 99 ms the grace has not yet passed, so the close has not finished; the extra 1 ms reaches
    // it, and the one task left is aborted.
    s.clock->advance(99ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(logs.contains("magicsock closed"));
    s.clock->advance(1ms);
    closer.join();
    EXPECT_TRUE(logs.contains("tasks didn't finish in time, aborting remaining 1/3 tasks"));
    EXPECT_TRUE(logs.contains("magicsock closed"));
    s.sock.reset();
}

TEST(MagicSockSpawn, AFailingStepLeavesNoTaskAndNoSocketBehind) {
    rt::Runtime runtime = rt::Runtime::multi_thread({.worker_threads = 2});
    // IPv4 cannot be bound: nothing has started.
    runtime.block_on([&]() -> rt::awaitable<void> {
        MagicSockOptions options(SecretKey::generate());
        // The bind fails, and `spawn` must return before the relay actor factory runs.
        options.addr_v4 = addr("192.0.2.1:0");
        bool relay_started = false;
        options.relay_actor = [&](const MagicSock&, RelayActorInputs) -> rt::awaitable<void> {
            relay_started = true;
            co_return;
        };
        auto spawned = co_await MagicSock::spawn(std::move(options));
        EXPECT_FALSE(spawned);
        EXPECT_NE((spawned ? std::string() : spawned.error().chain()).find("bind IPv4 failed"), std::string::npos);
        EXPECT_FALSE(relay_started);
    });
    // The network monitor fails after the relay actor and the disco sender
    // started: both end, and the socket goes with them.
    auto alive = std::make_shared<int>(0);
    std::weak_ptr<MagicSock::Core> core;
    runtime.block_on([&]() -> rt::awaitable<void> {
        MagicSockOptions options(SecretKey::generate());
        options.addr_v4 = addr("127.0.0.1:0");
        options.net_monitor = []() -> rt::awaitable<std::expected<std::shared_ptr<net::NetMonitor>, Error>> {
            co_return std::unexpected(Error("network monitor: refused"));
        };
        options.relay_actor = [&](const MagicSock& sock, RelayActorInputs inputs) {
            core = sock.core();
            // `alive` and `inputs` live in the coroutine frame, which ties their lifetime to the
            // task.
            return [](std::shared_ptr<int>, RelayActorInputs) -> rt::awaitable<void> {
                rt::CancellationToken never;
                co_await never.cancelled();  // ends only when aborted
            }(alive, std::move(inputs));
        };
        auto spawned = co_await MagicSock::spawn(std::move(options));
        EXPECT_EQ(spawned ? std::string("spawned") : spawned.error().chain(), "network monitor: refused");
    });
    // Both the relay task and the core must be gone once `spawn` has failed.
    EXPECT_TRUE(eventually([&] { return alive.use_count() == 1 && core.expired(); }));
}

TEST(MagicSock, TheDebugFormHidesTheSecrets) {
    Sock s;
    const std::string text = s.sock->debug_string();
    EXPECT_NE(text.find("secret_key: SecretKey(..)"), std::string::npos) << text;
    EXPECT_NE(text.find("DiscoSecrets("), std::string::npos) << text;
    const auto secret = s.core().secret_key.to_bytes();
    std::string hex;
    for (auto b : secret) hex += fmt::format("{:02x}", b);
    // The leading 16 hex digits of the secret key must not appear in the debug text.
    EXPECT_EQ(text.find(hex.substr(0, 16)), std::string::npos);
}

}  // namespace
}  // namespace pellix
