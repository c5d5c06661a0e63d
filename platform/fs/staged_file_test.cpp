/*
 * Tests for StagedFile: the final name keeps its old content until commit, commit sets the exact
 * mode and removes the temporary name, an uncommitted file is removed when dropped, and create
 * refuses an existing name or a missing folder.
 */
#include "platform/fs/staged_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace selvras {
namespace {

namespace fs = std::filesystem;

class StagedFileTest : public ::testing::Test {
protected:
    StagedFileTest() {
        char pattern[] = "/tmp/staged-file-XXXXXX";
        dir_ = ::mkdtemp(pattern);
    }
    ~StagedFileTest() override { fs::remove_all(dir_); }

    static std::string slurp(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    static unsigned mode_of(const fs::path& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    }

    fs::path dir_;
};

TEST_F(StagedFileTest, TakesItsFinalNameAndModeOnlyWhenCommitted) {
    std::ofstream(dir_ / "installer") << "the old one";
    // 0600 is untouched by umask 0177, so the temporary file gets 0600 in full.
    mode_t before = ::umask(0177);  // would take the owner's execute bit from a plain create
    auto file = StagedFile::create(dir_ / ".installer.part");
    ::umask(before);
    ASSERT_TRUE(file.has_value()) << file.error().message();
    EXPECT_EQ(mode_of(dir_ / ".installer.part"), 0600u);
    ASSERT_FALSE(file->append("#!/bin/sh\n"));
    ASSERT_FALSE(file->append("echo new\n"));
    // 19 is the 10 bytes of "#!/bin/sh\n" plus the 9 of "echo new\n".
    EXPECT_EQ(file->size(), 19u);
    EXPECT_EQ(slurp(dir_ / "installer"), "the old one");
    ASSERT_FALSE(file->commit(dir_ / "installer", 0700));
    EXPECT_EQ(slurp(dir_ / "installer"), "#!/bin/sh\necho new\n");
    EXPECT_EQ(mode_of(dir_ / "installer"), 0700u);
    EXPECT_FALSE(fs::exists(dir_ / ".installer.part"));
}

TEST_F(StagedFileTest, AnUnfinishedFileIsRemovedAndAnExistingNameRefused) {
    {
        auto file = StagedFile::create(dir_ / "partial");
        ASSERT_TRUE(file.has_value());
        ASSERT_FALSE(file->append("half of it"));
        // After the move, only `moved` owns the file; when the block ends it removes the file,
        // while the moved-from object leaves it alone.
        StagedFile moved = std::move(*file);
        EXPECT_TRUE(fs::exists(dir_ / "partial"));
    }
    EXPECT_FALSE(fs::exists(dir_ / "partial"));
    std::ofstream(dir_ / "taken") << "x";
    auto taken = StagedFile::create(dir_ / "taken");
    ASSERT_FALSE(taken.has_value());
    EXPECT_EQ(taken.error(), std::errc::file_exists);
    EXPECT_EQ(StagedFile::create(dir_ / "no" / "folder").error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace selvras
