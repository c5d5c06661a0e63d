/*
 * Tests the share checks on a temporary tree. The tree holds a Music root with media, non-media, a
 * non-UTF-8 name, a folder and a pipe named like media, links into and out of the root, and a
 * Music2 sibling. It then tests the link-free reopening after components are swapped for links.
 * Last, it tests SharedFiles admitting a hash only while its file keeps its identity, and across a
 * reload.
 */
#include "app/p2p/share_checks.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/library/library_test_support.hpp"
#include "app/p2p/shared_files.hpp"

namespace selvras::p2p {
namespace {

namespace fs = std::filesystem;
using library::testing::TempFolder;

// The fixture builds the tree afresh for each test; the only root is the canonical Music folder,
// since the roots the check compares against are canonical.
class ShareChecksTest : public ::testing::Test {
protected:
    void SetUp() override {
        temp_.write("Music/a.mp3", "a");
        temp_.write("Music/Track.MP3", "t");
        temp_.write("Music/clip.M4V", "c");
        temp_.write("Music/notes.txt", "n");
        temp_.write("Music/noext", "n");
        temp_.write("Music/\xff\xfe.mp3", "bytes");  // not UTF-8: the share's name check refuses it later
        // A folder with a media extension shows that the extension alone does not pass.
        fs::create_directories(temp_.at("Music/folder.mp3"));
        temp_.write("Music2/b.mp3", "b");
        temp_.write("Outside/c.mp3", "c");
        fs::create_symlink("../Outside/c.mp3", temp_.at("Music/link-out.mp3"));
        fs::create_symlink("../Music/a.mp3", temp_.at("Outside/link-in.mp3"));
        ::mkfifo(temp_.at("Music/pipe.mp3").c_str(), 0600);
        roots_ = {fs::canonical(temp_.at("Music"))};
    }

    TempFolder temp_;
    std::vector<fs::path> roots_;
};

TEST_F(ShareChecksTest, OnlyMediaFilesUnderAnAuthorisedFolderPass) {
    struct Case {
        std::string path;
        std::string expected;  // the canonical file's name, or the failure
    };
    const std::string media(not_a_media_file);
    const std::string outside(outside_authorized_folders);
    // On success each case expects the canonical file's name, so the link into Music passes under
    // its target's name, a.mp3.
    const std::vector<Case> cases = {
        {"Music/a.mp3", "a.mp3"},
        {"Music/../Music/./a.mp3", "a.mp3"},
        {"Music/Track.MP3", "Track.MP3"},
        {"Music/clip.M4V", "clip.M4V"},
        {"Music/\xff\xfe.mp3", "\xff\xfe.mp3"},
        {"Outside/link-in.mp3", "a.mp3"},  // a link into the folder: the target counts
        {"Music/link-out.mp3", outside},   // a link out of it
        {"Music2/b.mp3", outside},         // /Music does not admit /Music2
        {"Music/notes.txt", media},
        {"Music/noext", media},
        {"Music/folder.mp3", media},
        {"Music/pipe.mp3", media},
        {"Music/missing.mp3", "No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        auto checked = check_share_candidate(temp_.at(c.path), roots_);
        EXPECT_EQ(checked ? checked->path.filename().string() : checked.error(), c.expected) << c.path;
    }
    // With no roots, no path lies within a root.
    EXPECT_EQ(check_share_candidate(temp_.at("Music/a.mp3"), {}).error(), outside);
    auto a = check_share_candidate(temp_.at("Music/a.mp3"), roots_);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->path, fs::canonical(temp_.at("Music/a.mp3")));
    // The size is the one byte written to a.mp3.
    EXPECT_EQ(a->identity.size, 1u);
}

// A folder on the canonical path swapped for a link after the check is not
// followed when the file is opened again.
TEST_F(ShareChecksTest, TheFileIsReachedWithoutLinks) {
    // The file lies one folder deeper, so a folder component on its path can be swapped.
    temp_.write("Music/sub/d.mp3", "d");
    auto checked = check_share_candidate(temp_.at("Music/sub/d.mp3"), roots_);
    ASSERT_TRUE(checked);
    // Reopening the untouched path gives the same identity the check found.
    EXPECT_EQ(identify_without_links(checked->path).value(), checked->identity);

    // The folder moves out and a link to it takes its place, so the canonical path now crosses a
    // link at "sub".
    fs::rename(temp_.at("Music/sub"), temp_.at("Outside/sub"));
    fs::create_symlink("../Outside/sub", temp_.at("Music/sub"));
    EXPECT_EQ(identify_without_links(checked->path).error(), std::errc::too_many_symbolic_link_levels);

    // The folders are real again and only the last component is a link, which the final open's
    // O_NOFOLLOW refuses.
    fs::remove(temp_.at("Music/sub"));
    fs::create_directories(temp_.at("Music/sub"));
    fs::create_symlink("../../Outside/sub/d.mp3", temp_.at("Music/sub/d.mp3"));
    EXPECT_EQ(identify_without_links(checked->path).error(), std::errc::too_many_symbolic_link_levels);
}

TEST_F(ShareChecksTest, ASharedFileIsServedOnlyWhileItIsUnchanged) {
    // Two keys that differ in their first byte; only `shared` is added.
    const ContentHash shared{1};
    const ContentHash other{2};
    auto checked = check_share_candidate(temp_.at("Music/a.mp3"), roots_);
    ASSERT_TRUE(checked);
    {
        auto files = SharedFiles::load(temp_.path());
        EXPECT_FALSE(files->admits(shared));
        // add answers an empty error code on success, so ASSERT_FALSE means the list was written.
        ASSERT_FALSE(files->add(shared, checked->path, checked->identity));
        EXPECT_TRUE(files->admits(shared));
        EXPECT_FALSE(files->admits(other));
    }
    // The list survives a restart.
    auto files = SharedFiles::load(temp_.path());
    EXPECT_TRUE(files->admits(shared));

    // The length stays the same but the modification time changes, so the identity differs and the
    // hash stops being admitted.
    library::testing::set_modified(checked->path, 1000, 0);  // edited: same length, new time
    EXPECT_FALSE(files->admits(shared));
    library::testing::set_modified(checked->path, checked->identity.modified_seconds, checked->identity.modified_nanos);
    // Restoring the old time restores the identity, since the inode and size are unchanged.
    EXPECT_TRUE(files->admits(shared));
    temp_.write("Music/a.mp3", "ab");  // grown
    // The file now holds two bytes, so its size no longer matches.
    EXPECT_FALSE(files->admits(shared));

    // A damaged list starts empty instead of failing the node.
    temp_.write(std::string(shared_files_name), "{not json");
    // The parse fails quietly and load keeps an empty list.
    EXPECT_FALSE(SharedFiles::load(temp_.path())->admits(shared));
}

}  // namespace
}  // namespace selvras::p2p
