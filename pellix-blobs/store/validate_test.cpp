/*
 * Tests the validations against a store on a simulated file system with a two-worker runtime,
 * using blobs in memory and in files that are whole, damaged or partial. The fixture imports or
 * partially writes blobs, damage flips a byte in a blob's data file, and run drives a task under a
 * 30-second timeout. One test runs every case on a worker pool sharing one progress channel, then
 * checks each blob's result and events. The others check that a dropped listener ends a validation
 * with BrokenPipe, and that dropping a running validation stops its events.
 */
#include "pellix-blobs/store/validate.hpp"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "pellix-blobs/store/testing/blobs.hpp"
#include "pellix-blobs/store/testing/sim_file_system.hpp"
#include "pellix-blobs/util/local_pool.hpp"
#include "platform/runtime/runtime.hpp"

namespace pellix::blobs {
namespace {

namespace rt = selvras::rt;
namespace vp = validation_progress;
using namespace std::chrono_literals;
using testing::memory_import;
using testing::pattern;
using testing::SimFileSystem;
using testing::verified_blob;

constexpr auto TIME_OUT = 30s;

class ValidateTest : public ::testing::Test {
protected:
    ValidateTest() : disk(SimFileSystem::create()), runtime(rt::Runtime::multi_thread({.worker_threads = 2})) {
        auto options = StoreOptions::new_("/s");
        options.fs = disk;
        // Blobs above 2 KiB get files of their own, so both kinds are here.
        options.inline_options = {2048, 2048};
        store.emplace(*Store::open("/s/blobs.db", options, runtime.handle()));
    }

    // Imports size bytes of the seeded pattern and returns the stored blob's hash.
    Hash import(uint64_t size, uint32_t seed) {
        auto r = store->import_blocking(memory_import(pattern(size, seed)));
        EXPECT_TRUE(r.has_value());
        return r->first.hash();
    }
    // Flips every bit of one byte in the blob's owned data file, so only blobs stored in files can
    // be damaged this way.
    void damage(const Hash& h, uint64_t offset) {
        const auto path = store->path_options().owned_data_path(h);
        auto bytes = *disk->read_all(path);
        bytes[offset] ^= 0xff;
        disk->write_all(path, bytes);
    }
    // A partial entry holding `blob`'s leaves at the given byte offsets.
    Hash partial(const testing::VerifiedBlob& blob, std::vector<uint64_t> leaves) {
        // Keeps every non-leaf item, so parents are available for checking against the root, and
        // only the leaves whose offset is listed.
        std::vector<BatchItem> items;
        for (const auto& item : blob.items) {
            auto* leaf = std::get_if<lattin::VerifiedLeaf>(&item);
            if (!leaf || std::find(leaves.begin(), leaves.end(), leaf->offset) != leaves.end()) items.push_back(item);
        }
        auto h = store->get_or_create_blocking(blob.hash);
        EXPECT_TRUE(h.has_value());
        receiving.push_back(*h);  // an entry in memory lives while someone writes it
        auto written = h->write_batch(blob.data.size(), items);
        EXPECT_TRUE(written.has_value());
        // An entry whose batch moved it into files must be told that its file exists.
        if (written && *written == WriteOutcome::MovedToFiles) {
            EXPECT_TRUE(h->notify_file_created());
        }
        EXPECT_TRUE(store->sync_blocking());
        return blob.hash;
    }

    template <class T>
    T run(rt::awaitable<T> task) {
        // A task that runs past TIME_OUT becomes a thrown runtime_error, so the test fails instead
        // of hanging.
        auto r = runtime.block_on(rt::timeout(TIME_OUT, std::move(task)));
        if (!r) throw std::runtime_error("timed out");
        return std::move(*r);
    }

    std::shared_ptr<SimFileSystem> disk;
    std::vector<LattinFileHandle> receiving;
    rt::Runtime runtime;
    std::optional<Store> store;
};

struct Job {
    Hash hash;
    bool partial = false;
};
using Outcome = std::expected<std::variant<CompleteValidation, PartialValidation>, IoError>;

// Runs the matching validation and folds either result into one Outcome variant, so that both
// kinds can be handled alike.
rt::awaitable<Outcome> validate(Store store, Job job, ValidationProgressSender progress) {
    if (job.partial) {
        auto r = co_await validate_partial_entry(store, job.hash, progress);
        if (!r) co_return std::unexpected(r.error());
        co_return std::move(*r);
    }
    auto r = co_await validate_complete_entry(store, job.hash, progress);
    if (!r) co_return std::unexpected(r.error());
    co_return std::move(*r);
}

// Joins every failed outcome's message, for the diagnostic of a failed assertion.
std::string failures(const std::vector<Outcome>& outcomes) {
    std::string out;
    for (const auto& o : outcomes) {
        if (!o) out += o.error().message + "; ";
    }
    return out;
}

// The blob service's validation: every blob a task on a worker pool, a few
// at a time, one progress sender for all.
TEST_F(ValidateTest, EntriesAreCheckedOnThePoolWithProgress) {
    struct Case {
        std::string name;
        Hash hash;
        bool partial = false;
        // Complete: the error text, none when whole. Partial: the ranges.
        std::optional<std::string> error;
        std::vector<uint64_t> ranges;
        std::optional<std::string> failure;
    };
    // The last group is missing: not proven, and no error.
    const auto four_groups = verified_blob(pattern(64 * 1024, 9));
    const auto small_partial = verified_blob(pattern(10000, 10));
    const Hash damaged_small = import(3000, 2), damaged_large = import(70000, 4);
    // 3000 bytes is above the 2048 inline limit, so this blob has a file; offset 1500 lies in its
    // only 16 KiB group, so nothing is proven.
    damage(damaged_small, 1500);
    // 20000 lies in the second 16 KiB group, chunks 16..32, which leaves 0..16 and 32..69 proven.
    damage(damaged_large, 20000);
    // The missing case uses a hash that was never stored, so it fails before any event is sent.
    const std::vector<Case> cases = {
        {"empty", import(0, 0), false, std::nullopt, {}, {}},
        {"in memory", import(1025, 1), false, std::nullopt, {}, {}},
        {"in a file", import(70000, 3), false, std::nullopt, {}, {}},
        {"one group damaged", damaged_small, false,
         "expected chunk ranges RangeSet{0..3}, got chunk ranges RangeSet{}", {}, {}},
        {"second group damaged", damaged_large, false,
         "expected chunk ranges RangeSet{0..69}, got chunk ranges RangeSet{0..16, 32..69}", {}, {}},
        {"partial in files", partial(four_groups, {0, 32768}), true, std::nullopt, {0, 16, 16, 16}, {}},
        {"partial in memory", partial(small_partial, {0}), true, std::nullopt, {0, 10}, {}},
        {"missing", verified_blob(pattern(5, 11)).hash, false, std::nullopt, {}, "entry not found"},
    };

    // The channel is drained only after every task ends, so its 4096 slots must hold every event
    // of all cases.
    auto [tx, rx] = rt::channel<ValidationProgress>(4096);
    auto progress = ValidationProgressSender::wrap(AsyncChannelProgressSender<ValidationProgress>(std::move(tx)));
    LocalPool pool(LocalPoolConfig{2, "validate", WorkerPanicPolicy::StopWorker});
    std::vector<Job> jobs;
    for (const auto& c : cases) jobs.push_back({c.hash, c.partial});
    auto outcomes = run([&]() -> rt::awaitable<std::vector<Outcome>> {
        // Each Job becomes a pool task that calls validate with a copy of the store and the shared
        // sender.
        auto stream = poll_buffered_pool_tasks<Outcome>(
            jobs, pool.handle(),
            [store = *store, progress](Job job) { return [=] { return validate(store, job, progress); }; }, 3);
        std::vector<Outcome> out;
        while (auto next = co_await stream.next()) out.push_back(std::move(next->value()));
        co_return out;
    }());
    ASSERT_EQ(outcomes.size(), cases.size());

    // Every blob's events, by id: started first, done last, progress between.
    std::map<uint64_t, std::vector<ValidationProgress>> by_id;
    while (auto e = rx.try_recv()) by_id[std::visit([](const auto& v) { return v.id; }, *e)].push_back(*e);
    std::map<Hash, std::vector<ValidationProgress>> by_hash;
    for (auto& [id, events] : by_id) {
        ASSERT_GE(events.size(), 2u);
        // The first event of each id is its started event, the only one carrying the hash.
        const Hash h = std::holds_alternative<vp::CompleteStarted>(events.front())
                           ? std::get<vp::CompleteStarted>(events.front()).hash
                           : std::get<vp::PartialStarted>(events.front()).hash;
        by_hash[h] = events;
    }

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Outcomes arrive in completion order, so each case finds its result by hash.
        auto found = std::find_if(outcomes.begin(), outcomes.end(), [&](const Outcome& o) {
            return o && std::visit([](const auto& v) { return v.hash; }, *o) == c.hash;
        });
        // A failing case must appear exactly once among the errors and must have sent no events.
        if (c.failure) {
            EXPECT_EQ(std::count_if(outcomes.begin(), outcomes.end(),
                                    [&](const Outcome& o) { return !o && o.error().message == *c.failure; }),
                      1);
            EXPECT_FALSE(by_hash.contains(c.hash));
            continue;
        }
        ASSERT_NE(found, outcomes.end()) << failures(outcomes);
        const auto& events = by_hash[c.hash];
        ASSERT_GE(events.size(), 2u);
        if (c.partial) {
            const auto& v = std::get<PartialValidation>(**found);
            EXPECT_EQ(ChunkRangeSpec::from_chunk_ranges(v.valid).values(), c.ranges);
            ASSERT_TRUE(std::holds_alternative<vp::PartialDone>(events.back()));
            EXPECT_EQ(std::get<vp::PartialDone>(events.back()).ranges.values(), c.ranges);
            // The started size is the full blob size even when only part is written: 65536 for the
            // four-group blob, 10000 for the small one.
            EXPECT_EQ(std::get<vp::PartialStarted>(events.front()).size, c.hash == four_groups.hash ? 65536u : 10000u);
        } else {
            const auto& v = std::get<CompleteValidation>(**found);
            EXPECT_EQ(v.valid, !c.error.has_value());
            EXPECT_EQ(v.error, c.error);
            ASSERT_TRUE(std::holds_alternative<vp::CompleteDone>(events.back()));
            EXPECT_EQ(std::get<vp::CompleteDone>(events.back()).error, c.error);
        }
        // One progress event per proven group, at its byte offset.
        for (size_t i = 1; i + 1 < events.size(); ++i) {
            const uint64_t offset = c.partial ? std::get<vp::PartialProgress>(events[i]).offset
                                              : std::get<vp::CompleteProgress>(events[i]).offset;
            EXPECT_EQ(offset % (16 * 1024), 0u);
        }
    }
    EXPECT_EQ(by_hash[four_groups.hash].size(), 4u);  // started, two groups, done
}

TEST_F(ValidateTest, AListenerThatWentAwayEndsTheValidation) {
    const Hash h = import(70000, 5);
    for (bool partial : {false, true}) {
        auto [tx, rx] = rt::channel<ValidationProgress>(16);
        auto progress = ValidationProgressSender::wrap(AsyncChannelProgressSender<ValidationProgress>(std::move(tx)));
        { auto gone = std::move(rx); }
        auto r = run(validate(*store, Job{h, partial}, progress));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, IoKind::BrokenPipe);
        EXPECT_EQ(r.error().message, "receiver dropped");
    }
}

// Dropping a validation's result on the pool stops its walk in the blocking
// pool: no more progress, no done event.
TEST_F(ValidateTest, ACancelledValidationStopsReporting) {
    constexpr uint64_t size = 48ull << 20;  // 3072 groups: long enough to be caught in the middle
    const Hash h = import(size, 6);
    // 8192 slots leave room for an event per group plus the milestones, so a send can still find
    // space when the walk is stopped.
    auto [tx, rx] = rt::channel<ValidationProgress>(1 << 13);
    auto progress = ValidationProgressSender::wrap(AsyncChannelProgressSender<ValidationProgress>(std::move(tx)));
    // One worker, so this validation is the pool's only task.
    LocalPool pool(LocalPoolConfig{1, "validate", WorkerPanicPolicy::StopWorker});
    std::vector<ValidationProgress> events;
    {
        // The result handle is dropped at the end of this block, and that drop cancels the running
        // validation.
        auto result = pool.handle().spawn_with_result(
            [store = *store, h, progress] { return validate(store, Job{h, false}, progress); });
        // Wait for the first proven group, then drop the result.
        while (events.size() < 2) {
            auto e = rx.recv_blocking();
            ASSERT_TRUE(e.has_value());
            events.push_back(*e);
        }
    }
    // The walk sees the stop flag within a group; give it time to end, then
    // nothing more may come.
    std::this_thread::sleep_for(200ms);
    while (auto e = rx.try_recv()) events.push_back(*e);
    // The count after the first pause; the second pause must add nothing to it.
    const auto settled = events.size();
    std::this_thread::sleep_for(200ms);
    while (auto e = rx.try_recv()) events.push_back(*e);
    EXPECT_EQ(events.size(), settled);
    // Fewer events than groups shows that the walk stopped before the end.
    EXPECT_LT(events.size(), size / (16 * 1024));
    // No done event may appear, since the task was dropped before it could send one.
    for (const auto& e : events) EXPECT_FALSE(std::holds_alternative<vp::CompleteDone>(e));
}

}  // namespace
}  // namespace pellix::blobs
