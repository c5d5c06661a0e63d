/*
 * Tests the magic socket mostly through its core: sending to mapped addresses over UDP and the
 * relay, sorting received UDP records and relay datagrams, disco handling, call-me-maybe timing,
 * pruning of our own addresses, bind fallbacks and home relay announcements. `Sock` spawns a
 * socket on loopback with a manual clock and a relay actor played by the test, which keeps the
 * relay channel ends so it can read what the socket hands the relay and feed the socket's relay
 * receive queue. `Peer` is a plain UDP socket standing in for a remote node. Several tests set
 * `closed` for a moment so the socket's own receive task leaves queued data for the test to poll.
 */
#include "pellix/magicsock/magicsock.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <cstring>

#include "pellix/magicsock/classify.hpp"
#include "pellix/magicsock/core.hpp"
#include "pellix/testing/instant_net_report.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/testing/manual_clock.hpp"

namespace pellix {
namespace {

namespace net = selvras::net;
namespace rt = selvras::rt;
using namespace std::chrono_literals;
using boost::asio::ip::udp;

SocketAddr addr(std::string_view text) { return *SocketAddr::parse(text); }
const RelayUrl& relay_url() {
    static const RelayUrl url = *RelayUrl::parse("https://relay.test./");
    return url;
}

// One magic socket on loopback whose relay actor is the test: it holds the
// relay ends and reads what the socket hands the relay.
struct Sock {
    // Two worker threads let the socket's tasks run while the test thread blocks in `block_on` or
    // sleeps.
    rt::Runtime runtime = rt::Runtime::multi_thread({.worker_threads = 2});
    std::shared_ptr<rt::testing::ManualClock> clock = std::make_shared<rt::testing::ManualClock>(1'700'000'000);
    // Shared with the relay spawner below: the spawner stores the relay inputs here, so the test
    // owns the relay ends after the relay task itself returns.
    std::shared_ptr<std::optional<RelayActorInputs>> relay = std::make_shared<std::optional<RelayActorInputs>>();
    std::optional<MagicSock> sock;

    // The network report's requests when it does not answer them.
    std::optional<rt::Receiver<netreport::NetReportMessage>> unanswered_reports;

    // Without `reports`, the network report takes every request and never
    // answers: the socket's first direct-address update stays running.
    explicit Sock(std::optional<SocketAddr> v6 = addr("[::1]:0"), std::optional<SocketAddr> v4 = addr("127.0.0.1:0"),
                  bool reports = true) {
        // `spawn` must run inside the runtime, since it takes the current handle and executor.
        runtime.block_on([&]() -> rt::awaitable<void> {
            MagicSockOptions options(SecretKey::generate());
            options.addr_v4 = v4;
            options.addr_v6 = v6;
            options.clock = clock;
            options.relay_map = RelayMap::from_nodes({RelayNode{relay_url()}});
            if (reports) {
                options.net_report = testing::instant_net_report();
            } else {
                auto queue = rt::channel<netreport::NetReportMessage>(netreport::kActorQueueCapacity);
                unanswered_reports.emplace(std::move(queue.second));
                options.net_report = netreport::NetReportClient(
                    netreport::NetReportAddr(std::move(queue.first), std::make_shared<NetReportMetrics>()));
            }
            // The relay task finishes at once; because `held` keeps the inputs, the relay channels
            // stay open until a test resets them.
            options.relay_actor = [held = relay](const MagicSock&, RelayActorInputs inputs) {
                held->emplace(std::move(inputs));
                return []() -> rt::awaitable<void> { co_return; }();
            };
            auto spawned = co_await MagicSock::spawn(std::move(options));
            EXPECT_TRUE(spawned.has_value()) << (spawned ? "" : spawned.error().chain());
            sock.emplace(std::move(*spawned));
            co_return;
        });
    }
    ~Sock() {
        // Every test ends by closing the socket; with the manual clock the 100 ms grace never
        // elapses on its own.
        runtime.block_on([&]() -> rt::awaitable<void> { co_await sock->close(); });
    }

    MagicSock::Core& core() const { return *sock->core(); }
    const NodeId& id() const { return sock->node_id(); }
    // IPv4 comes first in `bound_addrs`.
    SocketAddr v4() const { return sock->bound_addrs().front(); }
    NodeIdMappedAddr mapped(const NodeId& node) const { return *sock->get_mapping_addr(node); }

    // What the socket handed the relay actor so far.
    std::vector<RelaySendItem> relayed() const {
        std::vector<RelaySendItem> out;
        // Drains without waiting, so it returns only what the socket had already handed over.
        while (auto item = (*relay)->datagrams.try_recv()) {
            out.push_back(std::move(*item));
        }
        return out;
    }
    // The relayed datagrams that are not disco packets.
    std::vector<std::size_t> relayed_payload_sizes() const {
        std::vector<std::size_t> out;
        for (const auto& item : relayed()) {
            for (const auto& d : item.datagrams) {
                // Disco packets are filtered out, leaving only the sizes of QUIC payloads.
                if (!disco::split_packet(d)) out.push_back(d.size());
            }
        }
        return out;
    }
};

// A plain UDP socket on loopback.
struct Peer {
    // A single-thread runtime only to provide an executor; the socket is read with `poll` and
    // `poll_recv`.
    rt::Runtime runtime = rt::Runtime::current_thread();
    std::shared_ptr<net::UdpSocket> socket;
    net::UdpReceiver receiver{16, 65536};

    explicit Peer(const char* at = "127.0.0.1:0") {
        socket = *net::UdpSocket::bind(runtime.handle().executor(), addr(at).to_endpoint());
    }
    SocketAddr address() const { return SocketAddr::from_endpoint(*socket->local_addr()); }
    void send(const SocketAddr& to, std::span<const uint8_t> data) { ASSERT_FALSE(socket->try_send(to.to_endpoint(), data, 0).error); }
    // Every datagram that arrives within a moment.
    std::vector<std::vector<uint8_t>> receive() {
        std::vector<std::vector<uint8_t>> out;
        pollfd p{socket->native_handle(), POLLIN, 0};
        // Keeps reading until 300 ms pass without data, so it collects everything sent so far and
        // returns empty when nothing came.
        while (::poll(&p, 1, 300) == 1) {
            auto got = socket->poll_recv(receiver, rt::Waker());
            if (!got) break;
            for (const auto& m : *got) {
                // A zero-length datagram would add no segment in the loop below, so it is recorded
                // as one empty datagram.
                if (m.data.empty()) out.emplace_back();
                // Splits a coalesced receive at `segment_size`; the last piece may be shorter,
                // e.g. 3000 bytes at 1200 give 1200, 1200 and 600.
                for (std::size_t at = 0; at < m.data.size(); at += m.segment_size) {
                    const auto d = m.data.subspan(at, std::min(m.segment_size, m.data.size() - at));
                    out.emplace_back(d.begin(), d.end());
                }
            }
        }
        return out;
    }
    static std::vector<std::size_t> payload_sizes(const std::vector<std::vector<uint8_t>>& datagrams) {
        std::vector<std::size_t> out;
        for (const auto& d : datagrams) {
            if (!disco::split_packet(d)) out.push_back(d.size());
        }
        return out;
    }
};

// Polls (in real time) until `done`.
bool eventually(const std::function<bool()>& done) {
    // Up to 300 tries 10 ms apart, about 3 s of real time, then one final check.
    for (int i = 0; i < 300; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

TEST(MagicSockSend, TransmitsGoWhereTheNodeMapSays) {
    Sock s;
    Peer peer;
    const auto node = SecretKey::generate().public_key();
    // The node gets both a relay URL and the peer's UDP address, so with no best path chosen yet
    // each transmit goes both ways.
    ASSERT_TRUE(s.core().add_node_addr(NodeAddr(node, relay_url(), {peer.address()}), Source::app()));
    const auto to = s.mapped(node).socket_addr();
    // No best address yet: the same datagrams go over UDP and the relay;
    // the relay gets one buffer per datagram.
    struct Case {
        std::size_t length;
        std::size_t segment;
        std::vector<std::size_t> datagrams;
    };
    // Each case gives length, segment size and the datagrams expected: 3000 at 1200 gives 1200,
    // 1200, 600; 3000 unsegmented gives one 3000; 0 bytes gives one empty datagram.
    const Case cases[] = {{3000, 1200, {1200, 1200, 600}}, {3000, 0, {3000}}, {0, 0, {0}}};
    for (const auto& c : cases) {
        const std::vector<uint8_t> contents(c.length, 0x41);
        EXPECT_TRUE(s.core().try_send({to, contents, c.segment}));
        EXPECT_EQ(s.relayed_payload_sizes(), c.datagrams) << c.length << "/" << c.segment;
        EXPECT_EQ(Peer::payload_sizes(peer.receive()), c.datagrams);
    }
    // With a segment size and no contents the relay gets no datagram at all.
    EXPECT_TRUE(s.core().try_send({to, {}, 1200}));
    EXPECT_TRUE(s.relayed_payload_sizes().empty());
    // Drains whatever UDP received for the empty segmented transmit so it does not leak into later
    // reads.
    peer.receive();

    // Destinations that stand for nothing are voided, and reported sent.
    const auto sent_before = s.core().m.send_ipv4.load();
    const std::vector<uint8_t> data(100, 1);
    EXPECT_TRUE(s.core().try_send({addr("203.0.113.5:4433").to_endpoint(), data, 0}));
    EXPECT_TRUE(s.core().try_send({NodeIdMappedAddr::generate().socket_addr(), data, 0}));
    // Neither void destination sends over UDP nor to the relay, yet both transmits report success.
    EXPECT_EQ(s.core().m.send_ipv4.load(), sent_before);
    EXPECT_TRUE(s.relayed().empty());

    // Closed: every transmit fails and is counted as lost to a down network.
    s.core().closed.store(true);
    const auto down = s.core().m.send_data_network_down.load();
    auto refused = s.core().try_send({to, data, 0});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, quic::IoError::Kind::NotConnected);
    EXPECT_EQ(refused.error().to_string(), "connection closed");
    // The loss is counted in bytes: 100 here.
    EXPECT_EQ(s.core().m.send_data_network_down.load(), down + data.size());
    s.core().closed.store(false);
}

TEST(MagicSockSend, AnIPv6PathWithoutAnIPv6SocketLeavesTheRelay) {
    Sock s(addr("[2001:db8::1]:0"));  // an address not on this host: no IPv6 socket
    EXPECT_EQ(s.sock->bound_addrs().size(), 1u);
    // Without an IPv6 socket the local address QUIC sees is the IPv4 one mapped into IPv6.
    EXPECT_EQ(s.sock->local_addr().address().to_string(), "::ffff:127.0.0.1");
    EXPECT_FALSE(s.core().conn_for_addr(addr("[::1]:1")));
    const auto node = SecretKey::generate().public_key();
    ASSERT_TRUE(s.core().add_node_addr(NodeAddr(node, relay_url(), {addr("[::1]:9")}), Source::app()));
    const std::vector<uint8_t> data(10, 1);
    EXPECT_TRUE(s.core().try_send({s.mapped(node).socket_addr(), data, 0}));
    // With no IPv6 socket for the direct address, only the relay copy of the 10-byte datagram is
    // sent.
    EXPECT_EQ(s.relayed_payload_sizes(), std::vector<std::size_t>{10});
}

TEST(MagicSockSend, TheRelayChannelRefusesWhenFullAndWhenTheRelayActorIsGone) {
    Sock s;
    const auto node = SecretKey::generate().public_key();
    auto one = [] {
        RelayDatagrams d;
        d.push_back({1});
        return d;
    };
    // Fills the relay send channel to capacity; the next send is refused as would-block.
    for (std::size_t i = 0; i < kRelaySendChannelCapacity; ++i) {
        ASSERT_TRUE(s.core().try_send_relay(relay_url(), node, one()));
    }
    auto full = s.core().try_send_relay(relay_url(), node, one());
    ASSERT_FALSE(full);
    EXPECT_TRUE(full.error().is_would_block());
    EXPECT_EQ(full.error().to_string(), "channel to actor is full");
    // Dropping the held inputs closes the receiving end, which turns later sends into connection
    // resets.
    s.relay->reset();
    auto closed = s.core().try_send_relay(relay_url(), node, one());
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().kind, quic::IoError::Kind::ConnectionReset);
    EXPECT_EQ(closed.error().to_string(), "channel to actor is closed");
}

// The message refers to `buffer` instead of copying it, so edits the receive path makes (such as
// blanking a disco packet) show in the caller's vector.
net::UdpReceiver::Message record(std::vector<uint8_t>& buffer, std::size_t stride, const SocketAddr& from) {
    net::UdpReceiver::Message m;
    m.data = buffer;
    m.segment_size = stride;
    const auto e = from.to_endpoint();
    std::memcpy(&m.from, e.data(), e.size());
    m.from_length = static_cast<socklen_t>(e.size());
    return m;
}

TEST(MagicSockRecv, UdpRecordsAreSortedAndGivenTheSendersMappedAddress) {
    Sock s;
    const auto known = SecretKey::generate().public_key();
    // `known_at` belongs to a known node, `stranger_at` to nobody, and `relay_at` is given an IP
    // mapped address just below.
    const auto known_at = addr("127.0.0.1:4000"), stranger_at = addr("127.0.0.1:4001"), relay_at = addr("127.0.0.1:4002");
    ASSERT_TRUE(s.core().add_node_addr(NodeAddr(known, std::nullopt, {known_at}), Source::app()));
    const auto relay_mapped = s.core().ip_mapped_addrs.get_or_assign(relay_at);

    // 3000 bytes at stride 1200 make three records; the second is overwritten by a disco packet.
    std::vector<uint8_t> coalesced(3000, 0x40);
    // A disco packet (whose box does not open) in the middle of QUIC.
    const auto packet = disco::encode_message(SecretKey::generate().public_key(), std::vector<uint8_t>(100, 7));
    std::copy(packet.begin(), packet.end(), coalesced.begin() + 1200);
    // A 20-byte record the socket takes for STUN; afterwards its first byte reads zero.
    std::vector<uint8_t> stun = {0, 1, 0, 0, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    std::vector<uint8_t> not_a_key = disco::encode_message(known, {});
    std::fill(not_a_key.begin() + 6, not_a_key.end(), 0);
    not_a_key[6] = 2;  // no curve point: QUIC as far as the socket can tell
    std::vector<uint8_t> from_stranger(1200, 0x40), from_relay(1200, 0x40);
    std::vector<net::UdpReceiver::Message> records = {
        record(coalesced, 1200, known_at), record(stun, 20, known_at), record(not_a_key, 38, known_at),
        record(from_stranger, 1200, stranger_at), record(from_relay, 1200, relay_at)};
    std::vector<quic::ReceivedDatagrams> out;
    const auto& m = s.core().m;
    // After the call, the STUN record is gone from `out` and the stranger's record is dropped,
    // leaving three outputs.
    s.core().receive_udp_datagrams(true, records, out);

    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].data.size(), 3000u);
    EXPECT_EQ(out[0].segment_size, 1200u);
    EXPECT_EQ(out[0].remote, s.mapped(known).socket_addr());
    EXPECT_EQ(coalesced[1200], 0);  // neutralised, left in place
    EXPECT_EQ(out[1].data.size(), 38u);
    EXPECT_EQ(out[2].remote, relay_mapped.socket_addr());
    EXPECT_EQ(out[2].remote.port(), kMappedAddrPort);
    EXPECT_EQ(stun[0], 0);
    // Only the coalesced record holds more than one datagram.
    EXPECT_EQ(m.recv_gro_datagrams.load(), 1u);
    EXPECT_EQ(m.recv_datagrams.load(), 4u);  // 2 + 1 + 1; the stranger's is dropped
    EXPECT_EQ(m.recv_disco_bad_key.load(), 1u);
    // 1800 is the two QUIC segments of the coalesced record (1200 + 600) without the disco one,
    // plus 38, plus the 1200 from the mapped relay address.
    EXPECT_EQ(m.recv_data_ipv4.load(), 1800u + 38u + 1200u + 1200u);
}

TEST(MagicSockRecv, RelayDatagramsNeedAKnownSenderAndRoomInABuffer) {
    Sock s;
    Sock peer;
    const auto known = peer.id();
    ASSERT_TRUE(s.core().add_node_addr(NodeAddr(known, relay_url(), {}), Source::app()));
    const auto stranger = SecretKey::generate().public_key();
    auto& queue = *s.core().relay_datagram_recv_queue;
    const auto ping = *peer.core().encode_disco_message(s.id(), disco::Ping{disco::TransactionId::random(), known});
    // Keep the socket's own receive task away from the queue (see below).
    s.core().closed.store(true);
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(queue.try_send({relay_url(), known, {}}));                          // empty: skipped
    ASSERT_TRUE(queue.try_send({relay_url(), known, ping}));                        // disco: handled
    ASSERT_TRUE(queue.try_send({relay_url(), stranger, std::vector<uint8_t>(100, 0x40)}));  // no node: dropped
    ASSERT_TRUE(queue.try_send({relay_url(), known, std::vector<uint8_t>(3000, 0x40)}));    // too long: dropped
    ASSERT_TRUE(queue.try_send({relay_url(), known, std::vector<uint8_t>(1000, 0x40)}));
    std::this_thread::sleep_for(20ms);
    s.core().closed.store(false);
    // Buffers of 2048 bytes: the 3000-byte datagram cannot fit and is counted as too long, the
    // 1000-byte one passes.
    RecvBuffers buffers(2048);
    std::vector<quic::ReceivedDatagrams> out;
    std::atomic<int> wakes{0};
    rt::Waker waker([&] { wakes.fetch_add(1); });
    // One poll takes the whole queue: the empty item is skipped, the ping handled as disco, the
    // stranger's and the oversized ones dropped, leaving one output.
    auto polled = s.core().poll_recv_relay(waker, buffers, out);
    EXPECT_EQ(polled.kind, PollRecv::Kind::Ready);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].data.size(), 1000u);
    EXPECT_EQ(out[0].remote, s.mapped(known).socket_addr());
    EXPECT_EQ(s.core().m.recv_disco_relay.load(), 1u);
    EXPECT_EQ(s.core().m.recv_relay_too_long.load(), 1u);
    EXPECT_FALSE(s.core().node_map.remote_info(stranger));
    // Empty now: pending, and the next push wakes the reader.
    out.clear();
    EXPECT_EQ(s.core().poll_recv_relay(waker, buffers, out).kind, PollRecv::Kind::Pending);
    ASSERT_TRUE(queue.try_send({relay_url(), known, std::vector<uint8_t>(10, 0x40)}));
    // Exactly one wake, from the push after the poll returned pending.
    EXPECT_EQ(wakes.load(), 1);
    // Once the queue is closed the read ends with an error, even after it
    // took what was still queued.
    queue.close();
    auto closed = s.core().poll_recv_relay(waker, buffers, out);
    EXPECT_EQ(closed.kind, PollRecv::Kind::Error);
    EXPECT_EQ(closed.error.to_string(), "connection closed");
}

TEST(MagicSockRecv, EachSourceLeadsOneCallInThree) {
    Sock s;
    Peer v4("127.0.0.1:0"), v6("[::1]:0");
    const auto a = SecretKey::generate().public_key(), b = SecretKey::generate().public_key();
    const auto c = SecretKey::generate().public_key();
    ASSERT_TRUE(s.core().add_node_addr(NodeAddr(a, std::nullopt, {v4.address()}), Source::app()));
    ASSERT_TRUE(s.core().add_node_addr(NodeAddr(b, std::nullopt, {v6.address()}), Source::app()));
    ASSERT_TRUE(s.core().add_node_addr(NodeAddr(c, relay_url(), {}), Source::app()));
    // The socket's own receive task must not take the datagrams: while the
    // socket counts as closed it answers every wake-up with pending and
    // arms nothing again.
    s.core().closed.store(true);
    // Gives the receive task time to take its wake-up and return pending before anything arrives.
    std::this_thread::sleep_for(20ms);
    const std::vector<uint8_t> quic(100, 0x40);
    v4.send(s.v4(), quic);
    v6.send(s.sock->bound_addrs()[1], quic);
    ASSERT_TRUE(s.core().relay_datagram_recv_queue->try_send({relay_url(), c, quic}));
    // Leaves time for both UDP datagrams to reach the socket.
    std::this_thread::sleep_for(50ms);
    RecvBuffers buffers;
    std::vector<quic::ReceivedDatagrams> out;
    EXPECT_EQ(s.core().poll_recv(rt::Waker(), buffers, out).kind, PollRecv::Kind::Pending);
    s.core().closed.store(false);
    // A zero counter fixes which source leads first, so the calls take IPv4, IPv6 and relay in
    // that order.
    s.core().poll_recv_counter.store(0);
    std::vector<quic::ReceivedDatagrams> taken;
    for (int i = 0; i < 3; ++i) {
        out.clear();
        EXPECT_EQ(s.core().poll_recv(rt::Waker(), buffers, out).kind, PollRecv::Kind::Ready);
        ASSERT_EQ(out.size(), 1u);
        taken.push_back(out[0]);
    }
    EXPECT_EQ(taken[0].remote, s.mapped(a).socket_addr());
    EXPECT_EQ(taken[1].remote, s.mapped(b).socket_addr());
    EXPECT_EQ(taken[2].remote, s.mapped(c).socket_addr());
}

TEST(MagicSockDisco, PingsAreAnsweredOnThePathTheyCameOn) {
    Sock s;
    Sock peer;
    Peer raw;
    auto ping_box = [&](const disco::TransactionId& tx) {
        auto packet = *peer.core().encode_disco_message(s.id(), disco::Ping{tx, peer.id()});
        // Strips the header, leaving the sealed box that `handle_disco` takes with the sender's id
        // given apart.
        return std::vector<uint8_t>(packet.begin() + disco::kHeaderLength, packet.end());
    };
    const auto& m = s.core().m;
    // Over UDP from a node not yet known: it is added and answered there.
    const auto tx = disco::TransactionId::random();
    s.core().handle_disco(peer.id(), ping_box(tx), DiscoPacketSource::udp(raw.address()));
    EXPECT_TRUE(s.core().node_map.remote_info(peer.id()));
    const auto answers = raw.receive();
    // The reply may be a pong alone or a pong and a ping back, so only a lower bound is checked.
    ASSERT_GE(answers.size(), 1u);  // the pong, and a ping back
    for (const auto& a : answers) {
        EXPECT_EQ(disco::split_packet(a)->sender, s.id());
    }
    EXPECT_TRUE(eventually([&] { return m.sent_disco_pong.load() == 1; }));
    // The same ping again (same path, same id): no pong.
    s.core().handle_disco(peer.id(), ping_box(tx), DiscoPacketSource::udp(raw.address()));
    // A ping with the same transaction id on the same path is treated as a repeat and not answered
    // again.
    EXPECT_TRUE(raw.receive().empty());
    // Through a relay: the pong goes back through it.
    s.core().handle_disco(peer.id(), ping_box(disco::TransactionId::random()),
                          DiscoPacketSource::relay(relay_url(), peer.id()));
    const auto relayed = s.relayed();
    ASSERT_EQ(relayed.size(), 1u);
    EXPECT_EQ(relayed[0].remote_node, peer.id());
    EXPECT_EQ(relayed[0].url, relay_url());
    // All three pings count, the repeated one included; two came over UDP and one through the
    // relay.
    EXPECT_EQ(m.recv_disco_ping.load(), 3u);
    EXPECT_EQ(m.recv_disco_udp.load(), 2u);
    EXPECT_EQ(m.recv_disco_relay.load(), 1u);
}

TEST(MagicSockDisco, BadBoxesAndMisplacedMessagesAreCountedAndDropped) {
    Sock s;
    Sock peer;
    Sock other;
    const auto& m = s.core().m;
    auto box_for = [](Sock& from, const NodeId& to, const disco::Message& message) {
        auto packet = *from.core().encode_disco_message(to, message);
        return std::vector<uint8_t>(packet.begin() + disco::kHeaderLength, packet.end());
    };
    const auto src = DiscoPacketSource::udp(addr("127.0.0.1:9"));
    const auto secrets = s.core().disco_secrets.size();
    // Sealed for another node; too short to hold a nonce.
    s.core().handle_disco(peer.id(), box_for(peer, other.id(), disco::CallMeMaybe{}), src);
    s.core().handle_disco(peer.id(), std::vector<uint8_t>(23, 0), src);
    EXPECT_EQ(m.recv_disco_bad_key.load(), 2u);
    // A sender whose box did not open leaves no key behind.
    EXPECT_EQ(s.core().disco_secrets.size(), secrets);
    // A box that opens to a body of version 1.
    auto shared = disco::SharedSecret::make(disco::EncryptionKey::from_secret_key(peer.core().secret_key), s.id());
    // Sealed with the real shared secret, so the box opens, but the body does not parse as a
    // message.
    std::vector<uint8_t> body = {1, 1};
    shared->seal(body);
    s.core().handle_disco(peer.id(), body, src);
    EXPECT_EQ(m.recv_disco_bad_parse.load(), 1u);
    EXPECT_EQ(m.recv_disco_udp.load(), 0u);
    // The shared secret is cached once a box opens, even though its body failed to parse.
    EXPECT_EQ(s.core().disco_secrets.size(), secrets + 1);
    // A call-me-maybe over UDP is refused (counted, nothing else).
    s.core().handle_disco(peer.id(), box_for(peer, s.id(), disco::CallMeMaybe{{addr("192.0.2.1:1")}}), src);
    EXPECT_EQ(m.recv_disco_udp.load(), 1u);
    EXPECT_EQ(m.recv_disco_call_me_maybe.load(), 1u);
    // A call-me-maybe arriving over UDP does not add its sender to the node map.
    EXPECT_FALSE(s.core().node_map.remote_info(peer.id()));
    // Closed: nothing is looked at.
    s.core().closed.store(true);
    s.core().handle_disco(peer.id(), box_for(peer, s.id(), disco::CallMeMaybe{}), src);
    // Still 1: a closed socket returns before counting anything.
    EXPECT_EQ(m.recv_disco_call_me_maybe.load(), 1u);
    s.core().closed.store(false);
}

TEST(DiscoSecretsCache, IsBoundedAndDropsWhatItIsToldTo) {
    const auto own = disco::EncryptionKey::from_secret_key(SecretKey::generate());
    // Capacity 2: sealing for a third peer leaves two entries; removing all three peers, one
    // already gone, empties it.
    DiscoSecrets cache(2);
    std::vector<NodeId> peers;
    for (int i = 0; i < 3; ++i) {
        peers.push_back(SecretKey::generate().public_key());
        std::vector<uint8_t> body = {1, 2, 3};
        ASSERT_TRUE(cache.seal(own, peers.back(), body));
    }
    EXPECT_EQ(cache.size(), 2u);
    cache.remove(peers);
    EXPECT_EQ(cache.size(), 0u);
}

TEST(MagicSockDisco, CallMeMaybesWaitForFreshDirectAddresses) {
    Sock s;
    const auto node = SecretKey::generate().public_key();
    ASSERT_TRUE(s.core().add_node_addr(NodeAddr(node, relay_url(), {}), Source::app()));
    // The actor's first update, at start, stored our addresses.
    ASSERT_TRUE(eventually([&] { return s.core().m.update_direct_addrs.load() == 1 && !s.core().update_running.get(); }));
    const auto restuns = s.core().m.re_stun_calls.load();
    const auto age = [&](Duration by) {
        std::unique_lock lock(s.core().direct_addrs_mutex);
        // Back-dates the last update on the socket's manual clock by `by`.
        s.core().direct_addrs_updated_at = s.clock->now() - by;
    };
    // Fresh for 27 s, that instant included.
    age(kDirectAddrsFresh);
    // At exactly the freshness limit the addresses still count as fresh: sent at once with no
    // re-STUN.
    s.core().send_or_queue_call_me_maybe(relay_url(), node);
    EXPECT_EQ(s.relayed().size(), 1u);
    EXPECT_EQ(s.core().m.re_stun_calls.load(), restuns);
    // A nanosecond older they are stale: held back until the addresses are
    // collected again, then sent.
    age(kDirectAddrsFresh + 1ns);
    s.core().send_or_queue_call_me_maybe(relay_url(), node);
    // Stale addresses trigger one re-STUN and the call-me-maybe is queued, then sent once the
    // update finishes.
    EXPECT_EQ(s.core().m.re_stun_calls.load(), restuns + 1);
    std::vector<RelaySendItem> released;
    EXPECT_TRUE(eventually([&] {
        for (auto& item : s.relayed()) released.push_back(std::move(item));
        return !released.empty();
    }));
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(released[0].remote_node, node);
    std::lock_guard lock(s.core().pending_call_me_maybes_mutex);
    // The queued call-me-maybe is removed once it is sent.
    EXPECT_TRUE(s.core().pending_call_me_maybes.empty());
}

TEST(MagicSockDisco, ACallMeMaybeBeforeTheFirstUpdateWaitsForItsAddresses) {
    // The bound addresses are shown at once, but a peer told them would get
    // loopback ones: until the first update stores what it found, a
    // call-me-maybe is held back.
    Sock s(addr("[::1]:0"), addr("127.0.0.1:0"), false);
    const auto node = SecretKey::generate().public_key();
    ASSERT_TRUE(s.core().add_node_addr(NodeAddr(node, relay_url(), {}), Source::app()));
    // The report never answers, so the first update stays running for the rest of the test.
    ASSERT_TRUE(eventually([&] { return s.core().update_running.get().has_value(); }));
    // The bound addresses stored at spawn are already visible.
    EXPECT_FALSE(s.sock->direct_addresses().get().value_or(std::set<DirectAddr>{}).empty());
    const auto restuns = s.core().m.re_stun_calls.load();
    s.core().send_or_queue_call_me_maybe(relay_url(), node);
    EXPECT_TRUE(s.relayed().empty());
    EXPECT_EQ(s.core().m.re_stun_calls.load(), restuns + 1);
    std::lock_guard lock(s.core().pending_call_me_maybes_mutex);
    // Held back for this node, and one re-STUN was asked for.
    EXPECT_TRUE(s.core().pending_call_me_maybes.contains(node));
}

TEST(MagicSockDisco, APingTheRelayRefusesEndsItsBatch) {
    Sock s;
    Peer raw;
    const auto node = SecretKey::generate().public_key();
    ASSERT_TRUE(s.core().add_node_addr(NodeAddr(node, relay_url(), {raw.address()}), Source::app()));
    s.relay->reset();  // the relay actor is gone
    const auto& m = s.core().m;
    SendPing by_relay{0, SendAddr::relay(relay_url()), node, disco::TransactionId::random(), DiscoPingPurpose::Discovery};
    SendPing by_udp{0, SendAddr::udp(raw.address()), node, disco::TransactionId::random(), DiscoPingPurpose::Discovery};
    // The relay ping fails first, and the batch ends there: neither the call-me-maybe nor the UDP
    // ping is tried.
    auto refused = s.core().try_send_ping_actions({by_relay, SendCallMeMaybe{relay_url(), node}, by_udp});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "Relay channel full");
    EXPECT_EQ(m.send_disco_relay.load(), 1u);  // the call-me-maybe was never tried
    EXPECT_TRUE(raw.receive().empty());
    // A refused call-me-maybe does not end a batch.
    EXPECT_TRUE(s.core().try_send_ping_actions({SendCallMeMaybe{relay_url(), node}, by_udp}));
    EXPECT_EQ(raw.receive().size(), 1u);
    // Once closing, a batch sends nothing.
    s.core().closing.store(true);
    // A closing socket reports success for a batch yet sends nothing.
    EXPECT_TRUE(s.core().try_send_ping_actions({by_udp}));
    EXPECT_TRUE(raw.receive().empty());
    s.core().closing.store(false);
}

TEST(MagicSockNodeAddrs, OurOwnAddressesAreNeverAdded) {
    Sock s;
    const auto own = s.v4();
    const auto node = SecretKey::generate().public_key();
    const auto other_port = SocketAddr::v4({127, 0, 0, 1}, static_cast<uint16_t>(own.port() + 1));
    struct Case {
        NodeAddr addr;
        const char* error;  // null: added
    };
    // In order: only our own address prunes to empty, no address is empty, a relay keeps a pruned
    // node addable, and another port on loopback is not ours.
    const Case cases[] = {
        {NodeAddr(node, std::nullopt, {own}), "empty addressing info, 1 direct addresses have been pruned"},
        {NodeAddr(node), "empty addressing info"},
        {NodeAddr(node, relay_url(), {own}), nullptr},
        {NodeAddr(node, std::nullopt, {other_port}), nullptr},
    };
    for (const auto& c : cases) {
        auto added = s.core().add_node_addr(c.addr, Source::app());
        EXPECT_EQ(added.has_value(), c.error == nullptr);
        if (!added) {
            EXPECT_EQ(added.error().message(), c.error);
        }
    }
    const auto info = s.core().node_map.remote_info(node);
    // Our own address was never stored, even in the case that succeeded with a relay.
    ASSERT_EQ(info->addrs.size(), 1u);
    EXPECT_EQ(info->addrs[0].addr, other_port);
}

TEST(MagicSockBinding, BusyPortsFallBackAndIPv4IsRequired) {
    rt::Runtime runtime = rt::Runtime::current_thread();
    const auto ex = runtime.handle().executor();
    auto busy = *net::UdpSocket::bind(ex, addr("127.0.0.1:0").to_endpoint());
    const auto taken = SocketAddr::from_endpoint(*busy->local_addr());
    // The requested port is taken, so binding falls back to another port instead of failing.
    auto fallback = bind_with_fallback(ex, taken);
    ASSERT_TRUE(fallback);
    EXPECT_NE((*fallback)->local_addr()->port(), taken.port());
    auto bound = bind_sockets(ex, taken, addr("[::1]:0"));
    ASSERT_TRUE(bound);
    EXPECT_NE(bound->v4->local_addr()->port(), taken.port());
    // An address of no interface, port 0: no second try.
    auto none = bind_sockets(ex, addr("192.0.2.1:0"), std::nullopt);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "bind IPv4 failed");
    EXPECT_NE(none.error().cause(), nullptr);
}

// `HomeRelayChanged` goes to the relay actor once per change of URL; repeats and clearing send
// nothing.
TEST(MagicSockRelay, TheHomeRelayIsAnnouncedOncePerChange) {
    Sock s;
    auto commands = [&] {
        std::vector<RelayActorCommand> out;
        while (auto c = (*s.relay)->commands.try_recv()) out.push_back(std::move(*c));
        return out;
    };
    s.core().set_home_relay(relay_url());
    auto first = commands();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(std::get<HomeRelayChanged>(first[0]).url, relay_url());
    EXPECT_EQ(s.core().m.relay_home_change.load(), 1u);
    // The same text in another object: nothing.
    s.core().set_home_relay(*RelayUrl::parse(std::string(relay_url().text())));
    EXPECT_TRUE(commands().empty());
    // Cleared: silently.
    s.core().set_home_relay(std::nullopt);
    EXPECT_TRUE(commands().empty());
    EXPECT_FALSE(s.sock->home_relay().get());
    EXPECT_EQ(s.core().m.relay_home_change.load(), 1u);
}

TEST(MagicSockRelay, NodesWithOneRelayMapFallBackToOneRelay) {
    std::vector<RelayNode> nodes;
    for (const char* url : {"https://a.test./", "https://b.test./", "https://c.test./"}) {
        nodes.push_back(RelayNode{*RelayUrl::parse(url)});
    }
    const auto map = RelayMap::from_nodes(nodes);
    std::vector<std::optional<RelayUrl>> chosen;
    // Two sockets with different keys and the same relay map are expected to pick the same
    // fallback relay.
    for (int i = 0; i < 2; ++i) {
        rt::Runtime runtime = rt::Runtime::current_thread();
        runtime.block_on([&]() -> rt::awaitable<void> {
            MagicSockOptions options(SecretKey::generate());
            options.addr_v4 = addr("127.0.0.1:0");
            options.relay_map = map;
            options.net_report = testing::instant_net_report();
            auto sock = co_await MagicSock::spawn(std::move(options));
            chosen.push_back(sock->core()->choose_fallback_relay());
            sock->core()->set_home_relay(*RelayUrl::parse("https://home.test./"));
            // Once a home relay is set, the fallback is that home relay.
            EXPECT_EQ(sock->core()->choose_fallback_relay()->text(), "https://home.test./");
            co_await sock->close();
        });
    }
    ASSERT_TRUE(chosen[0]);
    EXPECT_EQ(chosen[0], chosen[1]);
}

TEST(ReceiveClassifier, CutsRecordsAtTheStride) {
    std::vector<uint8_t> data(3000, 0x40);
    std::size_t stun = 0, disco_count = 0;
    const auto quic = classify_datagrams(
        data, 1200, [&](std::span<const uint8_t>) { ++stun; },
        [&](const NodeId&, std::span<const uint8_t>) { ++disco_count; });
    // Bytes of 0x40 are neither STUN nor disco, so all three stride-sized pieces count as QUIC,
    // 3000 bytes in total.
    EXPECT_EQ(quic.count, 3u);
    EXPECT_EQ(quic.bytes, 3000u);
    EXPECT_EQ(stun + disco_count, 0u);
}

}  // namespace
}  // namespace pellix
