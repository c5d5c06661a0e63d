#include "pellix/endpoint/endpoint.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "pellix/base/log.hpp"
#include "pellix/endpoint/router.hpp"
#include "pellix/testing/memory_discovery.hpp"
#include "platform/runtime/runtime.hpp"

namespace pellix {
namespace {

namespace rt = selvras::rt;
using namespace std::chrono_literals;

constexpr std::string_view kAlpn = "/pellix-test/1";

rt::awaitable<Endpoint> bind_local(Builder builder = Endpoint::builder()) {
    auto ep = co_await std::move(builder)
                  .relay_mode(RelayMode::disabled())
                  .bind_addr_v4(*SocketAddr::parse("127.0.0.1:0"))
                  .bind_addr_v6(*SocketAddr::parse("[::1]:0"))
                  .bind();
    EXPECT_TRUE(ep.has_value()) << (ep ? "" : ep.error().chain());
    co_return std::move(*ep);
}

NodeAddr addr_of(const Endpoint& ep) {
    NodeAddr addr(ep.node_id());
    for (const auto& a : ep.bound_sockets()) {
        if (a.is_v4()) {
            addr.direct_addresses.insert(a);
        }
    }
    return addr;
}

// Echoes every bidirectional stream until the peer closes the connection.
class Echo final : public ProtocolHandler {
public:
    std::string debug_string() const override { return "Echo"; }
    rt::awaitable<std::expected<void, Error>> accept(Connection conn) override {
        accepted.fetch_add(1);
        if (auto id = conn.remote_node_id()) {
            std::lock_guard lock(mutex);
            peers.push_back(*id);
        }
        for (;;) {
            auto streams = co_await conn.accept_bi();
            if (!streams) {
                co_return std::expected<void, Error>();
            }
            auto& [send, recv] = *streams;
            auto data = co_await recv.read_to_end(64 << 20);
            if (!data) {
                co_return std::unexpected(Error(data.error().to_string()));
            }
            auto written = co_await send.write_all(*data);
            if (!written) {
                co_return std::unexpected(Error(written.error().to_string()));
            }
            send.finish();
            co_await send.stopped_or_acked();
        }
    }
    rt::awaitable<void> shutdown() override {
        shutdowns.fetch_add(1);
        co_return;
    }
    std::atomic<int> accepted{0};
    std::atomic<int> shutdowns{0};
    std::mutex mutex;
    std::vector<NodeId> peers;
};

rt::awaitable<std::vector<uint8_t>> echo_round_trip(const Connection& conn, std::vector<uint8_t> payload) {
    auto streams = co_await conn.open_bi();
    EXPECT_TRUE(streams.has_value());
    auto& [send, recv] = *streams;
    auto w = co_await send.write_all(payload);
    EXPECT_TRUE(w.has_value()) << (w ? "" : w.error().to_string());
    send.finish();
    auto back = co_await recv.read_to_end(64 << 20);
    EXPECT_TRUE(back.has_value()) << (back ? "" : back.error().to_string());
    co_return back ? std::move(*back) : std::vector<uint8_t>{};
}

std::vector<uint8_t> pattern(std::size_t n) {
    std::vector<uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
    }
    return v;
}

class EndpointTest : public ::testing::Test {
protected:
    rt::Runtime runtime = rt::Runtime::multi_thread({.worker_threads = 2});
};

TEST_F(EndpointTest, TwoNodesExchangeStreamsWithRawKeys) {
    runtime.block_on([&]() -> rt::awaitable<void> {
        auto server = co_await bind_local();
        auto echo = std::make_shared<Echo>();
        auto router = Router::builder(server).accept(std::string(kAlpn), echo).spawn();
        auto client = co_await bind_local();

        auto conn = co_await client.connect(addr_of(server), std::string(kAlpn));
        EXPECT_TRUE(conn.has_value()) << (conn ? "" : conn.error().to_string());
        if (!conn) co_return;
        EXPECT_EQ(conn->alpn(), kAlpn);
        EXPECT_EQ(conn->remote_node_id(), server.node_id());
        EXPECT_EQ(conn->peer_certificate_type(), quic::CertificateType::RawPublicKey);
        for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{5000}, std::size_t{3} << 20}) {
            auto payload = pattern(size);
            auto back = co_await echo_round_trip(*conn, payload);
            EXPECT_EQ(back, payload) << size;
        }
        EXPECT_EQ(echo->accepted.load(), 1);
        {
            std::lock_guard lock(echo->mutex);
            EXPECT_EQ(echo->peers, std::vector<NodeId>{client.node_id()});
        }
        conn->close(0, "");
        co_await router.shutdown();
        EXPECT_TRUE(server.is_closed());
        EXPECT_EQ(echo->shutdowns.load(), 1);
        co_await client.close();
    });
}

}  // namespace
}  // namespace pellix
