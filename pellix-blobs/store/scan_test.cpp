/*
 * Checks path_to_parts against a table of accepted and rejected relative paths. It also checks
 * FolderScan against real folders built under a fresh temporary directory: which entries become
 * names, how the prefix is joined, and that a bad name or a missing root yields an error item
 * without stopping the rest.
 */
#include "pellix-blobs/store/scan.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

namespace pellix::blobs {
namespace {

namespace fs = std::filesystem;

TEST(PathToParts, AcceptsOnlyPlainNames) {
    struct Case {
        std::string path;
        std::vector<std::string> parts;
        std::string error;
    };
    // An empty expected error means the path must succeed with exactly those parts.
    // "crates/house/" shows that the empty element after a trailing separator is dropped, and ""
    // gives no parts and no error.
    const std::vector<Case> cases = {
        {"track.mp3", {"track.mp3"}, ""},
        {"crates/house/track.mp3", {"crates", "house", "track.mp3"}, ""},
        {"crates/house/", {"crates", "house"}, ""},
        {"", {}, ""},
        {"/etc/passwd", {}, "invalid path component RootDir"},
        {"../outside", {}, "invalid path component ParentDir"},
        {"a/../b", {}, "invalid path component ParentDir"},
        {"./a", {}, "invalid path component CurDir"},
        {"a\\b.mp3", {}, "invalid path component \"a\\\\b.mp3\""},
        {"dir/\xff\xfe.mp3", {}, "invalid character in path"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = path_to_parts(c.path);
        if (c.error.empty()) {
            ASSERT_TRUE(r.has_value()) << r.error().message;
            EXPECT_EQ(*r, c.parts);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().message, c.error);
        }
    }
}

class FolderScanTest : public ::testing::Test {
protected:
    FolderScanTest() {
        // mkdtemp replaces the XXXXXX with a unique suffix, so each test gets its own folder, and
        // the destructor removes it with everything inside.
        char tmpl[] = "/tmp/pellix_scan_XXXXXX";
        EXPECT_NE(::mkdtemp(tmpl), nullptr);
        root = tmpl;
    }
    ~FolderScanTest() override { fs::remove_all(root); }

    void file(const fs::path& relative) {
        fs::create_directories((root / relative).parent_path());
        // The temporary stream is closed at the end of the statement, so the file is fully written
        // before any scan.
        std::ofstream(root / relative) << "bytes";
    }
    // Names and whether each path is the file under the root.
    std::vector<std::string> names(const std::optional<std::string>& prefix) {
        FolderScan scan(root, prefix);
        std::vector<std::string> out;
        for (auto& item : collect_scan_results(scan)) {
            if (!item) {
                out.push_back("error: " + item.error().message);
                continue;
            }
            EXPECT_TRUE(fs::is_regular_file(item->path)) << item->path;
            // The name must be the path below the root in '/' form. With a prefix, the prefix and
            // its '/' are skipped first: prefix "my crate" drops 9 characters.
            EXPECT_EQ(fs::relative(item->path, root).generic_string(),
                      prefix ? item->name.substr(prefix->size() + 1) : item->name);
            out.push_back(item->name);
        }
        // Sorting makes the checks independent of directory listing order. Errors sort by their
        // "error: " text, so "a.mp3" < "error: …" < "z/b.mp3".
        std::sort(out.begin(), out.end());
        return out;
    }

    fs::path root;
};

TEST_F(FolderScanTest, NamesRegularFilesByTheirPathBelowTheFolder) {
    EXPECT_TRUE(names(std::nullopt).empty());
    fs::create_directories(root / "empty" / "deeper");
    fs::create_directory_symlink(root / "empty", root / "link-to-folder");
    // The link to a folder is not followed, so the empty folders still give no names.
    EXPECT_TRUE(names(std::nullopt).empty());  // only folders and links

    file("top.mp3");
    file("crates/house/track.flac");
    fs::create_symlink(root / "top.mp3", root / "crates" / "link.mp3");
    // The links, including one pointing outside the root, and the FIFO are all left out. Only the
    // two real files are named.
    fs::create_symlink("/etc/hostname", root / "outside.txt");
    ASSERT_EQ(::mkfifo((root / "crates" / "pipe").c_str(), 0600), 0);
    EXPECT_EQ(names(std::nullopt), (std::vector<std::string>{"crates/house/track.flac", "top.mp3"}));
    EXPECT_EQ(names("my crate"), (std::vector<std::string>{"my crate/crates/house/track.flac", "my crate/top.mp3"}));
}

TEST_F(FolderScanTest, ABadNameFailsItsItemAndTheWalkGoesOn) {
    file("a.mp3");
    file("sub/\xff\xfe.mp3");
    file("sub/back\\slash.mp3");
    file("z/b.mp3");
    EXPECT_EQ(names(std::nullopt),
              (std::vector<std::string>{"a.mp3", "error: invalid character in path",
                                        "error: invalid path component \"back\\\\slash.mp3\"", "z/b.mp3"}));
    // A missing root yields exactly one NotFound item and then the end of the walk.
    FolderScan missing(root / "nowhere", std::nullopt);
    auto first = missing.next();
    ASSERT_TRUE(first.has_value());
    ASSERT_FALSE(first->has_value());
    EXPECT_EQ(first->error().kind, IoKind::NotFound);
    EXPECT_FALSE(missing.next().has_value());
}

}  // namespace
}  // namespace pellix::blobs
