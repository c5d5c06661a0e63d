// A real process killed with SIGKILL: a child process commits in a loop on a
// real file and reports every commit that `commit` returned through a pipe;
// the parent kills it at a random moment, reopens the file and finds every
// reported commit. The child is this test binary run again with the test
// `KillChild.CommitLoop` selected and the file and pipe in its environment.
//
// TULM_TEST_SCALE makes more rounds.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <random>

#include "platform/process/testing/kill_child.hpp"
#include "tulm/testing/db_test_support.hpp"

namespace tulm {
namespace {

using namespace tulm::testing;

constexpr TableDefinition<Text, Bytes> COMMITS("commits");
constexpr TableDefinition<Text, Bytes> SCRATCH("scratch");

std::string commit_key(uint64_t n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "c%012llu", static_cast<unsigned long long>(n));
    return buf;
}
std::string commit_value(uint64_t n) { return std::to_string(n) + std::string(n % 300, 'v'); }

// The next commit number: one after the greatest stored.
uint64_t next_commit(const Database& db) {
    auto r = db.begin_read();
    if (!r) return 0;
    auto t = r->open_table(COMMITS);
    if (!t) return 0;
    auto range = t->iter();
    uint64_t next = 0;
    for (auto& item : *range) {
        if (!item) break;
        next = std::stoull(S(item->key_bytes()).substr(1)) + 1;
    }
    return next;
}

// The child: commits forever, each commit adding its number and rewriting a
// rotating set of keys (so pages are freed and reused), and writes the number
// to the pipe once `commit` has returned.
TEST(KillChild, CommitLoop) {
    const char* path = std::getenv("TULM_KILL_CHILD_DB");
    if (path == nullptr || std::getenv("TULM_KILL_CHILD_FD") == nullptr) GTEST_SKIP() << "runs only as the child of Kill.*";
    auto db = Database::builder().set_cache_size(8 << 20).create(path);
    if (!db) std::_Exit(3);
    std::mt19937_64 rng(std::random_device{}());
    for (uint64_t n = next_commit(*db);; ++n) {
        auto w = db->begin_write();
        if (!w) std::_Exit(4);
        // Now and then the commit that also stores the allocator state.
        if (rng() % 5 == 0) w->set_quick_repair(true);
        {
            auto t = w->open_table(COMMITS);
            if (!t || !t->insert(commit_key(n), B(commit_value(n)))) std::_Exit(5);
            auto s = w->open_table(SCRATCH);
            if (!s) std::_Exit(6);
            for (int i = 0; i < 20; ++i) {
                const std::string k = fmt::format("s{}", (n * 7 + i) % 200);
                if (!s->insert(k, B(std::string(rng() % 2000, 's')))) std::_Exit(7);
            }
        }
        if (!w->commit()) std::_Exit(8);
        selvras::testing::report_to_parent("TULM_KILL_CHILD_FD", n, 9);
    }
}

TEST(Kill, EveryReportedCommitSurvivesSigkill) {
    const auto dir = std::filesystem::temp_directory_path() / ("tulm-kill-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "kill.db").string();
    // Created here: a file whose creation a kill cuts short is refused at
    // every later open (its magic is written last), which is not what this
    // test is about.
    ASSERT_TRUE(Database::create(path));
    std::mt19937_64 rng(1234);
    std::set<uint64_t> reported;
    const int rounds = 6 * test_scale();
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        // Let it run a while, then kill it wherever it is. Odd rounds count
        // from the start, so kills also land in its start-up or a repair;
        // even rounds count from its first reported commit, so a slow start
        // (a loaded machine, a sanitizer build) cannot leave the test with
        // nothing to check.
        auto killed = selvras::testing::run_and_kill({
            .gtest_filter = "KillChild.CommitLoop",
            .environment = {{"TULM_KILL_CHILD_DB", path}},
            .report_fd_variable = "TULM_KILL_CHILD_FD",
            .delay = std::chrono::milliseconds(300 + rng() % 1200),
            .delay_from_first_report = round % 2 == 0,
        });
        ASSERT_TRUE(killed) << killed.error();
        reported.insert(killed->begin(), killed->end());

        auto db = Database::create(path);
        ASSERT_TRUE(db) << db.error().to_string();
        auto ok = db->verify_primary_checksums();
        ASSERT_TRUE(ok && *ok);
        auto r = db->begin_read();
        ASSERT_TRUE(r);
        auto t = r->open_table(COMMITS);
        if (reported.empty() && !t) continue;
        ASSERT_TRUE(t) << t.error().to_string();
        for (uint64_t n : reported) {
            auto v = t->get(commit_key(n));
            ASSERT_TRUE(v);
            ASSERT_TRUE(v->has_value()) << "reported commit " << n << " is lost";
            EXPECT_EQ(S((**v).bytes()), commit_value(n));
        }
        // Nothing but whole commits: numbers without gaps.
        EXPECT_EQ(t->len(), next_commit(*db));
    }
    EXPECT_GT(reported.size(), 0u);
    std::printf("%d kills, %zu reported commits found\n", rounds, reported.size());
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tulm
