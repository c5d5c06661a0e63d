// Read transactions that live through later commits: a snapshot's point
// lookups keep answering from that snapshot, also once its view has kept the
// branch pages of its earlier lookups, while the writer replaces, removes and
// adds entries under it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "tulm/db.hpp"
#include "tulm/testing/db_test_support.hpp"

namespace tulm {
namespace {

using namespace tulm::testing;

constexpr TableDefinition<Text, Bytes> TABLE("snapshot");

std::string key_of(int i) { return "key-" + std::to_string(i * 7919 % 100003); }

// Checks every key of `model` and a few absent ones through point lookups.
void expect_lookups(const ReadOnlyTable<Text, Bytes>& table, const std::map<std::string, std::string>& model,
                    int absent_from) {
    for (const auto& [k, v] : model) {
        auto got = table.get(k);
        ASSERT_TRUE(got) << got.error().to_string();
        ASSERT_TRUE(got->has_value()) << k;
        ASSERT_EQ(S((*got)->bytes()), v) << k;
    }
    for (int i = absent_from; i < absent_from + 50; ++i) {
        auto got = table.get(key_of(i));
        ASSERT_TRUE(got && !got->has_value()) << key_of(i);
    }
}

TEST(Snapshot, PointLookupsKeepTheirSnapshotAcrossCommits) {
    auto db = small_builder().create_with_backend(std::make_unique<InMemoryBackend>());
    ASSERT_TRUE(db) << db.error().to_string();
    std::mt19937 rng(3);
    std::map<std::string, std::string> model;
    const int n = 3000;  // a few levels of 512-byte pages
    auto write = [&](Durability durability, auto&& change) {
        auto w = db->begin_write();
        ASSERT_TRUE(w);
        w->set_durability(durability);
        {
            auto t = w->open_table(TABLE);
            ASSERT_TRUE(t) << t.error().to_string();
            change(*t);
        }
        ASSERT_TRUE(w->commit());
    };
    write(Durability::Immediate, [&](auto& t) {
        for (int i = 0; i < n; ++i) {
            const std::string v = "v0-" + std::to_string(rng());
            ASSERT_TRUE(t.insert(key_of(i), B(v)));
            model[key_of(i)] = v;
        }
    });

    auto r = db->begin_read();
    ASSERT_TRUE(r);
    auto old_table = r->open_table(TABLE);
    ASSERT_TRUE(old_table) << old_table.error().to_string();
    const auto old_model = model;
    // Twice: the second pass descends through the branch pages the view kept.
    expect_lookups(*old_table, old_model, n);
    expect_lookups(*old_table, old_model, n);

    // Replace every value, remove a third, add new keys: every page of the
    // old tree is replaced, in durable and non-durable commits.
    for (int round = 0; round < 3; ++round) {
        write(round == 1 ? Durability::NonDurable : Durability::Immediate, [&](auto& t) {
            for (int i = 0; i < n + 500 * (round + 1); ++i) {
                const std::string k = key_of(i);
                if (i % 3 == round) {
                    ASSERT_TRUE(t.remove(k));
                    model.erase(k);
                } else {
                    const std::string v = fmt::format("v{}-{}", round + 1, rng());
                    ASSERT_TRUE(t.insert(k, B(v)));
                    model[k] = v;
                }
            }
        });
        expect_lookups(*old_table, old_model, n + 2000);
    }

    auto fresh = db->begin_read();
    ASSERT_TRUE(fresh);
    auto new_table = fresh->open_table(TABLE);
    ASSERT_TRUE(new_table);
    expect_lookups(*new_table, model, n + 2000);
    expect_lookups(*new_table, model, n + 2000);
    // A copy of a view starts without the copied view's branch pages and
    // reads the same snapshot.
    const ReadOnlyTable<Text, Bytes> copy = *old_table;
    expect_lookups(copy, old_model, n + 2000);
}

}  // namespace
}  // namespace tulm
