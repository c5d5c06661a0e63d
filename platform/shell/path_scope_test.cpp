/*
 * Tests PathScope against a real temporary tree. path_is_within compares whole path components,
 * and resolve canonicalises a path, admitting it only when the result exists and lies inside an
 * allowed folder or is an allowed single file.
 */
#include "platform/shell/path_scope.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace selvras {
namespace {

namespace fs = std::filesystem;

class TempTree : public ::testing::Test {
protected:
    void SetUp() override {
        // The temporary directory is canonicalised so that expected paths built from root_ equal
        // the canonical paths resolve returns. The seed and test name keep each test's tree apart.
        root_ = fs::canonical(fs::temp_directory_path()) /
                ("selvras-scope-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier run with the same seed and test name left behind.
        fs::remove_all(root_);
        fs::create_directories(root_ / "music" / "house");
        fs::create_directories(root_ / "music2");
        fs::create_directories(root_ / "private");
        std::ofstream(root_ / "music" / "house" / "a.mp3") << "a";
        std::ofstream(root_ / "music2" / "b.mp3") << "b";
        std::ofstream(root_ / "private" / "secret.txt") << "s";
        // Both links sit inside music but point into private, so only canonicalisation shows that
        // they lead out.
        fs::create_directory_symlink(root_ / "private", root_ / "music" / "escape");
        fs::create_symlink(root_ / "private" / "secret.txt", root_ / "music" / "secret-link.mp3");
    }
    void TearDown() override { fs::remove_all(root_); }
    fs::path root_;
};

TEST(PathIsWithin, ComparesWholeComponents) {
    struct Case {
        const char* path;
        const char* root;
        bool within;
    };
    // "/music2/a.mp3" shares the text prefix "/music" yet lies outside it. "/Music" shows the
    // comparison is case-sensitive, and a trailing slash on the root changes nothing.
    for (const Case& c : {Case{"/music", "/music", true}, Case{"/music/a/b.mp3", "/music", true},
                          Case{"/music2/a.mp3", "/music", false}, Case{"/mus", "/music", false},
                          Case{"/Music/a.mp3", "/music", false}, Case{"/a.mp3", "/", true},
                          Case{"/music/a.mp3", "/music/", true}}) {
        EXPECT_EQ(path_is_within(c.path, c.root), c.within) << c.path << " in " << c.root;
    }
}

TEST_F(TempTree, ResolveAdmitsOnlyWhatLiesInsideAfterCanonicalisation) {
    PathScope scope;
    scope.replace_folders({root_ / "music"});
    EXPECT_EQ(scope.resolve(root_ / "music" / "house" / "a.mp3").value(), root_ / "music" / "house" / "a.mp3");
    // The ".." stays inside music, so the path resolves to its plain canonical form.
    EXPECT_EQ(scope.resolve(root_ / "music" / "house" / ".." / "house" / "a.mp3").value(),
              root_ / "music" / "house" / "a.mp3");
    // ".." and links that lead out of the folder are refused.
    EXPECT_FALSE(scope.resolve(root_ / "music" / ".." / "private" / "secret.txt"));
    EXPECT_FALSE(scope.resolve(root_ / "music" / "escape" / "secret.txt"));
    EXPECT_FALSE(scope.resolve(root_ / "music" / "secret-link.mp3"));
    EXPECT_FALSE(scope.resolve(root_ / "music2" / "b.mp3"));
    // A file that does not exist is refused, so only existing paths resolve.
    EXPECT_FALSE(scope.resolve(root_ / "music" / "missing.mp3"));
    // A relative path is refused, and so is the empty path.
    EXPECT_FALSE(scope.resolve("music/house/a.mp3"));
    EXPECT_FALSE(scope.resolve(""));
}

TEST_F(TempTree, ReplacingFoldersDropsTheOldOnesAndSinglePicks) {
    PathScope scope;
    scope.replace_folders({root_ / "music", root_ / "music2"});
    scope.allow_file(root_ / "private" / "secret.txt");
    EXPECT_TRUE(scope.resolve(root_ / "music2" / "b.mp3"));
    EXPECT_TRUE(scope.resolve(root_ / "private" / "secret.txt"));
    // Replacing the folders also drops the single file admitted with allow_file.
    scope.replace_folders({root_ / "music"});
    EXPECT_FALSE(scope.resolve(root_ / "music2" / "b.mp3"));
    EXPECT_FALSE(scope.resolve(root_ / "private" / "secret.txt"));
    EXPECT_TRUE(scope.resolve(root_ / "music" / "house" / "a.mp3"));
    scope.allow_folder(root_ / "music2");
    // Allowing the same folder twice keeps one entry, so music and music2 make two.
    scope.allow_folder(root_ / "music2");
    EXPECT_EQ(scope.folders().size(), 2u);
}

TEST(PathScope, EmptyScopeAdmitsNothing) {
    PathScope scope;
    // With no folders and no files, even the root is refused.
    EXPECT_FALSE(scope.resolve("/"));
    EXPECT_FALSE(scope.contains("/etc/passwd"));
}

}  // namespace
}  // namespace selvras
