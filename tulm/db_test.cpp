// The database as its users see it: create and reopen, tables, write and read
// transactions, ranges, drains, durability, savepoints, repair on open.
#include "tulm/db.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

#include "platform/panic.hpp"
#include "tulm/testing/db_test_support.hpp"
#include "tulm/testing/page_store_access.hpp"
#include "tulm/btree/btree_base.hpp"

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
    auto random_key = [&] { return fmt::format("k{}", pick(300)); };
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
            ASSERT_TRUE(no_leaks(*DatabaseInternals::page_manager(*db), disk->current_image(), builder));
        }
        if (readers.empty() && pick(25) == 0) {
            db.reset();
            open();
            ASSERT_TRUE(matches(*db, committed, name_set));
        }
    }
}


// A database on the simulated disk, reopened at will from its current or its
// durable image (what a crash would leave).
struct DiskDb {
    explicit DiskDb(DatabaseBuilder b = small_builder()) : builder(std::move(b)) { open(); }

    void open() {
        auto opened = builder.create_with_backend(disk->backend());
        ASSERT_TRUE(opened) << opened.error().to_string();
        db.emplace(std::move(*opened));
    }
    // The process dies: nothing of the open database runs again.
    void crash(bool keep_unsynced = false) {
        auto image = keep_unsynced ? disk->current_image() : disk->durable_image();
        // The dead database's handles must not touch the new disk.
        abandoned.push_back(std::move(db));
        db.reset();
        disk = SimulatedDisk::create(std::move(image));
    }
    WriteTransaction write() {
        auto w = db->begin_write();
        EXPECT_TRUE(w) << w.error().to_string();
        return std::move(*w);
    }
    void put(std::string_view table, std::string_view key, std::string_view value,
             Durability durability = Durability::Immediate) {
        auto w = write();
        w.set_durability(durability);
        {
            auto t = w.open_table(TextTable(table));
            ASSERT_TRUE(t);
            ASSERT_TRUE(t->insert(key, B(value)));
        }
        ASSERT_TRUE(w.commit());
    }
    std::optional<std::string> get(std::string_view table, std::string_view key) {
        auto r = db->begin_read();
        EXPECT_TRUE(r);
        auto t = r->open_table(TextTable(table));
        if (!t) return std::nullopt;
        auto v = t->get(key);
        EXPECT_TRUE(v);
        if (!v || !*v) return std::nullopt;
        return S((**v).bytes());
    }

    DatabaseBuilder builder;
    std::shared_ptr<SimulatedDisk> disk = SimulatedDisk::create();
    std::optional<Database> db;
    std::vector<std::optional<Database>> abandoned;
};

TEST(Database, OpeningTables) {
    DiskDb d;
    auto w = d.write();
    const int first_line = __LINE__ + 1;
    auto catalog = w.open_table(CATALOG);
    ASSERT_TRUE(catalog);
    auto twice = w.open_table(CATALOG);
    ASSERT_FALSE(twice);
    EXPECT_TRUE(twice.error().is(TableError::Kind::TableAlreadyOpen));
    EXPECT_NE(twice.error().to_string().find("Table 'media_catalog' already opened at: "), std::string::npos);
    EXPECT_NE(twice.error().to_string().find("db_test.cpp:" + std::to_string(first_line) + ":"), std::string::npos)
        << twice.error().to_string();
    ASSERT_TRUE(catalog->insert("a", B("1")));
    {
        auto moved = std::move(*catalog);  // the handle may move; the table stays open
        EXPECT_FALSE(w.open_table(CATALOG));
    }
    // Released, it opens again and continues from its staged state.
    auto again = w.open_table(CATALOG);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->len(), 1u);

    auto before = d.db->begin_read();
    ASSERT_TRUE(before);
    { ASSERT_TRUE(w.open_table(STATS)); }
    ASSERT_TRUE(w.commit());
    // A snapshot older than the commit does not see the tables it created.
    auto missing = before->open_table(STATS);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "Table 'folder_stats' does not exist");

    auto r = d.db->begin_read();
    ASSERT_TRUE(r);
    auto stats = r->open_table(STATS);
    ASSERT_TRUE(stats);
    EXPECT_TRUE(stats->is_empty());
    EXPECT_TRUE(contents_of(*stats).empty());
    auto wrong = r->open_table(TableDefinition<Bytes, Bytes>("media_catalog"));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().to_string(), "media_catalog is of type Table<&str, &[u8]>");
    auto w2 = d.write();
    auto wrong_w = w2.open_table(TableDefinition<Text, Text>("media_catalog"));
    ASSERT_FALSE(wrong_w);
    EXPECT_TRUE(wrong_w.error().is(TableError::Kind::TableTypeMismatch));
}

TEST(Database, HandlesEndWithTheirTransaction) {
    DiskDb d;
    {
        auto w = d.write();
        auto t = w.open_table(CATALOG);
        ASSERT_TRUE(t);
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(t->insert(fmt::format("k{}", i), B("v")));
        ASSERT_TRUE(w.commit());
    }
    for (bool commit : {true, false}) {
        SCOPED_TRACE(commit ? "after commit" : "after abort");
        auto w = d.write();
        auto t = w.open_table(CATALOG);
        ASSERT_TRUE(t);
        ASSERT_TRUE(t->insert("kept", B("v")));
        auto range = t->iter();
        ASSERT_TRUE(range);
        ASSERT_TRUE(range->next());
        auto drain = t->drain(Bound<Text>::included("k3"), Bound<Text>::unbounded());
        ASSERT_TRUE(drain);
        if (commit) {
            ASSERT_TRUE(w.commit());
            // The still open table was closed by the commit and took part in it.
            EXPECT_EQ(d.get("media_catalog", "kept"), "v");
        } else {
            ASSERT_TRUE(w.abort());
        }
        // Every later use of the handles is an error, not a crash.
        auto ended = [](const StorageError& e) { return e.is(StorageError::Kind::TransactionEnded); };
        auto error_of = [](const auto& r) -> StorageError {
            if (r) return StorageError::corrupted("no error");
            if constexpr (requires { r.error().storage(); }) {
                return r.error().storage();
            } else {
                return r.error();
            }
        };
        const std::vector<std::pair<std::string, StorageError>> uses = {
            {"insert", error_of(t->insert("late", B("v")))},
            {"get", error_of(t->get("kept"))},
            {"remove", error_of(t->remove("kept"))},
            {"len", error_of(t->len())},
            {"iter", error_of(t->iter())},
            {"drain", error_of(t->drain(Bound<Text>::unbounded(), Bound<Text>::unbounded()))},
            {"range next", error_of(range->next())},
            {"drain next", error_of(drain->next())},
            {"open_table", error_of(w.open_table(CATALOG))},
            {"commit", error_of(w.commit())},
            {"abort", error_of(w.abort())},
            {"savepoint_ids", error_of(w.savepoint_ids())},
            {"remove_savepoint", error_of(w.remove_savepoint(SavepointId(1)))},
        };
        for (const auto& [use, error] : uses) EXPECT_TRUE(ended(error)) << use << ": " << error.to_string();
        EXPECT_EQ(t->len().error().to_string(),
                  "The transaction of this table has ended; open it again in a new transaction");
        // The write slot is free although the handles live on.
        auto next = d.db->begin_write();
        ASSERT_TRUE(next);
        ASSERT_TRUE(next->abort());
    }
    // Drains that yielded nothing removed nothing.
    EXPECT_EQ(d.get("media_catalog", "k4"), "v");
}

// Text that is not UTF-8 (file names on Linux often are not) is refused with
// an error naming what and where, and changes nothing.
TEST(Database, TextThatIsNotUtf8IsRefused) {
    DiskDb d;
    const std::string bad_key = std::string("caf") + char(0xE9) + ".flac";  // Latin-1
    const std::string bad_text = std::string("ok") + char(0xC3);            // cut short
    auto w = d.write();
    {
        auto t = w.open_table(TableDefinition<Text, Text>("names"));
        ASSERT_TRUE(t);
        auto key = t->insert(bad_key, "v");
        ASSERT_FALSE(key);
        EXPECT_TRUE(key.error().is(StorageError::Kind::InvalidUtf8));
        EXPECT_EQ(key.error().to_string(),
                  "The key (9 bytes) is not valid UTF-8 text: the byte at offset 3 breaks it");
        auto value = t->insert("k", bad_text);
        ASSERT_FALSE(value);
        EXPECT_EQ(value.error().offset(), 2u);
        EXPECT_EQ(*t->len(), 0u);
        ASSERT_TRUE(t->insert("k", "v"));
    }
    auto table = w.open_table(TableDefinition<Text, Text>(bad_key));
    ASSERT_FALSE(table);
    EXPECT_EQ(table.error().to_string(),
              "The table name (9 bytes) is not valid UTF-8 text: the byte at offset 3 breaks it");
    ASSERT_TRUE(w.commit());
    auto r = d.db->begin_read();
    auto names = r->open_table(TableDefinition<Text, Text>("names"));
    ASSERT_TRUE(names);
    EXPECT_EQ(names->len(), 1u);
    // Byte strings take any bytes.
    auto w2 = d.write();
    auto bytes = w2.open_table(TableDefinition<Bytes, Bytes>("raw"));
    ASSERT_TRUE(bytes);
    EXPECT_TRUE(bytes->insert(B(bad_key), B(bad_text)));
}

TEST(Database, RemovedValuesAreCopiesAndTheLeafStaysUsable) {
    DiskDb d;
    auto w = d.write();
    {
        auto t = w.open_table(CATALOG);
        ASSERT_TRUE(t);
        for (int i = 0; i < 20; ++i) ASSERT_TRUE(t->insert(fmt::format("k{}", i), B(std::string(10, 'a' + i))));
        auto removed = t->remove("k3");
        ASSERT_TRUE(removed && removed->has_value());
        // With the removed value still held: lookups on its leaf, changes of
        // it, and the commit itself.
        auto next = t->get("k4");
        ASSERT_TRUE(next && next->has_value());
        ASSERT_TRUE(t->insert("k3b", B("x")));
        EXPECT_EQ(S((*removed)->bytes()), std::string(10, 'a' + 3));
        ASSERT_TRUE(w.commit());
        EXPECT_EQ(S((*removed)->bytes()), std::string(10, 'a' + 3));
    }
    EXPECT_EQ(d.get("media_catalog", "k3"), std::nullopt);
    EXPECT_EQ(d.get("media_catalog", "k3b"), "x");
}

TEST(Database, RangesFollowChangesMadeWhileTheyWalk) {
    DiskDb d;
    auto w = d.write();
    auto t = w.open_table(CATALOG);
    ASSERT_TRUE(t);
    std::map<std::string, std::string> model;
    for (int i = 100; i < 400; ++i) {
        const std::string k = fmt::format("k{}", i);
        ASSERT_TRUE(t->insert(k, B(std::string(30, 'v'))));
        model[k] = std::string(30, 'v');
    }
    auto range = t->range(Bound<Text>::included("k150"), Bound<Text>::excluded("k350"));
    ASSERT_TRUE(range);
    std::vector<std::string> seen;
    for (auto& item : *range) {
        ASSERT_TRUE(item) << item.error().to_string();
        const std::string k = S(item->key_bytes());
        seen.push_back(k);
        // Remove what was just yielded, add keys behind and ahead of the walk.
        ASSERT_TRUE(t->remove(k));
        model.erase(k);
        if (seen.size() % 10 == 0) {
            const std::string behind = k + "-";
            ASSERT_TRUE(t->insert("k1", B("behind")));
            ASSERT_TRUE(t->insert(behind.substr(0, 4) + "5", B("ahead")));
            model["k1"] = "behind";
            model[behind.substr(0, 4) + "5"] = "ahead";
        }
    }
    // Every key of the range in order, each once, including those added
    // ahead of the walk; nothing behind it.
    std::vector<std::string> sorted = seen;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, seen);
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), seen.size());
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "k1"), 0);
    for (const auto& [k, v] : model) EXPECT_FALSE(k >= "k150" && k < "k350") << k;
    EXPECT_EQ(contents_of(*t), model);
}

TEST(Database, DrainsAcrossCommits) {
    DiskDb d;
    {
        auto w = d.write();
        auto t = w.open_table(CATALOG);
        ASSERT_TRUE(t);
        for (int i = 0; i < 300; ++i) ASSERT_TRUE(t->insert(fmt::format("k{}", 1000 + i), B(std::string(40, 'x'))));
        ASSERT_TRUE(w.commit());
    }
    auto w = d.write();
    {
        auto t = w.open_table(CATALOG);
        ASSERT_TRUE(t);
        auto drain = t->drain(Bound<Text>::included("k1100"), Bound<Text>::unbounded());
        ASSERT_TRUE(drain);
        int n = 0;
        while (true) {
            auto e = drain->next();
            ASSERT_TRUE(e) << e.error().to_string();
            if (!*e) break;
            EXPECT_EQ(S((*e)->key_bytes()), fmt::format("k{}", 1100 + n));
            ++n;
        }
        EXPECT_EQ(n, 200);
        EXPECT_EQ(t->len(), 100u);
    }
    ASSERT_TRUE(w.commit());
    auto r = d.db->begin_read();
    auto t = r->open_table(CATALOG);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->len(), 100u);
    r = std::unexpected(TransactionError(StorageError::previous_io()));
    t = std::unexpected(TableError::table_does_not_exist(""));
    ASSERT_TRUE(no_leaks(*DatabaseInternals::page_manager(*d.db), d.disk->current_image(), d.builder));
}

TEST(Database, LengthLimits) {
    using detail::check_lengths;
    // Spans over reserved address space: nothing is read from them.
    const size_t reserve = (size_t{1} << 32) + 4096;
    void* area = ::mmap(nullptr, reserve, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(area, MAP_FAILED);
    auto span = [&](uint64_t n) { return Bytes(static_cast<const uint8_t*>(area), n); };
    struct Case {
        uint64_t key, value;
        std::optional<uint64_t> error;
    };
    const uint64_t g3 = MAX_VALUE_LENGTH;
    const Case cases[] = {
        {1, g3, std::nullopt},
        {1, g3 + 1, g3 + 1},
        {g3 + 1, 1, g3 + 1},
        {g3 + 2, g3 + 1, g3 + 1},
        {g3, 805'306'368, std::nullopt},
        {g3, 805'306'369, g3 + 805'306'369},
    };
    for (const auto& c : cases) {
        auto r = check_lengths(span(c.key), span(c.value));
        EXPECT_EQ(r.has_value(), !c.error.has_value()) << c.key << "+" << c.value;
        if (!r && c.error) {
            EXPECT_EQ(r.error().length(), *c.error);
            EXPECT_EQ(r.error().to_string(), "The value (length=" + std::to_string(*c.error) +
                                                 ") being inserted exceeds the maximum of 3GiB");
        }
    }
    // Through a table: refused before anything changes.
    DiskDb d;
    auto w = d.write();
    {
        auto t = w.open_table(TableDefinition<Bytes, Bytes>("blobs"));
        ASSERT_TRUE(t);
        auto r = t->insert(span(4), span(g3 + 1));
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is(StorageError::Kind::ValueTooLarge));
        EXPECT_TRUE(t->is_empty());
    }
    ASSERT_TRUE(w.commit());
    ::munmap(area, reserve);
}

TEST(Database, SnapshotsAndNonDurableCommits) {
    DiskDb d;
    d.put("t", "a", "1");
    auto old = d.db->begin_read();
    ASSERT_TRUE(old);
    auto old_table = old->open_table(TextTable("t"));
    ASSERT_TRUE(old_table);
    auto second = d.db->begin_read();
    ASSERT_TRUE(second);
    const TransactionId pinned = *DatabaseInternals::page_manager(*d.db)->get_last_committed_transaction_id();
    EXPECT_EQ(DatabaseInternals::tracker(*d.db)->reader_count(pinned), 2u);

    d.put("t", "a", "2", Durability::NonDurable);
    d.put("t", "b", "3", Durability::NonDurable);
    // Visible to new readers and writers, not to the older snapshot.
    EXPECT_EQ(d.get("t", "a"), "2");
    EXPECT_EQ(d.get("t", "b"), "3");
    auto v = old_table->get("a");
    ASSERT_TRUE(v && v->has_value());
    EXPECT_EQ(S((*v)->bytes()), "1");
    // The table outlives its transaction and still reads the snapshot.
    old = std::unexpected(TransactionError(StorageError::previous_io()));
    EXPECT_EQ(contents_of(*old_table), (std::map<std::string, std::string>{{"a", "1"}}));

    // A crash loses the non-durable commits...
    d.crash();
    d.open();
    EXPECT_EQ(d.get("t", "a"), "1");
    EXPECT_EQ(d.get("t", "b"), std::nullopt);
    // ...and a durable commit makes them, and itself, stay.
    d.put("t", "b", "3", Durability::NonDurable);
    d.put("t", "c", "4", Durability::Eventual);
    d.crash();
    d.open();
    EXPECT_EQ(d.get("t", "b"), "3");
    EXPECT_EQ(d.get("t", "c"), "4");
}

TEST(Database, FreedPagesComeBackOnceNoReaderNeedsThem) {
    DiskDb d;
    auto rewrite = [&](int round) {
        auto w = d.write();
        auto t = w.open_table(CATALOG);
        ASSERT_TRUE(t);
        for (int i = 0; i < 100; ++i) ASSERT_TRUE(t->insert(fmt::format("k{}", i), B(std::to_string(round) + std::string(40, 'r'))));
        t = std::unexpected(TableError::table_does_not_exist(""));
        ASSERT_TRUE(w.commit());
    };
    for (int round = 0; round < 5; ++round) rewrite(round);
    const uint64_t settled = DatabaseInternals::page_manager(*d.db)->layout().len();
    for (int round = 5; round < 100; ++round) rewrite(round);
    // Steady rewriting reuses the pages it frees: the file does not grow.
    EXPECT_LE(DatabaseInternals::page_manager(*d.db)->layout().len(), settled + 64 * 1024);
    ASSERT_TRUE(no_leaks(*DatabaseInternals::page_manager(*d.db), d.disk->current_image(), d.builder));

    // A reader pins its commit's pages: they stay allocated while it lives.
    auto reader = d.db->begin_read();
    ASSERT_TRUE(reader);
    auto held = reader->open_table(CATALOG);
    ASSERT_TRUE(held);
    for (int round = 100; round < 130; ++round) rewrite(round);
    EXPECT_EQ(contents_of(*held).at("k7"), "99" + std::string(40, 'r'));
    held = std::unexpected(TableError::table_does_not_exist(""));
    reader = std::unexpected(TransactionError(StorageError::previous_io()));
    rewrite(130);
    rewrite(131);
    ASSERT_TRUE(no_leaks(*DatabaseInternals::page_manager(*d.db), d.disk->current_image(), d.builder));
}

TEST(Database, PersistentSavepointsAreRegisteredAndRemovable) {
    std::vector<uint8_t> image;
    {
        DiskDb d;
        d.put("t", "a", "1");
        d.db.reset();
        image = d.disk->current_image();
    }
    image = forge_savepoints(std::move(image), 512, {SavepointId(3), SavepointId(5)}, TransactionId(2), SavepointId(9));
    DiskDb d;
    d.disk = SimulatedDisk::create(image);
    d.open();
    EXPECT_TRUE(DatabaseInternals::tracker(*d.db)->has_savepoints());
    EXPECT_EQ(DatabaseInternals::tracker(*d.db)->savepoint_counter(), SavepointId(9));
    EXPECT_EQ(DatabaseInternals::tracker(*d.db)->reader_count(TransactionId(2)), 2u);

    auto w = d.write();
    auto ids = w.savepoint_ids();
    ASSERT_TRUE(ids);
    EXPECT_EQ(*ids, (std::vector<SavepointId>{SavepointId(3), SavepointId(5)}));
    auto loaded = TransactionInternals::load_savepoint(w, SavepointId(5));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->transaction_id(), TransactionId(2));
    auto absent = TransactionInternals::load_savepoint(w, SavepointId(4));
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().kind(), SavepointError::Kind::InvalidSavepoint);
    auto not_there = w.remove_savepoint(SavepointId(4));
    ASSERT_TRUE(not_there);
    EXPECT_FALSE(*not_there);
    w.set_durability(Durability::NonDurable);
    auto refused = w.remove_savepoint(SavepointId(3));
    ASSERT_FALSE(refused);
    w.set_durability(Durability::Immediate);
    auto removed = w.remove_savepoint(SavepointId(3));
    ASSERT_TRUE(removed);
    EXPECT_TRUE(*removed);
    // Released in the tracker only once the removal is committed.
    EXPECT_EQ(DatabaseInternals::tracker(*d.db)->reader_count(TransactionId(2)), 2u);
    ASSERT_TRUE(w.commit());
    EXPECT_EQ(DatabaseInternals::tracker(*d.db)->reader_count(TransactionId(2)), 1u);

    // While a savepoint pins an old commit, durable commits keep working and
    // the data stays right across a reopen.
    for (int i = 0; i < 20; ++i) d.put("t", fmt::format("k{}", i), std::string(100, 'p'));
    d.db.reset();
    d.open();
    EXPECT_EQ(d.get("t", "k19"), std::string(100, 'p'));
    auto w2 = d.write();
    auto left = w2.savepoint_ids();
    ASSERT_TRUE(left);
    EXPECT_EQ(*left, std::vector<SavepointId>{SavepointId(5)});
}

TEST(Database, OpenAfterACrashTakesTheQuickPathOrRepairs) {
    for (bool quick : {true, false}) {
        SCOPED_TRACE(quick);
        std::vector<double> progress;
        DatabaseBuilder builder = small_builder();
        builder.set_repair_callback([&](RepairSession& s) { progress.push_back(s.progress()); });
        DiskDb d(builder);
        for (int i = 0; i < 30; ++i) d.put("t", fmt::format("k{}", i), std::string(i * 10, 'q'));
        {
            auto w = d.write();
            w.set_quick_repair(quick);
            {
                auto t = w.open_table(TextTable("t"));
                ASSERT_TRUE(t);
                ASSERT_TRUE(t->remove("k3"));
            }
            ASSERT_TRUE(w.commit());
        }
        d.crash();
        d.open();
        if (quick) {
            EXPECT_TRUE(progress.empty());
        } else {
            EXPECT_EQ(progress, (std::vector<double>{0.0, 0.6, 0.9}));
        }
        EXPECT_EQ(d.get("t", "k3"), std::nullopt);
        EXPECT_EQ(d.get("t", "k29"), std::string(290, 'q'));
        auto ok = d.db->verify_primary_checksums();
        ASSERT_TRUE(ok && *ok);
        d.put("t", "after", "x");
        ASSERT_TRUE(no_leaks(*DatabaseInternals::page_manager(*d.db), d.disk->current_image(), d.builder));
        // A clean close stores the allocator state: the next open after a
        // crash needs no repair.
        d.db.reset();
        d.open();
        d.crash(true);
        progress.clear();
        d.open();
        EXPECT_TRUE(progress.empty());
        EXPECT_EQ(d.get("t", "after"), "x");
    }
}

TEST(Database, RepairFallsBackToTheOtherCommitSlot) {
    std::vector<double> progress;
    DatabaseBuilder builder = small_builder();
    builder.set_repair_callback([&](RepairSession& s) { progress.push_back(s.progress()); });
    DiskDb d(builder);
    d.put("t", "a", "first");
    auto pages_of_user_tables = [&] {
        std::set<PageNumber> pages;
        auto mem = DatabaseInternals::page_manager(*d.db);
        auto tree = TableTree::make(mem->get_data_root(), PageHint::Normal, TransactionGuard::fake(), mem);
        EXPECT_TRUE(tree);
        EXPECT_TRUE(visit_all_pages(*mem, mem->get_data_root(), table_tree_format(), false, [&](const PageTrail& t) -> Result<void> {
            pages.insert(t.back());
            return {};
        }));
        auto def = tree->get_table_definition("t", TableKind::Normal);
        EXPECT_TRUE(def && *def);
        EXPECT_TRUE((*def)->visit_all_pages(*mem, [&](const PageTrail& t) -> Result<void> {
            pages.insert(t.back());
            return {};
        }));
        return pages;
    };
    const auto first = pages_of_user_tables();
    d.put("t", "b", "second");
    const auto second = pages_of_user_tables();
    PageNumber fresh;
    bool found = false;
    for (PageNumber p : second) {
        if (!first.count(p)) {
            fresh = p;
            found = true;
        }
    }
    ASSERT_TRUE(found);
    const auto layout = DatabaseInternals::page_manager(*d.db)->layout();
    const uint64_t offset = fresh.file_offset(layout.full_region_layout().len(),
                                              layout.full_region_layout().data_section_start(), 512);
    d.crash();
    auto image = d.disk->durable_image();
    image[offset + 4] ^= 0x5A;
    d.disk = SimulatedDisk::create(image);
    d.open();
    EXPECT_EQ(progress, (std::vector<double>{0.0, 0.3, 0.6, 0.9}));
    EXPECT_EQ(d.get("t", "a"), "first");
    EXPECT_EQ(d.get("t", "b"), std::nullopt);
    auto ok = d.db->verify_primary_checksums();
    ASSERT_TRUE(ok && *ok);

    // A callback that stops the repair stops the open.
    d.crash();
    image = d.disk->durable_image();
    DatabaseBuilder stopping = small_builder();
    stopping.set_repair_callback([](RepairSession& s) {
        if (s.progress() >= 0.6) s.abort();
    });
    auto refused = stopping.create_with_backend(std::make_unique<InMemoryBackend>(image));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "Database repair aborted.");
}

// A commit that fails half-way must not leave allocator state behind that a
// later transaction builds on: the database refuses further writes until it
// is reopened, and the reopened file holds the commit before or the failed
// one, whole.
TEST(Database, AFailedCommitNeedsAReopen) {
    int failures = 0;
    // Every I/O operation of the commit in turn fails, until it has so few
    // that it succeeds.
    for (uint64_t nth = 1; nth < 1000; ++nth) {
        SCOPED_TRACE(nth);
        DiskDb d;
        for (int i = 0; i < 40; ++i) d.put("t", fmt::format("k{}", i), std::string(50, 'a'));
        auto w = d.write();
        {
            auto t = w.open_table(TextTable("t"));
            ASSERT_TRUE(t);
            for (int i = 0; i < 40; i += 2) ASSERT_TRUE(t->remove(fmt::format("k{}", i)));
            ASSERT_TRUE(t->insert("new", B("n")));
        }
        d.disk->fail_nth_operation(nth, false);
        auto committed = w.commit();
        d.disk->clear_faults();
        if (committed) break;
        auto next = d.db->begin_write();
        ASSERT_FALSE(next);
        ++failures;
        // Destroying the database makes no further commit.
        const uint64_t syncs = d.disk->sync_count();
        const size_t unsynced = d.disk->unsynced_changes();
        d.db.reset();
        EXPECT_EQ(d.disk->sync_count(), syncs);
        EXPECT_EQ(d.disk->unsynced_changes(), unsynced);
        d.open();
        const bool old_state = d.get("t", "new") == std::nullopt;
        EXPECT_EQ(d.get("t", "k0"), old_state ? std::optional<std::string>(std::string(50, 'a')) : std::nullopt);
        EXPECT_EQ(d.get("t", "k1"), std::string(50, 'a'));
        auto ok = d.db->verify_primary_checksums();
        ASSERT_TRUE(ok && *ok);
        d.put("t", "later", "x");
        ASSERT_TRUE(no_leaks(*DatabaseInternals::page_manager(*d.db), d.disk->current_image(), d.builder));
    }
    EXPECT_GT(failures, 3);
}


// The same for a failure that is no I/O error: a freed-page list that names
// a page twice (damage) makes the release at the next commit fail after it
// has already returned pages to the allocators.
TEST(Database, ACommitThatFailsOnDamageAlsoNeedsAReopen) {
    DiskDb d;
    for (int i = 0; i < 40; ++i) d.put("t", fmt::format("k{}", i), std::string(50, 'a'));
    {
        auto w = d.write();
        auto t = w.open_table(TextTable("t"));
        ASSERT_TRUE(t);
        for (int i = 0; i < 40; i += 2) ASSERT_TRUE(t->remove(fmt::format("k{}", i)));
        t = std::unexpected(TableError::table_does_not_exist(""));
        ASSERT_TRUE(w.commit());
    }
    // The freed-pages tree holds this transaction's list; double its first page.
    auto mem = DatabaseInternals::page_manager(*d.db);
    const auto freed_root = mem->get_freed_root();
    ASSERT_TRUE(freed_root);
    auto leaf = mem->get_page(freed_root->root);
    ASSERT_TRUE(leaf);
    ASSERT_EQ(leaf->memory()[0], LEAF) << "want a single-leaf freed tree";
    const auto layout = mem->layout();
    const uint64_t offset = freed_root->root.file_offset(layout.full_region_layout().len(),
                                                         layout.full_region_layout().data_section_start(), 512);
    const size_t len = leaf->memory().size();
    {
        LeafReader reader(leaf->memory(), 16, std::nullopt);
        auto range = reader.value_range(reader.num_pairs() - 1);
        ASSERT_TRUE(range);
        auto page = PageManagerTestAccess::storage(*mem).write(offset, len, false);
        ASSERT_TRUE(page);
        uint8_t* list = page->mem_mut().data() + range->first;
        const uint16_t n = load_le16(list);
        ASSERT_GE(n, 2u);
        std::memcpy(list + 2 + 8 * (n - 1), list + 2, 8);
    }
    leaf = std::unexpected(StorageError::previous_io());
    mem->clear_read_cache();

    {
        auto w = d.write();
        {
            auto t = w.open_table(TextTable("t"));
            ASSERT_TRUE(t);
            ASSERT_TRUE(t->insert("b", B("x")));
        }
        auto committed = w.commit();
        ASSERT_FALSE(committed);
        EXPECT_TRUE(committed.error().storage().is(StorageError::Kind::Corrupted)) << committed.error().to_string();
    }
    auto w = d.db->begin_write();
    ASSERT_FALSE(w) << "a write began on allocator state a failed commit changed";
    EXPECT_EQ(w.error().to_string(),
              "DB corrupted: An earlier commit failed and left the database needing repair. Please close and re-open "
              "the database.");
    EXPECT_TRUE(mem->needs_recovery());
    mem.reset();
    // The damage never reached the disk: the reopened file is whole.
    d.crash();
    d.open();
    EXPECT_EQ(d.get("t", "b"), std::nullopt);
    EXPECT_EQ(d.get("t", "k1"), std::string(50, 'a'));
    EXPECT_EQ(d.get("t", "k0"), std::nullopt);
    ASSERT_TRUE(no_leaks(*DatabaseInternals::page_manager(*d.db), d.disk->current_image(), d.builder));
}


// A crash can keep the header of a commit that grew the file without the new
// length (one sync's writes land in any order): the file opens and repairs
// to the commit before.
TEST(Database, ACrashedFileShorterThanItsHeaderSaysRepairs) {
    DiskDb d;
    d.put("t", "small", "s");
    const size_t before = d.disk->current_image().size();
    {
        auto w = d.write();
        auto t = w.open_table(TextTable("t"));
        ASSERT_TRUE(t);
        for (int i = 0; i < 3000; ++i) ASSERT_TRUE(t->insert("big" + std::to_string(i), B(std::string(300, 'b'))));
        t = std::unexpected(TableError::table_does_not_exist(""));
        ASSERT_TRUE(w.commit());
    }
    auto image = d.disk->current_image();
    ASSERT_GT(image.size(), before);
    image.resize(before);
    d.crash();
    d.disk = SimulatedDisk::create(image);
    d.open();
    EXPECT_EQ(d.get("t", "small"), "s");
    EXPECT_EQ(d.get("t", "big1"), std::nullopt);
    auto ok = d.db->verify_primary_checksums();
    ASSERT_TRUE(ok && *ok);
}


// A multimap table written by another engine: refused as a normal table,
// verified and repaired with its value subtrees, kept whole across commits.
TEST(Database, AMultimapTableInTheFileIsRecognisedAndWalked) {
    std::vector<uint8_t> image;
    {
        DiskDb d;
        d.put("t", "a", "1");
        d.db.reset();
        image = d.disk->current_image();
    }
    image = forge_multimap_table(std::move(image), 512, "multi", 200);
    DiskDb d;
    d.disk = SimulatedDisk::create(image);
    d.open();
    auto w = d.write();
    auto opened = w.open_table(TableDefinition<Text, Bytes>("multi"));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().to_string(), "multi is a multimap table");
    ASSERT_TRUE(w.abort());
    auto ok = d.db->verify_primary_checksums();
    ASSERT_TRUE(ok && *ok);
    d.put("t", "b", "2");
    // The full repair marks the subtrees' pages: none is leaked or lost.
    ASSERT_TRUE(no_leaks(*DatabaseInternals::page_manager(*d.db), d.disk->current_image(), d.builder));
    // A damaged subtree page fails the verification of the commit.
    d.crash(true);
    d.open();
    auto mem = DatabaseInternals::page_manager(*d.db);
    auto tree = TableTree::make(mem->get_data_root(), PageHint::Normal, TransactionGuard::fake(), mem);
    ASSERT_TRUE(tree);
    auto def = tree->get_table_definition("multi", TableKind::Multimap);
    ASSERT_TRUE(def && *def);
    PageNumber last;
    ASSERT_TRUE((*def)->visit_all_pages(*mem, [&](const PageTrail& t) -> Result<void> {
        last = t.back();
        return {};
    }));
    const auto layout = mem->layout();
    const uint64_t offset =
        last.file_offset(layout.full_region_layout().len(), layout.full_region_layout().data_section_start(), 512);
    tree = std::unexpected(StorageError::previous_io());
    mem.reset();
    d.db.reset();
    auto damaged = d.disk->current_image();
    damaged[offset + 6] ^= 0x10;
    // A clean file opens without checking; the check finds the damage.
    auto reopened = d.builder.create_with_backend(std::make_unique<InMemoryBackend>(damaged));
    ASSERT_TRUE(reopened);
    auto verified = reopened->verify_primary_checksums();
    ASSERT_TRUE(verified);
    EXPECT_FALSE(*verified);
}

// Writes the seed files of the database fuzz target (db_fuzz.cpp) into the
// folder TULM_WRITE_FUZZ_SEEDS names.
TEST(DbFuzzSeeds, Write) {
    const char* dir = std::getenv("TULM_WRITE_FUZZ_SEEDS");
    if (dir == nullptr) GTEST_SKIP() << "writes seed files only when asked";
    // The file's length, then its runs of pages that are not all zeros, each
    // as (offset u32, length u16, bytes).
    auto save = [&](const std::string& name, const std::vector<uint8_t>& image) {
        std::vector<uint8_t> out(4);
        store_le32(out.data(), static_cast<uint32_t>(image.size()));
        const size_t page = 512;
        size_t at = 0;
        while (at < image.size()) {
            auto zero = [&](size_t p) {
                const size_t end = std::min(image.size(), p + page);
                return std::all_of(image.begin() + static_cast<long>(p), image.begin() + static_cast<long>(end),
                                   [](uint8_t b) { return b == 0; });
            };
            if (zero(at)) {
                at += page;
                continue;
            }
            size_t end = at;
            while (end < image.size() && !zero(end) && end - at + page <= 60000) end += page;
            end = std::min(end, image.size());
            const size_t header = out.size();
            out.resize(header + 6);
            store_le32(out.data() + header, static_cast<uint32_t>(at));
            store_le16(out.data() + header + 4, static_cast<uint16_t>(end - at));
            out.insert(out.end(), image.begin() + static_cast<long>(at), image.begin() + static_cast<long>(end));
            at = end;
        }
        FILE* f = std::fopen((std::string(dir) + "/" + name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(out.data(), 1, out.size(), f);
        std::fclose(f);
    };
    auto builder = [](uint64_t region) {
        DatabaseBuilder b;
        b.set_page_size(512).set_region_size(region).set_cache_size(256 * 1024);
        return b;
    };
    auto fill = [](DiskDb& d, int n) {
        auto w = d.write();
        for (const char* name : {"media_catalog", "folder_stats"}) {
            auto t = w.open_table(TextTable(name));
            ASSERT_TRUE(t);
            for (int i = 0; i < n; ++i) {
                ASSERT_TRUE(t->insert(fmt::format("k{}", i), B(std::string(i % 9 == 0 ? 700 : 12, 'a' + i % 26))));
            }
        }
        ASSERT_TRUE(w.commit());
    };
    const uint64_t one_region = 512 * 2048;
    {
        DiskDb d(builder(one_region));
        d.db.reset();
        save("empty", d.disk->current_image());
    }
    {
        DiskDb d(builder(one_region));
        fill(d, 40);
        d.db.reset();
        save("tables", d.disk->current_image());
        d.open();
        d.put("media_catalog", "k3", "x");
        save("open-needs-repair", d.disk->current_image());
        auto w = d.write();
        w.set_quick_repair(true);
        ASSERT_TRUE(w.commit());
        save("open-quick-path", d.disk->current_image());
        d.db.reset();
        save("savepoints", forge_savepoints(d.disk->current_image(), 512, {SavepointId(1)}, TransactionId(2), SavepointId(2)));
        save("multimap", forge_multimap_table(d.disk->current_image(), 512, "multi", 60));
    }
    {
        DiskDb d(builder(512 * 64));
        fill(d, 60);
        auto reader = d.db->begin_read();
        for (int i = 0; i < 6; ++i) d.put("media_catalog", fmt::format("k{}", i), std::string(300, 'z'));
        save("regions-freed-lists", d.disk->current_image());
    }
}


// The freed-pages tree of the latest commit: (transaction id, list number) ->
// number of pages in the list.
std::map<std::pair<uint64_t, uint64_t>, size_t> freed_lists(const Database& db) {
    std::map<std::pair<uint64_t, uint64_t>, size_t> out;
    auto mem = DatabaseInternals::page_manager(db);
    auto root = mem->get_freed_root();
    if (!root) return out;
    auto it = RangeIter::make(RawBound::unbounded(), RawBound::unbounded(), root->root, FreedTree::format(), mem);
    EXPECT_TRUE(it);
    while (true) {
        auto e = it->next();
        EXPECT_TRUE(e);
        if (!e || !*e) return out;
        auto key = FreedTableKey::from_bytes((*e)->key());
        EXPECT_TRUE(key);
        EXPECT_EQ((*e)->value().size(), 802u);
        out[{key->transaction_id, key->pagination_id}] = load_le16((*e)->value().data());
    }
}

TEST(Database, FreedPagesAreListedAHundredAtATime) {
    DiskDb d;
    {
        auto w = d.write();
        auto t = w.open_table(CATALOG);
        ASSERT_TRUE(t);
        for (int i = 0; i < 3000; ++i) ASSERT_TRUE(t->insert(fmt::format("k{}", 10000 + i), B(std::string(60, 'f'))));
        t = std::unexpected(TableError::table_does_not_exist(""));
        ASSERT_TRUE(w.commit());
    }
    uint64_t id;
    {
        auto w = d.write();
        id = w.id().value;
        auto t = w.open_table(CATALOG);
        ASSERT_TRUE(t);
        auto drain = t->drain(Bound<Text>::unbounded(), Bound<Text>::unbounded());
        ASSERT_TRUE(drain);
        while (true) {
            auto e = drain->next();
            ASSERT_TRUE(e);
            if (!*e) break;
        }
        drain = std::unexpected(StorageError::previous_io());
        t = std::unexpected(TableError::table_does_not_exist(""));
        ASSERT_TRUE(w.commit());
    }
    // Every page of the drained table is freed by this transaction: its
    // lists are numbered from 0, full but for the last.
    std::vector<size_t> counts;
    for (const auto& [key, n] : freed_lists(*d.db)) {
        EXPECT_EQ(key.first, id);
        counts.push_back(n);
    }
    ASSERT_GE(counts.size(), 3u);
    for (size_t i = 0; i + 1 < counts.size(); ++i) EXPECT_EQ(counts[i], 100u);
    EXPECT_GE(counts.back(), 1u);
    EXPECT_LE(counts.back(), 100u);
    // The next durable commit without readers releases them all.
    d.put("other", "a", "b");
    for (const auto& [key, n] : freed_lists(*d.db)) EXPECT_GT(key.first, id);
}

TEST(Database, ReleaseStopsAtTheOldestReader) {
    DiskDb d;
    auto churn = [&] {
        auto w = d.write();
        auto t = w.open_table(CATALOG);
        EXPECT_TRUE(t);
        for (int i = 0; i < 60; ++i) EXPECT_TRUE(t->insert(fmt::format("k{}", i), B(std::string(40, 'c' + w.id().value % 20))));
        t = std::unexpected(TableError::table_does_not_exist(""));
        const uint64_t id = w.id().value;
        EXPECT_TRUE(w.commit());
        return id;
    };
    for (int i = 0; i < 3; ++i) churn();
    const uint64_t pinned_first = churn();
    auto first_reader = d.db->begin_read();
    ASSERT_TRUE(first_reader);
    churn();
    churn();
    const uint64_t pinned_second = churn();
    auto second_reader = d.db->begin_read();
    ASSERT_TRUE(second_reader);
    churn();
    churn();
    const uint64_t last = churn();
    // Lists of transactions up to the oldest reader's commit are released;
    // every later one is kept.
    std::set<uint64_t> ids;
    for (const auto& [key, n] : freed_lists(*d.db)) ids.insert(key.first);
    ASSERT_FALSE(ids.empty());
    EXPECT_GT(*ids.begin(), pinned_first);
    for (uint64_t t = pinned_first + 1; t <= last; ++t) EXPECT_TRUE(ids.count(t)) << t;
    (void)pinned_second;
    first_reader = std::unexpected(TransactionError(StorageError::previous_io()));
    churn();
    ids.clear();
    for (const auto& [key, n] : freed_lists(*d.db)) ids.insert(key.first);
    EXPECT_GT(*ids.begin(), pinned_second);
}

TEST(Database, NonDurableCommitsHoldWhatTheyFreeUntilADurableCommit) {
    DiskDb d;
    const auto tracker = DatabaseInternals::tracker(*d.db);
    const auto mem = DatabaseInternals::page_manager(*d.db);
    // Values of 200 bytes on 512-byte pages: every rewrite of the 400 keys
    // frees some 200 pages.
    auto rewrite = [&](Durability durability) {
        auto w = d.write();
        w.set_durability(durability);
        const uint64_t id = w.id().value;
        auto t = w.open_table(CATALOG);
        EXPECT_TRUE(t);
        for (int i = 0; i < 400; ++i) EXPECT_TRUE(t->insert(fmt::format("k{}", i), B(std::string(200, 'a' + id % 26))));
        t = std::unexpected(TableError::table_does_not_exist(""));
        EXPECT_TRUE(w.commit());
        return id;
    };
    auto ids_of = [&] {
        std::set<uint64_t> ids;
        for (const auto& [key, n] : freed_lists(*d.db)) ids.insert(key.first);
        return ids;
    };
    rewrite(Durability::Immediate);
    rewrite(Durability::Immediate);
    const auto stored_before = freed_lists(*d.db);

    // The pages of the durable state that a non-durable commit frees are
    // held in memory; the freed-pages tree is not written.
    const uint64_t first = rewrite(Durability::NonDurable);
    const size_t held = tracker->held_freed_page_count();
    EXPECT_GT(held, 100u);
    EXPECT_EQ(freed_lists(*d.db), stored_before);
    // Pages that only non-durable commits held go back at once when no
    // snapshot can see them: more such commits neither hold more nor grow
    // the file.
    rewrite(Durability::NonDurable);
    const uint64_t file_len = mem->layout().len();
    for (int i = 0; i < 10; ++i) rewrite(Durability::NonDurable);
    EXPECT_EQ(tracker->held_freed_page_count(), held);
    EXPECT_EQ(mem->layout().len(), file_len);
    EXPECT_EQ(freed_lists(*d.db), stored_before);

    // A durable commit stores the held records under their transactions...
    const uint64_t durable = rewrite(Durability::Immediate);
    EXPECT_EQ(tracker->held_freed_page_count(), 0u);
    auto ids = ids_of();
    EXPECT_TRUE(ids.count(first) && ids.count(durable));
    // ...and the next one, with no reader left, releases them.
    rewrite(Durability::Immediate);
    ids = ids_of();
    ASSERT_FALSE(ids.empty());
    EXPECT_GT(*ids.begin(), durable);
    ASSERT_TRUE(no_leaks(*mem, d.disk->current_image(), d.builder));

    // A snapshot keeps the pages it can see: they are held too, and once the
    // records would grow past the limit a non-durable commit stores the held
    // ones and its own in the tree.
    const uint64_t last_durable = rewrite(Durability::Immediate);
    auto reader = d.db->begin_read();
    ASSERT_TRUE(reader);
    std::vector<uint64_t> kept;
    while (true) {
        kept.push_back(rewrite(Durability::NonDurable));
        if (tracker->held_freed_page_count() == 0) break;
        ASSERT_LE(tracker->held_freed_page_count(), TransactionTracker::MAX_HELD_FREED_PAGES);
    }
    ASSERT_GE(kept.size(), 2u);
    ids = ids_of();
    for (uint64_t id : kept) EXPECT_TRUE(ids.count(id)) << id;
    reader = std::unexpected(TransactionError(StorageError::previous_io()));
    // A crash forgets those commits; the file holds what it held before.
    d.crash();
    d.open();
    ASSERT_TRUE(no_leaks(*DatabaseInternals::page_manager(*d.db), d.disk->current_image(), d.builder));
    auto r = d.db->begin_read();
    ASSERT_TRUE(r);
    auto t = r->open_table(CATALOG);
    ASSERT_TRUE(t);
    auto v = t->get("k0");
    ASSERT_TRUE(v && *v);
    EXPECT_EQ(S((*v)->bytes()), std::string(200, 'a' + last_durable % 26));
}


// Opens a file, reads and changes every table, commits and closes: what a
// damaged file must survive without a crash. True when the file opened.
// With `on_file` the image is a real file, so its readers read pages in
// place from the file's map instead of copies.
bool exercise(std::vector<uint8_t> image, const DatabaseBuilder& builder, const std::filesystem::path* on_file) {
    auto db = [&] {
        if (on_file == nullptr) return builder.create_with_backend(std::make_unique<InMemoryBackend>(std::move(image)), false);
        {
            std::ofstream out(*on_file, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
        }
        return builder.create(*on_file);
    }();
    if (!db) return false;
    (void)db->verify_primary_checksums();
    std::vector<std::string> names;
    if (auto r = db->begin_read()) {
        for (const char* name : {"media_catalog", "folder_stats", "multi"}) {
            auto t = r->open_table(TextTable(name));
            if (!t) continue;
            names.push_back(name);
            if (auto range = t->iter()) {
                int steps = 0;
                for (auto& item : *range) {
                    if (!item || ++steps > 5000) break;
                }
            }
        }
    }
    if (auto w = db->begin_write()) {
        for (const auto& name : names) {
            auto t = w->open_table(TextTable(name));
            if (!t) continue;
            (void)t->insert("damage", B("test"));
            (void)t->remove("k5");
        }
        (void)w->commit();
    }
    return true;
}

// Every page of small real files with a byte damaged in its header, its
// offsets and its data: each file opens with an error, or opens (repairing
// when it needs recovery) and takes reads, changes and commits without a
// crash. TULM_TEST_SCALE=N damages N times as many bytes of each page (each
// in its own copy of the file) for a longer sweep.
TEST(Database, DamagedFilesNeverCrash) {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
    DatabaseBuilder builder;
    builder.set_page_size(512).set_region_size(512 * 64).set_cache_size(64 * 1024);
    {
        DiskDb d(builder);
        auto w = d.write();
        for (const char* name : {"media_catalog", "folder_stats"}) {
            auto t = w.open_table(TextTable(name));
            ASSERT_TRUE(t);
            for (int i = 0; i < 80; ++i) ASSERT_TRUE(t->insert(fmt::format("k{}", i), B(std::string(i % 7 == 0 ? 600 : 20, 'd'))));
        }
        ASSERT_TRUE(w.commit());
        d.put("folder_stats", "k3", "changed");
        files.emplace_back("needs recovery", d.disk->current_image());
        d.db.reset();
        files.emplace_back("clean", d.disk->current_image());
        files.emplace_back("multimap", forge_multimap_table(d.disk->current_image(), 512, "multi", 80));
    }
    std::mt19937_64 rng(99);
    const int rounds = test_scale();
    int opened = 0, refused = 0;
    // Every other damaged copy is opened from a real file (read through its
    // map), the others from memory (read by copy).
    TempDir dir;
    const std::filesystem::path path = dir.file("damaged.db");
    bool on_file = false;
    for (const auto& [what, image] : files) {
        SCOPED_TRACE(what);
        for (size_t page = 0; page < image.size(); page += 512) {
            if (std::all_of(image.begin() + page, image.begin() + page + 512, [](uint8_t b) { return b == 0; })) continue;
            for (int round = 0; round < rounds; ++round) {
                for (size_t at : {size_t{rng() % 4}, size_t{4 + rng() % 508}}) {
                    SCOPED_TRACE(::testing::Message() << "page " << page / 512 << " byte " << at << " round " << round);
                    auto damaged = image;
                    damaged[page + at] ^= static_cast<uint8_t>(1 + rng() % 255);
                    on_file = !on_file;
                    ++(exercise(std::move(damaged), builder, on_file ? &path : nullptr) ? opened : refused);
                }
            }
        }
    }
    EXPECT_GT(opened, 0);
    EXPECT_GT(refused, 0);
}


TEST(Database, DrainsFollowChangesMadeWhileTheyWalk) {
    DiskDb d;
    auto w = d.write();
    auto t = w.open_table(CATALOG);
    ASSERT_TRUE(t);
    for (int i = 100; i < 300; ++i) ASSERT_TRUE(t->insert(fmt::format("k{}", i), B(std::string(30, 'v'))));
    std::vector<std::string> drained;
    {
        auto drain = t->drain(Bound<Text>::included("k150"), Bound<Text>::excluded("k250"));
        ASSERT_TRUE(drain);
        while (true) {
            auto e = drain->next();
            ASSERT_TRUE(e) << e.error().to_string();
            if (!*e) break;
            drained.push_back(S((*e)->key_bytes()));
            if (drained.size() == 10) {
                ASSERT_TRUE(t->insert("k1500", B("behind the walk")));
                ASSERT_TRUE(t->insert("k2400", B("ahead of the walk")));
                ASSERT_TRUE(t->remove("k2000"));
            }
        }
    }
    EXPECT_EQ(std::count(drained.begin(), drained.end(), "k1500"), 0);
    EXPECT_EQ(std::count(drained.begin(), drained.end(), "k2400"), 1);
    EXPECT_EQ(std::count(drained.begin(), drained.end(), "k200"), 1);
    EXPECT_TRUE(std::is_sorted(drained.begin(), drained.end()));
    auto left = contents_of(*t);
    EXPECT_EQ(left.count("k1500"), 1u);
    for (const auto& [k, v] : left) EXPECT_FALSE(k >= "k150" && k < "k250" && k != "k1500") << k;
    EXPECT_EQ(left.size(), 100u + 1);
    t = std::unexpected(TableError::table_does_not_exist(""));
    ASSERT_TRUE(w.commit());
    ASSERT_TRUE(no_leaks(*DatabaseInternals::page_manager(*d.db), d.disk->current_image(), d.builder));
}

// On a real file, readers read committed pages in place from the file's map.
// What a guard shows must not change under it: a guard kept past its
// transaction, and past the database, keeps its bytes while later commits
// rewrite every key (freeing and handing out pages again) and grow and shrink
// the file.
TEST(Database, GuardsOfTheFileMapKeepTheirBytesWhileTheFileChanges) {
    TempDir dir;
    DatabaseBuilder builder;
    builder.set_page_size(4096).set_region_size(4096 * 64).set_cache_size(256 * 1024);
    const auto path = dir.file("mapped.db");
    std::optional<Database> db;
    db.emplace(std::move(*builder.create(path)));
    auto key = [](int i) { return fmt::format("k{}", 1000 + i); };
    auto rewrite = [&](int round, int keys, size_t value_len) {
        auto w = db->begin_write();
        ASSERT_TRUE(w);
        {
            auto t = w->open_table(CATALOG);
            ASSERT_TRUE(t);
            for (int i = 0; i < keys; ++i) {
                ASSERT_TRUE(t->insert(key(i), B(std::to_string(round) + std::string(value_len, 'v'))));
            }
        }
        ASSERT_TRUE(w->commit());
    };
    rewrite(0, 200, 60);

    std::optional<AccessGuard<Bytes>> value;
    std::optional<EntryGuard<Text, Bytes>> entry;
    {
        auto r = db->begin_read();
        ASSERT_TRUE(r);
        auto t = r->open_table(CATALOG);
        ASSERT_TRUE(t);
        auto got = t->get(key(7));
        ASSERT_TRUE(got && *got);
        value.emplace(std::move(**got));
        auto range = t->iter();
        ASSERT_TRUE(range);
        auto first = range->next();
        ASSERT_TRUE(first && *first);
        entry.emplace(std::move(**first));
    }
    const std::string expected = "0" + std::string(60, 'v');
    auto unchanged = [&] {
        EXPECT_EQ(S(value->bytes()), expected);
        EXPECT_EQ(S(entry->key_bytes()), key(0));
        EXPECT_EQ(S(entry->value_bytes()), expected);
    };

    // Growth: larger values in every round, every page of the tree rewritten.
    const auto small = std::filesystem::file_size(path);
    for (int round = 1; round <= 12; ++round) {
        rewrite(round, 200, 60 + 200 * static_cast<size_t>(round));
        unchanged();
    }
    EXPECT_GT(std::filesystem::file_size(path), small);

    // Most keys go and the values get small again.
    auto shrink = [&](int round) {
        rewrite(round, 20, 10);
        auto w = db->begin_write();
        ASSERT_TRUE(w);
        {
            auto t = w->open_table(CATALOG);
            ASSERT_TRUE(t);
            for (int i = 20; i < 200; ++i) ASSERT_TRUE(t->remove(key(i)));
        }
        ASSERT_TRUE(w->commit());
    };
    for (int round = 13; round <= 20; ++round) {
        shrink(round);
        unchanged();
    }

    // The database closes; the guards still hold the map and their snapshot.
    db.reset();
    unchanged();
    value.reset();
    entry.reset();

    // Without the guards the pages they pinned come back and the file's
    // tail is cut, under the map of the reopened file.
    db.emplace(std::move(*builder.create(path)));
    const auto large = std::filesystem::file_size(path);
    for (int round = 21; round <= 40; ++round) shrink(round);
    EXPECT_LT(std::filesystem::file_size(path), large);
    auto r = db->begin_read();
    ASSERT_TRUE(r);
    auto t = r->open_table(CATALOG);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->len(), 20u);
    auto got = t->get(key(3));
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(S((*got)->bytes()), "40" + std::string(10, 'v'));
}

// Another process cutting the file under an open database (its pages still
// in the map): reads of pages past the new end give errors or nothing,
// never a SIGBUS that ends the process.
TEST(Database, AFileCutShortUnderItsReadersGivesErrorsNotACrash) {
    TempDir dir;
    const auto path = dir.file("cut.db");
    std::optional<Database> db;
    db.emplace(std::move(*Database::create(path)));
    {
        auto w = db->begin_write();
        ASSERT_TRUE(w);
        auto t = w->open_table(CATALOG);
        ASSERT_TRUE(t);
        for (int i = 0; i < 3000; ++i) ASSERT_TRUE(t->insert(fmt::format("k{}", i), B(std::string(300, 'c'))));
        t = std::unexpected(TableError::table_does_not_exist(""));
        ASSERT_TRUE(w->commit());
    }
    auto r = db->begin_read();
    ASSERT_TRUE(r);
    auto t = r->open_table(CATALOG);
    ASSERT_TRUE(t);
    auto before = t->get("k2999");
    ASSERT_TRUE(before && *before);

    ASSERT_EQ(::truncate(path.c_str(), 16 * 1024), 0);
    int found = 0, failed = 0;
    for (int i = 0; i < 3000; ++i) {
        auto got = t->get(fmt::format("k{}", i));
        if (got && *got && S((*got)->bytes()) == std::string(300, 'c')) {
            ++found;
        } else {
            ++failed;
        }
    }
    EXPECT_GT(failed, 0);
    auto fresh = db->begin_read();
    if (fresh) {
        if (auto t2 = fresh->open_table(CATALOG)) (void)t2->get("k5");
    }
    (void)found;
    before = std::unexpected(StorageError::previous_io());
    t = std::unexpected(TableError::table_does_not_exist(""));
    r = std::unexpected(TransactionError(StorageError::previous_io()));
    db.reset();
}

}  // namespace
}  // namespace tulm
