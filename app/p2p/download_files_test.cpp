/*
 * Tests the download folder's file steps against a real temporary folder and, for crash safety,
 * against a simulated disk that can lose power. They check that one read yields both hashes across
 * buffer boundaries and that links and folders are refused. They check that publishing never
 * replaces or writes through whatever has the final name, and that a power cut at any step leaves
 * the final name absent or whole. They also check which staging names a sweep removes.
 */
#include "app/p2p/download_files.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "app/library/library_test_support.hpp"
#include "pellix-blobs/store/testing/sim_file_system.hpp"
#include "platform/fs/file_io.hpp"
#include "platform/sha256/sha256.hpp"

namespace selvras::p2p {
namespace {

namespace fs = std::filesystem;
using library::testing::TempFolder;

std::string pattern(std::size_t length) {
    std::string out(length, '\0');
    // Byte i is (i*7 + i/1000) mod 251; e.g. i = 3 gives 21 and i = 1000 gives 7001 mod 251 = 224.
    // This varying content makes a dropped or misplaced piece change the hashes.
    for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<char>((i * 7 + i / 1000) % 251);
    return out;
}

TEST(DownloadFiles, OneReadGivesBothHashesOfTheWholeFile) {
    TempFolder temp;
    // Covers each boundary of the read loop: empty, one byte, exactly one buffer, one byte past a
    // buffer, and several buffers plus a remainder.
    for (std::size_t length : {std::size_t{0}, std::size_t{1}, digest_buffer_bytes, digest_buffer_bytes + 1,
                               3 * digest_buffer_bytes + 12345}) {
        const std::string content = pattern(length);
        const auto file = temp.write("f.mp3", content);
        auto digests = digest_file(file);
        ASSERT_TRUE(digests) << length;
        EXPECT_EQ(digests->bytes, length);
        EXPECT_EQ(digests->sha256, sha256::to_hex(sha256::digest(content))) << length;
        EXPECT_EQ(digests->blake3,
                  blake3::hash(std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size())))
            << length;
    }
    fs::create_symlink(temp.at("f.mp3"), temp.at("link.mp3"));
    // O_NOFOLLOW makes the link fail with ELOOP. A folder opens, but reading it fails with EISDIR.
    EXPECT_EQ(digest_file(temp.at("link.mp3")).error(), std::errc::too_many_symbolic_link_levels);
    fs::create_directories(temp.at("folder.mp3"));
    EXPECT_EQ(digest_file(temp.at("folder.mp3")).error(), std::errc::is_a_directory);
    EXPECT_EQ(digest_file(temp.at("missing.mp3")).error(), std::errc::no_such_file_or_directory);
}

// The final name is given only while nothing has it: neither a file nor a
// link (dangling or not) planted there is replaced or written through.
TEST(DownloadFiles, PublishingNeverReplacesWhatIsThere) {
    TempFolder temp;
    const fs::path folder = temp.path();
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> plant;
    };
    const std::vector<Case> cases = {
        {"free", [](const fs::path&) {}},
        {"file", [&](const fs::path& target) { temp.write(target.filename().string(), "theirs"); }},
        {"dangling link", [&](const fs::path& target) { fs::create_symlink(folder / "elsewhere.mp3", target); }},
        {"link to a file",
         [&](const fs::path& target) {
             temp.write("victim", "victim");
             fs::create_symlink(folder / "victim", target);
         }},
    };
    for (const auto& c : cases) {
        // Each case gets its own final name from its index in cases, so earlier plants do not
        // affect later cases.
        const auto target = folder / ("abcdefghijkl-" + std::to_string(&c - cases.data()) + ".mp3");
        c.plant(target);
        const bool free = !name_is_taken(target);
        EXPECT_EQ(free, c.name == "free");
        const auto staged = staging_path(folder, target.filename().string());
        // An empty staged file is enough, since only the naming step is under test.
        ASSERT_FALSE(write_new_file_synced(staged.string(), std::span<const std::uint8_t>()));
        auto error = publish_staged(*selvras::fs::os_file_system(), staged, target);
        if (free) {
            EXPECT_FALSE(error) << c.name;
            EXPECT_FALSE(fs::exists(staged));
        } else {
            // A refused staged file is left for the caller, not removed.
            EXPECT_EQ(error, std::errc::file_exists) << c.name;
            EXPECT_TRUE(fs::exists(staged)) << c.name;
        }
    }
    // The dangling link's target was never created and the linked file kept its content, so
    // nothing was written through a link.
    EXPECT_FALSE(fs::exists(folder / "elsewhere.mp3"));
    EXPECT_EQ(*read_whole_file((folder / "victim").string()), "victim");
}

// The store's export by copy leaves its file unsynced, as `cp` does; a
// power cut at any step of publishing must never leave the final name on an
// empty or partial file (after the reboot the name is absent or whole).
TEST(DownloadFiles, APowerCutNeverLeavesTheFinalNameOnAPartialFile) {
    using pellix::blobs::testing::SimFileSystem;
    const std::string content = pattern(100'000);
    const std::vector<std::uint8_t> bytes(content.begin(), content.end());
    const fs::path folder = "/downloads", staged = folder / ".track.mp3.0123456789abcdef.part",
                   target = folder / "track.mp3";
    // Each round runs on a fresh simulated disk and cuts power one change later than the round
    // before. Successive rounds therefore cut at each step of publishing, until one round finishes
    // publishing before the cut.
    for (std::uint64_t cut = 0;; ++cut) {
        SCOPED_TRACE(cut);
        auto disk = SimFileSystem::create();
        ASSERT_FALSE(disk->create_dir_all("/store"));
        ASSERT_FALSE(disk->create_dir_all(folder));
        disk->write_all("/store/blob.data", bytes);
        // What the export leaves: a copy under a durable staging name.
        ASSERT_TRUE(disk->copy_file("/store/blob.data", staged, selvras::fs::CopySync::Unsynced));
        ASSERT_FALSE(disk->sync_dir(folder));
        // The cut is placed `cut` changes after the export's copy and the folder sync.
        disk->cut_power_at(disk->changes() + cut);
        const bool published = !publish_staged(*disk, staged, target);
        disk->power_cut();
        disk->reboot();
        const auto at_target = disk->read_all(target);
        // Whatever the cut, a final name that exists must hold all 100,000 bytes.
        if (at_target) {
            EXPECT_EQ(*at_target, bytes);
        }
        // The loop ends with the first round in which publishing reported success, and that name
        // must survive the reboot.
        if (published) {
            EXPECT_TRUE(at_target) << "a published name did not survive the power cut";
            break;
        }
    }
}

TEST(DownloadFiles, StaleStagingOfOneNameIsRemovedAndNothingElse) {
    TempFolder temp;
    const std::string name = "abcdefghijkl-track.mp3";
    const auto ours = staging_path(temp.path(), name);
    temp.write(ours.filename().string());
    temp.write(ours.filename().string() + ".0123456789abcdef.part");  // the exporter's own staging
    // Each kept name differs from ours in one way: a longer target name, a "g" that is not a hex
    // digit, or another target's prefix.
    const std::vector<std::string> kept = {
        name,
        "." + name + ".mp3.0123456789abcdef.part",        // another name that starts the same
        "." + name + ".0123456789abcdeg.part",            // not ours
        ".abcdefghijkl-other.mp3.0123456789abcdef.part",  // another transfer's
    };
    for (const auto& file : kept) temp.write(file);
    remove_stale_staging(temp.path(), name);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(temp.path())) left.push_back(entry.path().filename());
    std::sort(left.begin(), left.end());
    auto expected = kept;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
}

TEST(DownloadFiles, FreeSpaceIsCheckedAgainstTheFolder) {
    TempFolder temp;
    EXPECT_TRUE(check_free_space(temp.path(), 1));
    // The largest 64-bit size cannot fit, and the message prints it in full as
    // 18446744073709551615.
    auto refused = check_free_space(temp.path(), std::numeric_limits<std::uint64_t>::max());
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("not enough free disk space for this download (18446744073709551615 bytes "
                                            "needed, "))
        << refused.error();
    // A missing folder reports the operating system's text and errno 2.
    EXPECT_EQ(check_free_space(temp.path() / "missing", 1).error(), "No such file or directory (os error 2)");
    // A path and its "." form lie on one device.
    EXPECT_TRUE(same_file_system(temp.path(), temp.path() / "."));
}

}  // namespace
}  // namespace selvras::p2p
