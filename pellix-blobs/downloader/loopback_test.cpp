// The downloader over real QUIC on loopback: many small blobs from four
// provider nodes, one of which is killed mid-way; every download completes
// from the others and the fetched data is the providers'.
#include "pellix-blobs/downloader/testing/loopback.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "pellix-blobs/downloader/downloader.hpp"
#include "pellix-blobs/downloader/endpoint_dialer.hpp"
#include "pellix-blobs/downloader/store_getter.hpp"
#include "pellix-blobs/store/testing/blobs.hpp"
#include "platform/runtime/runtime.hpp"

namespace pellix::blobs::downloader {
namespace {

namespace rt = selvras::rt;

TEST(DownloaderLoopback, EveryDownloadCompletesWithAProviderKilled) {
    constexpr std::size_t kDownloads = 200;
    constexpr std::size_t kKillAfter = 40;
    // The test body runs on this runtime, while the downloader actor runs on the separate
    // two-thread pool.
    rt::Runtime runtime = rt::Runtime::multi_thread({.worker_threads = 2});
    LocalPool pool{LocalPoolConfig{2, "local-pool", WorkerPanicPolicy::StopWorker}};
    testing::LoopbackProviders nodes(4, runtime.handle(), pool.handle());

    std::vector<std::vector<uint8_t>> data;
    // Sizes grow by 97 bytes per blob, from 1000 bytes for i = 0 to 20303 bytes for i = 199, so no
    // two blobs are the same.
    for (std::size_t i = 0; i < kDownloads; ++i)
        data.push_back(blobs::testing::pattern(1000 + 97 * i, static_cast<uint8_t>(i)));
    const std::vector<Hash> hashes = nodes.add_everywhere(data);

    runtime.block_on([&]() -> rt::awaitable<void> {
        co_await nodes.bind();
        ServiceParts parts{std::make_shared<StoreGetter>(nodes.client_store()),
                           std::make_shared<EndpointDialer>(nodes.client()),
                           std::make_shared<rt::SystemClock>()};
        Downloader downloader = Downloader::spawn(std::move(parts), Config{}, pool.handle());

        std::vector<IntentHandle> intents;
        for (const Hash& hash : hashes) {
            DownloadRequest request{DownloadKind::raw(hash), nodes.addrs(), {}};
            // All 200 are submitted before any outcome is awaited; with an inbox of 128 messages,
            // later submits wait until the actor drains some.
            intents.push_back(co_await downloader.submit(std::move(request)));
        }
        std::size_t ok = 0;
        for (std::size_t i = 0; i < intents.size(); ++i) {
            // Node 1 goes down after the first 40 outcomes, while later downloads may still be
            // running against it, so those must finish from the other three nodes.
            if (i == kKillAfter)
                co_await nodes.kill(1);
            auto outcome = co_await intents[i].outcome();
            EXPECT_TRUE(outcome.has_value())
                << i << ": " << (outcome ? "" : to_string(outcome.error()));
            if (outcome)
                ++ok;
        }
        EXPECT_EQ(ok, kDownloads);
        co_await nodes.close();
    });
    // Checked after block_on returns and the nodes are closed, comparing what is held for each
    // hash with the pattern it was made from.
    for (std::size_t i = 0; i < kDownloads; ++i)
        EXPECT_EQ(nodes.held(hashes[i]), data[i]) << i;
}

}  // namespace
}  // namespace pellix::blobs::downloader
