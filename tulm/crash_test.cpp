// The database through power cuts: a seeded workload of table creations,
// inserts, removals, drains, savepoint removals, durable, quick-repair and
// non-durable commits, aborts and reopens runs on the simulated disk and is
// cut at every sync point and at random I/O operations. The crash image keeps,
// drops or tears (sector by sector) every write that was not synced. Each
// reopen must find the last durable commit, or the one that was being made,
// in full and nothing else; every checksum must verify, and the allocator
// state (loaded on the quick path or rebuilt by the full repair) must match
// the pages in use exactly.
//
// TULM_CRASH_ITERATIONS sets the number of crashes (at least the default of
// the normal suite); the full run uses 1000 or more.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "tulm/testing/db_test_support.hpp"

namespace tulm {
namespace {

using namespace tulm::testing;

struct State {
    Model tables;
    std::set<uint64_t> savepoints;
    friend bool operator==(const State&, const State&) = default;
};

const std::vector<std::string> kNames = {"t0", "t1", "t2", "t3", "catalog"};
const std::set<std::string> kNameSet(kNames.begin(), kNames.end());

DatabaseBuilder crash_builder() {
    DatabaseBuilder b;
    // Real pages (8 sectors each, so a page can tear), small regions so the
    // file spans several, a small cache so reads go to the disk.
    b.set_page_size(4096).set_region_size(4096 * 64).set_cache_size(256 * 1024);
    return b;
}

struct Outcome {
    State durable;                    // the last durable commit that succeeded
    std::optional<State> attempted;  // a durable commit under way when the disk died
    bool completed = false;           // the workload ran to its end
};

// A workload fixed by its seed: the same seed makes the same I/O, so a crash
// point (the n-th sync, the n-th operation) is the same place in every run.
class Workload {
public:
    explicit Workload(uint64_t seed) : seed_(seed) {}

    Outcome run(const std::shared_ptr<SimulatedDisk>& disk, const State& start) const {
        std::mt19937_64 rng(seed_);
        auto pick = [&](uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng); };
        Outcome out{start, std::nullopt, false};
        State pending = start;  // with the non-durable commits since
        const DatabaseBuilder builder = crash_builder();
        std::optional<Database> db;
        auto open = [&] {
            auto opened = builder.create_with_backend(disk->backend());
            if (opened) db.emplace(std::move(*opened));
            return opened.has_value();
        };
        auto close = [&] {
            out.attempted = pending;
            db.reset();
            if (disk->powered_off()) return false;
            out.durable = pending;
            out.attempted.reset();
            return true;
        };
        if (!open()) return out;
        const int transactions = 8 + static_cast<int>(pick(8));
        for (int n = 0; n < transactions; ++n) {
            State working = pending;
            auto w = db->begin_write();
            if (!w) return out;
            bool failed = false;
            const int tables = 1 + static_cast<int>(pick(2));
            for (int i = 0; i < tables && !failed; ++i) {
                const std::string& name = kNames[pick(kNames.size())];
                auto t = w->open_table(TextTable(name));
                if (!t) {
                    failed = true;
                    break;
                }
                auto& m = working.tables[name];
                const int ops = static_cast<int>(pick(120));
                for (int op = 0; op < ops && !failed; ++op) {
                    const uint64_t what = pick(10);
                    const std::string key = fmt::format("k{}", pick(400));
                    if (what < 6) {
                        const std::string value(pick(8) == 0 ? 500 + pick(5000) : pick(100), char('a' + pick(26)));
                        failed = !t->insert(key, B(value));
                        m[key] = value;
                    } else if (what < 9) {
                        failed = !t->remove(key);
                        m.erase(key);
                    } else {
                        const std::string hi = fmt::format("k{}", pick(400));
                        auto drain = t->drain(Bound<Text>::included(key), Bound<Text>::excluded(hi));
                        if (!drain) {
                            failed = true;
                            break;
                        }
                        while (true) {
                            auto e = drain->next();
                            if (!e) {
                                failed = true;
                                break;
                            }
                            if (!*e) break;
                            m.erase(S((*e)->key_bytes()));
                        }
                    }
                }
            }
            if (!failed && !working.savepoints.empty() && pick(5) == 0) {
                const uint64_t id = *working.savepoints.begin();
                auto removed = w->remove_savepoint(SavepointId(id));
                failed = !removed;
                working.savepoints.erase(id);
            }
            if (failed) return out;
            const uint64_t end = pick(10);
            if (end < 2) {
                if (!w->abort()) return out;
                continue;
            }
            const bool durable = end >= 4;
            if (!durable) w->set_durability(Durability::NonDurable);
            if (end >= 8) w->set_quick_repair(true);
            if (!w->commit()) {
                if (durable) out.attempted = working;
                return out;
            }
            pending = working;
            if (durable) out.durable = working;
            if (pick(6) == 0) {
                // A clean close and a reopen. The close commits once more,
                // which makes the non-durable commits before it durable.
                if (!close()) return out;
                if (!open()) return out;
            }
        }
        out.completed = close();
        return out;
    }

private:
    uint64_t seed_;
};

// The starting file of a seed: some committed data, cleanly closed, and for
// some seeds two persistent savepoints.
std::pair<std::vector<uint8_t>, State> base_image(uint64_t seed) {
    auto disk = SimulatedDisk::create();
    State state;
    {
        auto db = crash_builder().create_with_backend(disk->backend());
        EXPECT_TRUE(db);
        auto w = db->begin_write();
        {
            auto t = w->open_table(TextTable("catalog"));
            for (int i = 0; i < 150; ++i) {
                const std::string k = fmt::format("k{}", i * 2), v(40 + i % 7, 'b');
                EXPECT_TRUE(t->insert(k, B(v)));
                state.tables["catalog"][k] = v;
            }
        }
        EXPECT_TRUE(w->commit());
    }
    auto image = disk->current_image();
    if (seed % 2 == 1) {
        image = forge_savepoints(std::move(image), 4096, {SavepointId(1), SavepointId(2)}, TransactionId(1),
                                 SavepointId(3));
        state.savepoints = {1, 2};
    }
    return {std::move(image), state};
}

struct Tally {
    int crashes = 0;
    int reopen_cut = 0;
    int quick = 0;
    int repaired = 0;
    int attempted_seen = 0;
};

bool needs_recovery(const std::vector<uint8_t>& image) {
    if (image.size() < DB_HEADER_SIZE) return false;
    auto header = DatabaseHeader::from_bytes(std::span<const uint8_t, DB_HEADER_SIZE>(image.data(), DB_HEADER_SIZE));
    return header && header->first.recovery_required;
}

// Reopens what a crash left and checks it against the outcome. With
// `crash_again` the first reopen is itself cut short at that operation (in
// the repair, its commit or the savepoint check), as a second power cut
// would, and the file is opened once more after it.
void check_after_crash(std::vector<uint8_t> image, const Outcome& outcome, Tally& tally,
                       std::optional<std::pair<uint64_t, uint64_t>> crash_again = std::nullopt) {
    ++tally.crashes;
    if (crash_again && needs_recovery(image)) {
        auto first = SimulatedDisk::create(std::move(image));
        first->fail_nth_operation(crash_again->first, true);
        {
            auto db = crash_builder().create_with_backend(first->backend());
            tally.reopen_cut += !first->powered_off() ? 0 : 1;
        }
        image = first->crash_image(crash_again->second);
    }
    const bool recovering = needs_recovery(image);
    bool repaired = false;
    DatabaseBuilder builder = crash_builder();
    builder.set_repair_callback([&](RepairSession&) { repaired = true; });
    auto disk = SimulatedDisk::create(std::move(image));
    auto db = builder.create_with_backend(disk->backend());
    ASSERT_TRUE(db) << "a crashed file did not open: " << db.error().to_string();
    if (recovering) ++(repaired ? tally.repaired : tally.quick);

    auto ok = db->verify_primary_checksums();
    ASSERT_TRUE(ok) << ok.error().to_string();
    ASSERT_TRUE(*ok) << "a checksum of the reopened commit does not verify";

    std::set<uint64_t> savepoints;
    {
        auto w = db->begin_write();
        ASSERT_TRUE(w);
        auto ids = w->savepoint_ids();
        ASSERT_TRUE(ids);
        for (SavepointId id : *ids) savepoints.insert(id.value);
        ASSERT_TRUE(w->abort());
    }
    const bool is_durable = matches(*db, outcome.durable.tables, kNameSet) && savepoints == outcome.durable.savepoints;
    bool is_attempted = false;
    if (!is_durable && outcome.attempted) {
        is_attempted = matches(*db, outcome.attempted->tables, kNameSet) &&
                       savepoints == outcome.attempted->savepoints;
        tally.attempted_seen += is_attempted;
    }
    ASSERT_TRUE(is_durable || is_attempted)
        << "the reopened file holds neither the last durable commit nor the one under way: "
        << matches(*db, outcome.durable.tables, kNameSet).message();

    // The allocator state, loaded or rebuilt, must match the pages in use: a
    // plain durable commit drops the stored allocator state, then a full
    // repair of the same file rebuilds it for comparison.
    {
        auto w = db->begin_write();
        ASSERT_TRUE(w);
        {
            auto t = w->open_table(TextTable("t0"));
            ASSERT_TRUE(t);
            ASSERT_TRUE(t->insert("after-crash", B("x")));
        }
        ASSERT_TRUE(w->commit());
    }
    ASSERT_TRUE(no_leaks(*DatabaseInternals::page_manager(*db), disk->current_image(), crash_builder()));
}

uint64_t iterations() {
    const char* s = std::getenv("TULM_CRASH_ITERATIONS");
    return s ? std::max<uint64_t>(40, std::strtoull(s, nullptr, 10)) : 40;
}

TEST(CrashHarness, EverySyncPointAndRandomOperations) {
    const uint64_t budget = iterations();
    Tally tally;
    for (uint64_t seed = 1; static_cast<uint64_t>(tally.crashes) < budget; ++seed) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed);
        auto [base, start] = base_image(seed);
        const Workload workload(seed);

        // The run without faults: how many syncs and operations it makes.
        auto clean = SimulatedDisk::create(base);
        const Outcome full = workload.run(clean, start);
        ASSERT_TRUE(full.completed);
        const uint64_t syncs = clean->sync_count();
        const uint64_t operations = clean->operation_count();
        ASSERT_GT(syncs, 4u);
        {
            // Without a crash, the reopened file holds the last durable state.
            const Outcome whole{full.durable, std::nullopt, true};
            auto image = clean->current_image();
            check_after_crash(std::move(image), whole, tally);
            if (::testing::Test::HasFatalFailure()) return;
        }

        std::mt19937_64 rng(seed * 7919);
        std::vector<std::pair<bool, uint64_t>> points;  // (at a sync?, n)
        for (uint64_t n = 1; n <= syncs; ++n) points.emplace_back(true, n);
        for (int i = 0; i < 12; ++i) points.emplace_back(false, 1 + rng() % operations);
        for (auto [at_sync, n] : points) {
            SCOPED_TRACE(::testing::Message() << (at_sync ? "sync " : "operation ") << n);
            auto disk = SimulatedDisk::create(base);
            if (at_sync) {
                disk->fail_nth_sync(n, true);
            } else {
                disk->fail_nth_operation(n, true);
            }
            const Outcome outcome = workload.run(disk, start);
            std::optional<std::pair<uint64_t, uint64_t>> again;
            if (rng() % 3 == 0) again = std::pair<uint64_t, uint64_t>{1 + rng() % 120, 1 + rng()};
            check_after_crash(disk->crash_image(1 + rng()), outcome, tally, again);
            if (::testing::Test::HasFatalFailure()) return;
            if (static_cast<uint64_t>(tally.crashes) >= budget) break;
        }
    }
    // Both ways of opening after a crash were taken, and crashes inside a
    // commit sometimes left it in place.
    EXPECT_GT(tally.quick, 0);
    EXPECT_GT(tally.repaired, 0);
    EXPECT_GT(tally.reopen_cut, 0);
    std::printf("crashes %d: quick path %d, full repair %d, commit under way found %d, reopens cut short %d\n",
                tally.crashes, tally.quick, tally.repaired, tally.attempted_seen, tally.reopen_cut);
}

}  // namespace
}  // namespace tulm
