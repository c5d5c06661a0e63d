/*
 * Tests for DirWalker. Each test builds a small tree under a fresh temporary folder, walks it, and
 * checks the entries against the walker's rules: root first, folders before their contents, each
 * entry once, links never entered, unreadable folders reported without ending the walk, the same
 * order under any `max_open`, skipping, and `stat`. Because the file system's listing order is not
 * sorted, the tests compare sets or maps of paths and check the order only through
 * `expect_depth_first`.
 */
#include "platform/fs/dir_walk.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace selvras {
namespace {

namespace fs = std::filesystem;

class DirWalkTest : public ::testing::Test {
public:
    // One yielded entry, copied out of the walker.
    struct Seen {
        std::string path;
        WalkKind kind;
        std::size_t depth;
    };

protected:
    DirWalkTest() {
        char pattern[] = "/tmp/dir-walk-XXXXXX";
        // Each test gets its own new folder, so the tests share nothing on disk; the destructor
        // removes the folder with all it holds.
        root_ = ::mkdtemp(pattern);
    }
    ~DirWalkTest() override { fs::remove_all(root_); }

    void file(const std::string& relative, std::string_view content = "x") {
        fs::path p = root_ / relative;
        fs::create_directories(p.parent_path());
        std::ofstream(p) << content;
    }
    void folder(const std::string& relative) { fs::create_directories(root_ / relative); }

    // Walks `root` to its end and records every entry; the path is copied into a string because
    // the walker's view of it holds only until the following `next`.
    static std::vector<Seen> walk(const std::string& root, std::size_t max_open = DirWalker::default_max_open) {
        std::vector<Seen> out;
        DirWalker walker(root, max_open);
        while (walker.next()) out.push_back({std::string(walker.path()), walker.kind(), walker.depth()});
        return out;
    }

    fs::path root_;
};

// Every folder comes before its contents and its whole subtree follows it at
// once; every entry of the tree appears exactly once.
void expect_depth_first(const std::vector<DirWalkTest::Seen>& seen) {
    // For each folder at position i, the entries that follow it and start with its path plus '/'
    // form its subtree, and none may turn up again later. For example, in R, R/sub, R/a, R/sub/x,
    // the subtree of R/sub ends at R/a, so R/sub/x is flagged. The added '/' keeps a sibling such
    // as R/sub2 from counting as part of R/sub.
    for (std::size_t i = 0; i < seen.size(); ++i) {
        if (seen[i].kind != WalkKind::folder) continue;
        // A root given with a trailing '/' already ends in the separator, so none is added.
        std::string prefix = seen[i].path + (seen[i].path.ends_with('/') ? "" : "/");
        std::size_t end = i + 1;
        while (end < seen.size() && seen[end].path.starts_with(prefix)) ++end;
        for (std::size_t j = end; j < seen.size(); ++j) {
            EXPECT_FALSE(seen[j].path.starts_with(prefix)) << seen[j].path << " comes after the subtree of " << seen[i].path;
        }
    }
}

TEST_F(DirWalkTest, YieldsTheRootFirstThenEachFolderBeforeItsContents) {
    file("a.mp3");
    file("sub/b.flac");
    file("sub/deeper/c.wav");
    folder("empty");
    file("z/y/x/w.txt");

    auto seen = walk(root_.string());
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].path, root_.string());
    EXPECT_EQ(seen[0].kind, WalkKind::folder);
    EXPECT_EQ(seen[0].depth, 0u);
    expect_depth_first(seen);

    std::map<std::string, std::pair<WalkKind, std::size_t>> got;
    // `emplace` reports false for a path already present, which catches an entry yielded twice.
    for (const auto& s : seen) EXPECT_TRUE(got.emplace(s.path, std::pair(s.kind, s.depth)).second) << s.path;
    std::map<std::string, std::pair<WalkKind, std::size_t>> want = {
        {root_.string(), {WalkKind::folder, 0}},
        {(root_ / "a.mp3").string(), {WalkKind::file, 1}},
        {(root_ / "sub").string(), {WalkKind::folder, 1}},
        {(root_ / "sub/b.flac").string(), {WalkKind::file, 2}},
        {(root_ / "sub/deeper").string(), {WalkKind::folder, 2}},
        {(root_ / "sub/deeper/c.wav").string(), {WalkKind::file, 3}},
        {(root_ / "empty").string(), {WalkKind::folder, 1}},
        {(root_ / "z").string(), {WalkKind::folder, 1}},
        {(root_ / "z/y").string(), {WalkKind::folder, 2}},
        {(root_ / "z/y/x").string(), {WalkKind::folder, 3}},
        {(root_ / "z/y/x/w.txt").string(), {WalkKind::file, 4}},
    };
    EXPECT_EQ(got, want);
}

TEST_F(DirWalkTest, ARootWithATrailingSeparatorIsNotDoubled) {
    file("a.mp3");
    auto seen = walk(root_.string() + "/");
    // Only the root and a.mp3 are expected, with a single '/' between them in the child's path.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].path, root_.string() + "/a.mp3");
}

TEST_F(DirWalkTest, LinksAreYieldedButNeverEnteredExceptTheRoot) {
    file("music/a.mp3");
    file("outside/b.mp3");
    fs::create_directory_symlink(root_ / "outside", root_ / "music/link-to-folder");
    fs::create_symlink(root_ / "outside/b.mp3", root_ / "music/link-to-file.mp3");

    auto seen = walk((root_ / "music").string());
    std::map<std::string, WalkKind> got;
    // Keys drop the temporary folder's prefix, so the expected map can use short paths.
    for (const auto& s : seen) got[s.path.substr(root_.string().size())] = s.kind;
    EXPECT_EQ(got, (std::map<std::string, WalkKind>{{"/music", WalkKind::folder},
                                                     {"/music/a.mp3", WalkKind::file},
                                                     {"/music/link-to-folder", WalkKind::link},
                                                     {"/music/link-to-file.mp3", WalkKind::link}}));

    // A root that is itself a link is followed, and paths keep the link's text.
    auto through = walk((root_ / "music/link-to-folder").string());
    // The root link leads to `outside`, which holds only b.mp3, so the walk has two entries: the
    // root, reported as a folder, and the file, under the link's own path.
    ASSERT_EQ(through.size(), 2u);
    EXPECT_EQ(through[0].kind, WalkKind::folder);
    EXPECT_EQ(through[1].path, (root_ / "music/link-to-folder/b.mp3").string());
}

TEST_F(DirWalkTest, AFolderThatCannotBeOpenedGivesAnErrorEntryAndTheWalkGoesOn) {
    file("a/1.mp3");
    file("b/2.mp3");
    file("c/3.mp3");
    DirWalker walker(root_.string());
    std::vector<std::string> files;
    std::vector<std::string> errors;
    std::string removed;
    while (walker.next()) {
        // The first folder at depth 1 is removed as soon as it is yielded. Because a folder comes
        // before its contents, it has not been listed yet, so opening it fails with "no such file"
        // and gives exactly one error entry. The files in the other two folders are still found.
        if (walker.kind() == WalkKind::folder && walker.depth() == 1 && removed.empty()) {
            // Gone between its listing and its opening.
            removed = std::string(walker.path());
            fs::remove_all(removed);
        }
        if (walker.kind() == WalkKind::error) {
            errors.emplace_back(walker.path());
            EXPECT_EQ(walker.error(), std::errc::no_such_file_or_directory);
        }
        if (walker.kind() == WalkKind::file) files.emplace_back(walker.path());
    }
    EXPECT_EQ(errors, std::vector<std::string>{removed});
    EXPECT_EQ(files.size(), 2u);

    // A root that does not exist gives a single error entry and nothing else.
    auto missing = walk((root_ / "nothing-here").string());
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_EQ(missing[0].kind, WalkKind::error);
}

TEST_F(DirWalkTest, FewOpenFoldersKeepTheSameOrder) {
    std::string deep;
    // Fourteen nested levels, each with three files and one empty side folder, take more open
    // folders than 1, 2 or 10 allow. The walk must then buffer the oldest open folders.
    for (int level = 0; level < 14; ++level) {
        deep += "d" + std::to_string(level) + "/";
        for (int k = 0; k < 3; ++k) file(deep + "f" + std::to_string(k) + ".mp3");
        folder(deep + "side" + std::to_string(level));
    }
    // With 64 allowed, no folder is ever buffered, so this walk is the reference order.
    auto wide_open = walk(root_.string(), 64);
    for (std::size_t max_open : {std::size_t{1}, std::size_t{2}, std::size_t{10}}) {
        auto seen = walk(root_.string(), max_open);
        ASSERT_EQ(seen.size(), wide_open.size()) << max_open;
        for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].path, wide_open[i].path) << max_open;
    }
    expect_depth_first(wide_open);
}

TEST_F(DirWalkTest, SkippingAFolderLeavesOutItsSubtreeAndStatReadsSizeAndTime) {
    file("keep/a.mp3", "12345");
    file("drop/b.mp3");
    file("drop/inner/c.mp3");
    fs::create_symlink(root_ / "keep/a.mp3", root_ / "keep/link.mp3");
    // Sets only the modification time (`UTIME_OMIT` leaves the access time alone), giving `stat` a
    // known seconds and nanoseconds value to read back.
    ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / "keep/a.mp3").c_str(),
                          std::array<timespec, 2>{timespec{0, UTIME_OMIT}, timespec{1700000000, 123456789}}.data(), 0),
              0);

    DirWalker walker(root_.string());
    std::set<std::string> seen;
    while (walker.next()) {
        // `drop` is skipped when it is yielded: the folder itself is recorded, but b.mp3, inner
        // and c.mp3 never appear.
        if (walker.kind() == WalkKind::folder && walker.name() == "drop") walker.skip_current_folder();
        seen.insert(std::string(walker.path()).substr(root_.string().size()));
        if (walker.name() == "a.mp3") {
            auto st = walker.stat(false);
            ASSERT_TRUE(st.has_value());
            // Five bytes, from the content "12345".
            EXPECT_EQ(st->size, 5u);
            EXPECT_EQ(st->modified_seconds, 1700000000);
            EXPECT_EQ(st->modified_nanos, 123456789u);
            EXPECT_TRUE(st->is_regular_file);
        }
        if (walker.name() == "link.mp3") {
            EXPECT_EQ(walker.kind(), WalkKind::link);
            // Without following, `stat` describes the link itself, which is not a regular file.
            // Following it reaches a.mp3 and its 5 bytes.
            EXPECT_FALSE(walker.stat(false)->is_regular_file);
            EXPECT_EQ(walker.stat(true)->size, 5u);
        }
    }
    // The root appears as the empty string once its own prefix is cut off.
    EXPECT_EQ(seen, (std::set<std::string>{"", "/keep", "/keep/a.mp3", "/keep/link.mp3", "/drop"}));
}

}  // namespace
}  // namespace selvras
