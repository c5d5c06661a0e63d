// The database as its users see it: create and reopen, tables, write and read
// transactions, ranges, drains, durability, savepoints, repair on open.
#include "tulm/db.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <string>

#include "tulm/tree_store/page_store/in_memory_backend.hpp"

namespace tulm {
namespace {

using Text = std::string_view;
constexpr TableDefinition<Text, Bytes> CATALOG("media_catalog");
constexpr TableDefinition<Text, Bytes> STATS("folder_stats");

Bytes B(std::string_view s) { return as_bytes(s); }
std::string S(Bytes b) { return std::string(as_text(b)); }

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

// Every entry of a table, in key order.
template <class Table>
std::map<std::string, std::string> contents(const Table& table) {
    std::map<std::string, std::string> out;
    auto range = table.iter();
    EXPECT_TRUE(range.has_value());
    for (auto& item : *range) {
        EXPECT_TRUE(item.has_value()) << item.error().to_string();
        if (!item) break;
        out.emplace(S(item->key_bytes()), S(item->value_bytes()));
    }
    return out;
}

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
    auto c = contents(*t);
    EXPECT_EQ(c.size(), 1000u);
    EXPECT_EQ(c["track-999"], "value-999");
}

}  // namespace
}  // namespace tulm
