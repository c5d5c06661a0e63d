// Two nodes on loopback, each on its magic socket, with a relay server in
// memory: they find the direct path through disco, and a QUIC stream moves
// intact over UDP alone, over the relay alone, and on when UDP is cut in the
// middle. The socket's timing rules run on a manual clock. The size comes
// from PELLIX_MAGICSOCK_BYTES (16 MB by default, for CI; the long run moves
// 100 MB: PELLIX_MAGICSOCK_BYTES=100000000).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "pellix/base/log.hpp"
#include "pellix/endpoint/endpoint.hpp"
#include "pellix/endpoint/router.hpp"
#include "pellix/magicsock/core.hpp"
#include "pellix/testing/impairment_proxy.hpp"
#include "pellix/testing/instant_net_report.hpp"
#include "pellix/testing/memory_relay.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/testing/manual_clock.hpp"

namespace pellix {
namespace {

namespace rt = selvras::rt;
using namespace std::chrono_literals;

constexpr std::string_view kAlpn = "/pellix-test/two-sockets";

uint64_t transfer_size() {
    const char* v = std::getenv("PELLIX_MAGICSOCK_BYTES");
    return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : 16'000'000;
}

uint8_t byte_at(uint64_t offset) { return static_cast<uint8_t>((offset * 2654435761u) >> 11); }

// Reads one stream, checks it against the pattern and answers with the
// number of bytes that matched.
class Checker final : public ProtocolHandler {
public:
    std::string debug_string() const override { return "Checker"; }
    rt::awaitable<std::expected<void, Error>> accept(Connection conn) override {
        auto streams = co_await conn.accept_bi();
        if (!streams) {
            co_return std::unexpected(Error(streams.error().to_string()));
        }
        auto& [send, recv] = *streams;
        uint64_t good = 0;
        for (;;) {
            auto chunk = co_await recv.read(1 << 20);
            if (!chunk || !*chunk) {
                break;
            }
            uint64_t at = seen.load();
            for (uint8_t b : **chunk) {
                good += b == byte_at(at++) ? 1 : 0;
            }
            seen.store(at);
        }
        std::array<uint8_t, 8> answer{};
        for (int i = 0; i < 8; ++i) answer[static_cast<std::size_t>(i)] = static_cast<uint8_t>(good >> (8 * i));
        co_await send.write_all(answer);
        send.finish();
        co_await send.stopped_or_acked();
        co_await conn.closed();
        co_return std::expected<void, Error>();
    }
    rt::awaitable<void> shutdown() override { co_return; }
    std::atomic<uint64_t> seen{0};
};

struct Pair {
    rt::Runtime runtime = rt::Runtime::multi_thread({.worker_threads = 2});
    std::shared_ptr<rt::testing::ManualClock> clock = std::make_shared<rt::testing::ManualClock>(1'700'000'000);
    testing::MemoryRelay relay{*RelayUrl::parse("https://relay.memory.test./")};
    std::shared_ptr<Checker> checker = std::make_shared<Checker>();
    std::optional<Endpoint> server;
    std::optional<Endpoint> client;
    std::optional<Router> router;

    Pair() {
        // PELLIX_TEST_LOG=1 prints the diagnostic events of a run.
        if (std::getenv("PELLIX_TEST_LOG") != nullptr) {
            log::set_sink([](log::Level level, std::string_view target, std::string_view text) {
                fmt::print(stderr, "{} {} {}\n", log::to_string(level), target, text);
            }, log::Level::debug);
        }
        runtime.block_on([&]() -> rt::awaitable<void> {
            server.emplace(co_await bind());
            client.emplace(co_await bind());
            router.emplace(Router::builder(*server).accept(std::string(kAlpn), checker).spawn());
        });
    }
    ~Pair() {
        runtime.block_on([&]() -> rt::awaitable<void> {
            co_await router->shutdown();
            co_await client->close();
        });
    }

    rt::awaitable<Endpoint> bind() {
        std::vector<RelayNode> nodes;
        nodes.push_back(RelayNode{relay.url()});
        auto mode = RelayMode::custom_map(RelayMap::from_nodes(std::move(nodes)));
        auto ep = co_await Endpoint::builder()
                      .relay_mode(std::move(mode))
                      .clock(clock)
                      .relay_actor(relay.spawner())
                      .net_report(testing::instant_net_report())
                      .port_mapper(nullptr)
                      .bind_addr_v4(*SocketAddr::parse("127.0.0.1:0"))
                      .bind_addr_v6(*SocketAddr::parse("[::1]:0"))
                      .bind();
        EXPECT_TRUE(ep.has_value()) << (ep ? "" : ep.error().chain());
        co_return std::move(*ep);
    }

    static void set_direct_addrs(const Endpoint& ep, std::set<DirectAddr> addrs) {
        ep.magic_sock().core()->store_direct_addresses(std::move(addrs));
    }

    ConnectionType conn_type(const Endpoint& from, const NodeId& to) const {
        return from.magic_sock().node_map().conn_type(to)->get().value();
    }

    // Sends `size` bytes of the pattern on one stream and answers how many
    // arrived intact; `midway` runs once a quarter of them have arrived, or
    // with the last write.
    uint64_t transfer(const NodeAddr& to, uint64_t size, std::function<void()> midway = {}) {
        return runtime.block_on([&]() -> rt::awaitable<uint64_t> {
            auto conn = co_await client->connect(to, std::string(kAlpn));
            EXPECT_TRUE(conn.has_value()) << (conn ? "" : conn.error().to_string());
            if (!conn) co_return 0;
            auto streams = co_await conn->open_bi();
            auto& [send, recv] = *streams;
            std::vector<uint8_t> block(256 * 1024);
            bool cut = false;
            for (uint64_t offset = 0; offset < size;) {
                const auto n = static_cast<std::size_t>(std::min<uint64_t>(block.size(), size - offset));
                for (std::size_t i = 0; i < n; ++i) block[i] = byte_at(offset + i);
                auto w = co_await send.write_all(std::span<const uint8_t>(block).first(n));
                if (!w) {
                    ADD_FAILURE() << "write failed: " << w.error().to_string();
                    co_return 0;
                }
                offset += n;
                if (midway && !cut && checker->seen.load() >= size / 4) {
                    cut = true;
                    midway();
                }
            }
            if (midway && !cut) {
                midway();  // while the last of the stream is still under way
            }
            send.finish();
            std::array<uint8_t, 8> answer{};
            auto r = co_await recv.read_exact(answer);
            EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
            uint64_t good = 0;
            for (int i = 7; i >= 0; --i) good = (good << 8) | answer[static_cast<std::size_t>(i)];
            conn->close(0, "");
            co_return good;
        });
    }
};

// Polls (in real time) until `done`; the socket's own clock stays still.
bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 1000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

TEST(TwoSockets, ANodeKnownByItsRelayAloneIsReachedDirectlyThroughDisco) {
    Pair p;
    const auto server_id = p.server->node_id();
    const auto client_id = p.client->node_id();
    NodeAddr by_relay(server_id, p.relay.url(), {});
    const auto moved = p.transfer(by_relay, 1 << 20);
    EXPECT_EQ(moved, 1u << 20);
    // The call-me-maybe went through the relay, the pings over UDP: both
    // ends now hold a trusted direct path.
    EXPECT_TRUE(eventually([&] { return p.conn_type(*p.client, server_id).kind == ConnectionType::Kind::Direct; }))
        << p.conn_type(*p.client, server_id).to_string();
    EXPECT_TRUE(eventually([&] { return p.conn_type(*p.server, client_id).kind == ConnectionType::Kind::Direct; }))
        << p.conn_type(*p.server, client_id).to_string();
    const auto& m = *p.client->metrics().magicsock;
    EXPECT_GE(m.sent_disco_call_me_maybe.load(), 1u);
    EXPECT_GE(m.recv_disco_pong.load(), 1u);
    EXPECT_GE(p.server->metrics().magicsock->recv_disco_call_me_maybe.load(), 1u);
}

TEST(TwoSockets, AStreamMovesOverUdpAlone) {
    Pair p;
    p.relay.set_cut(true);
    NodeAddr direct(p.server->node_id(), std::nullopt, {p.server->bound_sockets().front()});
    const auto size = transfer_size();
    EXPECT_EQ(p.transfer(direct, size), size);
    EXPECT_EQ(p.relay.forwarded(), 0u);
    EXPECT_EQ(p.client->metrics().magicsock->recv_data_relay.load(), 0u);
}

TEST(TwoSockets, AStreamMovesOverTheRelayAlone) {
    Pair p;
    // Neither node tells the other a direct address.
    Pair::set_direct_addrs(*p.server, {});
    Pair::set_direct_addrs(*p.client, {});
    NodeAddr by_relay(p.server->node_id(), p.relay.url(), {});
    const auto size = transfer_size();
    EXPECT_EQ(p.transfer(by_relay, size), size);
    EXPECT_EQ(p.conn_type(*p.client, p.server->node_id()).kind, ConnectionType::Kind::Relay);
    EXPECT_EQ(p.client->metrics().magicsock->recv_data_ipv4.load(), 0u);
    EXPECT_GT(p.relay.forwarded(), size / 1500);
}

TEST(TwoSockets, AStreamGoesOnOverTheRelayWhenUdpIsCut) {
    Pair p;
    // UDP between the two runs through a proxy that can be cut; each node
    // knows the other by the proxy's address and by the relay.
    testing::ImpairmentProxy proxy(p.server->bound_sockets().front().to_endpoint(), {}, 1);
    Pair::set_direct_addrs(*p.server, {{SocketAddr::from_endpoint(proxy.address()), DirectAddrType::Local}});
    Pair::set_direct_addrs(*p.client, {{SocketAddr::from_endpoint(proxy.forward_address()), DirectAddrType::Local}});
    NodeAddr both(p.server->node_id(), p.relay.url(), {SocketAddr::from_endpoint(proxy.address())});
    const auto size = transfer_size();
    uint64_t relayed_before_cut = 0;
    std::atomic<bool> done{false};
    rt::JoinHandle<void> ticking;
    const auto moved = p.transfer(both, size, [&] {
        EXPECT_EQ(p.conn_type(*p.client, p.server->node_id()).kind, ConnectionType::Kind::Direct);
        relayed_before_cut = p.relay.forwarded();
        proxy.set_cut(true);
        // From here the socket's time runs, fast, for 20 s: without payload
        // or pongs the direct path's trust lapses and the datagrams go over
        // the relay too (payload already under way when UDP was cut renews
        // the trust once more, when it arrives). Our addresses, as set
        // above, stay fresh for the call-me-maybes meanwhile.
        ticking = p.runtime.spawn([&]() -> rt::awaitable<void> {
            for (int i = 0; i < 80 && !done.load(); ++i) {
                p.clock->advance(250ms);
                co_await rt::sleep(10ms);
            }
        });
    });
    done.store(true);
    ticking.join_blocking();
    EXPECT_EQ(moved, size);
    EXPECT_GT(p.relay.forwarded(), relayed_before_cut + 1000);
    EXPECT_NE(p.conn_type(*p.client, p.server->node_id()).kind, ConnectionType::Kind::Direct);
}

}  // namespace
}  // namespace pellix
