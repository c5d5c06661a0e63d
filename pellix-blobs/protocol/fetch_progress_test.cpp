/*
 * Tests how TransferProgressState builds its picture of a download from fetch progress events. The
 * first test follows one blob from discovery to completion, then feeds events that refer to
 * nothing known and checks that they leave the state equal and log warnings. The second test
 * covers how sizes are merged, how present ranges and the child count are recorded, and how a
 * snapshot replaces the whole state. States are compared whole with operator==, so a stray change
 * to any field fails the test.
 */
#include "pellix-blobs/protocol/fetch_progress.hpp"

#include <gtest/gtest.h>

#include "pellix-blobs/protocol/test_support.hpp"

namespace pellix::blobs {
namespace {

namespace fp = fetch_progress;

// Fills every byte with `b`, so hash(1), hash(2) and so on are distinct values that can be told
// apart in the assertions.
lattin::Hash hash(uint8_t b) {
    lattin::Hash h;
    h.bytes.fill(b);
    return h;
}

TEST(TransferProgressState, FollowsABlobFromFoundToDone) {
    TransferProgressState s(hash(1));
    EXPECT_EQ(s.root.hash, hash(1));
    EXPECT_EQ(s.root.stage, BlobStage{});
    // A fresh state holds only the root hash: not connected, no current blob, no children and no
    // progress ids.
    EXPECT_FALSE(s.connected || s.current_blob || !s.children.empty() || !s.blob_by_progress_id.empty());

    s.on_progress(fp::ProviderConnected{});
    // Fields are hash, progress id 7, child index 3 and announced size 1000. The blob is filed
    // under its child index, while the id is mapped back to that index for later Progress and Done
    // events.
    s.on_progress(fp::FoundBlob{hash(3), 7, 3, 1000});
    auto& child = s.children.at(3);
    EXPECT_EQ(child.hash, hash(3));
    EXPECT_EQ(child.size, (BlobSize{1000, false}));
    EXPECT_EQ(child.stage, BlobStage::receiving(0));
    EXPECT_EQ(s.blob_by_progress_id.at(7), 3u);
    EXPECT_EQ(s.current_blob, 3u);
    EXPECT_TRUE(s.connected);

    s.on_progress(fp::Progress{7, 16384});
    EXPECT_EQ(s.children.at(3).stage, BlobStage::receiving(16384));
    s.on_progress(fp::Done{7});
    EXPECT_EQ(s.children.at(3).stage.kind, BlobStage::Kind::Received);
    EXPECT_FALSE(s.blob_by_progress_id.contains(7));
    EXPECT_EQ(s.current_blob, 3u);  // Done keeps the current blob

    // Events that name nothing known warn and change nothing.
    testing::LogCapture log(log::Level::warn);
    // Copied so that operator== can show the unknown events below left every field as it was.
    const TransferProgressState before = s;
    // Id 7 was dropped from blob_by_progress_id by Done, so it is unknown now.
    s.on_progress(fp::Progress{7, 1});
    s.on_progress(fp::Done{99});
    // hash(2) is not the root hash(1), so the child count is not set.
    s.on_progress(fp::FoundHashSeq{hash(2), 12});
    // Completed and Aborted also leave the state equal, but they log nothing; only three warning
    // lines are expected.
    s.on_progress(fp::Completed{});
    s.on_progress(fp::Aborted{pellix::Error("gone")});
    EXPECT_EQ(s, before);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].text, "Received `Progress` event for unknown progress id. id=7");
    EXPECT_EQ(lines[1].text, "Received `Done` event for unknown progress id. id=99");
    EXPECT_EQ(lines[2].text, "Received `FoundHashSeq` event for a hash which is not the download's root hash.");
    EXPECT_EQ(lines[2].target, "pellix_blobs::get::progress");
}

TEST(TransferProgressState, SizesRangesAndSequencesAsTheEventsSay) {
    TransferProgressState s(hash(1));
    // A proven size is kept when a provider announces another.
    s.on_progress(fp::LocalRanges{0, hash(9), BlobSize{5000, true}, ChunkRangeSpec({0, 4})});
    // Child index 0 is the root itself, so this updates `root` rather than adding to `children`.
    s.on_progress(fp::FoundBlob{hash(1), 0, 0, 4096});
    EXPECT_EQ(s.root.size, (BlobSize{5000, true}));
    EXPECT_EQ(s.root.hash, hash(1));  // the root's hash never changes
    EXPECT_EQ(s.root.present_ranges, ChunkRangeSpec({0, 4}));
    EXPECT_EQ(s.root.stage, BlobStage::receiving(0));
    // An unproven one is replaced.
    TransferProgressState u(hash(1));
    u.on_progress(fp::LocalRanges{0, hash(1), BlobSize{5000, false}, ChunkRangeSpec()});
    u.on_progress(fp::FoundBlob{hash(1), 0, 0, 4096});
    // The held size was not verified, so the provider's 4096 replaces 5000.
    EXPECT_EQ(u.root.size, (BlobSize{4096, false}));

    s.on_progress(fp::FoundHashSeq{hash(1), 12});
    EXPECT_EQ(s.root.child_count, 12u);
    // A child keeps the hash it was created with.
    s.on_progress(fp::LocalRanges{2, hash(4), BlobSize{10, false}, ChunkRangeSpec({0})});
    // The second event's size and ranges replace the first event's, but hash(5) is ignored.
    s.on_progress(fp::LocalRanges{2, hash(5), BlobSize{20, false}, ChunkRangeSpec({0, 1})});
    EXPECT_EQ(s.children.at(2).hash, hash(4));
    EXPECT_EQ(s.children.at(2).size, (BlobSize{20, false}));
    EXPECT_EQ(s.children.at(2).present_ranges, ChunkRangeSpec({0, 1}));

    // A snapshot replaces every field; a copy of a state applied to a fresh
    // one gives an equal picture.
    TransferProgressState fresh(hash(8));
    // Set so that the snapshot is seen to overwrite fields too, not only add to them: `s` was
    // never connected, and equality requires `connected` to be reset.
    fresh.connected = true;
    fresh.on_progress(fp::Snapshot{std::make_shared<TransferProgressState>(s)});
    EXPECT_EQ(fresh, s);
    // A verified size prints as Verified(n).
    EXPECT_EQ(debug_text(BlobSize{1000, true}), "Verified(1000)");
}

}  // namespace
}  // namespace pellix::blobs
