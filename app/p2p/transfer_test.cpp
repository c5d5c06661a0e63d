// Two (or three) nodes on loopback, each with its own data folder, meeting
// through a record server of the test's own: sharing, downloading,
// cancelling, and what a node refuses to serve.
#include <gtest/gtest.h>

#include <fstream>
#include <algorithm>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/p2p/download.hpp"
#include "app/p2p/p2p_test_support.hpp"
#include "platform/fs/file_io.hpp"
#include "platform/sha256/sha256.hpp"

namespace selvras::p2p {
namespace {

using namespace testing;

class TransferTest : public NodesTest {
protected:
    // Blocks on the runtime while the queue runs the real download_transfer as the body.
    DownloadResult download(Dj& dj, std::string id, std::string ticket, std::string name) {
        return runtime_.block_on([&] {
            return p2p_download_file(dj.app, dj.state, TransferRequest{id, ticket, name},
                                     [&dj](const TransferRequest& request, TransferSignal& signal) {
                                         return download_transfer(dj.app, dj.state, request, signal);
                                     });
        });
    }
};

TEST_F(TransferTest, ATrackSharedByOneDjArrivesVerifiedAtTheOther) {
    Dj a(*records_, runtime_);
    Dj b(*records_, runtime_);
    // 3 << 20 is 3,145,728 bytes.
    const std::string content = random_bytes(3 << 20, 1);
    const auto file = a.track("Luna.mp3", content);

    auto shared = share(a, file);
    ASSERT_TRUE(shared) << shared.error();  // the ticket's form: node_test.cpp
    // Sharing the same content again yields the same ticket.
    EXPECT_EQ(share(a, file)->ticket, shared->ticket);  // the same content, the same ticket

    auto got = download(b, "t1", shared->ticket, "Luna.mp3");
    ASSERT_TRUE(got) << got.error();
    // The target name is the first 12 characters of the blake3 text, a dash, and the requested
    // name, for example "<12 characters>-Luna.mp3".
    const auto target = fs::canonical(b.home.path() / "Downloads") / (shared->blake3.substr(0, 12) + "-Luna.mp3");
    EXPECT_EQ(got->path, target.string());
    EXPECT_EQ(got->bytes, content.size());
    EXPECT_EQ(got->sha256, sha256::to_hex(sha256::digest(content)));
    EXPECT_EQ(got->blake3, shared->blake3);
    EXPECT_EQ(*read_whole_file(target.string()), content);
    // There are at least four phases, with any number of further progress events between
    // "downloading" and "verifying".
    auto phases = b.phases("t1");
    ASSERT_GE(phases.size(), 4u);
    EXPECT_EQ(phases.front(), "queued");
    EXPECT_EQ(phases[1], "downloading");
    EXPECT_EQ(phases[phases.size() - 2], "verifying");
    EXPECT_EQ(phases.back(), "completed");
    // Only the final file is left in the download folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(b.home.path() / "Downloads"), fs::directory_iterator()), 1);

    // The same content under the same name again: the file there is reused.
    auto again = download(b, "t2", shared->ticket, "Luna.mp3");
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->sha256, got->sha256);
    // Only "queued" and "completed" are reported, so the second download fetched and verified
    // nothing.
    EXPECT_EQ(b.phases("t2"), (std::vector<std::string>{"queued", "completed"}));
}

TEST_F(TransferTest, ACancelDuringTheFetchStopsItAndLeavesNothing) {
    Dj a(*records_, runtime_);
    Dj b(*records_, runtime_);
    // 48 << 20 bytes (48 MiB) keeps the fetch running long enough for a cancel to land during it.
    auto shared = share(a, a.track("Largo.wav", random_bytes(48 << 20, 4)));
    ASSERT_TRUE(shared) << shared.error();

    // Spawned rather than blocked on, so this thread stays free to poll events and send the
    // cancel.
    auto call = runtime_.spawn([&]() -> rt::awaitable<DownloadResult> {
        DownloadBody body = [&b](const TransferRequest& request, TransferSignal& signal) {
            return download_transfer(b.app, b.state, request, signal);
        };
        auto downloading = p2p_download_file(b.app, b.state, TransferRequest{"big", shared->ticket, "Largo.wav"}, body);
        co_return co_await std::move(downloading);
    });
    auto receiving = [&] {
        for (const auto& [event, payload] : b.app.events()) {
            auto json = nlohmann::json::parse(payload);
            if (json["phase"] == "downloading" && json["receivedBytes"].get<std::uint64_t>() > 0) return true;
        }
        return false;
    };
    // Polls every 10 ms for at most 3000 rounds, about 30 seconds, until bytes have arrived or the
    // call has ended.
    for (int i = 0; i < 3000 && !receiving() && !call.is_finished(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(receiving());
    // The cancel runs while the download is still running on the runtime.
    auto cancelled = runtime_.block_on([&] { return p2p_cancel_download(b.app, b.state, "big"); });
    EXPECT_EQ(cancelled, true);
    auto result = call.join_blocking();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->error(), "transfer cancelled");
    EXPECT_EQ(std::ranges::count(b.phases("big"), "cancelled"), 1);
    // The cancelled fetch leaves nothing behind in the download folder.
    EXPECT_TRUE(fs::is_empty(b.home.path() / "Downloads"));
    EXPECT_EQ(b.state.transfer_permits->available_permits(), 3u);
    EXPECT_EQ(b.state.active.load(), 0u);
}

// B downloaded A's track but never shared it: C cannot fetch it from B. A
// file A changed after sharing is not served either.
TEST_F(TransferTest, ANodeServesOnlyWhatItSharedAndStillHasUnchanged) {
    Dj a(*records_, runtime_);
    Dj b(*records_, runtime_);
    Dj c(*records_, runtime_);
    const auto file = a.track("Sol.flac", random_bytes(200000, 2));
    auto shared = share(a, file);
    ASSERT_TRUE(shared) << shared.error();
    ASSERT_TRUE(download(b, "b", shared->ticket, "Sol.flac"));

    // The rewritten ticket keeps the blob's hash and format but names B's node. B holds the blob
    // only because it downloaded it.
    auto b_ticket = shared->ticket;
    {
        auto parsed = pellix::blobs::BlobTicket::deserialize(shared->ticket);
        auto b_node = runtime_.block_on([&] { return running_node(b.state); });
        b_ticket = pellix::blobs::BlobTicket(pellix::NodeAddr(b_node->node_id), parsed->hash(), parsed->format())
                       .serialize();
    }
    EXPECT_FALSE(download(c, "from-b", b_ticket, "Sol.flac"));

    // Appending changes the file's length, so it no longer matches the identity recorded when it
    // was shared.
    std::ofstream(file, std::ios::app) << "edited";
    EXPECT_FALSE(download(c, "from-a", shared->ticket, "Sol.flac"));
    EXPECT_TRUE(fs::is_empty(c.home.path() / "Downloads"));
}

TEST_F(TransferTest, DownloadsNeedTheNodeUnlessTheFileIsThere) {
    Dj a(*records_, runtime_);
    auto ticket = share(a, a.track("z.mp3", "z"))->ticket;
    FakeApp idle_app;
    // This state has a download root but no running node. The download reaches the node check and
    // fails there.
    P2pState idle;
    *idle.download_root.write_blocking() = fs::canonical(a.home.path() / "Downloads");
    auto failed = runtime_.block_on([&] {
        return p2p_download_file(idle_app, idle, TransferRequest{"t", ticket, "z.mp3"},
                                 [&](const TransferRequest& request, TransferSignal& signal) {
                                     return download_transfer(idle_app, idle, request, signal);
                                 });
    });
    EXPECT_EQ(failed.error(), "P2P service is not running");
}

// What is already at the target name is never trusted blindly nor written
// through: other content is "damaged", a link is not followed.
TEST_F(TransferTest, WhatIsAtTheTargetIsCheckedNotOverwritten) {
    Dj a(*records_, runtime_);
    Dj b(*records_, runtime_);
    auto shared = share(a, a.track("Mar.mp3", random_bytes(5000, 3)));
    ASSERT_TRUE(shared);
    const auto downloads = fs::canonical(b.home.path() / "Downloads");
    const auto target = downloads / (shared->blake3.substr(0, 12) + "-Mar.mp3");

    // The target name already holds other bytes. The download reports them as damaged and leaves
    // them as they were.
    b.home.write("Downloads/" + target.filename().string(), "other content");
    EXPECT_EQ(download(b, "damaged", shared->ticket, "Mar.mp3").error(),
              "the existing download is damaged; move it aside and retry");
    EXPECT_EQ(*read_whole_file(target.string()), "other content");

    fs::remove(target);
    // A symbolic link at the target makes the download fail with the OS error. Nothing is written
    // to where the link points.
    fs::create_symlink(b.home.path() / "victim.mp3", target);
    EXPECT_EQ(download(b, "link", shared->ticket, "Mar.mp3").error(), "Too many levels of symbolic links (os error 40)");
    EXPECT_FALSE(fs::exists(b.home.path() / "victim.mp3"));
}

}  // namespace
}  // namespace selvras::p2p
