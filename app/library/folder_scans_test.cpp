/*
 * Exercises the blocking scan bodies directly against temporary folders, recording every event
 * through a sink that parses each payload as JSON. The incremental-scan tests build a manifest
 * from the folder as it stands and then alter entries to check which files are resent, which paths
 * come back as removed, and how batches and progress interleave. Others cover system folders,
 * links and names that are not UTF-8, tag reading and byte order in the full scan, and a folder or
 * file that disappears while the walk is under way. Those changes are made from inside the event
 * sink, so they happen between steps of the same walk.
 */
#include "app/library/folder_scans.hpp"

#include <filesystem>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/library/library_test_support.hpp"
#include "app/library/media_files.hpp"

namespace selvras::library {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

// One recorded event, its payload already parsed.
struct Event {
    std::string name;
    nlohmann::json payload;
};

class FolderScansTest : public ::testing::Test {
protected:
    // Every event is parsed on arrival, so a payload that is not JSON throws inside the scan and
    // fails the test.
    EventSink sink() {
        return [this](std::string_view name, std::string payload) {
            events_.push_back({std::string(name), nlohmann::json::parse(payload)});
        };
    }
    // The payloads of one event name, in the order they were sent.
    std::vector<nlohmann::json> payloads(std::string_view name) const {
        std::vector<nlohmann::json> out;
        for (const Event& e : events_) {
            if (e.name == name) out.push_back(e.payload);
        }
        return out;
    }
    // A manifest that knows every media file below `root` as it is now.
    std::vector<LibraryManifestEntry> manifest_of(const std::string& root, const std::string& folder_id) {
        // Relative path, size and time come from join_relative_path, as in the incremental scan
        // itself, so an untouched file compares as unchanged; every entry is available and shares
        // the track id "t".
        std::vector<LibraryManifestEntry> entries;
        for (const auto& item : fs::recursive_directory_iterator(root)) {
            if (!item.is_regular_file()) continue;
            auto joined = join_relative_path(root, item.path().string());
            if (!joined) continue;
            LibraryManifestEntry e;
            e.track_id = "t";
            e.folder_id = folder_id;
            e.source_relative_path = joined->first;
            e.bytes = joined->second.bytes;
            e.modified_at_ms = joined->second.modified_at_ms;
            e.available = true;
            entries.push_back(e);
        }
        return entries;
    }

    TempFolder temp_;
    std::vector<Event> events_;
};

TEST_F(FolderScansTest, NewFilesComeInBatchesOfAHundredWithProgress) {
    // Spreads 250 files over three subfolders by i % 3; cover.jpg is not a media file, so it is
    // never examined.
    for (int i = 0; i < 250; ++i) temp_.write("music/" + std::to_string(i % 3) + "/t" + std::to_string(i) + ".mp3");
    temp_.write("music/cover.jpg");
    std::string root = temp_.at("music");

    // An empty index makes every file new, so all 250 are sent.
    DeltaScanSummary summary = scan_folder_delta_files(root, "scan-1", {}, sink());
    EXPECT_EQ(summary.total, 250u);
    EXPECT_EQ(summary.skipped_files, 0u);
    EXPECT_TRUE(summary.removed_relative_paths.empty());

    std::vector<std::size_t> sizes;
    std::set<std::string> paths;
    std::vector<std::string> order;
    for (const Event& e : events_) {
        EXPECT_EQ(e.payload["scanId"], "scan-1");
        // Records "batch" for a batch and the scanned count for progress, to check how the two
        // interleave.
        order.push_back(e.name == "slv-scan-batch" ? "batch" : std::to_string(e.payload["scanned"].get<int>()));
        if (e.name != "slv-scan-batch") continue;
        sizes.push_back(e.payload["files"].size());
        for (const auto& file : e.payload["files"]) {
            std::string path = file["path"];
            // Paths start with the root plus a slash, and each file is sent only once.
            EXPECT_TRUE(path.starts_with(root + "/")) << path;
            EXPECT_TRUE(paths.insert(path).second) << path;
            // The incremental scan reads no tags, so the metadata source is empty and the title is
            // null.
            EXPECT_EQ(file["metadata"]["metadataSource"], "");
            EXPECT_TRUE(file["metadata"]["title"].is_null());
        }
    }
    // 250 new files split as 100, 100 and 50.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 50}));
    EXPECT_EQ(paths.size(), 250u);
    // The batch of the hundredth file comes before that step's progress.
    EXPECT_EQ(order, (std::vector<std::string>{"batch", "100", "batch", "200", "batch"}));
}

TEST_F(FolderScansTest, AnUnchangedLibrarySendsOnlyProgress) {
    for (int i = 0; i < 250; ++i) temp_.write("music/a/t" + std::to_string(i) + ".flac");
    std::string root = temp_.at("music");
    std::vector<LibraryManifestEntry> entries = manifest_of(root, "f-1");

    // Entries of another folder do not count, and never come back as removed.
    LibraryManifestEntry foreign = entries[0];
    foreign.folder_id = "f-2";
    foreign.source_relative_path = "elsewhere.mp3";
    entries.push_back(foreign);
    // A file deleted since comes back as removed.
    LibraryManifestEntry deleted = entries[0];
    deleted.source_relative_path = "a/deleted.flac";
    entries.push_back(deleted);
    // Not available, or another time: sent again.
    entries[1].available = false;
    entries[2].modified_at_ms += 1;
    // Duplicates: the last one wins.
    LibraryManifestEntry stale = entries[3];
    stale.bytes = 999;
    // The stale copy comes first, so the real entry later in the list wins and that file still
    // matches unchanged.
    entries.insert(entries.begin(), stale);

    DeltaScanSummary summary =
        scan_folder_delta_files(root, "scan-2", index_manifest_entries(entries, "f-1"), sink());
    EXPECT_EQ(summary.total, 250u);
    // The foreign folder's entry was never indexed, so only the deleted path is reported.
    EXPECT_EQ(summary.removed_relative_paths, std::vector<std::string>{"a/deleted.flac"});
    auto batches = payloads("slv-scan-batch");
    ASSERT_EQ(batches.size(), 1u);
    std::set<std::string> sent;
    for (const auto& file : batches[0]["files"]) sent.insert(file["path"]);
    // entries[2] is the unavailable entry and entries[3] the one with a changed time, after the
    // shift by the front insert.
    EXPECT_EQ(sent, (std::set<std::string>{root + "/" + entries[2].source_relative_path,
                                           root + "/" + entries[3].source_relative_path}));
    // 250 files examined give progress at 100 and 200 only.
    EXPECT_EQ(payloads("slv-scan-progress").size(), 2u);
}

TEST_F(FolderScansTest, SystemFoldersAndLinksAreLeftOutOfTheIncrementalScan) {
    temp_.write("music/keep.mp3");
    temp_.write("music/$RECYCLE.BIN/binned.mp3");
    temp_.write("music/sub/System Volume Information/hidden.mp3");
    temp_.write("music/bad\xff/inside.mp3");
    temp_.write("music/bad\xff.mp3");
    temp_.write("outside/far.mp3");
    // The link leads outside the root; the full scan's expected names below leave out far.mp3.
    fs::create_directory_symlink(temp_.at("outside"), temp_.at("music/link"));
    std::string root = temp_.at("music");

    DeltaScanSummary delta = scan_folder_delta_files(root, "s", {}, sink());
    EXPECT_EQ(delta.total, 1u);
    // The counts cover keep.mp3 as examined and one file as skipped; nothing from the system
    // folders is counted.
    EXPECT_EQ(delta.skipped_files, 1u);  // the file whose name is not UTF-8

    // The full scan walks the system folders but stops at a name that is not
    // UTF-8.
    EXPECT_EQ(scan_folder_files(root).error(), "invalid audio file name");
    // Once both non-UTF-8 entries are removed, the full scan succeeds.
    fs::remove(temp_.at("music/bad\xff.mp3"));
    fs::remove_all(temp_.at("music/bad\xff"));
    auto full = scan_folder_files(root);
    ASSERT_TRUE(full.has_value()) << full.error();
    std::vector<std::string> names;
    for (const auto& f : *full) names.push_back(f.file_name);
    // Sorted by path bytes: "$RECYCLE.BIN/…" ('$' is 0x24) before "keep.mp3" ('k') before "sub/…"
    // ('s').
    EXPECT_EQ(names, (std::vector<std::string>{"binned.mp3", "keep.mp3", "hidden.mp3"}));
}

TEST_F(FolderScansTest, FullAndStreamingScansReadTagsAndSortByBytes) {
    const std::string fixtures = LIBRARY_FIXTURES;
    fs::create_directories(temp_.at("music/x"));
    fs::copy_file(fixtures + "/vorbis.flac", temp_.at("music/b.flac"));
    fs::copy_file(fixtures + "/id3v23.mp3", temp_.at("music/B.mp3"));
    fs::copy_file(fixtures + "/item_list.m4a", temp_.at("music/x/a.m4a"));
    // 1700000000 s plus 5000000 ns makes 1700000000005 ms, as checked below.
    testing::set_modified(temp_.at("music/B.mp3"), 1700000000, 5000000);
    // The trailing slash stays in every reported path, so paths are root + "B.mp3" with no second
    // slash.
    std::string root = temp_.at("music") + "/";

    auto full = scan_folder_files(root);
    ASSERT_TRUE(full.has_value());
    ASSERT_EQ(full->size(), 3u);
    // 'B' (0x42) sorts before 'b' (0x62), and "x/a.m4a" comes last.
    EXPECT_EQ((*full)[0].path, root + "B.mp3");
    EXPECT_EQ((*full)[1].path, root + "b.flac");
    EXPECT_EQ((*full)[2].path, root + "x/a.m4a");
    EXPECT_EQ((*full)[0].modified_at_ms, static_cast<json::u128>(1700000000005));
    EXPECT_EQ((*full)[0].bytes, fs::file_size(fixtures + "/id3v23.mp3"));
    EXPECT_EQ((*full)[0].metadata.title, "Night Drive");
    EXPECT_EQ((*full)[1].metadata.metadata_source, "embedded:vorbis");
    EXPECT_EQ((*full)[2].metadata.artist, "Koa");

    EXPECT_EQ(scan_folder_stream_files(root, "s-1", sink()).value(), 3u);
    auto streamed = payloads("slv-scan-file");
    ASSERT_EQ(streamed.size(), 3u);
    // Streaming follows walk order, so only the set of paths is compared.
    std::set<std::string> paths;
    for (const auto& e : streamed) {
        EXPECT_EQ(e["scanId"], "s-1");
        paths.insert(e["file"]["path"]);
        EXPECT_NE(e["file"]["metadata"]["metadataSource"], "filename");
    }
    EXPECT_EQ(paths, (std::set<std::string>{root + "B.mp3", root + "b.flac", root + "x/a.m4a"}));
}

// The manifest of every media file below `root`, none of them available, so
// that every file the incremental scan examines is sent.
std::vector<LibraryManifestEntry> unavailable(std::vector<LibraryManifestEntry> entries) {
    for (LibraryManifestEntry& entry : entries) entry.available = false;
    return entries;
}

// Removed paths arrive in hash-map order, so they are compared as sets.
std::set<std::string> as_set(const std::vector<std::string>& texts) { return {texts.begin(), texts.end()}; }

TEST_F(FolderScansTest, AFolderThatBecomesUnreadableIsLeftOut) {
    for (const char* folder : {"a", "b"}) {
        for (int i = 0; i < 100; ++i) temp_.write("music/" + std::string(folder) + "/t" + std::to_string(i) + ".mp3");
    }
    std::string root = temp_.at("music");
    auto entries = unavailable(manifest_of(root, "f-1"));
    testing::ModesBindThisThread modes_bind;
    // Once the first folder has been walked, the other one is locked.
    std::string locked;
    // The first folder walked depends on walk order, so the folder to lock is read from the first
    // path seen; later calls do nothing.
    auto lock_the_other_folder = [&](const std::string& reached) {
        if (!locked.empty()) return;
        locked = reached.starts_with(root + "/a/") ? "b" : "a";
        // With no permissions, the folder cannot be listed when the walk reaches it.
        fs::permissions(temp_.at("music/" + locked), fs::perms::none);
    };
    auto unlock = [&] {
        fs::permissions(temp_.at("music/" + locked), fs::perms::owner_all);
        locked.clear();
    };

    // The incremental scan: the first folder's batch goes out, then the other
    // folder cannot be listed: no error, and its files come back as removed.
    auto record = sink();
    DeltaScanSummary delta = scan_folder_delta_files(root, "s", index_manifest_entries(entries, "f-1"),
                                                     [&](std::string_view name, std::string payload) {
                                                         auto parsed = nlohmann::json::parse(payload);
                                                         // Every entry is unavailable, so every file is sent;
                                                         // the first batch fills exactly when the first
                                                         // folder's 100 files are done, before the walk
                                                         // enters the other folder.
                                                         if (name == "slv-scan-batch") lock_the_other_folder(parsed["files"][0]["path"]);
                                                         record(name, std::move(payload));
                                                     });
    // The unlisted folder adds nothing to total or to skipped_files.
    EXPECT_EQ(delta.total, 100u);
    EXPECT_EQ(delta.skipped_files, 0u);
    std::set<std::string> below_locked;
    // Relative paths of the locked folder, all expected as removed since none was seen.
    for (int i = 0; i < 100; ++i) below_locked.insert(locked + "/t" + std::to_string(i) + ".mp3");
    EXPECT_EQ(as_set(delta.removed_relative_paths), below_locked);
    EXPECT_EQ(payloads("slv-scan-batch").size(), 1u);
    // Restores the folder so the streaming scan starts with both folders readable.
    unlock();

    // The streaming scan, the same way after its first file.
    auto count = scan_folder_stream_files(root, "s", [&](std::string_view, std::string payload) {
        // The streaming scan locks the other folder after its first file, which still lies in the
        // readable folder.
        lock_the_other_folder(nlohmann::json::parse(payload)["file"]["path"]);
    });
    ASSERT_TRUE(count.has_value()) << count.error();
    EXPECT_EQ(*count, 100u);

    // The full scan, with that folder unreadable from the start.
    auto full = scan_folder_files(root);
    ASSERT_TRUE(full.has_value()) << full.error();
    EXPECT_EQ(full->size(), 100u);
    // Restores the locked folder's permissions.
    unlock();
}

TEST_F(FolderScansTest, AFileThatVanishesAfterTheListingIsNotReported) {
    // All 150 files sit in one folder, so its listing holds every name before any file is
    // examined.
    for (int i = 0; i < 150; ++i) temp_.write("music/t" + std::to_string(i) + ".mp3");
    std::string root = temp_.at("music");
    auto entries = unavailable(manifest_of(root, "f-1"));
    // Deletes a file that the walk has listed (the folder's listing holds
    // all 150 names at once) but not reached yet.
    std::set<std::string> reached;
    std::string vanished;
    auto delete_one_ahead = [&] {
        // Picks the lowest-numbered file not yet reached and deletes it.
        for (int i = 0; vanished.empty(); ++i) {
            std::string name = "t";
            name += std::to_string(i) + ".mp3";
            if (!reached.contains(root + "/" + name)) vanished = name;
        }
        fs::remove(temp_.at("music/" + vanished));
    };

    // The incremental scan: the file is skipped, and as it was not seen, its
    // manifest entry comes back as removed.
    DeltaScanSummary delta = scan_folder_delta_files(
        root, "s", index_manifest_entries(entries, "f-1"), [&](std::string_view name, std::string payload) {
            // Acts only on the first batch, after which vanished is set.
            if (name != "slv-scan-batch" || !vanished.empty()) return;
            auto batch = nlohmann::json::parse(payload);
            for (const auto& file : batch["files"]) reached.insert(file["path"]);
            delete_one_ahead();
        });
    // 150 files, one of them gone when stat is reached: 149 examined, 1 skipped, and its entry is
    // reported as removed.
    EXPECT_EQ(delta.total, 149u);
    EXPECT_EQ(delta.skipped_files, 1u);
    EXPECT_EQ(delta.removed_relative_paths, std::vector<std::string>{vanished});

    // The streaming scan goes on without it.
    reached.clear();
    vanished.clear();
    auto count = scan_folder_stream_files(root, "s", [&](std::string_view, std::string payload) {
        reached.insert(nlohmann::json::parse(payload)["file"]["path"]);
        if (vanished.empty()) delete_one_ahead();
    });
    ASSERT_TRUE(count.has_value()) << count.error();
    // 149 files remain after the incremental run, and one more is deleted after the first event,
    // leaving 148.
    EXPECT_EQ(*count, 148u);
    EXPECT_EQ(reached.size(), 148u);
    EXPECT_FALSE(reached.contains(root + "/" + vanished));
}

TEST_F(FolderScansTest, RootsMustBeFolders) {
    temp_.write("music/a.mp3");
    // The ".." resolves away, and the result is an existing folder.
    EXPECT_TRUE(resolve_scan_root(temp_.at("music/../music")).has_value());
    EXPECT_EQ(resolve_scan_root(temp_.at("music/a.mp3")).error(), "music folder is not a directory");
    // A missing root answers the system's error message text.
    EXPECT_EQ(resolve_scan_root(temp_.at("gone")).error(), "No such file or directory");
}

}  // namespace
}  // namespace selvras::library
