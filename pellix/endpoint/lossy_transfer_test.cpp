// One stream through a proxy that loses, duplicates, reorders, delays and
// corrupts datagrams: every byte must arrive intact and in order. The size
// comes from PELLIX_PROXY_BYTES (a small default for CI; the long run
// carries 1 GiB), the seed from PELLIX_PROXY_SEED.
#include <gtest/gtest.h>

#include <cstdlib>

#include "pellix/endpoint/endpoint.hpp"
#include "pellix/endpoint/router.hpp"
#include "pellix/testing/impairment_proxy.hpp"
#include "platform/runtime/runtime.hpp"

namespace pellix {
namespace {

namespace rt = selvras::rt;

uint64_t env_or(const char* name, uint64_t fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : fallback;
}

uint8_t byte_at(uint64_t offset) { return static_cast<uint8_t>((offset * 2654435761u) >> 11); }

// Checks the stream against the pattern and answers with the number of
// bytes that matched.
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
        uint64_t seen = 0;
        for (;;) {
            auto chunk = co_await recv.read(1 << 20);
            if (!chunk || !*chunk) {
                break;
            }
            for (uint8_t b : **chunk) {
                good += b == byte_at(seen) ? 1 : 0;
                ++seen;
            }
        }
        std::array<uint8_t, 16> answer{};
        for (int i = 0; i < 8; ++i) {
            answer[static_cast<std::size_t>(i)] = static_cast<uint8_t>(seen >> (8 * i));
            answer[static_cast<std::size_t>(8 + i)] = static_cast<uint8_t>(good >> (8 * i));
        }
        co_await send.write_all(answer);
        send.finish();
        co_await send.stopped_or_acked();
        co_await conn.closed();
        co_return std::expected<void, Error>();
    }
    rt::awaitable<void> shutdown() override { co_return; }
};

TEST(LossyTransfer, EveryByteArrivesThroughADamagingProxy) {
    const uint64_t total = env_or("PELLIX_PROXY_BYTES", 4u << 20);
    const uint64_t seed = env_or("PELLIX_PROXY_SEED", 7);
    auto runtime = rt::Runtime::multi_thread({.worker_threads = 2});
    runtime.block_on([&]() -> rt::awaitable<void> {
        auto server = co_await Endpoint::builder()
                          .relay_mode(RelayMode::disabled())
                          .bind_addr_v4(*SocketAddr::parse("127.0.0.1:0"))
                          .bind();
        auto router = Router::builder(*server).accept("/pellix-test/lossy", std::make_shared<Checker>()).spawn();
        testing::Impairments impairments{.loss = 0.02, .duplicate = 0.01, .reorder = 0.02, .corrupt = 0.01};
        testing::ImpairmentProxy proxy(server->bound_sockets().front().to_endpoint(), impairments, seed);
        auto client = co_await Endpoint::builder()
                          .relay_mode(RelayMode::disabled())
                          .bind_addr_v4(*SocketAddr::parse("127.0.0.1:0"))
                          .bind();
        NodeAddr addr(server->node_id());
        addr.direct_addresses.insert(SocketAddr::from_endpoint(proxy.address()));
        auto conn = co_await client->connect(addr, "/pellix-test/lossy");
        EXPECT_TRUE(conn.has_value()) << (conn ? "" : conn.error().to_string());
        if (conn) {
            auto streams = co_await conn->open_bi();
            auto& [send, recv] = *streams;
            std::vector<uint8_t> block(1 << 20);
            const auto started = std::chrono::steady_clock::now();
            for (uint64_t offset = 0; offset < total;) {
                const auto n = static_cast<std::size_t>(std::min<uint64_t>(block.size(), total - offset));
                for (std::size_t i = 0; i < n; ++i) {
                    block[i] = byte_at(offset + i);
                }
                auto w = co_await send.write_all(std::span<const uint8_t>(block).first(n));
                EXPECT_TRUE(w.has_value());
                if (!w) break;
                offset += n;
            }
            send.finish();
            std::array<uint8_t, 16> answer{};
            auto r = co_await recv.read_exact(answer);
            EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
            uint64_t seen = 0;
            uint64_t good = 0;
            for (int i = 7; i >= 0; --i) {
                seen = (seen << 8) | answer[static_cast<std::size_t>(i)];
                good = (good << 8) | answer[static_cast<std::size_t>(8 + i)];
            }
            EXPECT_EQ(seen, total);
            EXPECT_EQ(good, total);
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            const auto& c = proxy.counters();
            std::printf("carried %llu bytes in %.1f s; proxy: %llu forwarded, %llu lost, %llu duplicated, %llu "
                        "reordered, %llu corrupted\n",
                        static_cast<unsigned long long>(total), seconds,
                        static_cast<unsigned long long>(c.forwarded.load()), static_cast<unsigned long long>(c.lost.load()),
                        static_cast<unsigned long long>(c.duplicated.load()),
                        static_cast<unsigned long long>(c.reordered.load()),
                        static_cast<unsigned long long>(c.corrupted.load()));
            EXPECT_GT(c.lost.load(), 0u);
            conn->close(0, "");
        }
        co_await router.shutdown();
        co_await client->close();
    });
}

}  // namespace
}  // namespace pellix
