/*
 * Tests for the file helpers, each in its own temporary folder: heads are read only from regular
 * files, new files refuse an existing name and replace an old one whole, and an exact mode is kept
 * in spite of the umask.
 */
#include "platform/fs/file_io.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace selvras {
namespace {

namespace fs = std::filesystem;

class FileIoTest : public ::testing::Test {
protected:
    FileIoTest() {
        char pattern[] = "/tmp/file-io-XXXXXX";
        dir_ = ::mkdtemp(pattern);
    }
    ~FileIoTest() override { fs::remove_all(dir_); }
    std::string at(const std::string& name) const { return (dir_ / name).string(); }

    fs::path dir_;
};

TEST_F(FileIoTest, ReadsTheHeadOfRegularFilesOnly) {
    std::ofstream(at("song.mp3")) << "ID3 and more";
    std::array<std::uint8_t, 6> head{};
    // The 6-byte buffer takes the first 6 of the file's 12 bytes.
    auto n = read_file_head(at("song.mp3"), head);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, 6u);
    EXPECT_EQ(std::string(head.begin(), head.end()), "ID3 an");

    std::array<std::uint8_t, 64> big{};
    EXPECT_EQ(read_file_head(at("song.mp3"), big).value(), 12u);

    fs::create_symlink(at("song.mp3"), at("link.mp3"));
    ASSERT_EQ(::mkfifo(at("pipe.mp3").c_str(), 0600), 0);
    fs::create_directory(at("folder.mp3"));
    // Each is refused for its own reason: the link by `O_NOFOLLOW`, the pipe and the folder by the
    // regular-file check after opening, and the missing file by the open itself.
    for (const char* refused : {"link.mp3", "pipe.mp3", "folder.mp3", "missing.mp3"}) {
        EXPECT_FALSE(read_file_head(at(refused), big).has_value()) << refused;
    }
}

TEST_F(FileIoTest, NewFilesAreWrittenWholeAndReplaceTheOldName) {
    std::string text = "[1,2,3]";
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    // An empty `error_code` converts to false, so `EXPECT_FALSE` means success.
    EXPECT_FALSE(write_new_file_synced(at("a.tmp"), bytes));
    EXPECT_EQ(write_new_file_synced(at("a.tmp"), bytes), std::errc::file_exists);
    std::ofstream(at("a.json")) << "old";
    EXPECT_FALSE(replace_file_synced(at("a.tmp"), at("a.json")));
    EXPECT_EQ(read_whole_file(at("a.json")).value(), text);
    EXPECT_FALSE(fs::exists(at("a.tmp")));

    EXPECT_EQ(read_whole_file(at("gone.json")).error(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(write_new_file_synced(at("no/such/folder.tmp"), bytes), std::errc::no_such_file_or_directory);
}

TEST_F(FileIoTest, AnExactModeIsNotNarrowedByTheUmask) {
    std::array<std::uint8_t, 4> bytes{'#', '!', '/', 'x'};
    // Under umask 0177, the plain file's 0644 becomes 0600, while the exact 0700 is set in full.
    // The umask is put back before any assertion can end the test.
    mode_t before = ::umask(0177);
    std::error_code exact = write_new_file_synced(at("installer"), bytes, 0700);
    std::error_code plain = write_new_file_synced(at("plain"), bytes);
    ::umask(before);
    ASSERT_FALSE(exact) << exact.message();
    ASSERT_FALSE(plain) << plain.message();
    struct stat st {};
    ASSERT_EQ(::stat(at("installer").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(at("plain").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(write_new_file_synced(at("installer"), bytes, 0700), std::errc::file_exists);
}

}  // namespace
}  // namespace selvras
