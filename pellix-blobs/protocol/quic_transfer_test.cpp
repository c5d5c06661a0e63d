// Store to store over real QUIC: two pellix endpoints on loopback, the
// provider behind the router under "/pellix-bytes/4", the getter fetching
// into its own store; once directly and once through a proxy that loses,
// duplicates, reorders and corrupts datagrams.
#include <gtest/gtest.h>

#include "pellix-blobs/protocol/fetch.hpp"
#include "pellix-blobs/protocol/request.hpp"
#include "pellix-blobs/protocol/testing/blobs_handler.hpp"
#include "pellix-blobs/store/testing/blobs.hpp"
#include "pellix-blobs/store/testing/sim_file_system.hpp"
#include "pellix/endpoint/router.hpp"
#include "pellix/testing/impairment_proxy.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/runtime.hpp"

namespace pellix::blobs {
namespace {

namespace rt = selvras::rt;
using testing::pattern;


// The parameter selects the path: false connects directly, true goes through the impairing proxy.
class QuicTransfer : public ::testing::TestWithParam<bool> {
protected:
    QuicTransfer() : runtime(rt::Runtime::multi_thread({.worker_threads = 2})) {
        provider = open("/a");
        getter = open("/b");
    }
    // Each store gets its own simulated file system, so the getter can only hold data it fetched.
    Store open(const char* root) {
        auto options = StoreOptions::new_(root);
        options.fs = testing::SimFileSystem::create();
        return *Store::open(std::string(root) + "/blobs.db", options, runtime.handle());
    }
    lattin::Hash add(const std::vector<uint8_t>& data) {
        return provider->import_blocking(testing::memory_import(data))->first.hash();
    }
    // Returns the blob's bytes only when the getter holds it complete; a missing or partial entry
    // gives empty data, which fails the comparison.
    std::vector<uint8_t> held(const lattin::Hash& hash) {
        EXPECT_TRUE(getter->sync_blocking().has_value());
        auto entry = getter->get_blocking(hash);
        if (!entry || !*entry || !(*entry)->is_complete()) return {};
        // A length of UINT64_MAX reads from offset 0 to the end of the blob.
        return (*entry)->read_data_at(0, UINT64_MAX)->to_vec();
    }

    rt::Runtime runtime;
    std::optional<Store> provider, getter;
    // The blobs handler runs its work on this two-thread pool.
    LocalPool pool{LocalPoolConfig{2, "local-pool", WorkerPanicPolicy::StopWorker}};
};

TEST_P(QuicTransfer, ARawBlobAndAHashSequenceMoveStoreToStore) {
    const bool lossy = GetParam();
    // A little over 1 MiB, so the blob spans many groups and ends in a partial chunk.
    const auto blob = pattern((1 << 20) + 5, 1);
    const auto blob_hash = add(blob);
    // Children of very different sizes, one a single byte, make up the hash sequence.
    std::vector<std::vector<uint8_t>> kids = {pattern(100000, 2), pattern(1, 3), pattern(40000, 4)};
    std::vector<uint8_t> seq;
    std::vector<lattin::Hash> kid_hashes;
    for (const auto& k : kids) {
        kid_hashes.push_back(add(k));
        seq.insert(seq.end(), kid_hashes.back().bytes.begin(), kid_hashes.back().bytes.end());
    }
    const auto root = add(seq);
    // Fetched as a HashSeq, the root pulls its three children into the getter as well.
    const std::vector<HashAndFormat> contents = {HashAndFormat::raw(blob_hash), HashAndFormat{root, BlobFormat::HashSeq}};

    runtime.block_on([&]() -> rt::awaitable<void> {
        // Relays are disabled and both endpoints bind to loopback on a free port, so the only path
        // is the direct address set below.
        auto server = co_await Endpoint::builder()
                          .relay_mode(RelayMode::disabled())
                          .bind_addr_v4(*SocketAddr::parse("127.0.0.1:0"))
                          .bind();
        auto client = co_await Endpoint::builder()
                          .relay_mode(RelayMode::disabled())
                          .bind_addr_v4(*SocketAddr::parse("127.0.0.1:0"))
                          .bind();
        EXPECT_TRUE(server && client);
        auto handler = std::make_shared<testing::BlobsHandler>(*provider, pool.handle());
        auto router = Router::builder(*server).accept(std::string(kBlobsAlpn), std::move(handler)).spawn();
        std::optional<pellix::testing::ImpairmentProxy> proxy;
        // The node address is built by hand, with exactly one direct address: the proxy's or the
        // server's first bound socket.
        NodeAddr addr(server->node_id());
        if (lossy) {
            pellix::testing::Impairments damage{.loss = 0.02, .duplicate = 0.01, .reorder = 0.02, .corrupt = 0.01};
            // The proxy forwards to the server while losing, duplicating, reordering and
            // corrupting datagrams at the given rates, with a fixed seed of 11.
            proxy.emplace(server->bound_sockets().front().to_endpoint(), damage, 11);
            addr.direct_addresses.insert(SocketAddr::from_endpoint(proxy->address()));
        } else {
            addr.direct_addresses.insert(server->bound_sockets().front());
        }
        for (const HashAndFormat& content : contents) {
            auto [tx, rx] = rt::channel<FetchProgress>(1024);
            auto progress = FetchProgressSender::wrap(AsyncChannelProgressSender<FetchProgress>(std::move(tx)));
            auto fetching = fetch_into_store(
                *getter, content, progress, [&]() -> rt::awaitable<std::expected<FetchConnection, FetchError>> {
                    auto conn = co_await client->connect(addr, std::string(kBlobsAlpn));
                    if (!conn) co_return std::unexpected(FetchError::io(conn.error().to_string()));
                    co_return FetchConnection(std::move(*conn));
                });
            // Each content is fetched to completion before the next starts.
            auto fetched = co_await std::move(fetching);
            EXPECT_TRUE(fetched.has_value()) << (fetched ? "" : fetched.error().debug_string());
        }
        // The router and client are shut down inside block_on, before the runtime is left.
        co_await router.shutdown();
        co_await client->close();
    });
    // The checks run after the transfer, against the getter's store alone.
    EXPECT_EQ(held(blob_hash), blob);
    EXPECT_EQ(held(root), seq);
    for (std::size_t i = 0; i < kids.size(); ++i) EXPECT_EQ(held(kid_hashes[i]), kids[i]) << i;
}

INSTANTIATE_TEST_SUITE_P(Paths, QuicTransfer, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ThroughALossyProxy" : "Direct"; });

}  // namespace
}  // namespace pellix::blobs
