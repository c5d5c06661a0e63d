// A real process killed with SIGKILL: a child adds blobs to a store on the
// real file system, tags each, and reports every tag the store acknowledged
// through a pipe; the parent kills it at a random moment, reopens the store
// and finds every reported blob and tag, each blob hashing to its key. The
// child is this test binary run again with `StoreKillChild.AddLoop` selected.
//
// PELLIX_BLOBS_KILL_ROUNDS: how many kills (default 3).
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>

#include "lattin-tree/outboard.hpp"
#include "platform/process/testing/kill_child.hpp"
#include "pellix-blobs/store/store.hpp"
#include "pellix-blobs/store/testing/blobs.hpp"

namespace pellix::blobs {
namespace {

using testing::memory_import;
using testing::pattern;

// Small blobs inline, every third one in its own files.
std::vector<uint8_t> blob_of(uint64_t n) {
    return pattern(n % 3 == 0 ? 40000 + n % 1000 : 100 + n % 1000, static_cast<uint32_t>(n));
}
std::string tag_of(uint64_t n) { return "k" + std::to_string(n); }

TEST(StoreKillChild, AddLoop) {
    const char* root = std::getenv("PELLIX_BLOBS_KILL_ROOT");
    const char* start = std::getenv("PELLIX_BLOBS_KILL_START");
    if (root == nullptr || start == nullptr || std::getenv("PELLIX_BLOBS_KILL_FD") == nullptr) {
        GTEST_SKIP() << "runs only as the child of Kill";
    }
    auto store = Store::open(std::filesystem::path(root) / "blobs.db", StoreOptions::new_(root), std::nullopt);
    if (!store) std::_Exit(3);
    for (uint64_t n = std::strtoull(start, nullptr, 10);; ++n) {
        auto imported = store->import_blocking(memory_import(blob_of(n)));
        if (!imported) std::_Exit(4);
        if (!store->set_tag_blocking(Tag::from(tag_of(n)), HashAndFormat::raw(imported->first.hash()))) std::_Exit(5);
        selvras::testing::report_to_parent("PELLIX_BLOBS_KILL_FD", n, 6);
    }
}

TEST(StoreKill, EveryAcknowledgedBlobSurvivesSigkill) {
    const auto root = std::filesystem::temp_directory_path() / ("pellix-kill-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    const char* env = std::getenv("PELLIX_BLOBS_KILL_ROUNDS");
    const int rounds = env ? std::atoi(env) : 3;
    std::mt19937_64 rng(99);
    std::vector<uint64_t> reported;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        // Its start-up can take long on a busy machine: the random moment is
        // counted from its first acknowledgement (or a time-out).
        auto killed = selvras::testing::run_and_kill({
            .gtest_filter = "StoreKillChild.AddLoop",
            .environment = {{"PELLIX_BLOBS_KILL_ROOT", root.string()},
                            {"PELLIX_BLOBS_KILL_START", std::to_string(uint64_t(round) * 1000000)}},
            .report_fd_variable = "PELLIX_BLOBS_KILL_FD",
            .delay = std::chrono::milliseconds(rng() % 1200),
        });
        ASSERT_TRUE(killed) << killed.error();
        reported.insert(reported.end(), killed->begin(), killed->end());

        auto store = Store::open(root / "blobs.db", StoreOptions::new_(root), std::nullopt);
        ASSERT_TRUE(store.has_value()) << store.error().message;
        auto tags = store->tags_blocking({}, {});
        ASSERT_TRUE(tags.has_value());
        std::map<std::string, Hash> found;
        for (const auto& t : *tags) found[std::string(t->first.bytes.begin(), t->first.bytes.end())] = t->second.hash;
        for (uint64_t n : reported) {
            ASSERT_TRUE(found.contains(tag_of(n))) << "acknowledged tag " << n << " is lost";
            const Hash h = found[tag_of(n)];
            auto handle = store->get_blocking(h);
            ASSERT_TRUE(handle.has_value() && handle->has_value()) << "acknowledged blob " << n << " is lost";
            auto data = (*handle)->read_data_at(0, UINT64_MAX);
            ASSERT_TRUE(data.has_value()) << data.error().message;
            EXPECT_EQ(data->to_vec(), blob_of(n));
            EXPECT_EQ(lattin::PreOrderOutboard::create(data->span(), kStoreBlockSize).root(), h);
        }
    }
    EXPECT_GT(reported.size(), 0u);
    std::printf("%d kills, %zu acknowledged blobs found\n", rounds, reported.size());
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace pellix::blobs
