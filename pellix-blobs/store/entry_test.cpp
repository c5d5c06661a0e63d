/*
 * Tests for entry storage, run against a simulated file system that can cut power, reboot and fail
 * a chosen change. They cover the move from memory into files, the sizes file's slot layout, the
 * range rule for reads, and completion into inline or owned-file parts, including its failure
 * path. Further tests cover whole-file overwrite and the range merging of `SparseMemFile`. The
 * fixture's config records each hash passed to `on_file_create`, so tests can count notifications.
 * `DribblingFile` caps each read so that `read_file_range` must loop.
 */
#include "pellix-blobs/store/entry.hpp"

#include <gtest/gtest.h>

#include "lattin-tree/outboard.hpp"
#include "pellix-blobs/store/testing/blobs.hpp"
#include "pellix-blobs/store/testing/sim_file_system.hpp"

namespace pellix::blobs {
namespace {

using testing::pattern;
using testing::SimFileSystem;
using testing::verified_blob;

class EntryTest : public ::testing::Test {
protected:
    EntryTest() : disk(SimFileSystem::create()) {
        disk->create_dir_all("/store/data");
        auto c = std::make_shared<LattinFileConfig>();
        c->fs = disk;
        c->dir = "/store/data";
        // Each notification appends here; the move test expects exactly one.
        c->on_file_create = [this](const Hash& h) -> IoResult {
            created.push_back(h);
            return {};
        };
        config = c;
        paths = PathOptions::new_("/store");
    }
    using IoResult = std::expected<void, IoError>;

    static BatchItem leaf(uint64_t offset, std::vector<uint8_t> data) {
        return lattin::VerifiedLeaf{offset, std::move(data)};
    }
    std::vector<uint8_t> file(const Hash& h, std::string_view ext) {
        // A missing file reads as empty, so tests can compare contents without checking existence
        // first.
        return disk->read_all("/store/data/" + h.to_hex() + std::string(ext)).value_or(std::vector<uint8_t>{});
    }

    std::shared_ptr<SimFileSystem> disk;
    std::shared_ptr<const LattinFileConfig> config;
    PathOptions paths;
    std::vector<Hash> created;
    Hash hash{};
};

TEST_F(EntryTest, MovesToFilesOnlyWhenALeafEndsPastTheMemoryLimit) {
    auto h = LattinFileHandle::new_in_memory(config, hash);
    // Parents alone never move it, however far their pairs lie.
    std::vector<BatchItem> parents = {lattin::VerifiedParent{lattin::TreeNode(1023), {}}};
    EXPECT_EQ(h.write_batch(1 << 30, parents), WriteOutcome::Unchanged);
    // The leaf spans 16284..16384, ending exactly at `max_mem`, not past it, so the entry stays in
    // memory.
    EXPECT_EQ(h.write_batch(40000, std::vector<BatchItem>{leaf(16384 - 100, pattern(100))}), WriteOutcome::Unchanged);
    EXPECT_EQ(h.current_size(), 40000u);
    EXPECT_EQ(h.write_batch(9000, std::vector<BatchItem>{leaf(16384 - 100, pattern(100))}), WriteOutcome::Unchanged);
    EXPECT_EQ(h.current_size(), 9000u);  // ties replace
    EXPECT_FALSE(disk->read_all("/store/data/" + hash.to_hex() + ".data").has_value());

    // One byte at 16384 ends at 16385, past the 16384 limit, so this batch moves the entry into
    // its files.
    EXPECT_EQ(h.write_batch(70000, std::vector<BatchItem>{leaf(16384, pattern(1))}), WriteOutcome::MovedToFiles);
    ASSERT_TRUE(h.notify_file_created().has_value());
    EXPECT_EQ(created.size(), 1u);
    auto data = file(hash, ".data");
    // That is 16384 bytes carried over from memory plus the single byte of the new leaf.
    ASSERT_EQ(data.size(), 16385u);
    EXPECT_EQ(std::vector<uint8_t>(data.end() - 101, data.end() - 1), pattern(100));
    EXPECT_EQ(h.current_size(), 70000u);
    // What was in memory was synced when it moved; the batch that moved it
    // waits for a sync (the names wait for the store's folder sync).
    ASSERT_FALSE(disk->sync_dir("/store/data"));
    disk->power_cut();
    disk->reboot();
    // The folder sync keeps the names; only the unsynced last byte is lost, leaving the 16384
    // bytes synced at the move.
    EXPECT_EQ(file(hash, ".data").size(), 16384u);
}

TEST_F(EntryTest, SizesFileKeepsOneSlotPerChunkGroup) {
    auto h = LattinFileHandle::open_partial(config, hash);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->current_size(), 0u);  // an empty sizes file
    // Leaves at 0 and 49152 fall in groups 0 and 3, so the sizes file grows to four 8-byte slots,
    // 32 bytes.
    ASSERT_TRUE(h->write_batch(70000, std::vector<BatchItem>{leaf(0, pattern(10)), leaf(49152, pattern(10))}));
    auto sizes = file(hash, ".sizes4");
    ASSERT_EQ(sizes.size(), 32u);
    // 70000 is 0x011170, so its three low little-endian bytes hold all of it.
    EXPECT_EQ(sizes[0] | sizes[1] << 8 | sizes[2] << 16, 70000);
    EXPECT_EQ(std::vector<uint8_t>(sizes.begin() + 8, sizes.begin() + 24), std::vector<uint8_t>(16, 0));
    // This fills slot 1 with 50000, but slot 3 still holds 70000.
    ASSERT_TRUE(h->write_batch(50000, std::vector<BatchItem>{leaf(16384, pattern(10))}));
    EXPECT_EQ(h->current_size(), 70000u);  // the last slot decides
    // The data length ends at the highest write, 49152 + 10, not at the blob size.
    EXPECT_EQ(h->data_size(), 49162u);
    // Bytes never written read as zero.
    EXPECT_EQ(h->read_data_at(20000, 4)->to_vec(), std::vector<uint8_t>(4, 0));
    // Reopening finds the same files, untruncated.
    auto again = LattinFileHandle::open_partial(config, hash);
    EXPECT_EQ(again->current_size(), 70000u);
    EXPECT_EQ(again->read_data_at(49152, 100)->to_vec(), pattern(10));
}

TEST_F(EntryTest, ReadsFollowTheRangeRule) {
    auto data = pattern(1000);
    auto mem = LattinFileHandle::from_complete(config, hash, SharedBytes(data), SharedBytes());
    const struct {
        uint64_t offset, len;
        size_t expected;
    } cases[] = {{1000, 10, 0}, {0, 0, 0}, {996, 10, 4}, {10, UINT64_MAX, 990}, {UINT64_MAX, UINT64_MAX, 0}};
    // The first open creates `c`; the second reopens it for writing.
    ASSERT_TRUE(disk->open("/store/data/c", selvras::fs::OpenMode::ReadWriteCreate).has_value());
    auto f = *disk->open("/store/data/c", selvras::fs::OpenMode::ReadWrite);
    ASSERT_TRUE(write_all_at(*f, 0, data));
    auto on_file = LattinFileHandle::from_complete(config, hash, FilePart{f, 1000}, SharedBytes());
    for (const auto& c : cases) {
        // The in-memory and the file-backed entry must give the same lengths for every case.
        for (auto* h : {&mem, &on_file}) {
            auto r = h->read_data_at(c.offset, c.len);
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(r->size(), c.expected) << c.offset << " " << c.len;
        }
    }
    EXPECT_TRUE(mem.is_in_memory());
    EXPECT_FALSE(on_file.is_in_memory());
    // A complete file shorter than its recorded size is an error, never a
    // short read.
    ASSERT_FALSE(f->set_len(500));
    auto short_read = on_file.read_data_at(400, 200);
    ASSERT_FALSE(short_read.has_value());
    EXPECT_EQ(short_read.error().kind, IoKind::UnexpectedEof);
}

// A file that answers at most `kMostPerRead` bytes per read, as a file
// system may.
class DribblingFile final : public selvras::fs::File {
public:
    // This is far below the MiB-sized cases, which therefore need many reads each.
    static constexpr size_t kMostPerRead = 100'000;
    explicit DribblingFile(std::vector<uint8_t> data) : data_(std::move(data)) {}
    std::expected<size_t, std::error_code> read_at(uint64_t offset, std::span<uint8_t> out) override {
        // An offset at or past the end gives 0 bytes, which marks the end of the file.
        if (offset >= data_.size()) return 0;
        // The count is the smallest of the buffer, the per-read cap and what remains from the
        // offset.
        const size_t n = std::min({out.size(), kMostPerRead, static_cast<size_t>(data_.size() - offset)});
        std::copy_n(data_.begin() + static_cast<ptrdiff_t>(offset), n, out.begin());
        return n;
    }
    // The file is read-only: every write and resize fails.
    std::expected<size_t, std::error_code> write_at(uint64_t, std::span<const uint8_t>) override {
        return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
    }
    std::expected<uint64_t, std::error_code> size() override { return data_.size(); }
    std::error_code set_len(uint64_t) override { return std::make_error_code(std::errc::bad_file_descriptor); }
    std::error_code sync() override { return {}; }
    std::string debug_string() const override { return "DribblingFile"; }

private:
    std::vector<uint8_t> data_;
};

// A range read gives the bytes the file holds from the offset, up to the
// length asked for, however many reads that takes and however far past the
// end the length reaches.
TEST(ReadFileRange, GivesWhatTheFileHoldsUpToTheLength) {
    constexpr uint64_t mib = 1 << 20;
    const struct {
        uint64_t file, offset, len;
    } cases[] = {
        {0, 0, 10},
        {10, 0, UINT64_MAX},
        {100, 200, 10},
        {mib, 0, mib},
        {mib + 1, 0, mib + 1},
        {3 * mib + 5, 7, UINT64_MAX},
        {3 * mib + 5, 7, 2 * mib},
        {5 * mib, mib - 1, 3 * mib + 2},
    };
    for (const auto& c : cases) {
        const auto data = pattern(c.file);
        DribblingFile file(data);
        auto got = read_file_range(file, c.offset, c.len);
        ASSERT_TRUE(got.has_value());
        // Offset and length are clamped to the file. For a 100-byte file read at 200, start is 100
        // and n is 0. For 5 MiB at MiB-1, n stays 3 MiB+2, which takes 32 capped reads.
        const uint64_t start = std::min(c.offset, c.file);
        const uint64_t n = std::min(c.len, c.file - start);
        // With both ranges given, `std::equal` also fails when the lengths differ.
        EXPECT_TRUE(std::equal(got->begin(), got->end(), data.begin() + static_cast<ptrdiff_t>(start),
                               data.begin() + static_cast<ptrdiff_t>(start + n)))
            << c.file << " " << c.offset << " " << c.len;
    }
}

TEST_F(EntryTest, CompletionKeepsSmallPartsInMemoryAndLargeOnesInOwnedFiles) {
    // The sizes straddle 16384: the test expects data inline exactly up to 16384, and a move into
    // files only when a leaf ends past it.
    for (uint64_t size : {uint64_t{100}, uint64_t{16384}, uint64_t{16385}, uint64_t{300000}}) {
        auto blob = verified_blob(pattern(size, static_cast<uint32_t>(size)));
        auto h = LattinFileHandle::new_in_memory(config, blob.hash);
        ASSERT_TRUE(h.write_batch(size, blob.items));
        DeleteSet deletes;
        // Each round starts with an empty set, so the asserted deletes come from this completion
        // alone.
        auto record = h.complete(paths, InlineOptions{}, deletes);
        ASSERT_TRUE(record.has_value()) << record.error().message;
        ASSERT_TRUE(record->has_value());
        const auto& r = **record;
        EXPECT_EQ(r.data_size, size);
        EXPECT_EQ(r.data.has_value(), size <= 16384) << size;
        EXPECT_EQ(r.outboard_size, blob.outboard.size());
        EXPECT_TRUE(h.is_complete());
        EXPECT_EQ(h.entry_size(), (EntrySize{size, true}));
        EXPECT_EQ(h.read_data_at(0, UINT64_MAX)->to_vec(), blob.data);
        EXPECT_EQ(h.read_outboard_at(0, UINT64_MAX)->to_vec(), blob.outboard);
        // A file-backed blob keeps its data file; its small outboard moves
        // in and leaves with the sizes file after the commit.
        if (size > 16384) {
            EXPECT_TRUE(deletes.contains(blob.hash, OwnedFileKind::Outboard));
            EXPECT_FALSE(deletes.contains(blob.hash, OwnedFileKind::Data));
            EXPECT_EQ(file(blob.hash, ".data"), blob.data);
        }
        // Only an entry that moved to its files has a sizes file to drop.
        EXPECT_EQ(deletes.contains(blob.hash, OwnedFileKind::Sizes), size > 16384) << size;
        // Completing again changes nothing.
        DeleteSet again;
        // A complete entry returns none and schedules nothing.
        auto none = h.complete(paths, InlineOptions{}, again);
        ASSERT_TRUE(none.has_value());
        EXPECT_FALSE(none->has_value());
        EXPECT_TRUE(again.empty());
    }
}

TEST_F(EntryTest, FailedCompletionKeepsThePartialEntry) {
    // 40000 bytes end past 16384, so the write below moves the entry into its files before
    // completion.
    auto blob = verified_blob(pattern(40000, 3));
    auto h = LattinFileHandle::new_in_memory(config, blob.hash);
    ASSERT_TRUE(h.write_batch(40000, blob.items));
    // The next change is the sync of the data file that completion makes.
    disk->fail_op_at(disk->changes());
    DeleteSet deletes;
    deletes.insert(blob.hash, OwnedFileKind::Data);  // scheduled earlier in the batch
    auto r = h.complete(paths, InlineOptions{}, deletes);
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(h.is_complete());
    EXPECT_EQ(h.entry_size(), (EntrySize{40000, false}));
    EXPECT_EQ(h.read_data_at(0, UINT64_MAX)->to_vec(), blob.data);
    // Only the earlier Data delete remains: the failed attempt added nothing.
    EXPECT_EQ(deletes.size(), 1u);
    // The next attempt succeeds.
    auto ok = h.complete(paths, InlineOptions{}, deletes);
    ASSERT_TRUE(ok.has_value());
    EXPECT_TRUE(h.is_complete());
    // The successful completion keeps the data file, so it takes the earlier Data delete back out
    // of the set.
    EXPECT_FALSE(deletes.contains(blob.hash, OwnedFileKind::Data));
}

TEST_F(EntryTest, OverwriteAndSyncReplacesTheWholeFile) {
    disk->write_all("/store/data/x", pattern(100));
    // The old 100-byte file shrinks to the 10 new bytes: the length follows the data.
    ASSERT_TRUE(overwrite_and_sync(*disk, "/store/data/x", pattern(10, 9)));
    EXPECT_EQ(disk->read_all("/store/data/x"), pattern(10, 9));
    ASSERT_TRUE(overwrite_and_sync(*disk, "/store/data/y", pattern(5)));
    disk->power_cut();
    disk->reboot();
    // The file was synced; its name waits for the folder's sync.
    EXPECT_FALSE(disk->read_all("/store/data/y").has_value());
}

TEST(SparseMemFile, MergesWrittenRanges) {
    SparseMemFile f;
    // The range 10..15 and the range 30..35 are separate until the next write bridges 15..30,
    // giving one range 10..35.
    ASSERT_TRUE(f.write_at(10, std::vector<uint8_t>(5, 1)));
    ASSERT_TRUE(f.write_at(30, std::vector<uint8_t>(5, 2)));
    ASSERT_TRUE(f.write_at(15, std::vector<uint8_t>(15, 3)));
    EXPECT_EQ(f.ranges(), (std::vector<std::pair<uint64_t, uint64_t>>{{10, 35}}));
    // The range 0..2 is not adjacent to 10, so it stays a second range; the buffer stays 35 long,
    // the highest end.
    ASSERT_TRUE(f.write_at(0, std::vector<uint8_t>(2, 4)));
    EXPECT_EQ(f.ranges().size(), 2u);
    EXPECT_EQ(f.data().size(), 35u);
    // A start of `UINT64_MAX-1` plus 5 bytes would overflow the end offset, so the write fails.
    EXPECT_FALSE(f.write_at(UINT64_MAX - 1, std::vector<uint8_t>(5, 1)).has_value());
}

}  // namespace
}  // namespace pellix::blobs
