// Readers and the writer on separate threads: a reader never waits for the
// writer (nor the writer for a reader), and every snapshot stays what it was
// while the writer commits.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tulm/testing/db_test_support.hpp"

namespace tulm {
namespace {

using namespace tulm::testing;

constexpr TableDefinition<Text, Bytes> DATA("data");

// Every commit of the writer sets all keys to its version: a snapshot that
// shows two versions, or another count of keys, is torn.
constexpr int KEYS = 120;

std::string version_value(uint64_t version) { return std::to_string(version) + std::string(24, '.'); }

// The version of a consistent snapshot, or an assertion failure.
uint64_t snapshot_version(const ReadOnlyTable<Text, Bytes>& table) {
    uint64_t seen = UINT64_MAX;
    int count = 0;
    auto range = table.iter();
    EXPECT_TRUE(range);
    for (auto& item : *range) {
        EXPECT_TRUE(item);
        if (!item) return UINT64_MAX;
        const uint64_t v = std::stoull(S(item->value_bytes()));
        if (seen == UINT64_MAX) seen = v;
        EXPECT_EQ(v, seen) << "a snapshot shows two commits";
        ++count;
    }
    EXPECT_EQ(count, KEYS);
    return seen;
}

void commit_version(const Database& db, uint64_t version, Durability durability) {
    auto w = db.begin_write();
    ASSERT_TRUE(w);
    w->set_durability(durability);
    {
        auto t = w->open_table(DATA);
        ASSERT_TRUE(t);
        for (int k = 0; k < KEYS; ++k) ASSERT_TRUE(t->insert(fmt::format("k{}", k), B(version_value(version))));
    }
    ASSERT_TRUE(w->commit());
}

TEST(Concurrency, AWriterCommitsWhileReadersHoldSnapshots) {
    auto db = small_builder().create_with_backend(std::make_unique<InMemoryBackend>());
    ASSERT_TRUE(db);
    commit_version(*db, 0, Durability::Immediate);

    // A reader that keeps one snapshot until the writer is done: if readers
    // held the writer back, the writer would never finish and this would hang.
    std::atomic<bool> writer_done{false};
    std::atomic<bool> reader_holding{false};
    std::thread keeper([&] {
        auto r = db->begin_read();
        ASSERT_TRUE(r);
        auto t = r->open_table(DATA);
        ASSERT_TRUE(t);
        EXPECT_EQ(snapshot_version(*t), 0u);
        reader_holding = true;
        while (!writer_done) std::this_thread::yield();
        EXPECT_EQ(snapshot_version(*t), 0u) << "the snapshot changed under its reader";
    });
    while (!reader_holding) std::this_thread::yield();

    // Readers that start snapshots all the time and check each one.
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> snapshots{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            uint64_t last = 0;
            while (!stop) {
                auto r = db->begin_read();
                ASSERT_TRUE(r);
                auto t = r->open_table(DATA);
                ASSERT_TRUE(t);
                const uint64_t v = snapshot_version(*t);
                EXPECT_GE(v, last) << "a later snapshot showed an older commit";
                last = v;
                ++snapshots;
            }
        });
    }

    const uint64_t versions = 60 * test_scale();
    for (uint64_t v = 1; v <= versions; ++v) {
        commit_version(*db, v, v % 3 == 0 ? Durability::NonDurable : Durability::Immediate);
    }
    writer_done = true;
    keeper.join();
    // Let the readers see the last commit, then stop them.
    const uint64_t seen = snapshots;
    while (snapshots < seen + 8) std::this_thread::yield();
    stop = true;
    for (auto& t : readers) t.join();

    auto r = db->begin_read();
    ASSERT_TRUE(r);
    auto t = r->open_table(DATA);
    ASSERT_TRUE(t);
    EXPECT_EQ(snapshot_version(*t), versions);
}

TEST(Concurrency, ReadsBeginWhileAWriteTransactionIsOpen) {
    auto db = small_builder().create_with_backend(std::make_unique<InMemoryBackend>());
    ASSERT_TRUE(db);
    commit_version(*db, 1, Durability::Immediate);
    auto w = db->begin_write();
    ASSERT_TRUE(w);
    {
        auto t = w->open_table(DATA);
        ASSERT_TRUE(t);
        ASSERT_TRUE(t->insert("k0", B(version_value(2))));
    }
    // The write transaction stays open while another thread reads.
    std::thread reader([&] {
        auto r = db->begin_read();
        ASSERT_TRUE(r);
        auto t = r->open_table(DATA);
        ASSERT_TRUE(t);
        EXPECT_EQ(snapshot_version(*t), 1u);
    });
    reader.join();
    ASSERT_TRUE(w->commit());

    // A second writer waits for the first one only.
    auto first = db->begin_write();
    ASSERT_TRUE(first);
    std::atomic<bool> second_began{false};
    std::thread second([&] {
        auto w2 = db->begin_write();
        ASSERT_TRUE(w2);
        second_began = true;
        ASSERT_TRUE(w2->abort());
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(second_began);
    ASSERT_TRUE(first->abort());
    second.join();
    EXPECT_TRUE(second_began);
}

}  // namespace
}  // namespace tulm
