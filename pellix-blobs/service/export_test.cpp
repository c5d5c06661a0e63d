// Export of blobs and collections.
#include "pellix-blobs/service/test_support.hpp"

namespace pellix::blobs {
namespace {

using testing::pattern;
using testing::read_file;
using testing::ServiceTest;
using testing::verified_blob;

using Lines = std::vector<std::string>;

class ExportTest : public ServiceTest {
protected:
    // "Found 0 Verified(70000)", "Progress 0 0", "Done 0", "AllDone", "Abort <text>".
    Lines export_(ExportRequest request) {
        // Drains the export stream into lines. An item that is itself an error is recorded as
        // "error <message>" and reading goes on.
        auto progress = run(client->export_blob(std::move(request)));
        Lines out;
        for (;;) {
            auto item = run(progress->next());
            if (!item) break;
            if (!*item) {
                out.push_back("error " + item->error().message());
                continue;
            }
            std::visit(
                [&](const auto& e) {
                    using E = std::decay_t<decltype(e)>;
                    if constexpr (std::is_same_v<E, export_progress::Found>) {
                        out.push_back(fmt::format("Found {} {}({})", e.id, e.size.verified ? "Verified" : "Unverified",
                                                  e.size.value));
                    } else if constexpr (std::is_same_v<E, export_progress::Progress>) {
                        out.push_back(fmt::format("Progress {} {}", e.id, e.offset));
                    } else if constexpr (std::is_same_v<E, export_progress::Done>) {
                        out.push_back(fmt::format("Done {}", e.id));
                    } else if constexpr (std::is_same_v<E, export_progress::AllDone>) {
                        out.push_back("AllDone");
                    } else {
                        out.push_back("Abort " + e.error.message());
                    }
                },
                **item);
        }
        return out;
    }
    Hash collection(std::vector<CollectionEntry> entries) {
        // Stores the collection through the real path and tags its root under the base32 of the
        // root hash.
        auto root = run(Collection{std::move(entries)}.store(*store));
        EXPECT_TRUE(root.has_value());
        (void)store->set_tag_blocking(Tag::from(to_base32(root->hash())), root->hash_and_format());
        return root->hash();
    }
    // A collection root whose meta names the given entries, with no check.
    Hash raw_collection(const std::vector<CollectionEntry>& entries) {
        // Builds a hash sequence of the meta blob's hash followed by the entry hashes, importing
        // only the meta. Entry names are not checked and entry blobs need not exist, which lets
        // tests build collections that loading or export must refuse.
        auto [meta, hashes] = Collection{entries}.into_parts();
        hashes.insert(hashes.begin(), import(meta.encode()));
        return import(hash_seq_bytes(hashes), BlobFormat::HashSeq);
    }
    std::filesystem::path out() const { return dir.path() / "out"; }
};

TEST_F(ExportTest, BlobsByCopyAndByReference) {
    const auto data = pattern(70000, 1);
    const Hash h = import(data);
    const auto owned = store->path_options().owned_data_path(h);
    // A copy of a 70000-byte blob reports offsets 0 and 70000, and the store's own file stays
    // where it was.
    EXPECT_EQ(export_({h, out() / "new" / "a.bin", ExportFormat::Blob, ExportMode::Copy}),
              (Lines{"Found 0 Verified(70000)", "Progress 0 0", "Progress 0 70000", "Done 0", "AllDone"}));
    EXPECT_EQ(read_file(out() / "new" / "a.bin"), data);
    EXPECT_TRUE(std::filesystem::exists(owned));

    // By reference: the store's file goes to the target, and the target is
    // where the store reads the blob from from now on.
    EXPECT_EQ(export_({h, out() / "ref.bin", ExportFormat::Blob, ExportMode::TryReference}),
              (Lines{"Found 0 Verified(70000)", "Done 0", "AllDone"}));
    // Syncs so the store's move of its file to the reference target is visible on disk before
    // checking.
    ASSERT_TRUE(store->sync_blocking());
    EXPECT_FALSE(std::filesystem::exists(owned));
    EXPECT_EQ(read_file(out() / "ref.bin"), data);
    // Copying onto the file that is already the blob's reference reports no offsets.
    EXPECT_EQ(export_({h, out() / "ref.bin", ExportFormat::Blob, ExportMode::Copy}),
              (Lines{"Found 0 Verified(70000)", "Done 0", "AllDone"}));
    // A copy to a new place after the reference export again reports offsets 0 and 70000.
    EXPECT_EQ(export_({h, out() / "again.bin", ExportFormat::Blob, ExportMode::Copy}),
              (Lines{"Found 0 Verified(70000)", "Progress 0 0", "Progress 0 70000", "Done 0", "AllDone"}));
    EXPECT_EQ(read_file(out() / "again.bin"), data);

    // Inline data is written out whatever the mode.
    const Hash small = import(pattern(100, 2));
    for (auto mode : {ExportMode::Copy, ExportMode::TryReference}) {
        // Names each file after the mode's integer value, so the two modes write different files.
        const auto target = out() / fmt::format("small{}", static_cast<int>(mode));
        EXPECT_EQ(export_({small, target, ExportFormat::Blob, mode}), (Lines{"Found 0 Verified(100)", "Done 0", "AllDone"}));
        EXPECT_EQ(read_file(target), pattern(100, 2));
    }
}

TEST_F(ExportTest, BlobFailures) {
    // The hash is computed without importing the data, so the store has no such entry.
    const Hash absent = verified_blob(pattern(10, 1)).hash;
    EXPECT_EQ(export_({absent, out() / "sub" / "x", ExportFormat::Blob, ExportMode::Copy}),
              (Lines{"Abort entry not there"}));
    // The parent folder exists even though the export aborted.
    EXPECT_TRUE(std::filesystem::is_directory(out() / "sub"));

    const Hash partly = partial(verified_blob(pattern(40000, 2)), {0});
    // The entry is found but unverified, so `Found` shows `Unverified` before the abort.
    EXPECT_EQ(export_({partly, out() / "p", ExportFormat::Blob, ExportMode::Copy}),
              (Lines{"Found 0 Unverified(40000)", "Abort partial entry"}));

    // A relative target is refused before any folder is made.
    const Hash h = import(pattern(10, 3));
    const auto cwd = std::filesystem::current_path();
    // Runs from inside the test folder, so a relative target would land there if export accepted
    // it.
    std::filesystem::current_path(dir.path());
    auto lines = export_({h, "made-by-export/x", ExportFormat::Blob, ExportMode::Copy});
    const bool made = std::filesystem::exists(dir.path() / "made-by-export");
    // Restores the working directory before any check, so later tests run from where they started.
    std::filesystem::current_path(cwd);
    EXPECT_EQ(lines, (Lines{"Abort target path must be absolute"}));
    EXPECT_FALSE(made);
    EXPECT_EQ(export_({h, "/", ExportFormat::Blob, ExportMode::Copy}), (Lines{"Abort target path has no parent directory"}));
}

TEST_F(ExportTest, Collections) {
    const auto a = pattern(100, 1), b = pattern(30000, 2);
    const Hash root = collection({{"a.mp3", import(a)}, {"sub/b.mp3", import(b)}});
    // Entries are exported in order with ids 0 and 1. The 100-byte entry reports no offsets; the
    // 30000-byte one reports 0 and 30000.
    EXPECT_EQ(export_({root, out() / "c", ExportFormat::Collection, ExportMode::Copy}),
              (Lines{"Found 0 Verified(100)", "Done 0", "Found 1 Verified(30000)", "Progress 1 0", "Progress 1 30000",
                     "Done 1", "AllDone"}));
    EXPECT_EQ(read_file(out() / "c" / "a.mp3"), a);
    // The "sub/b.mp3" name produced a subfolder inside the target.
    EXPECT_EQ(read_file(out() / "c" / "sub" / "b.mp3"), b);

    // An empty collection still creates its folder and sends only `AllDone`.
    EXPECT_EQ(export_({collection({}), out() / "empty", ExportFormat::Collection, ExportMode::Copy}), (Lines{"AllDone"}));
    EXPECT_TRUE(std::filesystem::is_empty(out() / "empty"));

    const Hash missing = verified_blob(pattern(50, 3)).hash;
    // The second entry's blob does not exist, so the export aborts after the first entry is done.
    EXPECT_EQ(export_({raw_collection({{"one", import(a)}, {"two", missing}}), out() / "half", ExportFormat::Collection,
                       ExportMode::Copy}),
              (Lines{"Found 0 Verified(100)", "Done 0", "Abort entry not there"}));
    // Files exported before the failure are left in place.
    EXPECT_EQ(read_file(out() / "half" / "one"), a);
}

// Collections may come from anyone: no entry is written outside the target.
TEST_F(ExportTest, CollectionNamesThatWouldLeaveTheTargetAreRefused) {
    const Hash x = import(pattern(10, 1));
    // Parent steps, absolute paths, backslash paths, "./" and the empty name are each refused by
    // name.
    for (std::string name : {"../escape", "a/../../escape", "/tmp/escape", "a\\..\\escape", "./x", ""}) {
        const auto target = out() / "t";
        auto lines = export_({raw_collection({{name, x}}), target, ExportFormat::Collection, ExportMode::Copy});
        // The refusal comes before any `Found`, so the only line is the `Abort`.
        ASSERT_EQ(lines.size(), 1u) << name;
        EXPECT_EQ(lines[0], "Abort invalid entry name " + name);
        EXPECT_TRUE(std::filesystem::is_empty(target)) << name;
        // Nothing is ever written next to the target folder.
        EXPECT_FALSE(std::filesystem::exists(out() / "escape"));
    }
    // The meta names three entries, but the sequence below carries the meta plus only two links,
    // so loading fails before any entry is checked.
    CollectionMeta three;
    std::copy(kCollectionHeader.begin(), kCollectionHeader.end(), three.header.begin());
    three.names = {"a", "b", "c"};
    const Hash mismatch =
        import(hash_seq_bytes(std::vector<Hash>{import(three.encode()), x, x}), BlobFormat::HashSeq);
    EXPECT_EQ(export_({mismatch, out() / "m", ExportFormat::Collection, ExportMode::Copy}),
              (Lines{"Abort names and links length mismatch"}));
    // The folder was created before the load failed, and it stays empty.
    EXPECT_TRUE(std::filesystem::is_empty(out() / "m"));
}

}  // namespace
}  // namespace pellix::blobs
