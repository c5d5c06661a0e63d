/*
 * Tests that the identity is made once with mode 0600 and no temporary file left behind, and that
 * restarts yield the same key. They check that any 32 bytes are accepted as the seed while other
 * lengths are refused without touching the file. They also check that an unreadable key or an
 * unwritable folder fails with the operating system's text and leaves the folder unchanged.
 */
#include "app/p2p/identity.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/library/library_test_support.hpp"
#include "platform/fs/file_io.hpp"

namespace selvras::p2p {
namespace {

namespace fs = std::filesystem;
using library::testing::ModesBindThisThread;
using library::testing::TempFolder;

// Sorted, so comparisons do not depend on directory order.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(Identity, MadeOnceKeptOwnerOnlyAndTheSameOnEveryStart) {
    TempFolder temp;
    auto first = load_or_create_identity(temp.path());
    ASSERT_TRUE(first) << first.error();
    const auto file = temp.path() / identity_file_name;
    EXPECT_EQ(fs::file_size(file), 32u);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{"identity.key"});  // no temporary left

    auto again = load_or_create_identity(temp.path());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->public_key(), first->public_key());
    // The file holds exactly the raw 32-byte seed.
    EXPECT_EQ(*read_whole_file(file.string()),
              std::string(reinterpret_cast<const char*>(first->to_bytes().data()), 32));
}

TEST(Identity, AnyThirtyTwoBytesAreTheKeyAndOtherLengthsAreRefusedUntouched) {
    // Lengths just around 32, plus an empty file, which is refused rather than replaced.
    for (std::size_t length : {0u, 31u, 32u, 33u}) {
        TempFolder temp;
        std::string bytes(length, '\0');
        // An arbitrary pattern, so any 32 bytes must load, not only generated ones.
        for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(i * 37 + 5);
        const auto file = temp.write("identity.key", bytes);
        for (int start = 0; start < 2; ++start) {
            auto key = load_or_create_identity(temp.path());
            if (length == 32) {
                ASSERT_TRUE(key);
                std::array<std::uint8_t, 32> seed{};
                std::memcpy(seed.data(), bytes.data(), 32);
                EXPECT_EQ(key->public_key(), pellix::SecretKey::from_bytes(seed).public_key());
            } else {
                EXPECT_EQ(key.error(), "invalid local P2P identity") << length;
            }
            // Checked after each of two starts, so a refused file is never rewritten.
            EXPECT_EQ(*read_whole_file(file), bytes) << length;
        }
    }
}

// A key that cannot be read is not replaced (the identifier would be lost),
// and a folder that cannot be written leaves nothing behind.
TEST(Identity, FailuresLeaveTheFolderAsItWas) {
    ModesBindThisThread modes;
    TempFolder unreadable;
    const auto key = unreadable.write("identity.key", std::string(32, 'k'));
    // The read now fails with EACCES, which must not be taken for a missing key.
    fs::permissions(key, fs::perms::none);
    EXPECT_EQ(load_or_create_identity(unreadable.path()).error(), "Permission denied (os error 13)");
    // Read access is restored only to check the file's content.
    fs::permissions(key, fs::perms::owner_read);
    EXPECT_EQ(*read_whole_file(key), std::string(32, 'k'));

    TempFolder read_only;
    // The folder is readable but not writable, so writing the temporary fails; once access is
    // restored it must still be empty.
    fs::permissions(read_only.path(), fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(load_or_create_identity(read_only.path()).error(), "Permission denied (os error 13)");
    fs::permissions(read_only.path(), fs::perms::owner_all);
    EXPECT_TRUE(names_in(read_only.path()).empty());
}

}  // namespace
}  // namespace selvras::p2p
