/*
 * Tests the shared media-library rules with tables of paths, names and identities. Real files in a
 * temporary folder then exercise join_relative_path (link targets, modification times) and
 * count_media_files (the limit, links, non-media files).
 */
#include "app/library/media_files.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "app/library/library_test_support.hpp"

namespace selvras::library {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

TEST(MediaFiles, MediaFilesAreKnownByTheirExtensionAlone) {
    struct Case {
        std::string_view path;
        bool media;
    };
    // The cases cover case-insensitive extensions, a trailing "/", names that only start with a
    // dot, extensions over 4 bytes, non-UTF-8 bytes, and a valid UTF-8 "ä" that is not ASCII.
    for (const Case& c : {Case{"Track.MP3", true}, {"Song.FLAC", true}, {"clip.M2TS", true}, {"set.Flac", true},
                          {"/music/a/b.wav", true}, {"x.tar.aiff", true}, {"a..mp3", true}, {"dir.mp3/", true},
                          {"Track.mp3.part", false}, {".mp3", false}, {"readme", false}, {"track.", false},
                          {"", false}, {"..", false}, {"/", false}, {"a.mp33", false}, {"a.mp\xff", false},
                          {"a.m\xc3\xa4", false}, {"/music/.flac", false}}) {
        EXPECT_EQ(is_supported_media_file(c.path), c.media) << c.path;
    }
    // Each listed extension is accepted in lower case.
    for (std::string_view extension : MEDIA_EXTENSIONS) {
        EXPECT_TRUE(is_supported_media_file("a." + std::string(extension))) << extension;
    }
}

TEST(MediaFiles, SystemFoldersAreSkippedBelowTheRootOnly) {
    struct Case {
        std::string_view path;
        std::string_view root;
        bool skipped;
    };
    for (const Case& c : {
             // The system names match in any letter case only below the root. The root itself is
             // compared lexically, so it is never skipped. A non-UTF-8 name and ".." are skipped.
             Case{"/m/$RECYCLE.BIN", "/m", true},
             {"/m/a/System Volume Information", "/m", true},
             {"/m/.Trashes", "/m/", true},
             {"/m/.fseventsd", "/m", true},
             {"/m/.Spotlight-V100", "/m", true},
             {"/m/.TemporaryItems", "/m", true},
             {"/m/Music", "/m", false},
             {"/m/$RECYCLE.BIN", "/m/$RECYCLE.BIN", false},
             {"/m/$RECYCLE.BIN/", "/m//$RECYCLE.BIN", false},
             {"/m/bad\xff", "/m", true},
             {"/m/..", "/m", true},
         }) {
        EXPECT_EQ(is_skipped_system_folder(c.path, c.root), c.skipped) << c.path << " in " << c.root;
    }
}

TEST(MediaFiles, IdentitiesAndDownloadNames) {
    EXPECT_TRUE(is_valid_identity(std::string(64, 'a')));
    // A UUID's text passes because it has only letters, digits and "-".
    EXPECT_TRUE(is_valid_identity("0f8fad5b-d9cb-469f-a165-70867728950e"));
    for (std::string_view bad : {"", "a_b", "a b", "caf\xc3\xa9", "a/b", "a.b"}) EXPECT_FALSE(is_valid_identity(bad)) << bad;
    EXPECT_FALSE(is_valid_identity(std::string(65, 'a')));

    for (std::string_view good : {"a.mp3", "Intro.mp3", "caf\xc3\xa9 mix.flac", "a b.wav"}) {
        EXPECT_TRUE(is_valid_download_file_name(good)) << good;
    }
    // 237 + 4 makes 241 bytes, one over the limit; the substring at the end of the test has 240
    // and passes. "\xc2\x85" is U+0085, a C1 control.
    std::string long_name = std::string(237, 'a') + ".mp3";
    for (std::string_view bad : std::initializer_list<std::string_view>{
             long_name, "sub/a.mp3", "..", ".", "a\tb.mp3", "a.txt", "", "a\x7f.mp3", "a\xc2\x85.mp3", "a\xff.mp3",
             "a.mp3/"}) {
        EXPECT_FALSE(is_valid_download_file_name(bad)) << bad;
    }
    EXPECT_TRUE(is_valid_download_file_name(long_name.substr(1)));

    // The 15-character identity is cut to its first 12 characters.
    EXPECT_EQ(download_file_name("abcdefgh2345xyz", "Intro.mp3").value(), "abcdefgh2345-Intro.mp3");
    // In order: too short at 11, then the digits 1, 8 and 0 outside base32, then an upper-case
    // letter.
    for (std::string_view identity : {"abcdefgh234", "abcdefgh2341", "abcdefgh2348", "abcdefgh2340", "Abcdefgh2345"}) {
        EXPECT_EQ(download_file_name(identity, "Intro.mp3").error(), "invalid download identity") << identity;
    }
    // A bad name gives the same error text as a bad identity.
    EXPECT_EQ(download_file_name("abcdefgh2345", "Intro.txt").error(), "invalid download identity");
}

TEST(MediaFiles, ModificationTimesAndPathComparisons) {
    // 123456789 ns adds 123 ms.
    EXPECT_EQ(modified_at_ms(1700000000, 123456789), static_cast<json::u128>(1700000000123));
    EXPECT_EQ(modified_at_ms(0, 999999), 0u);
    EXPECT_EQ(modified_at_ms(-1, 500000000), 0u);

    EXPECT_TRUE(path_lies_within("/music/a/b.mp3", "/music"));
    EXPECT_TRUE(path_lies_within("/music/a/b.mp3", "/music/"));
    EXPECT_TRUE(path_lies_within("/music", "/music"));
    EXPECT_FALSE(path_lies_within("/musical/b.mp3", "/music"));
    EXPECT_FALSE(path_lies_within("/music", "/music/a"));
    // Components are compared byte for byte, so letter case matters.
    EXPECT_FALSE(path_lies_within("/Music/a.mp3", "/music"));
    // Repeated separators, "." parts and a trailing separator make no difference.
    EXPECT_TRUE(same_path("/a//b/./c/", "/a/b/c"));
    EXPECT_FALSE(same_path("/a/b", "/a/b/c"));

    EXPECT_EQ(lossy_text("ok \xc3\xa9"), "ok \xc3\xa9");
    // The lone "\xff" and the cut-short "\xe2\x82" each become one U+FFFD.
    EXPECT_EQ(lossy_text("a\xff" "b\xe2\x82"), "a\xef\xbf\xbd" "b\xef\xbf\xbd");
}

TEST(MediaFiles, TheRelativePathAndFirstRecordOfAScannedFile) {
    TempFolder temp;
    std::string file = temp.write("music/Deep House/set 1.mp3", "12345678");
    // 999999999 ns adds 999 ms to the expected time below.
    testing::set_modified(file, 1600000000, 999999999);
    std::string root = temp.at("music");

    auto joined = join_relative_path(root, file);
    ASSERT_TRUE(joined.has_value());
    EXPECT_EQ(joined->first, "Deep House/set 1.mp3");
    // A valid UTF-8 path is returned unchanged.
    EXPECT_EQ(joined->second.path, file);
    EXPECT_EQ(joined->second.file_name, "set 1.mp3");
    EXPECT_EQ(joined->second.bytes, 8u);
    EXPECT_EQ(joined->second.modified_at_ms, static_cast<json::u128>(1600000000999));
    EXPECT_EQ(joined->second.metadata, MediaMetadata{});

    // A trailing "/" on the root changes nothing.
    EXPECT_EQ(join_relative_path(root + "/", file)->first, "Deep House/set 1.mp3");
    EXPECT_FALSE(join_relative_path(temp.at("other"), file).has_value());
    // The file does not exist, so the stat fails and there is no record.
    EXPECT_FALSE(join_relative_path(root, root + "/gone.mp3").has_value());
    EXPECT_FALSE(join_relative_path(file, file).has_value());  // nothing below the root

    // A link is described by its target.
    fs::create_symlink(file, root + "/link.mp3");
    // The record reports the target's 8 bytes.
    EXPECT_EQ(join_relative_path(root, root + "/link.mp3")->second.bytes, 8u);
    // A name that is not UTF-8 gives no record.
    std::string bad = temp.write("music/bad\xff.mp3");
    EXPECT_FALSE(join_relative_path(root, bad).has_value());
}

TEST(MediaFiles, TheCountStopsAtTheLimitAndLeavesOutLinksAndOtherFiles) {
    TempFolder temp;
    // 999 MP3 files spread over 7 folders, plus 2000 text files, stay under the limit. The folder
    // link and the file link added below must not add to the count.
    for (int i = 0; i < 999; ++i) temp.write("few/" + std::to_string(i % 7) + "/t" + std::to_string(i) + ".mp3");
    for (int i = 0; i < 2000; ++i) temp.write("few/notes/n" + std::to_string(i) + ".txt");
    temp.write("many/a/x.flac");
    // With x.flac that makes 1201 media files, so the count stops at 1001.
    for (int i = 0; i < 1200; ++i) temp.write("many/t" + std::to_string(i) + ".MP3");
    fs::create_directory_symlink(temp.at("many"), temp.at("few/link-to-many"));
    fs::create_symlink(temp.at("many/t1.MP3"), temp.at("few/link.mp3"));

    EXPECT_EQ(count_media_files(temp.at("few")), 999u);
    EXPECT_EQ(count_media_files(temp.at("many")), MEDIA_COUNT_LIMIT);
    EXPECT_EQ(count_media_files(temp.at("missing")), 0u);
}

}  // namespace
}  // namespace selvras::library
