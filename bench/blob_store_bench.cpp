// The blob store beside LMDB doing the same key-value work in the same run.
//
//   imports   100,000 blobs of 1 KiB from 256 concurrent tasks (each import
//             answered once durable); LMDB: the same values under their
//             hashes, committed durably in batches of 256
//   gets      100,000 lookups of random stored blobs from 8 tasks, reading
//             the data; LMDB: 8 threads, one read snapshot per lookup; then
//             100,000 more (the store's page cache warm; LMDB's figure is
//             the first pass's)
//   tags      10,000 tag writes queued together, then one sync; LMDB: the
//             same puts committed durably in batches of 1,000
//   sync      one tag write and its sync (the write's commit), median of 50;
//             beside one durable LMDB commit of one put, and one tulm commit
//             (the three in turn)
//
//   file import, export and check (part two), on a file of
//   BLOB_BENCH_FILE_MB MiB (default 1024) held in the page cache:
//   import by reference (hash and outboard) beside `b3sum --num-threads 1`
//   and `b3sum` on all threads; import as a copy beside `cp` then `b3sum`;
//   export by copy beside `cp`; the consistency check of the store's
//   entries (100,000 from the imports above)
//
// Usage: blob_store_bench [folder] (default: a new folder under /tmp).
// BLOB_BENCH_SCALE multiplies the counts (default 1).
// BLOB_BENCH_PHASES=1 prints when the imports, gets and check ran, on the
// monotonic clock, for profilers (perf record -k CLOCK_MONOTONIC, then
// perf report --time start,end).
// Last line: the reference import's time as a ratio of b3sum's on all
// threads (below 1 is faster); with BLOB_BENCH_FILE_MB=0 (small workloads
// only), gets per second as a ratio to LMDB.
#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "bench/db_engine.hpp"
#include "lattin-tree/outboard.hpp"
#include "pellix-blobs/store/import.hpp"
#include "pellix-blobs/store/store.hpp"
#include "platform/runtime/runtime.hpp"

namespace db_bench {
void engine_failure(std::string_view engine, std::string_view what) {
    fmt::print(stderr, "{}: {}\n", engine, what);
    std::exit(1);
}
}  // namespace db_bench

namespace {

using namespace pellix::blobs;
namespace rt = selvras::rt;
using Clock = std::chrono::steady_clock;

// User and system time of the whole process so far.
double process_cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::vector<uint8_t> value_of(uint64_t n) {
    std::vector<uint8_t> v(1024);
    uint64_t x = n * 0x9E3779B97F4A7C15ull + 1;
    for (auto& b : v) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b = static_cast<uint8_t>(x);
    }
    return v;
}

[[noreturn]] void die(int where) {
    fmt::print(stderr, "benchmark step {} failed\n", where);
    std::_Exit(1);
}

[[noreturn]] void fail(std::string_view what, const IoError& e) {
    fmt::print(stderr, "{}: {}\n", what, e.message);
    die(2);
}

[[gnu::noinline]] rt::awaitable<void> import_worker(Store store, const std::vector<Hash>& hashes, std::atomic<uint64_t>& next) {
    for (uint64_t i; (i = next.fetch_add(1)) < hashes.size();) {
        ImportCommand cmd{HashAndFormat::raw(hashes[i]), ImportSource::memory(value_of(i)), 1024, std::nullopt};
        // Named locals: g++ 12 mishandles temporaries in a co_await operand.
        auto channel = rt::oneshot<ActorResult<std::pair<TempTag, uint64_t>>>();
        ActorMessage message = msg::Import{std::move(cmd), std::move(channel.first)};
        if (!co_await store.sender().send(std::move(message))) die(3);
        auto r = co_await channel.second.recv();
        if (!r) { fmt::print(stderr, "failure: {} closed {}\n", store.actor_failure().value_or("none"), store.sender().is_closed()); die(4); }
        if (!*r) fail("import", r->error().into_io_error());
    }
}

[[gnu::noinline]] rt::awaitable<void> get_worker(Store store, const std::vector<Hash>& hashes, int seed, uint64_t count) {
    std::mt19937_64 rng(seed);
    for (uint64_t n = 0; n < count; ++n) {
        auto h = co_await store.get(hashes[rng() % hashes.size()]);
        if (!h || !*h) die(5);
        auto data = (*h)->read_data_at(0, 1024);
        if (!data || data->size() != 1024) die(6);
    }
}

[[gnu::noinline]] rt::awaitable<void> tag_writer(Store store, const std::vector<Hash>& hashes, uint64_t count) {
    std::vector<rt::OneShotReceiver<ActorResult<std::monostate>>> replies;
    for (uint64_t i = 0; i < count; ++i) {
        auto channel = rt::oneshot<ActorResult<std::monostate>>();
        ActorMessage message = msg::SetTag{Tag::from(fmt::format("tag-{:08}", i)),
                                           HashAndFormat::raw(hashes[i % hashes.size()]), std::move(channel.first)};
        (void)co_await store.sender().send(std::move(message));
        replies.push_back(std::move(channel.second));
    }
    for (auto& r : replies) (void)co_await r.recv();
    (void)co_await store.sync();
}

struct Row {
    std::string name;
    double store;
    double lmdb;
    std::string unit;
};

}  // namespace

int main(int argc, char** argv) {
    const char* scale_env = std::getenv("BLOB_BENCH_SCALE");
    const double scale = scale_env ? std::atof(scale_env) : 1.0;
    const uint64_t imports = static_cast<uint64_t>(100000 * scale);
    const uint64_t gets = static_cast<uint64_t>(100000 * scale);
    const uint64_t tag_writes = static_cast<uint64_t>(10000 * scale);
    const std::filesystem::path dir =
        argc > 1 ? std::filesystem::path(argv[1])
                 : std::filesystem::temp_directory_path() / fmt::format("blob-store-bench-{}", ::getpid());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "store");
    std::filesystem::create_directories(dir / "lmdb");

    auto runtime = rt::Runtime::multi_thread({.worker_threads = 8});
    auto opened = Store::open(dir / "store" / "blobs.db", StoreOptions::new_(dir / "store"), runtime.handle());
    if (!opened) fail("open", opened.error());
    std::optional<Store> store(std::move(*opened));
    db_bench::EngineOptions lmdb_options{(dir / "lmdb").string(), 1 << 30, imports * 1200 + (64 << 20), 1024};
    auto lmdb = db_bench::open_lmdb_engine(lmdb_options);

    std::vector<Hash> hashes(imports);
    for (uint64_t i = 0; i < imports; ++i) {
        hashes[i] = lattin::PreOrderOutboard::create(value_of(i), kStoreBlockSize).root();
    }
    std::vector<Row> rows;

    // Imports.
    {
        const uint64_t tasks = std::getenv("BB_TASKS") ? std::strtoull(std::getenv("BB_TASKS"), nullptr, 10) : 256;
        auto t0 = Clock::now();
        std::atomic<uint64_t> next{0};
        std::vector<rt::JoinHandle<void>> joins;
        for (uint64_t t = 0; t < tasks; ++t) joins.push_back(runtime.spawn(import_worker(*store, hashes, next)));
        for (auto& j : joins) (void)j.join_blocking();
        const double store_rate = imports / seconds_since(t0);
        if (std::getenv("BLOB_BENCH_PHASES")) {
            const double end = std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
            fmt::print(stderr, "imports phase: {:.6f},{:.6f}\n", end - imports / store_rate, end);
        }
        t0 = Clock::now();
        for (uint64_t i = 0; i < imports;) {
            auto w = lmdb->begin_write(true);
            for (uint64_t end = std::min(imports, i + tasks); i < end; ++i) {
                auto v = value_of(i);
                w->put({reinterpret_cast<const char*>(hashes[i].bytes.data()), 32},
                       {reinterpret_cast<const char*>(v.data()), v.size()});
            }
            w->commit();
        }
        rows.push_back({"imports of 1 KiB", store_rate, imports / seconds_since(t0), "per s"});
    }

    // Gets.
    {
        constexpr int tasks = 8;
        auto t0 = Clock::now();
        const double phase_start = std::chrono::duration<double>(t0.time_since_epoch()).count();
        std::vector<rt::JoinHandle<void>> joins;
        for (int t = 0; t < tasks; ++t) joins.push_back(runtime.spawn(get_worker(*store, hashes, t, gets / tasks)));
        for (auto& j : joins) (void)j.join_blocking();
        const double store_rate = gets / seconds_since(t0);
        // For profilers that record the monotonic clock (perf -k CLOCK_MONOTONIC).
        if (std::getenv("BLOB_BENCH_PHASES")) {
            fmt::print(stderr, "gets phase: {:.6f},{:.6f}\n", phase_start,
                       std::chrono::duration<double>(Clock::now().time_since_epoch()).count());
        }
        t0 = Clock::now();
        std::vector<std::thread> threads;
        for (int t = 0; t < tasks; ++t) {
            threads.emplace_back([&, t] {
                std::mt19937_64 rng(t);
                for (uint64_t n = 0; n < gets / tasks; ++n) {
                    auto r = lmdb->begin_read();
                    const auto& h = hashes[rng() % imports];
                    auto v = r->get({reinterpret_cast<const char*>(h.bytes.data()), 32});
                    if (!v || v->size() != 1024) die(7);
                }
            });
        }
        for (auto& t : threads) t.join();
        rows.push_back({"gets from 8 tasks", store_rate, gets / seconds_since(t0), "per s"});
        // The same again: the database's page cache now holds what the
        // first pass read (LMDB reads the system's page cache throughout).
        t0 = Clock::now();
        joins.clear();
        for (int t = 0; t < tasks; ++t) {
            joins.push_back(runtime.spawn(get_worker(*store, hashes, tasks + t, gets / tasks)));
        }
        for (auto& j : joins) (void)j.join_blocking();
        rows.push_back({"gets again (warm cache)", gets / seconds_since(t0), rows.back().lmdb, "per s"});
    }

    // Tag writes, queued together.
    {
        auto t0 = Clock::now();
        (void)runtime.spawn(tag_writer(*store, hashes, tag_writes)).join_blocking();
        const double store_rate = tag_writes / seconds_since(t0);
        t0 = Clock::now();
        for (uint64_t i = 0; i < tag_writes;) {
            auto w = lmdb->begin_write(true);
            for (uint64_t end = std::min(tag_writes, i + 1000); i < end; ++i) {
                const std::string k = fmt::format("tag-{:08}", i);
                w->put(k, {reinterpret_cast<const char*>(hashes[i % imports].bytes.data()), 32});
            }
            w->commit();
        }
        rows.push_back({"tag writes", store_rate, tag_writes / seconds_since(t0), "per s"});
    }

    // Sync latency: a tag write and its sync, beside one durable commit.
    double sync_ms = 0, lmdb_ms = 0, tulm_ms = 0;
    {
        std::vector<double> store_t, lmdb_t, tulm_t;
        // The three take turns, so each sees the same disk (it is shared).
        auto db = tulm::Database::create(dir / "tulm-commit.db");
        constexpr tulm::TableDefinition<std::string_view, tulm::Bytes> T("t");
        for (int i = 0; i < 50; ++i) {
            auto t0 = Clock::now();
            if (!store->set_tag_blocking(Tag::from("sync"), HashAndFormat::raw(hashes[i]))) die(8);
            if (!store->sync_blocking()) die(9);
            store_t.push_back(seconds_since(t0) * 1e3);
            t0 = Clock::now();
            auto lw = lmdb->begin_write(true);
            lw->put("sync", {reinterpret_cast<const char*>(hashes[i].bytes.data()), 32});
            lw->commit();
            lmdb_t.push_back(seconds_since(t0) * 1e3);
            t0 = Clock::now();
            auto w = db->begin_write();
            {
                auto t = w->open_table(T);
                (void)t->insert("sync", tulm::Bytes(hashes[i].bytes.data(), 32));
            }
            if (!w->commit()) die(10);
            tulm_t.push_back(seconds_since(t0) * 1e3);
        }
        auto median = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            return v[v.size() / 2];
        };
        sync_ms = median(store_t);
        lmdb_ms = median(lmdb_t);
        tulm_ms = median(tulm_t);
        rows.push_back({"tag write + sync (median)", sync_ms, lmdb_ms, "ms"});
    }

    // Part two: a large file.
    const char* mb_env = std::getenv("BLOB_BENCH_FILE_MB");
    const uint64_t file_bytes = (mb_env ? std::strtoull(mb_env, nullptr, 10) : 1024) << 20;
    auto print_small_table = [&] {
        fmt::print("{:<28} {:>14} {:>14} {:>8}\n", "workload", "blob store", "LMDB", "ratio");
        for (const auto& r : rows) {
            fmt::print("{:<28} {:>11.1f} {:<2} {:>11.1f} {:<2} {:>8.2f}\n", r.name, r.store,
                       r.unit == "ms" ? "ms" : "/s", r.lmdb, r.unit == "ms" ? "ms" : "/s", r.store / r.lmdb);
        }
        fmt::print("one tulm commit (median): {:.2f} ms; tag write + sync / tulm commit: {:.2f}\n", tulm_ms,
                   sync_ms / tulm_ms);
        fmt::print("gets per second, blob store / LMDB: {:.3f}\n", rows[1].store / rows[1].lmdb);
    };
    if (file_bytes == 0) {
        // Only the small workloads: their headline (gets / LMDB) is last.
        print_small_table();
        store.reset();
        lmdb.reset();
        std::filesystem::remove_all(dir);
        return 0;
    }
    const auto big = dir / "big.bin";
    {
        std::FILE* f = std::fopen(big.c_str(), "wb");
        std::vector<uint8_t> chunk(1 << 20);
        for (uint64_t done = 0; done < file_bytes; done += chunk.size()) {
            for (size_t i = 0; i < chunk.size(); i += 8) {
                const uint64_t x = (done + i) * 0x9E3779B97F4A7C15ull;
                std::memcpy(chunk.data() + i, &x, 8);
            }
            std::fwrite(chunk.data(), 1, std::min<uint64_t>(chunk.size(), file_bytes - done), f);
        }
        std::fclose(f);
    }
    auto shell = [](const std::string& command) {
        auto t0 = Clock::now();
        if (std::system(command.c_str()) != 0) fmt::print(stderr, "command failed: {}\n", command);
        return seconds_since(t0);
    };
    (void)shell(fmt::format("cat '{}' > /dev/null", big.string()));  // into the page cache
    const double b3_one = shell(fmt::format("b3sum --num-threads 1 --no-names '{}' > /dev/null", big.string()));
    const double b3_all = shell(fmt::format("b3sum --no-names '{}' > /dev/null", big.string()));
    double ref_import = 0, copy_import = 0, export_copy = 0, check_time = 0, check_cpu = 0;
    {
        auto t0 = Clock::now();
        auto r = import_file_sync(*store, big, ImportMode::TryReference, BlobFormat::Raw, discarding_import_progress());
        if (!r) fail("reference import", r.error().into_io_error());
        ref_import = seconds_since(t0);
        const Hash big_hash = r->tag.hash();
        t0 = Clock::now();
        auto c = import_file_sync(*store, big, ImportMode::Copy, BlobFormat::Raw, discarding_import_progress());
        if (!c) fail("copy import", c.error().into_io_error());
        copy_import = seconds_since(t0);
        t0 = Clock::now();
        if (auto e = store->export_blob_blocking(big_hash, dir / "exported.bin", ExportMode::Copy); !e) fail("export", e.error());
        export_copy = seconds_since(t0);
    }
    const double cp_b3 = shell(fmt::format("cp '{}' '{}' && b3sum --no-names '{}' > /dev/null", big.string(),
                                           (dir / "cp.bin").string(), (dir / "cp.bin").string()));
    const double cp_only = shell(fmt::format("cp '{}' '{}'", big.string(), (dir / "cp2.bin").string()));
    {
        auto channel = rt::channel<ConsistencyProgress>(1 << 20);
        auto sender = BoxedProgressSender<ConsistencyProgress>::wrap(
            AsyncChannelProgressSender<ConsistencyProgress>(std::move(channel.first)));
        std::atomic<bool> stop{false};
        std::thread drain([&] {
            while (channel.second.recv_blocking()) {
            }
        });
        const double cpu0 = process_cpu_seconds();
        auto t0 = Clock::now();
        if (auto r = store->consistency_check_blocking(false, sender); !r) fail("check", r.error());
        check_time = seconds_since(t0);
        check_cpu = process_cpu_seconds() - cpu0;
        if (std::getenv("BLOB_BENCH_PHASES")) {
            const double end = std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
            fmt::print(stderr, "check phase: {:.6f},{:.6f}\n", end - check_time, end);
        }
        sender = BoxedProgressSender<ConsistencyProgress>::wrap(
            AsyncChannelProgressSender<ConsistencyProgress>(rt::channel<ConsistencyProgress>(1).first));
        channel.second.close();
        drain.join();
    }

    print_small_table();
    const double gib = file_bytes / double(1 << 30);
    fmt::print("\n{:<40} {:>10} {:>10} {:>8}\n", fmt::format("{:.2f} GiB file", gib), "store s", "peer s", "ratio");
    fmt::print("{:<40} {:>10.3f} {:>10.3f} {:>8.2f}\n", "import by reference / b3sum 1 thread", ref_import, b3_one,
               ref_import / b3_one);
    fmt::print("{:<40} {:>10.3f} {:>10.3f} {:>8.2f}\n", "import by reference / b3sum all threads", ref_import, b3_all,
               ref_import / b3_all);
    fmt::print("{:<40} {:>10.3f} {:>10.3f} {:>8.2f}\n", "import as copy / cp + b3sum", copy_import, cp_b3,
               copy_import / cp_b3);
    fmt::print("{:<40} {:>10.3f} {:>10.3f} {:>8.2f}\n", "export by copy / cp", export_copy, cp_only,
               export_copy / cp_only);
    // The processor time (all threads, listener included) says more than the
    // wall time on a machine shared with other work.
    fmt::print("consistency check of {} entries: {:.3f} s, {:.3f} s of processor time\n", imports + 3, check_time,
               check_cpu);
    store.reset();
    lmdb.reset();
    std::filesystem::remove_all(dir);
    fmt::print("reference import time / b3sum on all threads: {:.3f}\n", ref_import / b3_all);
    return 0;
}
