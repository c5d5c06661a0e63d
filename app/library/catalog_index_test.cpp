/*
 * Tests the blocking writers directly on temporary files and reads the stored rows back with the
 * database library. It covers replacement by key, all-or-nothing calls, the length and identity
 * limits, and the error text when another handle holds the file.
 */
#include "app/library/catalog_index.hpp"

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "app/library/library_test_support.hpp"
#include "tulm/db.hpp"

namespace selvras::library {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

// A minimal entry whose key depends only on `folder` and `relative`; `state` lets tests tell
// versions of one key apart.
LocalCatalogEntry entry(std::string folder, std::string relative, std::string state = "cataloged") {
    LocalCatalogEntry e;
    e.folder_id = std::move(folder);
    e.source_relative_path = std::move(relative);
    e.file.path = "/music/" + e.source_relative_path;
    e.file.file_name = "a.mp3";
    e.file.bytes = 10;
    e.file.modified_at_ms = 5;
    e.file.metadata.metadata_source = "embedded:id3";
    e.file.metadata.title = "T";
    e.catalog_state = std::move(state);
    return e;
}

// Every row of a table, or nothing when the table does not exist.
std::optional<std::map<std::string, std::string>> rows(const fs::path& path, const char* table) {
    // Opens its own handle, which is destroyed on return, so the next write in the test is not
    // blocked by it.
    auto db = tulm::Database::create(path);
    EXPECT_TRUE(db.has_value());
    auto read = db->begin_read();
    auto opened = read->open_table(tulm::TableDefinition<std::string_view, tulm::Bytes>(table));
    // A missing table yields nothing, unlike an empty one, which yields an empty map.
    if (!opened) return std::nullopt;
    std::map<std::string, std::string> out;
    auto range = opened->iter();
    for (auto item = range->next(); item && *item; item = range->next()) {
        out[std::string(tulm::as_text((*item)->key_bytes()))] = std::string(tulm::as_text((*item)->value_bytes()));
    }
    return out;
}

TEST(CatalogIndex, EntriesAreStoredUnderFolderAndPathAndReplacedByKey) {
    TempFolder temp;
    fs::path db = temp.path() / "u.tulm";
    ASSERT_TRUE(write_media_catalog(db, std::vector{entry("f-1", "a.mp3"), entry("f-1", "b/a.mp3")}).has_value());
    ASSERT_TRUE(write_media_catalog(db, std::vector{entry("f-1", "a.mp3", "ready")}).has_value());
    auto stored = rows(db, "media_catalog");
    ASSERT_TRUE(stored.has_value());
    // The second call replaced a.mp3 under f-1, so two rows remain.
    ASSERT_EQ(stored->size(), 2u);
    std::string ready;
    entry("f-1", "a.mp3", "ready").serialize(ready);
    EXPECT_EQ(stored->at("f-1\na.mp3"), ready);
    EXPECT_NE(stored->at("f-1\nb/a.mp3").find(R"("catalogState":"cataloged")"), std::string::npos);

    // The last of 500 entries breaks a rule: nothing of the call is stored.
    std::vector<LocalCatalogEntry> many;
    for (int i = 0; i < 499; ++i) many.push_back(entry("f-2", "x/" + std::to_string(i) + ".mp3"));
    // 4,001 bytes is one over the limit.
    many.push_back(entry("f-2", std::string(4001, 'p')));
    EXPECT_EQ(write_media_catalog(db, many).error(), "invalid local catalog entry");
    // The 499 valid entries before it were not written either.
    EXPECT_EQ(rows(db, "media_catalog")->size(), 2u);
    // At exactly 4,000 bytes the entry passes: the 2 earlier rows plus 500 new ones make 502.
    many.back().source_relative_path.pop_back();
    ASSERT_TRUE(write_media_catalog(db, many).has_value());
    EXPECT_EQ(rows(db, "media_catalog")->size(), 502u);

    // The same key twice in one call: the later entry wins.
    ASSERT_TRUE(write_media_catalog(db, std::vector{entry("f-3", "a.mp3", "one"), entry("f-3", "a.mp3", "two")}));
    EXPECT_NE(rows(db, "media_catalog")->at("f-3\na.mp3").find(R"("catalogState":"two")"), std::string::npos);

    // An empty call still makes the file and its table.
    fs::path fresh = temp.path() / "v.tulm";
    ASSERT_TRUE(write_media_catalog(fresh, {}).has_value());
    // An empty map, not nothing, because the table exists.
    EXPECT_EQ(rows(fresh, "media_catalog"), (std::map<std::string, std::string>{}));
}

TEST(CatalogIndex, FolderIdentifiersAndStatesAreChecked) {
    // Four folder identifiers that are rejected: 65 characters, one with an underscore, one with a
    // space, and an empty one.
    for (const std::string& folder : {std::string(65, 'f'), std::string("f_1"), std::string("f 1"), std::string()}) {
        EXPECT_FALSE(is_valid_catalog_entry(entry(folder, "a.mp3"))) << folder;
        LocalFolderStats stats{folder, 1, 1, 1, 1, "ready"};
        EXPECT_FALSE(is_valid_folder_stats(stats)) << folder;
    }
    // An empty relative path is within the limit.
    EXPECT_TRUE(is_valid_catalog_entry(entry("0f8fad5b-d9cb-469f-a165-70867728950e", "")));
    // A state of exactly 40 bytes passes and one of 41 fails.
    EXPECT_TRUE(is_valid_folder_stats(LocalFolderStats{"f", 0, 0, 0, 0, std::string(40, 's')}));
    EXPECT_FALSE(is_valid_folder_stats(LocalFolderStats{"f", 0, 0, 0, 0, std::string(41, 's')}));

    TempFolder temp;
    fs::path db = temp.path() / "u.tulm";
    ASSERT_TRUE(write_folder_stats(db, LocalFolderStats{"f-1", 10, 5, 2, 1700000000000, "scanning"}));
    // Same folder id, so the second stats replace the first.
    ASSERT_TRUE(write_folder_stats(db, LocalFolderStats{"f-1", 10, 10, 10, 1700000000000, "ready"}));
    EXPECT_EQ(write_folder_stats(db, LocalFolderStats{"f-1", 0, 0, 0, 0, std::string(41, 's')}).error(),
              "invalid local folder stats");
    // Only the latest stats remain, stored as JSON with the fields in this order.
    EXPECT_EQ(rows(db, "folder_stats"),
              (std::map<std::string, std::string>{
                  {"f-1", R"({"folderId":"f-1","discovered":10,"indexed":10,"ready":10,"revision":1700000000000,"state":"ready"})"}}));
}

TEST(CatalogIndex, AFileHeldElsewhereAnswersTheDatabasesText) {
    TempFolder temp;
    fs::path db = temp.path() / "u.tulm";
    // Keeps the file open for the rest of the test.
    auto holder = tulm::Database::create(db);
    ASSERT_TRUE(holder.has_value());
    // The database's own lock text is passed through unchanged.
    EXPECT_EQ(write_media_catalog(db, std::vector{entry("f", "a.mp3")}).error(),
              "Database already open. Cannot acquire lock.");
}

}  // namespace
}  // namespace selvras::library
