// One stream through a proxy that loses, duplicates, reorders, delays and
// corrupts datagrams: every byte must arrive intact and in order. The size
// comes from PELLIX_PROXY_BYTES (a small default for CI; the long run
// carries 1 GiB), the seed from PELLIX_PROXY_SEED.
#include <gtest/gtest.h>

#include <cstdlib>

#include "pellix/endpoint/endpoint.hpp"
#include "pellix/endpoint/router.hpp"
#include "pellix/testing/impairment_proxy.hpp"
#include "pellix/testing/pattern_stream.hpp"
#include "platform/runtime/runtime.hpp"

namespace pellix {
namespace {

namespace rt = selvras::rt;

// An unset or empty variable gives the fallback; otherwise strtoull parses base 10, so text that
// is not a number gives 0.
uint64_t env_or(const char* name, uint64_t fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : fallback;
}

TEST(LossyTransfer, EveryByteArrivesThroughADamagingProxy) {
    // The default 4u << 20 is 4 MiB.
    const uint64_t total = env_or("PELLIX_PROXY_BYTES", 4u << 20);
    const uint64_t seed = env_or("PELLIX_PROXY_SEED", 7);
    // The endpoints, router and proxy all run inside this coroutine on the runtime's two worker
    // threads.
    auto runtime = rt::Runtime::multi_thread({.worker_threads = 2});
    runtime.block_on([&]() -> rt::awaitable<void> {
        auto server = co_await Endpoint::builder()
                          .relay_mode(RelayMode::disabled())
                          .bind_addr_v4(*SocketAddr::parse("127.0.0.1:0"))
                          .bind();
        // The PatternChecker answers streams on this ALPN and checks the patterned bytes the
        // client writes.
        auto router = Router::builder(*server).accept("/pellix-test/lossy", std::make_shared<testing::PatternChecker>()).spawn();
        // Each value is the fraction of datagrams given that treatment.
        testing::Impairments impairments{.loss = 0.02, .duplicate = 0.01, .reorder = 0.02, .corrupt = 0.01};
        // The proxy forwards to the server's first bound socket, which was bound to an OS-chosen
        // port on loopback.
        testing::ImpairmentProxy proxy(server->bound_sockets().front().to_endpoint(), impairments, seed);
        auto client = co_await Endpoint::builder()
                          .relay_mode(RelayMode::disabled())
                          .bind_addr_v4(*SocketAddr::parse("127.0.0.1:0"))
                          .bind();
        NodeAddr addr(server->node_id());
        // With relays disabled and the proxy as the only direct address, every datagram between
        // the two nodes passes through the proxy.
        addr.direct_addresses.insert(SocketAddr::from_endpoint(proxy.address()));
        const auto started = std::chrono::steady_clock::now();
        // The result must report no error, and total for both byte counts.
        auto result = co_await testing::send_pattern(*client, addr, "/pellix-test/lossy", total);
        EXPECT_EQ(result.error, "");
        EXPECT_EQ(result.seen, total);
        EXPECT_EQ(result.good, total);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const auto& c = proxy.counters();
        std::printf("carried %llu bytes in %.1f s; proxy: %llu forwarded, %llu lost, %llu duplicated, %llu "
                    "reordered, %llu corrupted\n",
                    static_cast<unsigned long long>(total), seconds, static_cast<unsigned long long>(c.forwarded.load()),
                    static_cast<unsigned long long>(c.lost.load()), static_cast<unsigned long long>(c.duplicated.load()),
                    static_cast<unsigned long long>(c.reordered.load()), static_cast<unsigned long long>(c.corrupted.load()));
        // Fails a run in which the proxy dropped nothing, since such a run would not exercise
        // recovery from loss.
        EXPECT_GT(c.lost.load(), 0u);
        // The router is shut down before the client closes.
        co_await router.shutdown();
        co_await client->close();
    });
}

}  // namespace
}  // namespace pellix
