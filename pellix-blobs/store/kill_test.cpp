// A real process killed with SIGKILL: a child adds blobs to a store on the
// real file system, tags each, and reports every tag the store acknowledged
// through a pipe; the parent kills it at a random moment, reopens the store
// and finds every reported blob and tag, each blob hashing to its key. The
// child is this test binary run again with `StoreKillChild.AddLoop` selected.
//
// PELLIX_BLOBS_KILL_ROUNDS: how many kills (default 3).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <map>
#include <random>
#include <thread>

#include "lattin-tree/outboard.hpp"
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
    const char* fd_text = std::getenv("PELLIX_BLOBS_KILL_FD");
    const char* start = std::getenv("PELLIX_BLOBS_KILL_START");
    if (root == nullptr || fd_text == nullptr || start == nullptr) GTEST_SKIP() << "runs only as the child of Kill";
    const int fd = std::atoi(fd_text);
    auto store = Store::open(std::filesystem::path(root) / "blobs.db", StoreOptions::new_(root), std::nullopt);
    if (!store) std::_Exit(3);
    for (uint64_t n = std::strtoull(start, nullptr, 10);; ++n) {
        auto imported = store->import_blocking(memory_import(blob_of(n)));
        if (!imported) std::_Exit(4);
        if (!store->set_tag_blocking(Tag::from(tag_of(n)), HashAndFormat::raw(imported->first.hash()))) std::_Exit(5);
        if (::write(fd, &n, sizeof n) != sizeof n) std::_Exit(6);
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
    const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        int pipe_fds[2];
        ASSERT_EQ(::pipe(pipe_fds), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(pipe_fds[0]);
            ::setenv("PELLIX_BLOBS_KILL_ROOT", root.c_str(), 1);
            ::setenv("PELLIX_BLOBS_KILL_FD", std::to_string(pipe_fds[1]).c_str(), 1);
            ::setenv("PELLIX_BLOBS_KILL_START", std::to_string(uint64_t(round) * 1000000).c_str(), 1);
            ::execl(exe.c_str(), exe.c_str(), "--gtest_filter=StoreKillChild.AddLoop", static_cast<char*>(nullptr));
            std::_Exit(127);
        }
        ::close(pipe_fds[1]);
        ::fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
        std::vector<uint8_t> bytes;
        auto drain = [&] {
            uint8_t buf[4096];
            for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) bytes.insert(bytes.end(), buf, buf + n);
        };
        // Its start-up can take long on a busy machine: the random moment is
        // counted from its first acknowledgement (or a time-out).
        const size_t before = bytes.size();
        const auto started = std::chrono::steady_clock::now();
        while (bytes.size() == before && std::chrono::steady_clock::now() - started < std::chrono::seconds(60)) {
            drain();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(rng() % 1200);
        while (std::chrono::steady_clock::now() < deadline) {
            drain();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "the child ended on its own with status " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        drain();
        ::close(pipe_fds[0]);
        for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
            uint64_t n;
            std::memcpy(&n, bytes.data() + i, 8);
            reported.push_back(n);
        }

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
