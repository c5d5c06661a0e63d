// Key-value engines side by side: tulm beside LMDB, SQLite (WAL), RocksDB and
// LevelDB, each driven through bench/db_engine.hpp by the same seeded
// workloads, in one run.
//
//   db_bench [--entries N] [--lookups N] [--commits N] [--threads N] [--rounds N]
//            [--remove-percent P] [--cache-mib M] [--seed S] [--dir PATH] [--keep]
//            [--engines tulm,lmdb,sqlite,rocksdb,leveldb]
//            [--datasets blob,catalog]
//            [--workloads size,scan,lookup,lookup-threads,durable,non-durable,remove]
//            [--instructions N | --no-instructions]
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
//
// Noise: the machine this runs on is shared, so one run of one engine says
// little. Each data set runs --rounds rounds (default 3); a round runs every
// engine once, in an order that rotates from round to round, so the engines
// meet the same load. The table gives each engine's median and tulm's ratio
// to each peer as the median of the rounds' ratios (each round's tulm figure
// over the same round's peer figure) with their range. Beside wall time each
// workload reports the CPU time (user + system, the whole process) per
// operation, which other work on the machine disturbs much less. Last comes
// a deterministic figure: instructions per operation of tulm and LMDB under
// valgrind's callgrind, on a run of --instructions entries (default 100,000;
// 0 or --no-instructions skips it). For that the program runs itself as a
// child under valgrind, with the instrumentation switched on only inside
// each workload's timed part (callgrind's client requests, no-ops outside
// valgrind).
//
// Ratios are tulm / peer for throughput and peer / tulm for file size and
// per-operation costs: above 1 is tulm ahead. The last line is tulm's worst
// median ratio to LMDB across the workloads. Progress goes to stderr; the
// tables and the headline to stdout.
#include <fmt/format.h>
#include <sched.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <valgrind/callgrind.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "bench/db_engine.hpp"

extern char** environ;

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

// User + system CPU time of the whole process so far, in seconds: the
// engines' own background threads count as theirs.
double process_cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    const auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return secs(u.ru_utime) + secs(u.ru_stime);
}

double load_average() {
    double load[1] = {0};
    ::getloadavg(load, 1);
    return load[0];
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
    const char* name;  // in the instruction counts and their dumps
};

constexpr std::array<WorkloadInfo, kWorkloadCount> kWorkloadInfo = {{
    {nullptr, "ops/s", "load"},
    {"size", "MiB", "size"},
    {"scan", "entries/s", "scan"},
    {"lookup", "ops/s", "lookup"},
    {"lookup-threads", "ops/s", "lookup-threads"},
    {nullptr, "x", "scaling"},
    {"durable", "commits/s", "durable"},
    {"non-durable", "commits/s", "non-durable"},
    {"remove", "ops/s", "remove"},
}};

// Workloads that run operations (and so have a CPU time and an instruction
// count per operation).
bool has_operations(Workload w) { return w != kSize && w != kScaling; }

struct Config {
    uint64_t entries = 1'000'000;
    uint64_t lookups = 0;  // per thread; 0: as many as entries, at most 1,000,000
    uint64_t commits = 10'000;
    unsigned threads = 8;
    unsigned rounds = 3;
    unsigned remove_percent = 10;
    uint64_t cache_mib = 128;
    uint64_t seed = 20240611;
    uint64_t instruction_entries = 100'000;  // 0: no instruction counts
    std::string dir;
    bool keep = false;
    // Set in the child that runs under callgrind: brackets each workload's
    // timed part with client requests and prints no table.
    bool counting_child = false;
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

// One workload's result in one round: its figure (operations per second,
// MiB for the size, a factor for the scaling) and, for workloads of
// operations, the CPU time per operation.
struct Sample {
    double value = 0;
    std::optional<double> cpu_us_per_op;
};

using Figures = std::array<std::optional<Sample>, kWorkloadCount>;

uint64_t folder_bytes(const fs::path& dir) {
    uint64_t total = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (entry.is_regular_file()) {
            total += entry.file_size();
        }
    }
    return total;
}

// The timed part of one workload: `body` runs `ops` operations. Gives the
// rate and the CPU time per operation; in the counting child the part is
// the only one callgrind instruments, and its count is dumped under
// "<data set>/<engine>/<workload>".
class Phase {
public:
    Phase(const Config& c, std::string dump_name) : counting_(c.counting_child), name_(std::move(dump_name)) {}

    template <class Body>
    Sample run(uint64_t ops, Body&& body) {
        const double cpu0 = process_cpu_seconds();
        if (counting_) {
            CALLGRIND_START_INSTRUMENTATION;
            CALLGRIND_ZERO_STATS;
        }
        const auto t0 = Clock::now();
        const double wall = body();
        const double seconds = wall > 0 ? wall : seconds_since(t0);
        if (counting_) {
            CALLGRIND_DUMP_STATS_AT(name_.c_str());
            CALLGRIND_STOP_INSTRUMENTATION;
        }
        const double cpu = process_cpu_seconds() - cpu0;
        return Sample{static_cast<double>(ops) / seconds, cpu * 1e6 / static_cast<double>(ops)};
    }

private:
    bool counting_;
    std::string name_;
};

// Lookups of random stored keys from `threads` threads at once, each with its
// own snapshot made before the clock starts. Answers the seconds from the
// start signal to the last thread's end; every value is compared with what
// was written.
double run_lookups(Engine& engine, const Dataset& data, uint64_t entries, uint64_t per_thread,
                   unsigned threads, uint64_t seed, const char* engine_name) {
    std::latch ready(threads);
    std::latch go(1);
    std::atomic<uint64_t> wrong{0};
    std::vector<Clock::time_point> ends(threads);
    std::vector<std::thread> pool;
    const auto lookups = [&](unsigned t) {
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
    };
    Clock::time_point t0;
    if (threads == 1) {
        // On the calling thread, so a callgrind count of it sees it.
        std::thread([&] {
            ready.wait();
            t0 = Clock::now();
            go.count_down();
        }).detach();
        lookups(0);
    } else {
        for (unsigned t = 0; t < threads; ++t) {
            pool.emplace_back(lookups, t);
        }
        ready.wait();
        t0 = Clock::now();
        go.count_down();
        for (auto& th : pool) {
            th.join();
        }
    }
    const auto t1 = *std::max_element(ends.begin(), ends.end());
    if (wrong != 0) {
        fail(fmt::format("{}: {} lookups found a missing or wrong value", engine_name,
                         wrong.load()));
    }
    return std::chrono::duration<double>(t1 - t0).count();
}

// Runs every selected workload on one engine in `dir`; nullopt when the
// engine is not plugged in.
std::optional<Figures> run_engine(const EngineInfo& info, const Dataset& data, const Config& c,
                                  const fs::path& dir, std::string& version) {
    const auto progress = [&](Workload w, const Sample& s, uint64_t ops) {
        fmt::print(stderr, "  {:<8} {:<8} {:<14} {:8.2f} s  {:8.2f} us CPU/op\n", data.name(), info.flag,
                   kWorkloadInfo[w].name, static_cast<double>(ops) / s.value, s.cpu_us_per_op.value_or(0));
    };
    const auto phase = [&](Workload w) {
        return Phase(c, fmt::format("{}/{}/{}", data.name(), info.flag, kWorkloadInfo[w].name));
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

    f[kLoad] = phase(kLoad).run(n, [&] {
        auto txn = engine->begin_write(true);
        for (uint64_t i = 0; i < n; ++i) {
            txn->put(data.key(i), data.value(i));
        }
        txn->commit();
        return 0.0;
    });
    progress(kLoad, *f[kLoad], n);

    // Closed and opened again: the size is the files at rest, after whatever
    // the engine does on close or on recovery (a WAL checkpoint, a memtable
    // written out), and later reads start from an opened database.
    engine.reset();
    engine = info.open(options);
    if (c.workloads[kSize]) {
        f[kSize] = Sample{static_cast<double>(folder_bytes(dir)) / (1 << 20), std::nullopt};
    }

    if (c.workloads[kScan]) {
        auto snapshot = engine->begin_read();
        uint64_t count = 0;
        uint64_t bytes = 0;
        f[kScan] = phase(kScan).run(n, [&] {
            snapshot->scan([&](Bytes key, Bytes value) {
                ++count;
                bytes += key.size() + value.size();
            });
            return 0.0;
        });
        if (count != n || bytes == 0) {
            fail(fmt::format("{}: the scan saw {} entries of {}", info.flag, count, n));
        }
        progress(kScan, *f[kScan], n);
    }

    const uint64_t lookups = c.lookups != 0 ? c.lookups : std::min<uint64_t>(n, 1'000'000);
    if (c.workloads[kLookup]) {
        f[kLookup] = phase(kLookup).run(
            lookups, [&] { return run_lookups(*engine, data, n, lookups, 1, c.seed + 1, info.flag); });
        progress(kLookup, *f[kLookup], lookups);
    }
    if (c.workloads[kLookupThreads] && !c.counting_child) {
        f[kLookupThreads] = phase(kLookupThreads).run(lookups * c.threads, [&] {
            return run_lookups(*engine, data, n, lookups, c.threads, c.seed + 2, info.flag);
        });
        progress(kLookupThreads, *f[kLookupThreads], lookups * c.threads);
    }
    if (f[kLookup] && f[kLookupThreads]) {
        f[kScaling] = Sample{f[kLookupThreads]->value / f[kLookup]->value, std::nullopt};
    }

    const auto small_commits = [&](Workload w, uint64_t first, bool durable) {
        f[w] = phase(w).run(c.commits, [&] {
            for (uint64_t i = first; i < first + c.commits; ++i) {
                auto txn = engine->begin_write(durable);
                txn->put(data.key(i), data.value(i));
                txn->commit();
            }
            return 0.0;
        });
        progress(w, *f[w], c.commits);
    };
    if (c.workloads[kDurable] && c.commits > 0) {
        small_commits(kDurable, n, true);
    }
    if (c.workloads[kNonDurable] && c.commits > 0) {
        small_commits(kNonDurable, n + c.commits, false);
    }

    if (c.workloads[kRemove]) {
        // Distinct keys in a seeded order: the first share of a shuffle.
        std::vector<uint32_t> order(n);
        for (uint64_t i = 0; i < n; ++i) {
            order[i] = static_cast<uint32_t>(i);
        }
        std::shuffle(order.begin(), order.end(), std::mt19937_64(c.seed + 3));
        const uint64_t count = n * c.remove_percent / 100;
        if (count > 0) {
            f[kRemove] = phase(kRemove).run(count, [&] {
                auto txn = engine->begin_write(true);
                for (uint64_t k = 0; k < count; ++k) {
                    txn->remove(data.key(order[k]));
                }
                txn->commit();
                return 0.0;
            });
            progress(kRemove, *f[kRemove], count);
        }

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

// A per-operation cost: microseconds of CPU, or instructions.
std::string cost(double v) {
    if (v >= 1e6) {
        return fmt::format("{:.2f}M", v / 1e6);
    }
    if (v >= 1e4) {
        return fmt::format("{:.0f}k", v / 1e3);
    }
    if (v >= 100) {
        return fmt::format("{:.0f}", v);
    }
    if (v >= 10) {
        return fmt::format("{:.1f}", v);
    }
    return fmt::format("{:.2f}", v);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 == 1 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// A ratio over the rounds: the median of the rounds' ratios and their range.
struct Spread {
    double median = 0;
    double low = 0;
    double high = 0;
};

std::optional<Spread> spread(const std::vector<double>& ratios) {
    if (ratios.empty()) {
        return std::nullopt;
    }
    return Spread{median(ratios), *std::min_element(ratios.begin(), ratios.end()),
                  *std::max_element(ratios.begin(), ratios.end())};
}

std::string show(const std::optional<Spread>& s) {
    if (!s) {
        return "-";
    }
    if (s->low == s->high) {
        return fmt::format("{:.2f}x", s->median);
    }
    return fmt::format("{:.2f}x ({:.2f}-{:.2f})", s->median, s->low, s->high);
}

// Every round's figures of one engine on one data set (none when it did not
// run).
using Rounds = std::vector<Figures>;

// Which side of a figure is better: above 1 means tulm ahead.
enum class Better { Higher, Lower };

std::optional<Spread> round_ratios(Workload w, const Rounds& tulm, const Rounds& peer, bool cpu) {
    std::vector<double> ratios;
    for (std::size_t r = 0; r < std::min(tulm.size(), peer.size()); ++r) {
        const auto& a = tulm[r][w];
        const auto& b = peer[r][w];
        if (!a || !b) {
            continue;
        }
        const std::optional<double> x = cpu ? a->cpu_us_per_op : std::optional<double>(a->value);
        const std::optional<double> y = cpu ? b->cpu_us_per_op : std::optional<double>(b->value);
        if (!x || !y || *x <= 0 || *y <= 0) {
            continue;
        }
        const Better better = cpu || w == kSize ? Better::Lower : Better::Higher;
        ratios.push_back(better == Better::Higher ? *x / *y : *y / *x);
    }
    return spread(ratios);
}

std::optional<double> median_of(Workload w, const Rounds& rounds, bool cpu) {
    std::vector<double> v;
    for (const auto& f : rounds) {
        if (!f[w]) {
            continue;
        }
        if (cpu) {
            if (f[w]->cpu_us_per_op) {
                v.push_back(*f[w]->cpu_us_per_op);
            }
        } else {
            v.push_back(f[w]->value);
        }
    }
    if (v.empty()) {
        return std::nullopt;
    }
    return median(v);
}

struct Worst {
    double ratio = 0;
    std::string where;
};

using Results = std::array<Rounds, kEngines.size()>;

// One table: the engines' medians and tulm's ratios to each peer; `cpu`
// picks the CPU time per operation instead of the workload's figure.
void print_rounds_table(const Dataset& data, const Config& c, const Results& results, bool cpu,
                        std::optional<Worst>* worst) {
    std::string head = fmt::format("{:<34} {:>9}", "workload", cpu ? "unit" : "unit");
    for (std::size_t e = 0; e < kEngines.size(); ++e) {
        if (!results[e].empty()) {
            head += fmt::format(" {:>9}", kEngines[e].label);
        }
    }
    const bool tulm = !results[kTulm].empty();
    if (tulm) {
        for (std::size_t e = 1; e < kEngines.size(); ++e) {
            if (!results[e].empty()) {
                head += fmt::format(" {:>19}", fmt::format("vs {}", kEngines[e].label));
            }
        }
    }
    fmt::print("{}\n", head);
    for (std::size_t wi = 0; wi < kWorkloadCount; ++wi) {
        const auto w = static_cast<Workload>(wi);
        if (cpu && !has_operations(w)) {
            continue;
        }
        bool any = false;
        for (const auto& r : results) {
            any = any || median_of(w, r, cpu).has_value();
        }
        if (!any) {
            continue;
        }
        std::string line = fmt::format("{:<34} {:>9}", workload_label(w, c),
                                       cpu ? "us/op" : kWorkloadInfo[w].unit);
        for (const auto& r : results) {
            if (!r.empty()) {
                const auto m = median_of(w, r, cpu);
                line += fmt::format(" {:>9}", m ? (cpu ? cost(*m) : figure(w, *m)) : "-");
            }
        }
        if (tulm) {
            for (std::size_t e = 1; e < kEngines.size(); ++e) {
                if (results[e].empty()) {
                    continue;
                }
                const auto q = w == kScaling ? std::nullopt : round_ratios(w, results[kTulm], results[e], cpu);
                line += fmt::format(" {:>19}", show(q));
                if (worst != nullptr && q && e == kLmdb && (!*worst || q->median < (*worst)->ratio)) {
                    *worst = Worst{q->median, fmt::format("{}, {}", data.name(), workload_label(w, c))};
                }
            }
        }
        fmt::print("{}\n", line);
    }
}

// Instructions per operation from the callgrind child, by "<data set>/<engine>/<workload>".
using InstructionCounts = std::map<std::string, double>;

void print_instruction_table(const Dataset& data, const Config& c, const InstructionCounts& counts) {
    const auto count = [&](std::size_t e, Workload w) -> std::optional<double> {
        const auto it = counts.find(fmt::format("{}/{}/{}", data.name(), kEngines[e].flag, kWorkloadInfo[w].name));
        return it == counts.end() ? std::nullopt : std::optional<double>(it->second);
    };
    fmt::print("instructions per operation (callgrind, {} entries, one run; vs LMDB = LMDB / tulm)\n",
               c.instruction_entries);
    fmt::print("{:<34} {:>9} {:>9} {:>12}\n", "workload", "tulm", "LMDB", "vs LMDB");
    for (std::size_t wi = 0; wi < kWorkloadCount; ++wi) {
        const auto w = static_cast<Workload>(wi);
        const auto t = count(kTulm, w);
        const auto l = count(kLmdb, w);
        if (!t && !l) {
            continue;
        }
        fmt::print("{:<34} {:>9} {:>9} {:>12}\n", kWorkloadInfo[w].name, t ? cost(*t) : "-", l ? cost(*l) : "-",
                   t && l && *t > 0 ? fmt::format("{:.2f}x", *l / *t) : "-");
    }
}

// ---------------------------------------------------------------------------
// Instruction counts: the program once more, as a child under callgrind

std::optional<std::string> find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        const std::size_t colon = std::min(dirs.find(':', start), dirs.size());
        const fs::path candidate = fs::path(dirs.substr(start, colon - start)) / name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate.string();
        }
        start = colon + 1;
    }
    return std::nullopt;
}

// Reads every dump the child left in `dir`: each names its workload in its
// "desc: Trigger: Client Request:" line and gives its count on "summary:"
// (or "totals:"). Divided by the workload's operations, as the child ran them.
InstructionCounts read_dumps(const fs::path& dir, const Config& child) {
    InstructionCounts counts;
    const uint64_t n = child.entries;
    const uint64_t lookups = child.lookups;
    const std::map<std::string, uint64_t> ops = {
        {"load", n},
        {"scan", n},
        {"lookup", lookups},
        {"durable", child.commits},
        {"non-durable", child.commits},
        {"remove", n * child.remove_percent / 100},
    };
    constexpr std::string_view kTrigger = "desc: Trigger: Client Request: ";
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().filename().string().rfind("callgrind.out", 0) != 0) {
            continue;
        }
        std::ifstream in(entry.path());
        std::string line;
        std::string name;
        std::optional<double> total;
        while (std::getline(in, line)) {
            if (line.rfind(kTrigger, 0) == 0) {
                name = line.substr(kTrigger.size());
            } else if (line.rfind("summary: ", 0) == 0 || line.rfind("totals: ", 0) == 0) {
                total = std::strtod(line.c_str() + line.find(' ') + 1, nullptr);
            }
        }
        const std::size_t slash = name.rfind('/');
        if (!total || slash == std::string::npos) {
            continue;
        }
        const auto it = ops.find(name.substr(slash + 1));
        if (it != ops.end() && it->second > 0) {
            counts[name] = *total / static_cast<double>(it->second);
        }
    }
    return counts;
}

std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) {
            out += ',';
        }
        out += p;
    }
    return out;
}

// Runs tulm and LMDB (those of them selected) under callgrind on
// `instruction_entries` entries, one round, every selected workload but the
// threaded lookups; answers the counts, or why there are none.
std::variant<InstructionCounts, std::string> count_instructions(const Config& c, const fs::path& root) {
    const auto valgrind = find_program("valgrind");
    if (!valgrind) {
        return std::string("valgrind not found");
    }
    std::vector<std::string> engines;
    for (const std::size_t e : {kTulm, kLmdb}) {
        if (c.engines[e]) {
            engines.emplace_back(kEngines[e].flag);
        }
    }
    std::vector<std::string> workloads;
    for (std::size_t w = 0; w < kWorkloadCount; ++w) {
        if (c.workloads[w] && kWorkloadInfo[w].flag != nullptr && w != kLookupThreads) {
            workloads.emplace_back(kWorkloadInfo[w].flag);
        }
    }
    std::vector<std::string> datasets;
    if (c.datasets[0]) datasets.emplace_back("blob");
    if (c.datasets[1]) datasets.emplace_back("catalog");
    if (engines.empty()) {
        return std::string("neither tulm nor LMDB in this run");
    }
    Config child = c;
    child.entries = c.instruction_entries;
    child.lookups = std::min<uint64_t>(child.entries, 100'000);
    child.commits = std::min<uint64_t>(c.commits, 1'000);

    const fs::path dir = root / "callgrind";
    fs::create_directories(dir);
    std::vector<std::string> args = {
        *valgrind,
        "--tool=callgrind",
        "--instr-atstart=no",
        "--log-file=" + (dir / "valgrind.log").string(),
        "--callgrind-out-file=" + (dir / "callgrind.out").string(),
        fs::read_symlink("/proc/self/exe").string(),
        "--counting-child",
        "--entries", std::to_string(child.entries),
        "--lookups", std::to_string(child.lookups),
        "--commits", std::to_string(child.commits),
        "--remove-percent", std::to_string(child.remove_percent),
        "--cache-mib", std::to_string(child.cache_mib),
        "--seed", std::to_string(child.seed),
        "--dir", dir.string(),
        "--engines", join(engines),
        "--datasets", join(datasets),
        "--workloads", join(workloads),
    };
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    fmt::print(stderr, "instruction counts: {} entries under callgrind\n", child.entries);
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        return std::string("cannot start valgrind");
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return fmt::format("the run under callgrind failed (see {})", (dir / "valgrind.log").string());
    }
    InstructionCounts counts = read_dumps(dir, child);
    if (!c.keep) {
        fs::remove_all(dir);
    }
    return counts;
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
    "usage: db_bench [--entries N] [--lookups N] [--commits N] [--threads N] [--rounds N]\n"
    "                [--remove-percent P] [--cache-mib M] [--seed S] [--dir PATH] [--keep]\n"
    "                [--engines tulm,lmdb,sqlite,rocksdb,leveldb] [--datasets blob,catalog]\n"
    "                [--workloads size,scan,lookup,lookup-threads,durable,non-durable,remove]\n"
    "                [--instructions N | --no-instructions]\n";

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
        if (flag == "--no-instructions") {
            c.instruction_entries = 0;
            continue;
        }
        if (flag == "--counting-child") {
            c.counting_child = true;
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
        } else if (flag == "--rounds") {
            c.rounds = static_cast<unsigned>(std::clamp<uint64_t>(number(flag, value), 1, 99));
        } else if (flag == "--remove-percent") {
            c.remove_percent = static_cast<unsigned>(std::min<uint64_t>(number(flag, value), 100));
        } else if (flag == "--cache-mib") {
            c.cache_mib = std::max<uint64_t>(number(flag, value), 1);
        } else if (flag == "--seed") {
            c.seed = number(flag, value);
        } else if (flag == "--instructions") {
            c.instruction_entries = number(flag, value);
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
    if (c.counting_child) {
        c.rounds = 1;
        c.instruction_entries = 0;
    }
    return c;
}

// The CPUs this process may run on, as "0-3,6" (what `taskset` set).
std::string affinity() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof(set), &set) != 0) {
        return "?";
    }
    std::string out;
    for (int cpu = 0; cpu < CPU_SETSIZE;) {
        if (!CPU_ISSET(cpu, &set)) {
            ++cpu;
            continue;
        }
        int last = cpu;
        while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &set)) {
            ++last;
        }
        if (!out.empty()) {
            out += ',';
        }
        out += last == cpu ? std::to_string(cpu) : fmt::format("{}-{}", cpu, last);
        cpu = last + 1;
    }
    return out;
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
    // Other work on the machine shows in the wall-time figures: say how busy
    // it was, at the start and around every round.
    std::vector<double> loads = {load_average()};
    if (!c.counting_child) {
        fmt::print(
            "db_bench: {} entries per data set, {} lookups per thread, {} commits, {} threads, "
            "cache {} MiB, seed {}, {} rounds\n"
            "in {}{}; {} hardware threads, running on CPUs {}, load average {:.1f} at start\n",
            c.entries, c.lookups != 0 ? c.lookups : std::min<uint64_t>(c.entries, 1'000'000),
            c.commits, c.threads, c.cache_mib, c.seed, c.rounds, root.string(),
            tmpfs ? " (tmpfs: durable commits reach no disk)" : "", std::thread::hardware_concurrency(),
            affinity(), loads[0]);
        std::fflush(stdout);
    }

    std::vector<std::pair<std::unique_ptr<Dataset>, Results>> tables;
    for (const auto& [shape, wanted] : shapes) {
        if (!wanted) {
            continue;
        }
        auto data = std::make_unique<Dataset>(shape, c.entries + 2 * c.commits, c.seed);
        Results results;
        std::vector<std::size_t> order;
        for (std::size_t e = 0; e < kEngines.size(); ++e) {
            if (c.engines[e]) {
                order.push_back(e);
            }
        }
        for (unsigned round = 0; round < c.rounds; ++round) {
            if (c.rounds > 1) {
                fmt::print(stderr, "round {} of {} ({}), load average {:.1f}\n", round + 1, c.rounds,
                           data->name(), load_average());
            }
            for (std::size_t k = 0; k < order.size(); ++k) {
                const std::size_t e = order[(k + round) % order.size()];
                const fs::path dir = root / fmt::format("{}-{}-{}", data->name(), kEngines[e].flag, round);
                auto figures = run_engine(kEngines[e], *data, c, dir, versions[e]);
                if (!c.keep) {
                    fs::remove_all(dir);
                }
                if (figures) {
                    results[e].push_back(*figures);
                }
                tulm_ran = tulm_ran || (e == kTulm && figures);
            }
            loads.push_back(load_average());
        }
        tables.emplace_back(std::move(data), std::move(results));
    }
    if (c.counting_child) {
        fs::remove_all(root);
        return 0;
    }

    for (const auto& [data, results] : tables) {
        fmt::print("\n{}: {} entries, {}; median of {} rounds, ratios: median (range) of the rounds\n",
                   data->name(), c.entries, data->describe(), c.rounds);
        print_rounds_table(*data, c, results, false, &worst);
        fmt::print("CPU time per operation (user + system), median of the rounds; vs = peer / tulm\n");
        print_rounds_table(*data, c, results, true, nullptr);
    }
    std::fflush(stdout);

    if (c.instruction_entries > 0) {
        const auto counts = count_instructions(c, root);
        if (const auto* why = std::get_if<std::string>(&counts)) {
            fmt::print("\ninstruction counts: none ({})\n", *why);
        } else {
            for (const auto& [data, results] : tables) {
                fmt::print("\n{}: ", data->name());
                print_instruction_table(*data, c, std::get<InstructionCounts>(counts));
            }
        }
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
    fmt::print("load average during the rounds: {:.1f} to {:.1f} (CPUs {})\n",
               *std::min_element(loads.begin(), loads.end()), *std::max_element(loads.begin(), loads.end()),
               affinity());
    fmt::print(
        "ratios: tulm / peer for throughput, peer / tulm for file size and costs per operation; above 1 is "
        "tulm ahead\n");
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
