/*
 * Exercises FolderWatch against the GLib default main context with a per-process temporary tree
 * root/a/b. The cases cover one report for a burst of writes deep in a recursive watch, watching
 * of a folder made after start, the non-recursive limit to the top folder, refusal of a missing
 * folder, and silence once the watch is destroyed. Reports arrive only while spin_until pumps the
 * context, since the watch's monitors and timeouts are sources on it.
 */
#include "platform/shell/folder_watch.hpp"

#include <fstream>

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace selvras {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the default main context until `condition` holds or `timeout` passes.
bool spin_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    // Polls rather than blocks, sleeping 5 ms between passes, so the deadline is checked that
    // often even when no source is ready.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // FALSE means one non-blocking pass over ready sources; it never waits for one.
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class FolderWatchTest : public ::testing::Test {
protected:
    // The process id keeps test processes running at the same time from sharing one tree.
    fs::path root = fs::temp_directory_path() / ("selvras-watch-" + std::to_string(getpid()));
    void SetUp() override { fs::create_directories(root / "a" / "b"); }
    void TearDown() override { fs::remove_all(root); }
};

TEST_F(FolderWatchTest, ABurstOfChangesDeepDownIsReportedOnceAfterTheDelay) {
    int reports = 0;
    auto watch = FolderWatch::start({root}, true, 200ms, [&] { ++reports; });
    ASSERT_TRUE(watch) << watch.error();
    for (int i = 0; i < 5; ++i) std::ofstream(root / "a" / "b" / ("t" + std::to_string(i) + ".mp3")) << i;
    ASSERT_TRUE(spin_until([&] { return reports > 0; }, 5s));
    // Spinning a further 400 ms, twice the delay, checks that no second report trails the first.
    spin_until([] { return false; }, 400ms);
    EXPECT_EQ(reports, 1);

    // A folder made after the start is watched too.
    fs::create_directories(root / "new");
    // Creating root/new is itself an event in root and gives the second report; the third report
    // proves new got a monitor of its own.
    ASSERT_TRUE(spin_until([&] { return reports == 2; }, 5s));
    std::ofstream(root / "new" / "x.flac") << "x";
    EXPECT_TRUE(spin_until([&] { return reports == 3; }, 5s));
}

TEST_F(FolderWatchTest, NotRecursiveSeesOnlyTheFolderItself) {
    int reports = 0;
    auto watch = FolderWatch::start({root}, false, 50ms, [&] { ++reports; });
    ASSERT_TRUE(watch);
    std::ofstream(root / "a" / "b" / "deep.mp3") << "x";
    // 400 ms lets a 50 ms delay expire several times, so a missed deep write would have shown by
    // now.
    spin_until([] { return false; }, 400ms);
    EXPECT_EQ(reports, 0);
    std::ofstream(root / "top.mp3") << "x";
    EXPECT_TRUE(spin_until([&] { return reports == 1; }, 5s));
}

TEST_F(FolderWatchTest, AMissingFolderIsRefusedAndAStoppedWatchIsQuiet) {
    EXPECT_FALSE(FolderWatch::start({root / "missing"}, true, 10ms, [] {}));
    int reports = 0;
    auto watch = FolderWatch::start({root}, true, 10ms, [&] { ++reports; });
    ASSERT_TRUE(watch);
    // watch holds a unique_ptr; reset destroys the FolderWatch, which must leave no timer or
    // monitor to report the later write.
    watch->reset();
    std::ofstream(root / "after.mp3") << "x";
    spin_until([] { return false; }, 300ms);
    EXPECT_EQ(reports, 0);
}

}  // namespace
}  // namespace selvras
