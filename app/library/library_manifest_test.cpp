/*
 * Tests for the manifest's entry rules and for the blocking write and read pair, run against a
 * private temporary folder. A table checks the validation bounds, and round trips check compact
 * JSON text and entry order. Further cases cover the exact bytes of a large list, a failed rename
 * that must leave other files alone, and concurrent writers on one path. Each write is checked
 * both through the parsed list and through the raw file text from read_whole_file.
 */
#include "app/library/library_manifest.hpp"

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "app/library/library_test_support.hpp"
#include "platform/fs/file_io.hpp"

namespace selvras::library {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

// Fixes the folder, time, availability and scanner version, so each test varies only the track,
// the relative path and the byte count. Genre and offered keep their defaults, which the expected
// JSON below shows as null and false.
LibraryManifestEntry entry(std::string track, std::string relative, std::uint64_t bytes = 1) {
    LibraryManifestEntry e;
    e.track_id = std::move(track);
    e.folder_id = "folder-1";
    e.source_relative_path = std::move(relative);
    e.bytes = bytes;
    e.modified_at_ms = 1700000000000;
    e.available = true;
    e.scanner_version = 6;
    return e;
}

TEST(LibraryManifest, EntryRulesOfTheSave) {
    struct Case {
        std::string track;
        std::string folder;
        std::string relative;
        bool valid;
    };
    // Exactly 2000 bytes is the longest accepted relative path; the next row adds one byte and
    // must fail.
    std::string long_path(2000, 'a');
    // The rows cover the path length bounds, ".." as a whole component against dots inside names
    // ("a/..b/c...mp3" passes), an absolute path, and the identity rule for the track (65
    // characters, "_") and the folder (empty, a space).
    for (const Case& c : {
             Case{"t1", "f1", "a/b.mp3", true},
             {"t1", "f1", long_path, true},
             {"t1", "f1", long_path + "a", false},
             {"t1", "f1", "", false},
             {"t1", "f1", "../a.mp3", false},
             {"t1", "f1", "a/../b.mp3", false},
             {"t1", "f1", "a/..", false},
             {"t1", "f1", "/abs/a.mp3", false},
             {"t1", "f1", "a/..b/c...mp3", true},
             {std::string(65, 't'), "f1", "a.mp3", false},
             {"t_1", "f1", "a.mp3", false},
             {"t1", "", "a.mp3", false},
             {"t1", "f 1", "a.mp3", false},
         }) {
        LibraryManifestEntry e = entry(c.track, c.relative);
        // Set after entry() because the helper always writes "folder-1".
        e.folder_id = c.folder;
        // The path is cut to 20 bytes so that a failure on the 2000-byte rows prints a short
        // message.
        EXPECT_EQ(is_valid_manifest_entry(e), c.valid) << c.track << " " << c.folder << " " << c.relative.substr(0, 20);
    }
}

TEST(LibraryManifest, WrittenCompactlyAndReadBackInOrder) {
    TempFolder temp;
    fs::path path = temp.path() / "user-1.json";
    // No file exists yet; an unreadable manifest reads as an empty list, not as an error.
    EXPECT_EQ(read_library_manifest_file(path).value(), std::vector<LibraryManifestEntry>{});

    ASSERT_TRUE(write_library_manifest(path, {}).has_value());
    // An empty list is stored as "[]" with no whitespace.
    EXPECT_EQ(read_whole_file(path).value(), "[]");
    EXPECT_TRUE(read_library_manifest_file(path).value().empty());

    // The tracks are out of order and one entry is duplicated; the read must return them exactly
    // as given, with nothing sorted or merged.
    std::vector<LibraryManifestEntry> entries = {entry("t2", "b.mp3"), entry("t1", "a.mp3"), entry("t2", "b.mp3")};
    entries[1].genre = "House";
    ASSERT_TRUE(write_library_manifest(path, entries).has_value());
    EXPECT_EQ(read_library_manifest_file(path).value(), entries);
    // The first object fixes the field names and their order, and shows that an unset genre is
    // written as null.
    EXPECT_TRUE(read_whole_file(path).value().starts_with(
        R"([{"trackId":"t2","folderId":"folder-1","sourceRelativePath":"b.mp3","bytes":1,"modifiedAtMs":1700000000000,"genre":null,"available":true,"offered":false,"scannerVersion":6},)"));
    // No temporary file stays behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(temp.path()), fs::directory_iterator()), 1);

    std::ofstream(path, std::ios::trunc).flush();
    auto empty = read_library_manifest_file(path);
    ASSERT_FALSE(empty.has_value());
    EXPECT_NE(empty.error().find("line 1"), std::string::npos) << empty.error();
}

TEST(LibraryManifest, ALargeListIsWrittenExactlyAsItsJsonText) {
    TempFolder temp;
    fs::path path = temp.path() / "user-1.json";
    std::vector<LibraryManifestEntry> entries;
    // 6000 entries make more than 1 MiB of JSON, which the assert below checks before the text is
    // compared.
    for (int i = 0; i < 6000; ++i) entries.push_back(entry("t-" + std::to_string(i), "folder/track " + std::to_string(i) + ".mp3"));
    ASSERT_TRUE(write_library_manifest(path, entries).has_value());
    std::string expected;
    // The expected text comes from the same serializer, so the file must equal its output byte for
    // byte.
    manifest_entries_to_json(entries, expected);
    ASSERT_GT(expected.size(), std::size_t{1} << 20);
    EXPECT_EQ(read_whole_file(path).value(), expected);
}

TEST(LibraryManifest, AFailedReplaceLeavesThePreviousManifestAndNoTemporaryFile) {
    TempFolder temp;
    fs::path path = temp.path() / "user-1.json";
    ASSERT_TRUE(write_library_manifest(path, std::vector{entry("t1", "a.mp3")}).has_value());
    std::string before = read_whole_file(path).value();

    // A folder in the way of the rename.
    fs::path blocked = temp.path() / "user-2.json";
    // A non-empty folder at the target path makes the final rename fail.
    fs::create_directories(blocked / "inside");
    EXPECT_FALSE(write_library_manifest(blocked, std::vector{entry("t1", "a.mp3")}).has_value());
    // The other user's manifest keeps its bytes.
    EXPECT_EQ(read_whole_file(path).value(), before);
    // The loop fails on any name ending in ".tmp", so a temporary file left by the failed write
    // would show up here.
    for (const auto& item : fs::directory_iterator(temp.path())) {
        EXPECT_FALSE(item.path().native().ends_with(".tmp")) << item.path();
    }
}

TEST(LibraryManifest, OverlappingWritesNeverLeaveATornManifest) {
    TempFolder temp;
    fs::path path = temp.path() / "user-1.json";
    // Four lists of 500, 800, 1100 and 1400 entries, each with its own track id, so a file mixing
    // two writes would equal none of them.
    std::vector<std::vector<LibraryManifestEntry>> lists;
    for (int writer = 0; writer < 4; ++writer) {
        std::vector<LibraryManifestEntry> list;
        for (int i = 0; i < 500 + writer * 300; ++i) list.push_back(entry("t" + std::to_string(writer), "x/" + std::to_string(i) + ".mp3"));
        lists.push_back(std::move(list));
    }
    std::vector<std::thread> threads;
    for (int writer = 0; writer < 4; ++writer) {
        threads.emplace_back([&, writer] {
            // Three rounds per writer give twelve overlapping writes to one path.
            for (int round = 0; round < 3; ++round) EXPECT_TRUE(write_library_manifest(path, lists[writer]).has_value());
        });
    }
    for (auto& t : threads) t.join();
    auto read = read_library_manifest_file(path);
    ASSERT_TRUE(read.has_value()) << read.error();
    // The result must be exactly one writer's whole list.
    EXPECT_NE(std::find(lists.begin(), lists.end(), *read), lists.end());
    // Only the manifest remains; no temporary file from any of the writes is left.
    EXPECT_EQ(std::distance(fs::directory_iterator(temp.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace selvras::library
