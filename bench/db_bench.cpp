// Key-value engines side by side: tulm beside LMDB, SQLite (WAL), RocksDB and
// LevelDB, each driven through bench/db_engine.hpp by the same seeded
// workloads, in one run.
//
//   db_bench [--entries N] [--lookups N] [--commits N] [--threads N]
//            [--remove-percent P] [--cache-mib M] [--seed S] [--dir PATH] [--keep]
//            [--engines tulm,lmdb,sqlite,rocksdb,leveldb]
//            [--datasets blob,catalog]
//            [--workloads size,scan,lookup,lookup-threads,durable,non-durable,remove]
//
// Two data sets shaped like ours: "blob" (32-byte hash keys, 48-byte values,
// as the blob table) and "catalog" (path-like text keys, values of about
// 1 KiB, as the catalog). For each data set and engine, in a fresh folder:
//   1. bulk insert of N entries in one durable transaction (always run);
//   2. close and reopen, then the size of the engine's files;
//   3. full scan in key order;
//   4. random point lookups of stored keys, each value compared with what was
//      written: --lookups of them (default: N, at most a million) from one
//      thread, then as many from each of --threads threads, each thread with
//      its own read snapshot;
//   5. --commits commits of one new entry each, durable (an fsync each), then
//      as many without a sync;
//   6. removal of --remove-percent of the loaded keys in one durable
//      transaction, then a spot check of what is left.
// The table lists each engine's figures and tulm's ratio to each peer
// (tulm / peer for throughput, peer / tulm for file size: above 1 is tulm
// ahead). The last line is tulm's worst ratio to LMDB across the workloads.
// Progress goes to stderr; the table and the headline to stdout.
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/vfs.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <latch>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/db_engine.hpp"

namespace db_bench {

void engine_failure(std::string_view engine, std::string_view what) {
    std::fflush(stdout);
    fmt::print(stderr, "db_bench: {}: {}\n", engine, what);
    std::exit(1);
}

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
    std::fflush(stdout);
    fmt::print(stderr, "db_bench: {}\n", what);
    std::exit(1);
}

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// splitmix64: a fast, well-mixed stream from one seed; lookups draw their
// keys from it inside the timed loop.
struct Rng {
    uint64_t state;
    uint64_t next() {
        uint64_t z = (state += 0x9e3779b97f4a7c15);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
        z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
        return z ^ (z >> 31);
    }
    // Uniform in [0, n).
    uint64_t below(uint64_t n) {
        return static_cast<uint64_t>((static_cast<unsigned __int128>(next()) * n) >> 64);
    }
};

uint64_t mix(uint64_t x) { return Rng{x}.next(); }

// ---------------------------------------------------------------------------
// Data sets

// Entry i has key(i) and value(i). Keys live in one arena; values are slices
// of one random pool chosen by i, so a million 1 KiB values cost no memory and
// no time to make inside a timed loop.
class Dataset {
public:
    enum class Shape { Blob, Catalog };

    Dataset(Shape shape, uint64_t count, uint64_t seed) : shape_(shape), seed_(seed) {
        Rng rng{seed};
        pool_.resize(std::size_t{4} << 20);
        for (std::size_t i = 0; i < pool_.size(); i += 8) {
            const uint64_t w = rng.next();
            std::memcpy(pool_.data() + i, &w, 8);
        }
        offsets_.reserve(count + 1);
        offsets_.push_back(0);
        if (shape == Shape::Blob) {
            arena_.resize(count * 32);
            for (uint64_t i = 0; i < count; ++i) {
                for (int w = 0; w < 4; ++w) {
                    const uint64_t x = rng.next();
                    std::memcpy(arena_.data() + i * 32 + w * 8, &x, 8);
                }
                offsets_.push_back((i + 1) * 32);
            }
        } else {
            static constexpr std::array<const char*, 16> kWords = {
                "night", "drive", "deep",  "house", "echo", "blue",  "signal", "after",
                "dawn",  "river", "pulse", "glass", "heat", "dream", "static", "motion"};
            for (uint64_t i = 0; i < count; ++i) {
                // Folders shared by many entries, as a music library has them,
                // and the entry number last so every key is distinct.
                const uint64_t artist = rng.below(5000);
                const uint64_t album = rng.below(12);
                std::string key = fmt::format(
                    "Music/Artist {:04}/Album {:02}/{:02} {} {} {} [{:x}].flac", artist, album,
                    rng.below(20) + 1, kWords[rng.below(16)], kWords[rng.below(16)],
                    kWords[rng.below(16)], i);
                arena_.insert(arena_.end(), key.begin(), key.end());
                offsets_.push_back(arena_.size());
            }
        }
    }

    const char* name() const { return shape_ == Shape::Blob ? "blob" : "catalog"; }

    std::string describe() const {
        return shape_ == Shape::Blob ? "32-byte hash keys, 48-byte values (the blob table)"
                                     : "text keys, values of about 1 KiB (the catalog)";
    }

    Bytes key(uint64_t i) const {
        return Bytes(arena_.data() + offsets_[i], offsets_[i + 1] - offsets_[i]);
    }

    Bytes value(uint64_t i) const {
        const uint64_t h = mix(seed_ ^ (i * 0x2545f4914f6cdd1d));
        const std::size_t size = shape_ == Shape::Blob ? 48 : 960 + h % 129;
        const std::size_t offset = (h >> 16) % (pool_.size() - size);
        return Bytes(pool_.data() + offset, size);
    }

    uint64_t typical_value_bytes() const { return shape_ == Shape::Blob ? 48 : 1024; }

    uint64_t bytes(uint64_t count) const { return offsets_[count] + count * typical_value_bytes(); }

private:
    Shape shape_;
    uint64_t seed_;
    std::vector<char> pool_;
    std::vector<char> arena_;
    std::vector<uint64_t> offsets_;
};

// ---------------------------------------------------------------------------
// Engines and workloads

using OpenFn = std::unique_ptr<Engine> (*)(const EngineOptions&);

struct EngineInfo {
    const char* flag;
    const char* label;
    OpenFn open;
};

constexpr std::array<EngineInfo, 5> kEngines = {{
    {"tulm", "tulm", open_tulm_engine},
    {"lmdb", "LMDB", open_lmdb_engine},
    {"sqlite", "SQLite", open_sqlite_engine},
    {"rocksdb", "RocksDB", open_rocksdb_engine},
    {"leveldb", "LevelDB", open_leveldb_engine},
}};
constexpr std::size_t kTulm = 0;
constexpr std::size_t kLmdb = 1;

enum Workload : std::size_t {
    kLoad,
    kSize,
    kScan,
    kLookup,
    kLookupThreads,
    kScaling,  // derived: lookups with N threads over lookups with one
    kDurable,
    kNonDurable,
    kRemove,
    kWorkloadCount
};

struct WorkloadInfo {
    const char* flag;  // nullptr: not selectable on its own
    const char* unit;
};

constexpr std::array<WorkloadInfo, kWorkloadCount> kWorkloadInfo = {{
    {nullptr, "ops/s"},
    {"size", "MiB"},
    {"scan", "entries/s"},
    {"lookup", "ops/s"},
    {"lookup-threads", "ops/s"},
    {nullptr, "x"},
    {"durable", "commits/s"},
    {"non-durable", "commits/s"},
    {"remove", "ops/s"},
}};

struct Config {
    uint64_t entries = 1'000'000;
    uint64_t lookups = 0;  // per thread; 0: as many as entries, at most 1,000,000
    uint64_t commits = 10'000;
    unsigned threads = 8;
    unsigned remove_percent = 10;
    uint64_t cache_mib = 128;
    uint64_t seed = 20240611;
    std::string dir;
    bool keep = false;
    std::array<bool, kEngines.size()> engines{true, true, true, true, true};
    std::array<bool, kWorkloadCount> workloads{};
    std::array<bool, 2> datasets{true, true};
};

std::string workload_label(Workload w, const Config& c) {
    switch (w) {
        case kLoad:
            return "bulk insert, one transaction";
        case kSize:
            return "file size after load";
        case kScan:
            return "full scan";
        case kLookup:
            return "random lookups, 1 thread";
        case kLookupThreads:
            return fmt::format("random lookups, {} threads", c.threads);
        case kScaling:
            return fmt::format("{} threads over 1", c.threads);
        case kDurable:
            return fmt::format("{} durable commits", c.commits);
        case kNonDurable:
            return fmt::format("{} non-durable commits", c.commits);
        case kRemove:
            return fmt::format("removals, {}% in one transaction", c.remove_percent);
        default:
            return "?";
    }
}

using Figures = std::array<std::optional<double>, kWorkloadCount>;

uint64_t folder_bytes(const fs::path& dir) {
    uint64_t total = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (entry.is_regular_file()) {
            total += entry.file_size();
        }
    }
    return total;
}

// Lookups of random stored keys from `threads` threads at once, each with its
// own snapshot made before the clock starts. Answers lookups per second over
// all threads; every value is compared with what was written.
double run_lookups(Engine& engine, const Dataset& data, uint64_t entries, uint64_t per_thread,
                   unsigned threads, uint64_t seed, const char* engine_name) {
    std::latch ready(threads);
    std::latch go(1);
    std::atomic<uint64_t> wrong{0};
    std::vector<Clock::time_point> ends(threads);
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            auto snapshot = engine.begin_read();
            Rng rng{seed + t * 7919};
            uint64_t bad = 0;
            ready.count_down();
            go.wait();
            for (uint64_t n = 0; n < per_thread; ++n) {
                const uint64_t i = rng.below(entries);
                const auto found = snapshot->get(data.key(i));
                const Bytes expected = data.value(i);
                if (!found || found->size() != expected.size() ||
                    std::memcmp(found->data(), expected.data(), expected.size()) != 0) {
                    ++bad;
                }
            }
            ends[t] = Clock::now();
            wrong += bad;
        });
    }
    ready.wait();
    const auto t0 = Clock::now();
    go.count_down();
    for (auto& th : pool) {
        th.join();
    }
    const auto t1 = *std::max_element(ends.begin(), ends.end());
    if (wrong != 0) {
        fail(fmt::format("{}: {} lookups found a missing or wrong value", engine_name,
                         wrong.load()));
    }
    return static_cast<double>(per_thread * threads) /
           std::chrono::duration<double>(t1 - t0).count();
}

// Runs every selected workload on one engine in `dir`; nullopt when the
// engine is not plugged in.
std::optional<Figures> run_engine(const EngineInfo& info, const Dataset& data, const Config& c,
                                  const fs::path& dir, std::string& version) {
    const auto progress = [&](const char* what, double seconds) {
        fmt::print(stderr, "  {:<8} {:<8} {:<12} {:8.2f} s\n", data.name(), info.flag, what,
                   seconds);
    };
    fs::create_directories(dir);
    EngineOptions options{dir.string(), c.cache_mib << 20, data.bytes(c.entries + 2 * c.commits),
                          data.typical_value_bytes()};
    auto engine = info.open(options);
    if (!engine) {
        return std::nullopt;
    }
    version = engine->version();
    Figures f;
    const uint64_t n = c.entries;

    auto t0 = Clock::now();
    {
        auto txn = engine->begin_write(true);
        for (uint64_t i = 0; i < n; ++i) {
            txn->put(data.key(i), data.value(i));
        }
        txn->commit();
    }
    double s = seconds_since(t0);
    f[kLoad] = static_cast<double>(n) / s;
    progress("load", s);

    // Closed and opened again: the size is the files at rest, after whatever
    // the engine does on close or on recovery (a WAL checkpoint, a memtable
    // written out), and later reads start from an opened database.
    engine.reset();
    engine = info.open(options);
    if (c.workloads[kSize]) {
        f[kSize] = static_cast<double>(folder_bytes(dir)) / (1 << 20);
    }

    if (c.workloads[kScan]) {
        auto snapshot = engine->begin_read();
        uint64_t count = 0;
        uint64_t bytes = 0;
        t0 = Clock::now();
        snapshot->scan([&](Bytes key, Bytes value) {
            ++count;
            bytes += key.size() + value.size();
        });
        s = seconds_since(t0);
        if (count != n || bytes == 0) {
            fail(fmt::format("{}: the scan saw {} entries of {}", info.flag, count, n));
        }
        f[kScan] = static_cast<double>(n) / s;
        progress("scan", s);
    }

    const uint64_t lookups = c.lookups != 0 ? c.lookups : std::min<uint64_t>(n, 1'000'000);
    if (c.workloads[kLookup]) {
        f[kLookup] = run_lookups(*engine, data, n, lookups, 1, c.seed + 1, info.flag);
        progress("lookup", static_cast<double>(lookups) / *f[kLookup]);
    }
    if (c.workloads[kLookupThreads]) {
        f[kLookupThreads] =
            run_lookups(*engine, data, n, lookups, c.threads, c.seed + 2, info.flag);
        progress("lookup-thr", static_cast<double>(lookups * c.threads) / *f[kLookupThreads]);
    }
    if (f[kLookup] && f[kLookupThreads]) {
        f[kScaling] = *f[kLookupThreads] / *f[kLookup];
    }

    const auto small_commits = [&](uint64_t first, bool durable) {
        const auto start = Clock::now();
        for (uint64_t i = first; i < first + c.commits; ++i) {
            auto txn = engine->begin_write(durable);
            txn->put(data.key(i), data.value(i));
            txn->commit();
        }
        return seconds_since(start);
    };
    if (c.workloads[kDurable] && c.commits > 0) {
        s = small_commits(n, true);
        f[kDurable] = static_cast<double>(c.commits) / s;
        progress("durable", s);
    }
    if (c.workloads[kNonDurable] && c.commits > 0) {
        s = small_commits(n + c.commits, false);
        f[kNonDurable] = static_cast<double>(c.commits) / s;
        progress("non-durable", s);
    }

    if (c.workloads[kRemove]) {
        // Distinct keys in a seeded order: the first share of a shuffle.
        std::vector<uint32_t> order(n);
        for (uint64_t i = 0; i < n; ++i) {
            order[i] = static_cast<uint32_t>(i);
        }
        std::shuffle(order.begin(), order.end(), std::mt19937_64(c.seed + 3));
        const uint64_t count = n * c.remove_percent / 100;
        t0 = Clock::now();
        {
            auto txn = engine->begin_write(true);
            for (uint64_t k = 0; k < count; ++k) {
                txn->remove(data.key(order[k]));
            }
            txn->commit();
        }
        s = seconds_since(t0);
        if (count > 0) {
            f[kRemove] = static_cast<double>(count) / s;
        }
        progress("remove", s);

        auto snapshot = engine->begin_read();
        for (uint64_t k = 0; k < std::min<uint64_t>(count, 100); ++k) {
            if (snapshot->get(data.key(order[k]))) {
                fail(fmt::format("{}: a removed key is still there", info.flag));
            }
        }
        for (uint64_t k = count; k < std::min<uint64_t>(n, count + 100); ++k) {
            if (!snapshot->get(data.key(order[k]))) {
                fail(fmt::format("{}: a kept key is gone after the removals", info.flag));
            }
        }
    }
    return f;
}

// ---------------------------------------------------------------------------
// Report

std::string figure(Workload w, double v) {
    if (w == kSize) {
        return fmt::format("{:.1f}", v);
    }
    if (w == kScaling) {
        return fmt::format("{:.2f}x", v);
    }
    if (v >= 1e9) {
        return fmt::format("{:.2f}G", v / 1e9);
    }
    if (v >= 1e6) {
        return fmt::format("{:.2f}M", v / 1e6);
    }
    if (v >= 1e4) {
        return fmt::format("{:.0f}k", v / 1e3);
    }
    if (v >= 1e3) {
        return fmt::format("{:.1f}k", v / 1e3);
    }
    return fmt::format("{:.0f}", v);
}

// tulm's ratio to a peer, oriented so that above 1 means tulm is ahead.
std::optional<double> ratio(Workload w, const Figures& tulm, const Figures& peer) {
    if (w == kScaling || !tulm[w] || !peer[w] || *tulm[w] <= 0 || *peer[w] <= 0) {
        return std::nullopt;
    }
    return w == kSize ? *peer[w] / *tulm[w] : *tulm[w] / *peer[w];
}

struct Worst {
    double ratio = 0;
    std::string where;
};

void print_table(const Dataset& data, const Config& c,
                 const std::array<std::optional<Figures>, kEngines.size()>& results,
                 std::optional<Worst>& worst) {
    fmt::print("\n{}: {} entries, {}\n", data.name(), c.entries, data.describe());
    std::string head = fmt::format("{:<34} {:>9}", "workload", "unit");
    for (std::size_t e = 0; e < kEngines.size(); ++e) {
        if (results[e]) {
            head += fmt::format(" {:>9}", kEngines[e].label);
        }
    }
    const bool tulm = results[kTulm].has_value();
    if (tulm) {
        for (std::size_t e = 1; e < kEngines.size(); ++e) {
            if (results[e]) {
                head += fmt::format(" {:>12}", fmt::format("vs {}", kEngines[e].label));
            }
        }
    }
    fmt::print("{}\n", head);
    for (std::size_t wi = 0; wi < kWorkloadCount; ++wi) {
        const auto w = static_cast<Workload>(wi);
        bool any = false;
        for (const auto& r : results) {
            any = any || (r && (*r)[w]);
        }
        if (!any) {
            continue;
        }
        std::string line =
            fmt::format("{:<34} {:>9}", workload_label(w, c), kWorkloadInfo[w].unit);
        for (const auto& r : results) {
            if (r) {
                line += fmt::format(" {:>9}", (*r)[w] ? figure(w, *(*r)[w]) : "-");
            }
        }
        if (tulm) {
            for (std::size_t e = 1; e < kEngines.size(); ++e) {
                if (!results[e]) {
                    continue;
                }
                const auto q = ratio(w, *results[kTulm], *results[e]);
                line += fmt::format(" {:>12}", q ? fmt::format("{:.2f}x", *q) : "-");
                if (q && e == kLmdb && (!worst || *q < worst->ratio)) {
                    worst = Worst{*q, fmt::format("{}, {}", data.name(), workload_label(w, c))};
                }
            }
        }
        fmt::print("{}\n", line);
    }
}

// ---------------------------------------------------------------------------
// Command line

std::vector<std::string> split(const std::string& list) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= list.size()) {
        const std::size_t comma = std::min(list.find(',', start), list.size());
        if (comma > start) {
            out.push_back(list.substr(start, comma - start));
        }
        start = comma + 1;
    }
    return out;
}

uint64_t number(const std::string& flag, const std::string& text) {
    try {
        std::size_t used = 0;
        const uint64_t v = std::stoull(text, &used);
        if (used == text.size()) {
            return v;
        }
    } catch (const std::exception&) {
    }
    fail(fmt::format("{} wants a whole number, not '{}'", flag, text));
}

constexpr const char* kUsage =
    "usage: db_bench [--entries N] [--lookups N] [--commits N] [--threads N]\n"
    "                [--remove-percent P] [--cache-mib M] [--seed S] [--dir PATH] [--keep]\n"
    "                [--engines tulm,lmdb,sqlite,rocksdb,leveldb] [--datasets blob,catalog]\n"
    "                [--workloads size,scan,lookup,lookup-threads,durable,non-durable,remove]\n";

Config parse(int argc, char** argv) {
    Config c;
    c.workloads.fill(true);
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--help" || flag == "-h") {
            fmt::print("{}", kUsage);
            std::exit(0);
        }
        if (flag == "--keep") {
            c.keep = true;
            continue;
        }
        if (i + 1 >= argc) {
            fail(fmt::format("{} needs a value\n{}", flag, kUsage));
        }
        const std::string value = argv[++i];
        if (flag == "--entries") {
            c.entries = number(flag, value);
        } else if (flag == "--lookups") {
            c.lookups = number(flag, value);
        } else if (flag == "--commits") {
            c.commits = number(flag, value);
        } else if (flag == "--threads") {
            c.threads = static_cast<unsigned>(std::clamp<uint64_t>(number(flag, value), 1, 256));
        } else if (flag == "--remove-percent") {
            c.remove_percent = static_cast<unsigned>(std::min<uint64_t>(number(flag, value), 100));
        } else if (flag == "--cache-mib") {
            c.cache_mib = std::max<uint64_t>(number(flag, value), 1);
        } else if (flag == "--seed") {
            c.seed = number(flag, value);
        } else if (flag == "--dir") {
            c.dir = value;
        } else if (flag == "--engines") {
            c.engines.fill(false);
            for (const auto& name : split(value)) {
                const auto it = std::find_if(kEngines.begin(), kEngines.end(),
                                             [&](const EngineInfo& e) { return name == e.flag; });
                if (it == kEngines.end()) {
                    fail(fmt::format("unknown engine '{}'\n{}", name, kUsage));
                }
                c.engines[static_cast<std::size_t>(it - kEngines.begin())] = true;
            }
        } else if (flag == "--datasets") {
            c.datasets.fill(false);
            for (const auto& name : split(value)) {
                if (name != "blob" && name != "catalog") {
                    fail(fmt::format("unknown data set '{}'\n{}", name, kUsage));
                }
                c.datasets[name == "blob" ? 0 : 1] = true;
            }
        } else if (flag == "--workloads") {
            c.workloads.fill(false);
            for (const auto& name : split(value)) {
                const auto it =
                    std::find_if(kWorkloadInfo.begin(), kWorkloadInfo.end(),
                                 [&](const WorkloadInfo& w) { return w.flag && name == w.flag; });
                if (it == kWorkloadInfo.end()) {
                    fail(fmt::format("unknown workload '{}'\n{}", name, kUsage));
                }
                c.workloads[static_cast<std::size_t>(it - kWorkloadInfo.begin())] = true;
            }
        } else {
            fail(fmt::format("unknown option {}\n{}", flag, kUsage));
        }
    }
    c.workloads[kLoad] = true;
    if (c.entries == 0 || c.entries > 100'000'000) {
        fail("--entries must be between 1 and 100,000,000");
    }
    return c;
}

}  // namespace
}  // namespace db_bench

int main(int argc, char** argv) {
    using namespace db_bench;
    const Config c = parse(argc, argv);

    // Every run works in a folder of its own inside the chosen one.
    const fs::path base = c.dir.empty() ? fs::temp_directory_path() : fs::path(c.dir);
    std::string pattern = (base / "db_bench.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        fail(fmt::format("cannot make a folder in {}: {}", base.string(), std::strerror(errno)));
    }
    const fs::path root = pattern;
    struct statfs fsinfo {};
    const bool tmpfs = ::statfs(root.c_str(), &fsinfo) == 0 && fsinfo.f_type == 0x01021994;

    std::array<std::string, kEngines.size()> versions;
    std::optional<Worst> worst;
    bool tulm_ran = false;
    std::vector<std::pair<Dataset::Shape, bool>> shapes = {{Dataset::Shape::Blob, c.datasets[0]},
                                                           {Dataset::Shape::Catalog,
                                                            c.datasets[1]}};
    // Other work on the machine shows in the threaded figures: say how busy it was.
    double load[1] = {0};
    ::getloadavg(load, 1);
    fmt::print(
        "db_bench: {} entries per data set, {} lookups per thread, {} commits, {} threads, "
        "cache {} MiB, seed {}\n"
        "in {}{}; {} hardware threads, load average {:.1f} at start\n",
        c.entries, c.lookups != 0 ? c.lookups : std::min<uint64_t>(c.entries, 1'000'000),
        c.commits, c.threads, c.cache_mib, c.seed, root.string(),
        tmpfs ? " (tmpfs: durable commits reach no disk)" : "", std::thread::hardware_concurrency(),
        load[0]);
    std::fflush(stdout);

    for (const auto& [shape, wanted] : shapes) {
        if (!wanted) {
            continue;
        }
        const Dataset data(shape, c.entries + 2 * c.commits, c.seed);
        std::array<std::optional<Figures>, kEngines.size()> results;
        for (std::size_t e = 0; e < kEngines.size(); ++e) {
            if (!c.engines[e]) {
                continue;
            }
            const fs::path dir = root / fmt::format("{}-{}", data.name(), kEngines[e].flag);
            results[e] = run_engine(kEngines[e], data, c, dir, versions[e]);
            if (!c.keep) {
                fs::remove_all(dir);
            }
            tulm_ran = tulm_ran || (e == kTulm && results[e]);
        }
        print_table(data, c, results, worst);
        std::fflush(stdout);
    }
    if (!c.keep) {
        fs::remove_all(root);
    }

    std::string engines;
    for (std::size_t e = 0; e < kEngines.size(); ++e) {
        if (!versions[e].empty()) {
            engines += (engines.empty() ? "" : ", ") + versions[e];
        }
    }
    fmt::print("\nengines: {}\n", engines.empty() ? "none" : engines);
    fmt::print(
        "ratios: tulm / peer for throughput, peer / tulm for file size; above 1 is tulm ahead\n");
    fmt::print(
        "targets against LMDB: lookups from 1 and from {0} threads, full scan and bulk insert >= 1.0x; "
        "durable commits >= 1.2x (and >= 1.0x SQLite); non-durable commits and removals >= 0.8x; "
        "file size <= 1.05x; {0} threads >= 6x one; ahead of SQLite, RocksDB and LevelDB on reads "
        "and durable commits\n",
        c.threads);
    if (!c.engines[kTulm] || !tulm_ran) {
        fmt::print("tulm is not {}: no ratio to LMDB\n",
                   c.engines[kTulm] ? "plugged in" : "in this run");
    } else if (!worst) {
        fmt::print("tulm's worst ratio to LMDB: none (LMDB not in this run)\n");
    } else {
        fmt::print("tulm's worst ratio to LMDB: {:.2f}x ({})\n", worst->ratio, worst->where);
    }
    return 0;
}
