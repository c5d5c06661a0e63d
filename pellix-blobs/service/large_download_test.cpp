// Two-node downloads through the service that take seconds: a large file
// queued through B's downloader and exported as the reference BLAKE3 tool
// hashes the original, and a queued download whose caller goes while its
// provider is silent.
#include <cstdio>
#include <memory>
#include <thread>

#include "pellix-blobs/service/test_support.hpp"
#include "pellix/testing/impairment_proxy.hpp"

namespace pellix::blobs {
namespace {

namespace rt = selvras::rt;
using testing::download_all;
using testing::pattern;
using testing::read_file;
using testing::TwoNodesTest;
using testing::write_file;

// What `b3sum` prints for the file, without its name.
std::string b3sum(const std::filesystem::path& path) {
    const std::string command = "b3sum --no-names '" + path.string() + "'";
    std::unique_ptr<FILE, int (*)(FILE*)> out(::popen(command.c_str(), "r"), ::pclose);
    if (!out) return "popen failed";
    char line[128] = {};
    if (std::fgets(line, sizeof line, out.get()) == nullptr) return "no output";
    std::string hex(line);
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == ' ')) hex.pop_back();
    return hex;
}

TEST_F(TwoNodesTest, A100MiBFileTravelsQueuedAndExportsIdentical) {
    const auto source = in() / "mix.wav";
    testing::write_file(source, testing::pattern(100u << 20, 3));
    const BlobTicket ticket = share({source, true, SetTagOption::auto_(), {}});
    EXPECT_EQ(ticket.hash().to_hex(), b3sum(source));

    const auto events = run(testing::download_all(*b_client, download_request(ticket)));
    const auto stats = testing::completed(events);
    ASSERT_TRUE(stats) << events.size() << " events";
    EXPECT_GT(stats->response_bytes, 100u << 20);
    EXPECT_EQ(b_downloader->downloader().metrics().downloads_success.get(), 1u);

    const auto copy = out() / "mix.wav";
    auto exporting = run(b_client->export_blob({ticket.hash(), copy, ExportFormat::Blob, ExportMode::Copy}));
    ASSERT_TRUE(exporting) << exporting.error().message();
    auto exported = run(std::move(*exporting).finish());
    ASSERT_TRUE(exported) << exported.error().message();
    EXPECT_EQ(*exported, 100u << 20);
    EXPECT_EQ(b3sum(copy), b3sum(source));
    EXPECT_EQ(std::filesystem::file_size(copy), std::filesystem::file_size(source));
}

// Polls `done` until it holds; false when the tests' time-out passes first.
bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + testing::kTimeOut;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// B reaches A only through a proxy the test can cut: the provider goes
// silent in the middle of a queued download, and then its caller goes.
TEST_F(TwoNodesTest, DroppingAQueuedDownloadEndsItsIntentAndTransfer) {
    const auto data = pattern(16u << 20, 9);
    write_file(in() / "long.flac", data);
    const BlobTicket ticket = share({in() / "long.flac", true, SetTagOption::auto_(), {}});
    std::optional<SocketAddr> a_v4;
    for (const auto& a : blobs->endpoint().bound_sockets()) {
        if (a.is_v4()) a_v4 = a;
    }
    ASSERT_TRUE(a_v4);
    pellix::testing::ImpairmentProxy proxy(a_v4->to_endpoint(), {}, 1);
    NodeAddr via_proxy(ticket.node_addr().node_id);
    via_proxy.direct_addresses.insert(SocketAddr::from_endpoint(proxy.address()));
    const DownloadBlobRequest request{ticket.hash(), BlobFormat::Raw, {via_proxy}, SetTagOption::auto_(),
                                      DownloadMode::Queued};

    run([&]() -> rt::awaitable<void> {
        auto opening = b_client->download(request);
        auto progress = co_await std::move(opening);
        EXPECT_TRUE(progress.has_value());
        if (!progress) co_return;
        // Cut once data flows, then read until the store holds more of the
        // blob than the resumed request's hash pairs weigh.
        while (proxy.counters().forwarded.load() < 1500) co_await rt::sleep(std::chrono::milliseconds(1));
        proxy.set_cut(true);
        for (uint64_t offset = 0; offset < (128u << 10);) {
            auto item = co_await progress->next();
            EXPECT_TRUE(item && *item);
            if (!item || !*item) co_return;
            if (const auto* p = std::get_if<fetch_progress::Progress>(&**item)) offset = p->offset;
            EXPECT_FALSE(std::holds_alternative<fetch_progress::Completed>(**item));
        }
    }());  // the progress stream is dropped here

    // The transfer was stopped, not completed, and the job let go of the blob.
    const auto& metrics = b_downloader->downloader().metrics();
    EXPECT_TRUE(eventually([&] {
        return metrics.downloader_tick_transfer_completed.get() == 1 && b_store->temp_counters()->len() == 0;
    }));
    proxy.set_cut(false);
    EXPECT_EQ(metrics.downloads_success.get(), 0u);
    EXPECT_TRUE(b_store->tags_blocking({}, {})->empty());
    for (const auto& report : run(testing::collect(*run(b_client->consistency_check({false}))))) {
        ASSERT_TRUE(report && std::holds_alternative<consistency_check_progress::Report>(*report));
        const auto& r = std::get<consistency_check_progress::Report>(*report);
        EXPECT_LT(r.level, CheckLevel::Warn) << r.message;
    }

    // The part the store holds stays: a new download asks only for the rest.
    const auto events = run(download_all(*b_client, request));
    const auto stats = testing::completed(events);
    ASSERT_TRUE(stats);
    EXPECT_LT(stats->response_bytes, data.size());
    EXPECT_EQ(metrics.downloads_success.get(), 1u);
    auto exporting = run(b_client->export_blob({ticket.hash(), out() / "long.flac", ExportFormat::Blob, ExportMode::Copy}));
    ASSERT_TRUE(exporting);
    ASSERT_TRUE(run(std::move(*exporting).finish()));
    EXPECT_TRUE(read_file(out() / "long.flac") == data);
}

}  // namespace
}  // namespace pellix::blobs
