// A real process killed with SIGKILL: a child works on a store on the real
// file system from several threads at once and reports through a pipe every
// operation the store acknowledged:
//   import   a blob (inline or in its own files), then a tag for it
//   receive  a blob in two verified batches (past the memory limit it moves
//            to its files), completed and synced, then a tag for it
//   delete   an imported blob, or one deleted while it is still received
//   export   a tagged blob copied out, or its file handed over
//   check    a consistency check that repairs what it finds
// The parent kills it at a random moment, reopens the store and finds every
// acknowledged tag and blob (each hashing to its key) and exported file,
// none of the deleted blobs, and no entry the check calls broken. The child
// is this test binary run again with `StoreKillChild.WorkLoop` selected.
//
// PELLIX_BLOBS_KILL_ROUNDS: how many kills (default 3).
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "lattin-tree/outboard.hpp"
#include "platform/process/testing/kill_child.hpp"
#include "pellix-blobs/store/store.hpp"
#include "pellix-blobs/store/testing/blobs.hpp"

namespace pellix::blobs {
namespace {

namespace rt = selvras::rt;
using testing::memory_import;
using testing::pattern;
using testing::verified_blob;

enum class Op : uint64_t { Import, Receive, Delete, Export, Check };
constexpr std::array kOps = {Op::Import, Op::Receive, Op::Delete, Op::Export, Op::Check};
constexpr std::array<const char*, 5> kOpNames = {"import", "receive", "delete", "export", "check"};

// A report: the operation in the top byte, its sequence number below.
uint64_t report_of(Op op, uint64_t seq) { return uint64_t(op) << 56 | seq; }
Op op_of(uint64_t report) { return Op(report >> 56); }
uint64_t seq_of(uint64_t report) { return report & ((uint64_t(1) << 56) - 1); }

// Distinct bytes for every operation and sequence number; sizes on both
// sides of the inline threshold and of the memory limit of a received blob.
std::vector<uint8_t> blob_of(Op op, uint64_t seq) {
    const auto seed = static_cast<uint32_t>(uint64_t(op) << 28 | (seq & 0x0fffffff));
    const uint64_t spread = seq % 1000;
    switch (op) {
        case Op::Import: return pattern(seq % 3 == 0 ? 40000 + spread : 100 + spread, seed);
        case Op::Receive: return pattern(seq % 2 == 0 ? 20000 + spread * 50 : 1000 + spread * 10, seed);
        case Op::Delete: return pattern(seq % 3 == 0 ? 500 + spread : 30000 + spread, seed);
        case Op::Export: return pattern(seq % 2 == 0 ? 50000 + spread : 2000 + spread, seed);
        case Op::Check: break;
    }
    return {};
}
Hash hash_of(const std::vector<uint8_t>& data) { return lattin::PreOrderOutboard::create(data, kStoreBlockSize).root(); }
std::string tag_of(Op op, uint64_t seq) { return kOpNames[size_t(op)] + std::to_string(seq); }
// Copies go to plain files, hand-overs get their own name.
ExportMode export_mode(uint64_t seq) { return seq % 2 == 0 ? ExportMode::TryReference : ExportMode::Copy; }
std::filesystem::path export_target(const std::filesystem::path& root, uint64_t seq) {
    return root / "out" / ("export" + std::to_string(seq));
}

// Writes the blob in two batches, as a download does; `delete_midway`
// deletes it between them.
bool receive(const Store& store, const testing::VerifiedBlob& blob, bool delete_midway) {
    auto handle = store.get_or_create_blocking(blob.hash);
    if (!handle) return false;
    auto write = [&](std::span<const BatchItem> part) {
        auto outcome = handle->write_batch(blob.data.size(), part);
        return outcome && (*outcome != WriteOutcome::MovedToFiles || handle->notify_file_created());
    };
    const auto items = std::span(blob.items);
    if (!write(items.first(items.size() / 2))) return false;
    if (delete_midway && !store.delete_blobs_blocking({blob.hash})) return false;
    return write(items.subspan(items.size() / 2)) && handle->sync() && store.insert_complete_blocking(*handle) &&
           store.sync_blocking();
}

// One acknowledged operation; false when the store failed it.
bool run_op(const Store& store, const std::filesystem::path& root, Op op, uint64_t seq) {
    const auto tag = Tag::from(tag_of(op, seq));
    switch (op) {
        case Op::Import: {
            auto imported = store.import_blocking(memory_import(blob_of(op, seq)));
            return imported && store.set_tag_blocking(tag, HashAndFormat::raw(imported->first.hash()));
        }
        case Op::Receive: {
            auto blob = verified_blob(blob_of(op, seq));
            return receive(store, blob, false) && store.set_tag_blocking(tag, HashAndFormat::raw(blob.hash));
        }
        case Op::Delete: {
            if (seq % 2 == 1) return receive(store, verified_blob(blob_of(op, seq)), true);
            Hash hash;
            {
                auto imported = store.import_blocking(memory_import(blob_of(op, seq)));
                if (!imported) return false;
                hash = imported->first.hash();
            }  // its temporary tag would keep it
            return store.delete_blobs_blocking({hash}).has_value();
        }
        case Op::Export: {
            auto imported = store.import_blocking(memory_import(blob_of(op, seq)));
            if (!imported) return false;
            const Hash hash = imported->first.hash();
            return store.set_tag_blocking(tag, HashAndFormat::raw(hash)) &&
                   store.export_blob_blocking(hash, export_target(root, seq), export_mode(seq));
        }
        case Op::Check: {
            // Nobody listens to the reports; the repair happens all the same.
            auto channel = rt::channel<ConsistencyProgress>(1);
            auto progress = BoxedProgressSender<ConsistencyProgress>::wrap(
                AsyncChannelProgressSender<ConsistencyProgress>(std::move(channel.first)));
            { auto unheard = std::move(channel.second); }
            return store.consistency_check_blocking(true, progress).has_value();
        }
    }
    return false;
}

TEST(StoreKillChild, WorkLoop) {
    const char* root = std::getenv("PELLIX_BLOBS_KILL_ROOT");
    const char* start = std::getenv("PELLIX_BLOBS_KILL_START");
    if (root == nullptr || start == nullptr || std::getenv("PELLIX_BLOBS_KILL_FD") == nullptr) {
        GTEST_SKIP() << "runs only as the child of Kill";
    }
    // Export copies run on the blocking pool, as in the application.
    auto runtime = rt::Runtime::multi_thread({.worker_threads = 2});
    auto store = Store::open(std::filesystem::path(root) / "blobs.db", StoreOptions::new_(root), runtime.handle());
    if (!store) std::_Exit(3);
    std::vector<std::thread> threads;
    for (Op op : kOps) {
        threads.emplace_back([&store, root, op, first = std::strtoull(start, nullptr, 10)] {
            for (uint64_t seq = first;; ++seq) {
                if (!run_op(*store, root, op, seq)) std::_Exit(10 + int(op));
                selvras::testing::report_to_parent("PELLIX_BLOBS_KILL_FD", report_of(op, seq), 6);
            }
        });
    }
    for (auto& t : threads) t.join();
}

// The problems a check without repair reports.
std::vector<std::string> check_errors(const Store& store) {
    auto channel = rt::channel<ConsistencyProgress>(1024);
    std::vector<std::string> errors;
    std::thread listener([&errors, rx = std::move(channel.second)]() mutable {
        while (auto report = rx.recv_blocking()) {
            if (report->level == CheckLevel::Error) errors.push_back(report->message);
        }
    });
    auto r = store.consistency_check_blocking(
        false, BoxedProgressSender<ConsistencyProgress>::wrap(
                   AsyncChannelProgressSender<ConsistencyProgress>(std::move(channel.first))));
    listener.join();
    if (!r) errors.push_back(r.error().message);
    return errors;
}

std::vector<uint8_t> file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(StoreKill, EveryAcknowledgedOperationSurvivesSigkill) {
    const auto root = std::filesystem::temp_directory_path() / ("pellix-kill-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root / "out");
    const char* env = std::getenv("PELLIX_BLOBS_KILL_ROUNDS");
    const int rounds = env ? std::atoi(env) : 3;
    std::mt19937_64 rng(99);
    std::vector<uint64_t> reported;
    std::array<size_t, kOps.size()> counts{};
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        // Its start-up can take long on a busy machine: the random moment is
        // counted from its first acknowledgement (or a time-out).
        auto killed = selvras::testing::run_and_kill({
            .gtest_filter = "StoreKillChild.WorkLoop",
            .environment = {{"PELLIX_BLOBS_KILL_ROOT", root.string()},
                            {"PELLIX_BLOBS_KILL_START", std::to_string(uint64_t(round) * 100000)}},
            .report_fd_variable = "PELLIX_BLOBS_KILL_FD",
            .delay = std::chrono::milliseconds(400 + rng() % 1000),
        });
        ASSERT_TRUE(killed) << killed.error();
        reported.insert(reported.end(), killed->begin(), killed->end());

        auto store = Store::open(root / "blobs.db", StoreOptions::new_(root), std::nullopt);
        ASSERT_TRUE(store.has_value()) << store.error().message;
        auto tags = store->tags_blocking({}, {});
        ASSERT_TRUE(tags.has_value());
        std::map<std::string, Hash> found;
        for (const auto& t : *tags) found[std::string(t->first.bytes.begin(), t->first.bytes.end())] = t->second.hash;
        counts = {};
        for (uint64_t report : reported) {
            const Op op = op_of(report);
            const uint64_t seq = seq_of(report);
            ++counts[size_t(op)];
            SCOPED_TRACE(tag_of(op, seq));
            if (op == Op::Check) continue;
            const auto data = blob_of(op, seq);
            auto handle = store->get_blocking(hash_of(data));
            ASSERT_TRUE(handle.has_value()) << handle.error().message;
            if (op == Op::Delete) {
                EXPECT_FALSE(handle->has_value()) << "a deleted blob is back";
                continue;
            }
            ASSERT_TRUE(handle->has_value()) << "an acknowledged blob is lost";
            ASSERT_TRUE(found.contains(tag_of(op, seq))) << "an acknowledged tag is lost";
            EXPECT_EQ(found[tag_of(op, seq)], hash_of(data));
            auto read = (*handle)->read_data_at(0, UINT64_MAX);
            ASSERT_TRUE(read.has_value()) << read.error().message;
            EXPECT_EQ(read->to_vec(), data);
            if (op == Op::Export) {
                EXPECT_EQ(file_bytes(export_target(root, seq)), data);
            }
        }
        // Files of unfinished work may be left over; a broken entry may not.
        EXPECT_EQ(check_errors(*store), std::vector<std::string>{});
    }
    for (Op op : kOps) {
        EXPECT_GT(counts[size_t(op)], 0u) << "no " << kOpNames[size_t(op)] << " was acknowledged";
        std::printf("%s: %zu acknowledged\n", kOpNames[size_t(op)], counts[size_t(op)]);
    }
    std::printf("%d kills\n", rounds);
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace pellix::blobs
