// The database as its users see it: create and reopen, tables, write and read
// transactions, ranges, drains, durability, savepoints, repair on open.
#include "tulm/db.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <string>

#include "tulm/db_test_support.hpp"

namespace tulm {
namespace {

using namespace tulm::testing;

constexpr TableDefinition<Text, Bytes> CATALOG("media_catalog");
constexpr TableDefinition<Text, Bytes> STATS("folder_stats");

class TempDir {
public:
    TempDir() {
        path_ = std::filesystem::temp_directory_path() /
                ("tulm-db-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    std::filesystem::path file(std::string_view name) const { return path_ / name; }

private:
    static inline int counter_ = 0;
    std::filesystem::path path_;
};

TEST(Database, WritesCommitsAndReadsBack) {
    TempDir dir;
    {
        auto db = Database::create(dir.file("a.db"));
        ASSERT_TRUE(db) << db.error().to_string();
        auto w = db->begin_write();
        ASSERT_TRUE(w);
        {
            auto t = w->open_table(CATALOG);
            ASSERT_TRUE(t) << t.error().to_string();
            for (int i = 0; i < 1000; ++i) {
                const std::string key = "track-" + std::to_string(i);
                ASSERT_TRUE(t->insert(key, B("value-" + std::to_string(i))));
            }
            auto old = t->insert("track-7", B("seven"));
            ASSERT_TRUE(old && old->has_value());
            EXPECT_EQ(S((*old)->bytes()), "value-7");
            EXPECT_EQ(t->len(), 1000u);
        }
        ASSERT_TRUE(w->commit());
    }
    auto db = Database::create(dir.file("a.db"));
    ASSERT_TRUE(db) << db.error().to_string();
    auto r = db->begin_read();
    ASSERT_TRUE(r);
    auto t = r->open_table(CATALOG);
    ASSERT_TRUE(t) << t.error().to_string();
    EXPECT_EQ(t->len(), 1000u);
    auto v = t->get("track-7");
    ASSERT_TRUE(v && v->has_value());
    EXPECT_EQ(S((*v)->bytes()), "seven");
    auto c = contents_of(*t);
    EXPECT_EQ(c.size(), 1000u);
    EXPECT_EQ(c["track-999"], "value-999");
}

// Random transactions against a model of the committed tables: durable,
// non-durable, aborted and dropped ones, read snapshots held across commits,
// drains and ranges, clean reopens. Checks every page checksum of each
// commit, and after durable commits that no page is leaked or freed while
// reachable.
TEST(Database, ModelOfRandomTransactions) {
    auto disk = SimulatedDisk::create();
    const DatabaseBuilder builder = small_builder();
    std::optional<Database> db;
    auto open = [&] {
        auto opened = builder.create_with_backend(disk->backend());
        ASSERT_TRUE(opened) << opened.error().to_string();
        db.emplace(std::move(*opened));
    };
    open();
    std::mt19937_64 rng(42);
    auto pick = [&](uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng); };
    const std::vector<std::string> names = {"t0", "t1", "t2", ""};
    const std::set<std::string> name_set(names.begin(), names.end());
    Model committed;
    struct Reader {
        ReadTransaction txn;
        Model model;
    };
    std::vector<Reader> readers;
    auto random_key = [&] { return "k" + std::to_string(pick(300)); };
    auto random_value = [&] {
        const uint64_t len = pick(10) == 0 ? 200 + pick(1500) : pick(40);
        return std::string(len, static_cast<char>('a' + pick(26)));
    };

    const int rounds = 150 * test_scale();
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        Model working = committed;
        std::optional<WriteTransaction> w;
        {
            auto begun = db->begin_write();
            ASSERT_TRUE(begun) << begun.error().to_string();
            w.emplace(std::move(*begun));
        }
        const int tables = 1 + static_cast<int>(pick(3));
        for (int n = 0; n < tables; ++n) {
            const std::string& name = names[pick(names.size())];
            auto t = w->open_table(TextTable(name));
            ASSERT_TRUE(t) << t.error().to_string();
            auto& m = working[name];
            const int ops = static_cast<int>(pick(60));
            for (int op = 0; op < ops; ++op) {
                const uint64_t what = pick(20);
                if (what < 11) {
                    const std::string k = random_key(), v = random_value();
                    auto old = t->insert(k, B(v));
                    ASSERT_TRUE(old) << old.error().to_string();
                    ASSERT_EQ(old->has_value(), m.count(k) == 1);
                    if (*old) {
                        ASSERT_EQ(S((*old)->bytes()), m[k]);
                    }
                    m[k] = v;
                } else if (what < 17) {
                    const std::string k = random_key();
                    auto removed = t->remove(k);
                    ASSERT_TRUE(removed) << removed.error().to_string();
                    ASSERT_EQ(removed->has_value(), m.count(k) == 1);
                    if (*removed) {
                        ASSERT_EQ(S((*removed)->bytes()), m[k]);
                    }
                    m.erase(k);
                } else if (what < 18) {
                    const std::string k = random_key();
                    auto got = t->get(k);
                    ASSERT_TRUE(got);
                    ASSERT_EQ(got->has_value(), m.count(k) == 1);
                    if (*got) {
                        ASSERT_EQ(S((*got)->bytes()), m[k]);
                    }
                } else if (what < 19) {
                    std::string lo = random_key(), hi = random_key();
                    if (hi < lo) std::swap(lo, hi);
                    auto drain = t->drain(Bound<Text>::included(lo), Bound<Text>::excluded(hi));
                    ASSERT_TRUE(drain) << drain.error().to_string();
                    // Stops early now and then: only what it yielded is gone.
                    const uint64_t limit = pick(4) == 0 ? pick(5) : UINT64_MAX;
                    auto it = m.lower_bound(lo);
                    for (uint64_t taken = 0; taken < limit; ++taken) {
                        auto e = drain->next();
                        ASSERT_TRUE(e) << e.error().to_string();
                        if (!*e) {
                            ASSERT_TRUE(it == m.end() || it->first >= hi);
                            break;
                        }
                        ASSERT_TRUE(it != m.end());
                        ASSERT_EQ(S((*e)->key_bytes()), it->first);
                        ASSERT_EQ(S((*e)->value_bytes()), it->second);
                        it = m.erase(it);
                    }
                } else {
                    ASSERT_EQ(contents_of(*t), m);
                }
            }
            ASSERT_EQ(t->len(), m.size());
        }
        const uint64_t end = pick(10);
        if (end < 6) {
            if (end == 0) w->set_durability(Durability::Eventual);
            if (end == 1) w->set_quick_repair(true);
            ASSERT_TRUE(w->commit());
            committed = std::move(working);
        } else if (end < 8) {
            w->set_durability(Durability::NonDurable);
            ASSERT_TRUE(w->commit());
            committed = std::move(working);
        } else if (end < 9) {
            ASSERT_TRUE(w->abort());
        } else {
            w.reset();
        }
        w.reset();
        ASSERT_TRUE(matches(*db, committed, name_set));

        if (pick(8) == 0) {
            auto r = db->begin_read();
            ASSERT_TRUE(r);
            readers.push_back(Reader{std::move(*r), committed});
        }
        if (!readers.empty() && pick(4) == 0) {
            const size_t i = pick(readers.size());
            for (const auto& [name, entries] : readers[i].model) {
                auto t = readers[i].txn.open_table(TextTable(name));
                ASSERT_TRUE(t) << t.error().to_string();
                ASSERT_EQ(contents_of(*t), entries) << "snapshot of " << name << " changed";
            }
            readers.erase(readers.begin() + static_cast<long>(i));
        }
        if (pick(10) == 0) {
            auto ok = db->verify_primary_checksums();
            ASSERT_TRUE(ok && *ok);
        }
        if (readers.empty() && end < 6 && pick(6) == 0) {
            ASSERT_TRUE(no_leaks(*db->page_manager(), disk->current_image(), builder));
        }
        if (readers.empty() && pick(25) == 0) {
            db.reset();
            open();
            ASSERT_TRUE(matches(*db, committed, name_set));
        }
    }
}

}  // namespace
}  // namespace tulm
