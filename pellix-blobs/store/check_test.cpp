/*
 * Runs the store's consistency check and its complete-entry validation against a simulated file
 * system, so tests can remove, shorten or plant files under a live store. The fixture opens a
 * store at /s on one SimFileSystem that outlives reopen, so whatever a test writes survives a
 * restart. Each call to check runs one blocking check and collects its reports afterwards.
 * problems narrows those reports to warnings and errors, which most assertions compare. Tests
 * plant faults first, check without repair to see them reported, then repair and check again.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "pellix-blobs/store/store.hpp"
#include "pellix-blobs/store/testing/blobs.hpp"
#include "pellix-blobs/store/testing/sim_file_system.hpp"
#include "pellix-blobs/store/validate.hpp"

namespace pellix::blobs {
namespace {

namespace rt = selvras::rt;
using testing::memory_import;
using testing::pattern;
using testing::SimFileSystem;
using testing::verified_blob;

class CheckTest : public ::testing::Test {
protected:
    CheckTest() : disk(SimFileSystem::create()) { open(); }

    void open() {
        auto options = StoreOptions::new_("/s");
        options.fs = disk;
        store.emplace(*Store::open("/s/blobs.db", options, std::nullopt));
    }
    void reopen() {
        // The old store is destroyed before a second one opens the same database file on the same
        // disk.
        store.reset();
        open();
    }

    // The reports of one check.
    std::vector<ConsistencyProgress> check(bool repair) {
        // Reports are drained only after the check returns, so the channel must hold all of them
        // at once.
        auto channel = rt::channel<ConsistencyProgress>(1 << 16);
        auto sender = BoxedProgressSender<ConsistencyProgress>::wrap(
            AsyncChannelProgressSender<ConsistencyProgress>(std::move(channel.first)));
        auto r = store->consistency_check_blocking(repair, sender);
        EXPECT_TRUE(r.has_value()) << r.error().message;
        std::vector<ConsistencyProgress> out;
        while (auto e = channel.second.try_recv()) out.push_back(std::move(*e));
        return out;
    }
    static std::vector<std::string> problems(const std::vector<ConsistencyProgress>& reports) {
        std::vector<std::string> out;
        for (const auto& r : reports) {
            // Phase announcements drop out here; only Warn and Error messages count as findings.
            if (r.level == CheckLevel::Warn || r.level == CheckLevel::Error) out.push_back(r.message);
        }
        return out;
    }
    // Whether the complete blob `h` is whole, as the blob service asks.
    std::expected<CompleteValidation, IoError> validate(const Hash& h) {
        // validate_complete_entry is asynchronous; a current-thread runtime drives it to
        // completion.
        auto runtime = rt::Runtime::current_thread();
        auto [tx, rx] = rt::channel<ValidationProgress>(1 << 12);
        auto progress = ValidationProgressSender::wrap(AsyncChannelProgressSender<ValidationProgress>(std::move(tx)));
        return runtime.block_on(validate_complete_entry(*store, h, progress));
    }
    Hash import(uint64_t size, uint32_t seed) {
        auto r = store->import_blocking(memory_import(pattern(size, seed)));
        EXPECT_TRUE(r.has_value());
        return r->first.hash();
    }

    std::shared_ptr<SimFileSystem> disk;
    std::optional<Store> store;
};

TEST_F(CheckTest, AnEmptyStoreReportsItsPhases) {
    std::vector<std::string> messages;
    for (const auto& r : check(true)) messages.push_back(r.message);
    // An empty store with repair on yields every phase announcement in order and no findings.
    EXPECT_EQ(messages, (std::vector<std::string>{
                            "dumping blobs", "dumping inline_data", "dumping inline_outboard", "dumping tags",
                            "validating blobs", "repairing - removing invalid entries found so far",
                            "checking for orphaned inline data", "checking for orphaned inline outboard data",
                            "checking for unexpected or orphaned files",
                            "repairing - removing orphaned files and inline data",
                            "repairing - deleting orphaned files"}));
}

TEST_F(CheckTest, FindsAndRepairsEveryPlantedInconsistency) {
    const auto& paths = store->path_options();
    struct Case {
        std::string name;
        std::function<void()> plant;
        std::string report;
    };
    // All three sizes exceed the 16384-byte data limit set below, so each gets an owned data file.
    // stray has a hash but no entry.
    Hash owned_a = import(70000, 1), owned_b = import(70000, 2), owned_c = import(300000, 3);
    Hash stray = verified_blob(pattern(5, 9)).hash;
    // Every outboard in its own file.
    ASSERT_TRUE(store->update_inline_options_blocking({16384, 0}, true));
    const std::vector<Case> cases = {
        {"row without its file", [&] { ASSERT_FALSE(disk->remove_file(paths.owned_data_path(owned_a))); },
         "owned data file does not exist"},
        {"file without its row", [&] { disk->write_all(paths.owned_data_path(stray), pattern(5, 9)); },
         "orphaned data file"},
        {"short file",
         [&] {
             // Dropping one byte keeps the file present but one byte short; the expected report
             // includes its path.
             auto bytes = *disk->read_all(paths.owned_data_path(owned_b));
             bytes.pop_back();
             disk->write_all(paths.owned_data_path(owned_b), bytes);
         },
         "owned data file size mismatch: " + paths.owned_data_path(owned_b).string()},
        {"outboard of the wrong size",
         [&] { disk->write_all(paths.owned_outboard_path(owned_c), pattern(10)); }, "owned outboard size mismatch"},
        {"unexpected file", [&] { disk->write_all("/s/data/notes.txt", pattern(3)); },
         "unexpected file in data directory: /s/data/notes.txt"},
        {"file with a bad stem", [&] { disk->write_all("/s/data/abc.data", pattern(3)); },
         "unexpected data file in data directory: /s/data/abc.data"},
    };
    // Every fault is planted before a single check, so each report must be found among all the
    // others.
    for (const auto& c : cases) c.plant();
    auto found = problems(check(false));
    for (const auto& c : cases) {
        // On failure, the message names the case and prints every finding.
        EXPECT_NE(std::find(found.begin(), found.end(), c.report), found.end()) << c.name << ": " << ::testing::PrintToString(found);
    }
    // A check without repair changed nothing.
    EXPECT_EQ(problems(check(false)), found);
    // Repair: broken entries leave first, their files are orphans the next
    // time, then only the files the store does not own remain reported.
    check(true);
    // The second repair removes the files that the first one left orphaned.
    check(true);
    auto left = problems(check(false));
    // Report order is not asserted, so the remaining findings are sorted before comparing.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"unexpected data file in data directory: /s/data/abc.data",
                                              "unexpected file in data directory: /s/data/notes.txt"}));
    // Repair leaves alone files the store does not own, but it removes the orphan stored under a
    // real hash.
    EXPECT_TRUE(disk->read_all("/s/data/notes.txt").has_value());
    EXPECT_FALSE(disk->read_all(paths.owned_data_path(stray)).has_value());
    EXPECT_EQ(store->entry_status_blocking(owned_a), EntryStatus::NotFound);
}

// A received blob moves from memory to its files on the writer's thread; the
// message that gives it its row reaches the actor later. A repair in between
// must not take those files for orphans.
TEST_F(CheckTest, ARepairLeavesTheFilesOfABlobStillBeingReceived) {
    auto blob = verified_blob(pattern(100000, 6));
    auto h = store->get_or_create_blocking(blob.hash);
    ASSERT_TRUE(h.has_value());
    const auto items = std::span(blob.items);
    const size_t half = items.size() / 2;
    // Half the data, with a declared size of 100000, makes the handle leave memory for files on
    // this thread.
    ASSERT_EQ(h->write_batch(100000, items.first(half)), WriteOutcome::MovedToFiles);
    // The repair runs while the actor has not yet heard of those files.
    auto reports = check(true);
    EXPECT_TRUE(problems(reports).empty()) << ::testing::PrintToString(problems(reports));
    ASSERT_TRUE(h->notify_file_created());
    ASSERT_TRUE(h->write_batch(100000, items.subspan(half)));
    ASSERT_TRUE(store->insert_complete_blocking(*h));
    ASSERT_TRUE(store->sync_blocking());
    // Overwriting h drops the handle, so after the reopen no live handle remains and the blob is
    // read from disk.
    h = std::unexpected(IoError::other("dropped"));
    reopen();
    auto again = store->get_blocking(blob.hash);
    ASSERT_TRUE(again.has_value() && again->has_value());
    // Offset 0 with length UINT64_MAX reads the whole blob.
    auto data = (*again)->read_data_at(0, UINT64_MAX);
    ASSERT_TRUE(data.has_value()) << data.error().message;
    EXPECT_EQ(data->to_vec(), blob.data);
    EXPECT_TRUE(problems(check(false)).empty());
}

TEST_F(CheckTest, ValidationFindsAWrongHash) {
    Hash h = import(70000, 4);
    auto ok = validate(h);
    ASSERT_TRUE(ok.has_value());
    EXPECT_TRUE(ok->valid);
    // Same size, other bytes in the second chunk: presence and sizes agree,
    // the content does not.
    const auto path = store->path_options().owned_data_path(h);
    auto bytes = *disk->read_all(path);
    bytes[1500] ^= 0xff;
    disk->write_all(path, bytes);
    // The consistency check compares only presence and sizes, so the flipped byte goes unnoticed.
    // Only validation, which hashes the content, finds it.
    EXPECT_TRUE(problems(check(false)).empty());
    auto bad = validate(h);
    ASSERT_TRUE(bad.has_value());
    EXPECT_FALSE(bad->valid);
    EXPECT_EQ(bad->error, "expected chunk ranges RangeSet{0..69}, got chunk ranges RangeSet{16..69}");
    // An empty blob also validates as whole.
    auto empty = validate(import(0, 0));
    EXPECT_TRUE(empty->valid) << empty->error.value_or("");
}

TEST_F(CheckTest, ReappliedThresholdsMoveEntriesBetweenRowsAndFiles) {
    Hash small = import(1000, 1), mid = import(16385, 2), empty = import(0, 3);
    // A data limit of 0 moves every non-empty blob into an owned file. small's file then holds
    // exactly its 1000 bytes.
    ASSERT_TRUE(store->update_inline_options_blocking({0, 16384}, true));
    const auto& paths = store->path_options();
    EXPECT_EQ(disk->read_all(paths.owned_data_path(small)), pattern(1000, 1));
    EXPECT_FALSE(disk->read_all(paths.owned_data_path(empty)).has_value());  // 0 stays inline
    // A data limit of 1 MiB brings small and mid back into rows. mid's 64-byte outboard exceeds
    // the limit of 63, so it moves to a file, as the next lines check.
    ASSERT_TRUE(store->update_inline_options_blocking({1 << 20, 63}, true));
    EXPECT_FALSE(disk->read_all(paths.owned_data_path(small)).has_value());
    EXPECT_FALSE(disk->read_all(paths.owned_data_path(mid)).has_value());
    EXPECT_EQ(disk->read_all(paths.owned_outboard_path(mid))->size(), 64u);
    // After both moves, the tables, rows and files agree, and every entry still validates.
    EXPECT_TRUE(problems(check(false)).empty());
    for (const Hash& h : {small, mid, empty}) EXPECT_TRUE(validate(h)->valid);
}

}  // namespace
}  // namespace pellix::blobs
