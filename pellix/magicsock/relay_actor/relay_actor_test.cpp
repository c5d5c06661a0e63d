/*
 * Tests for the relay actor layer in three tiers: pure checks of the reconnect back-off, the
 * datagram packer and splitter, and relay message handling; then single ActiveRelayActors run on a
 * two-thread runtime against a test relay server; then whole RelayActor nodes. Every actor shares
 * one ManualClock that the tests move on with advance_until, so the 5 s, 10 s, 15 s and 60 s
 * limits pass in milliseconds of real time. Results are read from captured debug logs, server
 * counters, the receive queues and route queries. Each actor test ends by cancelling the stop
 * token and joining the task.
 */
#include "pellix/magicsock/relay_actor/relay_actor.hpp"

#include <gtest/gtest.h>

#include <condition_variable>

#include "pellix-relay/testing/relay_server.hpp"
#include "pellix/base/log.hpp"
#include "pellix/magicsock/relay_actor/datagram_packing.hpp"
#include "pellix/testing/log_capture.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/testing/manual_clock.hpp"

namespace pellix::relay_actor {
namespace {

namespace rt = selvras::rt;
using pellix::testing::LogCapture;
using pellix::testing::RelayServer;

// A resolver that is never asked: the tests' relays have IP hosts.
DnsResolver unused_resolver() {
    // With /dev/null as resolv_conf no system name servers are read, so the only server is the
    // fixed loopback endpoint set next.
    DnsResolverOptions dns;
    dns.resolv_conf = "/dev/null";
    dns.name_servers = {{boost::asio::ip::make_address("127.0.0.1"), 9}};
    return DnsResolver(dns);
}

RelayUrl closed_port_url() {
    // A port nothing listens on: every dial fails at once.
    boost::asio::io_context io;
    // Port 0 lets the OS choose a free port; closing the acceptor right after frees it again, so
    // the URL names a port with no listener.
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const auto port = a.local_endpoint().port();
    a.close();
    return *RelayUrl::parse(fmt::format("http://127.0.0.1:{}/", port));
}

// The base starts at 10 ms and doubles each call until 10240 ms, then is capped at 16000 ms; each
// delay is jittered within [base, 2 × base).
TEST(ReconnectBackoff, BasesDoubleToTenPointTwoFourSecondsThenSixteen) {
    ReconnectBackoff backoff;
    const double expected_ms[] = {10, 20, 40, 80, 160, 320, 640, 1280, 2560, 5120, 10240, 16000, 16000, 16000};
    for (double ms : expected_ms) {
        const auto delay = backoff.next_delay();
        // base() counts nanoseconds, so dividing by 1e6 gives milliseconds to compare with the
        // table.
        const double base = static_cast<double>(backoff.base().count()) / 1e6;
        EXPECT_NEAR(base, ms, 1e-3) << "base " << ms;  // single precision leaves a few ns
        EXPECT_GE(delay, backoff.base());
        EXPECT_LT(delay, 2 * backoff.base());
    }
}

// Each datagram is packed as a 2-byte length followed by its bytes, and a packet holds at most
// 65504 bytes, as the cases below trace.
TEST(DatagramPacking, PackerAndSplitter) {
    const NodeId dst = SecretKey::generate().public_key();
    auto sizes = [&](std::vector<std::vector<uint8_t>> datagrams) {
        DatagramPacker packer(dst, datagrams);
        std::vector<std::size_t> out;
        // next_packet gives packets until the datagrams run out; the second member holds the
        // packet's bytes.
        while (auto p = packer.next_packet()) {
            out.push_back(p->second.size());
            // Sized to the data, not to the largest payload.
            EXPECT_EQ(p->second.storage_capacity(), p->second.size());
        }
        return out;
    };
    using V = std::vector<uint8_t>;
    // 30000 + 2 twice makes 60004; adding the third record would pass 65504, so it starts a second
    // packet of 30002.
    EXPECT_EQ(sizes({V(30000), V(30000), V(30000)}), (std::vector<std::size_t>{60004, 30002}));
    // 65502 + 2 fills one packet exactly at 65504, so the 1-byte datagram goes alone into a packet
    // of 1 + 2 = 3.
    EXPECT_EQ(sizes({V(65502), V(1)}), (std::vector<std::size_t>{65504, 3}));
    // 65503 + 2 = 65505 can never fit and is dropped; the two 10-byte datagrams come out as two
    // packets of 12 bytes.
    EXPECT_EQ(sizes({V(10), V(65503), V(10)}), (std::vector<std::size_t>{12, 12}));  // too long: skipped
    EXPECT_EQ(sizes({}), std::vector<std::size_t>{});
    // An empty datagram still takes its 2-byte length record.
    EXPECT_EQ(sizes({V(0)}), std::vector<std::size_t>{2});

    // One splitter case: the packed bytes, the datagram sizes expected in order, and whether the
    // split ends in an error.
    struct Case {
        V payload;
        std::vector<std::size_t> datagrams;
        bool fails;
    };
    // The length is little-endian: 0x00 0x80 reads as 32768, so each record is 2 + 32768 bytes of
    // 7s.
    V big(2 * (2 + 32768), 7);  // two records of 32768 bytes
    // The second header starts at 32770, right after the first record's 2 + 32768 bytes.
    big[0] = big[32770] = 0x00;
    big[1] = big[32771] = 0x80;
    const Case cases[] = {
        {{0x00, 0x00}, {0}, false},
        {{0x05, 0x00, 0x01, 0x02, 0x03}, {}, true},
        {{0x01, 0x00, 0xAA, 0xFF}, {1}, true},
        {{}, {}, false},
        {big, {32768, 32768}, false},  // longer than this node ever sends
    };
    for (const Case& c : cases) {
        // Cases in order: {0x00,0x00} is one empty datagram; length 5 with only 3 bytes fails
        // before yielding anything; length 1 yields 0xAA, then the lone 0xFF is a cut-off header
        // and fails; no bytes yield nothing.
        DatagramSplitter split{Bytes(c.payload)};
        std::vector<std::size_t> got;
        bool failed = false;
        for (;;) {
            // An error result means a malformed split, an empty inner optional means the end, and
            // anything else is the next datagram.
            auto next = split.next();
            if (!next) {
                failed = true;
                break;
            }
            if (!*next) break;
            got.push_back((*next)->size());
        }
        EXPECT_EQ(got, c.datagrams);
        EXPECT_EQ(failed, c.fails);
    }
}

// handle_relay_message updates the connection state and feeds the queue; a capacity of 3 makes it
// overflow within a few packets.
TEST(RelayMessages, PresenceQueueAndPongs) {
    LogCapture logs{log::Level::debug};
    const RelayUrl url = *RelayUrl::parse("https://relay.example./");
    const NodeId a = SecretKey::generate().public_key();
    const NodeId b = SecretKey::generate().public_key();
    RelayDatagramRecvQueue queue(3);
    RelayConnectionState state;
    auto packet = [](NodeId from, std::vector<uint8_t> payload) {
        return relay::ReceivedMessage(relay::messages::ReceivedPacket{from, Bytes(std::move(payload))});
    };
    // The payload splits into two datagrams, 'x' and an empty one, and both go into the queue,
    // which keeps the empty one after the pop below.
    handle_relay_message(packet(a, {0x01, 0x00, 'x', 0x00, 0x00}), state, url, queue);
    EXPECT_TRUE(state.present_nodes.contains(a));
    auto first = queue.try_recv();
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->src, a);
    EXPECT_EQ((*first)->buf, std::vector<uint8_t>{'x'});

    // A node that left and comes back is present again, even with no other
    // sender in between.
    handle_relay_message(relay::messages::NodeGone{a}, state, url, queue);
    EXPECT_FALSE(state.present_nodes.contains(a));
    // An empty payload yields no datagram, yet it still marks the sender present.
    handle_relay_message(packet(a, {}), state, url, queue);
    EXPECT_TRUE(state.present_nodes.contains(a));

    // A full queue drops each datagram with its own warning.
    handle_relay_message(packet(b, {0, 0, 0, 0, 0, 0, 0, 0}), state, url, queue);
    EXPECT_EQ(logs.count("Dropping received relay packet: Full"), 2u);
    // Length 5 with 1 byte following cannot be split, so the whole packet is dropped with one
    // warning.
    handle_relay_message(packet(b, {0x05, 0x00, 1}), state, url, queue);
    EXPECT_EQ(logs.count("Invalid packet split"), 1u);

    handle_relay_message(relay::messages::Ping{{1, 1, 1, 1, 1, 1, 1, 1}}, state, url, queue);
    handle_relay_message(relay::messages::Ping{{2, 2, 2, 2, 2, 2, 2, 2}}, state, url, queue);
    // Only the latest ping's data is kept for the pong, so the second ping replaces the first.
    EXPECT_EQ(state.pending_pong, (relay::PingData{2, 2, 2, 2, 2, 2, 2, 2}));
    EXPECT_FALSE(state.established);
    handle_relay_message(relay::messages::Pong{{9, 9, 9, 9, 9, 9, 9, 9}}, state, url, queue);
    EXPECT_TRUE(state.established);  // any pong, matching or not
}

// One ActiveRelayActor against the test relay, its time on a manual clock.
class ActiveRelayTest : public ::testing::Test {
protected:
    // The test's handles on one actor: the sending ends of its query, command and datagram
    // channels, its receive queue, its stop token, its task and its key.
    struct Actor {
        rt::Sender<RouteQuery> priority;
        rt::Sender<ActiveRelayCommand> inbox;
        rt::Sender<RelaySendItem> datagrams;
        std::shared_ptr<RelayDatagramRecvQueue> received;
        rt::CancellationToken stop;
        rt::JoinHandle<void> task;
        SecretKey key;
    };

    // Builds the three channels (32, 64 and 64 slots), wires them, the queue, the stop token and
    // the shared clock into the actor's options, and spawns run() on the runtime.
    Actor start(const RelayUrl& url, SecretKey key = SecretKey::generate()) {
        auto [prio_tx, prio_rx] = rt::channel<RouteQuery>(32);
        auto [inbox_tx, inbox_rx] = rt::channel<ActiveRelayCommand>(64);
        auto [dg_tx, dg_rx] = rt::channel<RelaySendItem>(64);
        auto received = std::make_shared<RelayDatagramRecvQueue>();
        rt::CancellationToken stop;
        ActiveRelayOptions options{url,
                                   relay::ClientBuilder(url, key, unused_resolver()),
                                   std::move(prio_rx),
                                   std::move(inbox_rx),
                                   std::move(dg_rx),
                                   received,
                                   stop,
                                   std::make_shared<MagicsockMetrics>(),
                                   clock_};
        auto actor = std::make_shared<ActiveRelayActor>(std::move(options));
        // The coroutine captures the shared_ptr, so the actor lives as long as its task.
        auto task = runtime_.spawn([actor]() -> rt::awaitable<void> { co_await actor->run(); });
        return Actor{prio_tx, inbox_tx, dg_tx, received, stop, std::move(task), key};
    }

    // Moves the clock on in small steps, letting the actor run between them,
    // until `done` holds or `limit` has passed; the time it took.
    std::chrono::milliseconds advance_until(const std::function<bool()>& done, std::chrono::milliseconds limit,
                                            std::chrono::milliseconds step = std::chrono::milliseconds(250)) {
        // Clock time moved, in whole steps, so the result can pass the moment `done` first held by
        // up to one step; for example, a done that holds at 60.1 s with 250 ms steps returns 60250
        // ms.
        std::chrono::milliseconds moved{0};
        while (!done() && moved < limit) {
            // A short real sleep before each step lets the actor's worker threads react to the
            // last step before time moves on.
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
            clock_->advance(step);
            moved += step;
        }
        // One last sleep lets work woken by the final step run before the caller checks results.
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        return moved;
    }

    LogCapture logs_{log::Level::debug};
    std::shared_ptr<rt::testing::ManualClock> clock_ = std::make_shared<rt::testing::ManualClock>(1'700'000'000);
    rt::Runtime runtime_ = rt::Runtime::multi_thread({.worker_threads = 2});
};

// The server closes each connection after its first pong, so each round is one lost connection and
// one back-off wait.
TEST_F(ActiveRelayTest, AServerThatDropsAfterOnePongIsNotRedialledAtOnce) {
    auto server = RelayServer::start();
    server->set_behaviour({.drop_after_first_pong = true});
    auto actor = start(server->url());
    std::vector<double> retries_ms;
    for (std::size_t round = 1; round <= 4; ++round) {
        // wait_for with a count waits until that many matching lines have been logged, here one
        // loss and one retry per round.
        ASSERT_TRUE(logs_.wait_for("Lost connection to relay server: Stream closed by server.", round));
        ASSERT_TRUE(logs_.wait_for("Retry in", round));
        // Lost after a short connection: a wait, not a redial at once.
        EXPECT_EQ(server->connections_accepted(), round);
        const auto line = logs_.matching("Retry in").back();
        std::size_t unit = 0;
        // The number starts 9 characters after "Retry in", the length of "Retry in "; stod puts in
        // `unit` how many characters it read, which locates the unit that follows.
        const double value = std::stod(line.substr(line.find("Retry in ") + 9), &unit);
        // A value not followed by "ms" is taken as seconds and scaled by 1000.
        const bool ms = line.substr(line.find("Retry in ") + 9 + unit).starts_with("ms");
        retries_ms.push_back(value * (ms ? 1.0 : 1000.0));
        // Fine 5 ms steps, up to 2 s, until the server accepts the next connection, so the wait
        // ends close to its own length.
        advance_until([&] { return server->connections_accepted() > round; }, std::chrono::seconds(2),
                      std::chrono::milliseconds(5));
    }
    // The back-off keeps growing: 10, 20, 40, 80 ms bases.
    for (std::size_t i = 0; i < retries_ms.size(); ++i) {
        // Round i's base is 10 × 2^i ms, so rounds 0 to 3 expect 10, 20, 40 and 80 ms, each within
        // the jitter range of [base, 2 × base).
        const double base = 10.0 * static_cast<double>(1 << i);
        EXPECT_GE(retries_ms[i], base);
        EXPECT_LT(retries_ms[i], 2 * base);
    }
    actor.stop.cancel();
    EXPECT_TRUE(actor.task.join_blocking());
}

// Every dial to the closed port fails at once, so the actor spends all its time in back-off waits.
TEST_F(ActiveRelayTest, StopEndsABackOffWaitAtOnce) {
    auto actor = start(closed_port_url());
    // Let the back-off grow to waits of seconds.
    advance_until([&] { return logs_.count("Retry in") >= 9; }, std::chrono::seconds(20), std::chrono::milliseconds(50));
    ASSERT_TRUE(logs_.wait_for("Failed to connect to relay server: Failed connecting"));
    ASSERT_TRUE(logs_.wait_for("Retry in", 9));
    actor.stop.cancel();  // the clock stands still: only the stop can end the wait
    EXPECT_TRUE(actor.task.join_blocking());
    EXPECT_TRUE(logs_.wait_for("Shutdown."));
}

// A stalling server accepts but never completes the handshake, so every dial ends by timeout.
TEST_F(ActiveRelayTest, AnActorWhoseDialsNeverSucceedIdlesOut) {
    auto server = RelayServer::start();
    server->set_behaviour({.stall = true});  // every dial runs into its 10 s limit
    auto actor = start(server->url());
    // Small steps: time that passes while the actor is between two dials
    // (not parked on the clock) pushes its next dial's limit later, and on a
    // busy machine large steps left too few dials inside the 60 s.
    const auto took = advance_until([&] { return actor.task.is_finished(); }, std::chrono::seconds(120),
                                    std::chrono::milliseconds(50));
    EXPECT_TRUE(actor.task.is_finished());
    // The actor exits only after 60 s with no connection, and up to 15 s more of steps is allowed
    // for dials still in progress.
    EXPECT_GE(took, std::chrono::seconds(60));
    EXPECT_LE(took, std::chrono::seconds(75));
    EXPECT_EQ(logs_.count("Inactive, exiting."), 1u);
    // 60 s of 10 s dial limits plus back-off waits leaves room for at least 5 timeouts.
    EXPECT_GE(logs_.count("Connecting timed out after 10s"), 5u);
}

// The server never answers pings, so the handshake can only end through the actor's 5 s pong
// deadline.
TEST_F(ActiveRelayTest, UnansweredPingEndsTheHandshakeAfterFiveSeconds) {
    auto server = RelayServer::start();
    server->set_behaviour({.withhold_pongs = true});
    auto actor = start(server->url());
    ASSERT_TRUE(server->wait_for_clients(1));
    const auto took = advance_until(
        [&] { return logs_.count("Failed to handshake with relay server: Ping timeout") > 0; }, std::chrono::seconds(10));
    // Measured in clock time, which only this loop moves, so an early failure would show as less
    // than 5 s.
    EXPECT_GE(took, std::chrono::seconds(5));  // not before the pong deadline
    actor.stop.cancel();
    EXPECT_TRUE(actor.task.join_blocking());
}

// Both actors connect; only the one told it is home is kept when idle.
TEST_F(ActiveRelayTest, IdleNonHomeActorExitsAfterSixtySecondsButTheHomeActorStays) {
    auto server = RelayServer::start();
    auto idle = start(server->url());
    auto home = start(server->url());
    // Sent before the clock moves, so the home flag is in place before any idle limit could pass.
    ASSERT_TRUE(home.inbox.try_send(UpdateHomeRelay{true}));
    ASSERT_TRUE(server->wait_for_clients(2));
    const auto took = advance_until([&] { return idle.task.is_finished(); }, std::chrono::seconds(90));
    EXPECT_GE(took, std::chrono::seconds(60));
    EXPECT_LE(took, std::chrono::seconds(70));  // the clock may run ahead of a busy machine
    EXPECT_TRUE(logs_.wait_for("Inactive for 60s, exiting."));
    EXPECT_FALSE(home.task.is_finished());
    // Over at least 60 s each actor pings at 15, 30, 45 and 60 s, 4 pings each and 8 for the two.
    EXPECT_GE(server->pings_received(), 8u);  // keep-alive every 15 s for both
    home.stop.cancel();
    EXPECT_TRUE(home.task.join_blocking());
}

// One actor sends to the other's node through the server; datagrams must arrive in order with the
// sender's id, and route queries report which peers each side has heard from.
TEST_F(ActiveRelayTest, DatagramsAndRouteQueriesThroughTheRelay) {
    auto server = RelayServer::start();
    auto a = start(server->url());
    auto b = start(server->url());
    ASSERT_TRUE(server->wait_for_clients(2));
    RelaySendItem item{b.key.public_key(), server->url(), {std::vector<uint8_t>{1, 2, 3}, std::vector<uint8_t>{4}}};
    ASSERT_TRUE(a.datagrams.try_send(std::move(item)));
    std::vector<std::vector<uint8_t>> got;
    // Polls for up to about 1 s of real time, 500 tries with a 2 ms sleep after each empty one.
    for (int i = 0; i < 500 && got.size() < 2; ++i) {
        auto d = b.received->try_recv();
        if (d && *d) {
            EXPECT_EQ((*d)->src, a.key.public_key());
            got.push_back((*d)->buf);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    EXPECT_EQ(got, (std::vector<std::vector<uint8_t>>{{1, 2, 3}, {4}}));
    // Sends a RouteQuery on the priority channel and blocks on the one-shot reply; a closed reply
    // channel counts as false.
    auto ask = [&](Actor& who, const NodeId& node) {
        auto [reply, answer] = rt::oneshot<bool>();
        EXPECT_TRUE(who.priority.try_send(RouteQuery{node, std::move(reply)}));
        auto result = answer.recv_blocking();
        return result && *result;
    };
    // b has received from a, so a is present for b; a has received nothing from b, so b is not
    // present for a.
    EXPECT_TRUE(ask(b, a.key.public_key()));
    EXPECT_FALSE(ask(a, b.key.public_key()));
    a.stop.cancel();
    b.stop.cancel();
    EXPECT_TRUE(a.task.join_blocking());
    EXPECT_TRUE(b.task.join_blocking());
}

// Many batches queued at once leave together and arrive as separate
// datagrams in queue order; a peer-gone that the server sends after them is
// handled after them (the node is no longer present).
TEST_F(ActiveRelayTest, QueuedBatchesArriveInOrderAndAPeerGoneAfterThemCounts) {
    auto server = RelayServer::start();
    auto a = start(server->url());
    auto b = start(server->url());
    ASSERT_TRUE(server->wait_for_clients(2));
    std::vector<std::vector<uint8_t>> expected;
    // 60 batches of 1 to 3 datagrams, 120 in all, queued without waiting for any to arrive.
    for (uint8_t item = 0; item < 60; ++item) {
        RelayDatagrams datagrams;
        for (uint8_t d = 0; d <= item % 3; ++d) {
            // Sizes 1200, 900 and 600 with the first byte set to the datagram's index inside its
            // batch and the rest to the batch number, so any reordering or merging shows in the
            // comparison.
            std::vector<uint8_t> datagram(static_cast<std::size_t>(1200 - d * 300), item);
            datagram[0] = d;
            datagrams.push_back(datagram);
            expected.push_back(std::move(datagram));
        }
        ASSERT_TRUE(a.datagrams.try_send(RelaySendItem{b.key.public_key(), server->url(), std::move(datagrams)}));
    }
    std::vector<std::vector<uint8_t>> got;
    // Polls for up to about 2 s of real time, 2000 tries with a 1 ms sleep after each empty one.
    for (int i = 0; i < 2000 && got.size() < expected.size(); ++i) {
        auto d = b.received->try_recv();
        if (d && *d) {
            got.push_back((*d)->buf);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    EXPECT_EQ(got, expected);

    auto present = [&](const NodeId& node) {
        auto [reply, answer] = rt::oneshot<bool>();
        EXPECT_TRUE(b.priority.try_send(RouteQuery{node, std::move(reply)}));
        auto result = answer.recv_blocking();
        return result && *result;
    };
    EXPECT_TRUE(present(a.key.public_key()));
    // The server tells of a's departure those who sent to a.
    ASSERT_TRUE(b.datagrams.try_send(RelaySendItem{a.key.public_key(), server->url(), {std::vector<uint8_t>{7}}}));
    bool answered = false;
    // Waiting until a has received b's datagram makes sure the server has handled b's send to a
    // before a leaves.
    for (int i = 0; i < 2000 && !answered; ++i) {
        auto d = a.received->try_recv();
        answered = d && *d;
        if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(answered);
    a.stop.cancel();
    EXPECT_TRUE(a.task.join_blocking());
    bool gone = false;
    // NodeGone reaches b asynchronously after a's task ends, so the query is retried until a is no
    // longer present.
    for (int i = 0; i < 500 && !gone; ++i) {
        gone = !present(a.key.public_key());
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(gone);
    b.stop.cancel();
    EXPECT_TRUE(b.task.join_blocking());
}

// The relay actors of two nodes, each with a fake socket side: the datagram
// channel in, the receive queue out.
class RelayActorTest : public ActiveRelayTest {
protected:
    // One node: its key, its home relay setting, its command and datagram channels, its receive
    // queue, its stop token and its run task.
    struct Node {
        SecretKey key;
        Watchable<std::optional<RelayUrl>> my_relay{std::nullopt};
        rt::Sender<RelayActorCommand> commands;
        RelayDatagramSendChannelSender datagrams;
        std::shared_ptr<RelayDatagramRecvQueue> received;
        rt::CancellationToken stop;
        rt::JoinHandle<void> task;
    };

    std::unique_ptr<Node> node() {
        const SecretKey key = SecretKey::generate();
        RelayActorOptions options(key, unused_resolver());
        options.clock = clock_;
        // The copy is taken before the options are moved into the actor; tests set the home relay
        // through it.
        auto my_relay = options.my_relay;
        auto received = std::make_shared<RelayDatagramRecvQueue>();
        auto actor = std::make_unique<RelayActor>(std::move(options), received);
        // The stop signal is taken before the actor is moved into run, which takes ownership of
        // it.
        auto stop = actor->stop_signal();
        auto [cmd_tx, cmd_rx] = new_relay_actor_command_channel();
        auto [dg_tx, dg_rx] = new_relay_datagram_send_channel();
        auto task = runtime_.spawn(RelayActor::run(std::move(actor), std::move(cmd_rx), std::move(dg_rx)));
        return std::make_unique<Node>(Node{key, my_relay, cmd_tx, dg_tx, received, stop, std::move(task)});
    }

    // Polls for up to about 4 s of real time; a timeout returns an empty vector, which never
    // equals the nonempty payloads the tests expect.
    std::vector<uint8_t> receive(Node& n) {
        for (int i = 0; i < 2000; ++i) {
            auto d = n.received->try_recv();
            if (d && *d) return (*d)->buf;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return {};
    }
};

// b's home relay actor is started by command; a's actor for the same relay is started by its first
// datagram, and b answers through its existing actor.
TEST_F(RelayActorTest, TwoNodesExchangeDatagramsThroughTheirHomeRelay) {
    auto server = RelayServer::start();
    auto a = node();
    auto b = node();
    // B's home relay: its actor connects before anyone sends to B.
    (void)b->my_relay.set(server->url());
    ASSERT_TRUE(b->commands.try_send(HomeRelayChanged{server->url()}));
    ASSERT_TRUE(server->wait_for_clients(1));
    ASSERT_TRUE(a->datagrams.try_send(RelaySendItem{b->key.public_key(), server->url(), {std::vector<uint8_t>{'h', 'i'}}}));
    EXPECT_EQ(receive(*b), (std::vector<uint8_t>{'h', 'i'}));
    EXPECT_TRUE(logs_.wait_for("Adding relay connection", 2));
    ASSERT_TRUE(b->datagrams.try_send(RelaySendItem{a->key.public_key(), server->url(), {std::vector<uint8_t>{'y', 'o'}}}));
    EXPECT_EQ(receive(*a), (std::vector<uint8_t>{'y', 'o'}));
    // Still 2 after b's reply, so b reused its home relay actor instead of adding one.
    EXPECT_EQ(logs_.count("Adding relay connection"), 2u);  // one actor per node
    a->stop.cancel();
    b->stop.cancel();
    EXPECT_TRUE(a->task.join_blocking());
    EXPECT_TRUE(b->task.join_blocking());
    EXPECT_EQ(logs_.count("Failed to shut down all ActiveRelayActors"), 0u);
}

TEST_F(RelayActorTest, TheHomeRelayActorIsStartedAgainWhenItEnds) {
    auto server = RelayServer::start();
    auto a = node();
    // An actor started by a datagram, not as the home relay...
    ASSERT_TRUE(a->datagrams.try_send(RelaySendItem{SecretKey::generate().public_key(), server->url(), {}}));
    ASSERT_TRUE(server->wait_for_clients(1));
    // ...then the relay becomes home without the command reaching the actor
    // (a full command inbox drops it): the actor idles out, and the relay
    // actor starts the home relay's actor again, told that it is home.
    (void)a->my_relay.set(server->url());
    // The first actor idles out at 60 s; 70 s of clock leaves room for the relay actor to notice
    // and start the home relay's actor.
    advance_until([&] { return logs_.count("Adding relay connection") >= 2; }, std::chrono::seconds(70));
    EXPECT_TRUE(logs_.wait_for("Inactive for 60s, exiting."));
    EXPECT_TRUE(logs_.wait_for("Adding relay connection", 2));
    EXPECT_TRUE(logs_.wait_for("home_relay=true"));
    a->stop.cancel();
    EXPECT_TRUE(a->task.join_blocking());
}

TEST_F(RelayActorTest, StopEndsTheRelayActorAndItsActors) {
    auto a = node();
    (void)a->my_relay.set(closed_port_url());
    // The optional was set just before, so dereferencing it here is valid.
    ASSERT_TRUE(a->commands.try_send(HomeRelayChanged{*a->my_relay.get()}));
    // The actor has been added even though its dials to the closed port keep failing, so the stop
    // must end an actor that is still retrying.
    ASSERT_TRUE(logs_.wait_for("Adding relay connection"));
    a->stop.cancel();
    EXPECT_TRUE(a->task.join_blocking());
    EXPECT_TRUE(logs_.wait_for("shutting down"));
}

}  // namespace
}  // namespace pellix::relay_actor
