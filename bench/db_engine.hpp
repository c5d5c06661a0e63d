// The narrow face db_bench drives every key-value engine through: open a
// folder, write transactions (put, remove, commit durably or not), read
// snapshots (point lookups, ordered scan). Each engine is a black box behind
// it, one adapter file per engine, so the workloads are the same code for all.
//
// Errors: an adapter that meets an engine error calls `engine_failure`, which
// prints the engine's message and ends the program. A benchmark has no use for
// a run that went on after its engine failed.
//
// Durability is chosen when a write transaction begins, since some engines
// fix it there: durable means the commit is on stable storage when `commit`
// returns (an fsync or the engine's equivalent); otherwise it is the engine's
// commit without a sync.
//
// Threads: `Engine::begin_write` and everything on a `WriteTxn` are called from
// one thread at a time, with no read snapshot open elsewhere. `begin_read` may
// be called from several threads at once; each `ReadSnapshot` is then used by
// the thread that made it only. Every transaction and snapshot is destroyed
// before its engine.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace db_bench {

[[noreturn]] void engine_failure(std::string_view engine, std::string_view what);

// Keys and values are byte strings; string_view carries them without a copy.
using Bytes = std::string_view;

class WriteTxn {
public:
    virtual ~WriteTxn() = default;
    // Inserts or replaces.
    virtual void put(Bytes key, Bytes value) = 0;
    // Removing an absent key is not an error.
    virtual void remove(Bytes key) = 0;
    // A transaction destroyed without commit is rolled back.
    virtual void commit() = 0;
};

class ReadSnapshot {
public:
    virtual ~ReadSnapshot() = default;
    // The value, or nullopt when absent. The view stays valid until the next
    // call on this snapshot or its end, so an engine that can hand out its own
    // bytes need not copy them.
    virtual std::optional<Bytes> get(Bytes key) = 0;
    // Visits every entry in key order.
    virtual void scan(const std::function<void(Bytes key, Bytes value)>& visit) = 0;
};

class Engine {
public:
    virtual ~Engine() = default;
    // Name and library version for the report, e.g. "LMDB 0.9.24".
    virtual std::string version() const = 0;
    virtual std::unique_ptr<WriteTxn> begin_write(bool durable) = 0;
    virtual std::unique_ptr<ReadSnapshot> begin_read() = 0;
};

struct EngineOptions {
    // An existing folder that the engine owns alone; it keeps all its files in it.
    std::string dir;
    // Budget for the engine's own cache of pages or blocks, where it has one.
    uint64_t cache_bytes = 0;
    // Upper bound on the bytes the workload will store, for engines that need
    // a size limit set ahead.
    uint64_t data_bytes_hint = 0;
    // Typical size of one value, for engines whose best layout depends on it.
    uint64_t value_bytes_hint = 0;
};

// Each opens (creating when missing) the engine's database in `options.dir`.
// `open_tulm_engine` answers nullptr while tulm is not plugged in.
std::unique_ptr<Engine> open_tulm_engine(const EngineOptions& options);
std::unique_ptr<Engine> open_lmdb_engine(const EngineOptions& options);
std::unique_ptr<Engine> open_sqlite_engine(const EngineOptions& options);
std::unique_ptr<Engine> open_rocksdb_engine(const EngineOptions& options);
std::unique_ptr<Engine> open_leveldb_engine(const EngineOptions& options);

}  // namespace db_bench
