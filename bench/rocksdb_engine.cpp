// RocksDB as a benchmark peer: the default column family with its default
// options, save compression off at every level, a block cache of the common
// budget and a 10-bit bloom filter (the usual set-up for point lookups). A
// write transaction is a write batch; durable commits write it with sync set.
// A read snapshot is an engine snapshot.
#include <rocksdb/cache.h>
#include <rocksdb/db.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/table.h>
#include <rocksdb/version.h>
#include <rocksdb/write_batch.h>

#include "bench/db_engine.hpp"

namespace db_bench {
namespace {

// Passes the step name and RocksDB's status text to engine_failure whenever the status is not ok;
// an ok status does nothing.
void check(const rocksdb::Status& status, const char* what) {
    if (!status.ok()) {
        engine_failure("rocksdb", std::string(what) + ": " + status.ToString());
    }
}

rocksdb::Slice slice(Bytes bytes) { return rocksdb::Slice(bytes.data(), bytes.size()); }

Bytes bytes(const rocksdb::Slice& s) { return Bytes(s.data(), s.size()); }

// Puts and removes only collect in batch_; nothing reaches the database until commit writes the
// whole batch in one atomic write.
class RocksWrite final : public WriteTxn {
public:
    RocksWrite(rocksdb::DB* db, bool durable) : db_(db), durable_(durable) {}
    // WriteBatch copies the key and value into its own buffer, so the caller's bytes need not
    // outlive this call.
    void put(Bytes key, Bytes value) override { check(batch_.Put(slice(key), slice(value)), "put"); }
    void remove(Bytes key) override { check(batch_.Delete(slice(key)), "remove"); }
    void commit() override {
        rocksdb::WriteOptions options;
        // With sync set, the write flushes the write-ahead log to disk before it returns; without
        // it, a crash can lose a commit that already returned.
        options.sync = durable_;
        check(db_->Write(options, &batch_), "commit");
        // Emptying the batch lets the same object take a second round of puts; without this, the
        // next commit would apply the earlier operations again.
        batch_.Clear();
    }

private:
    rocksdb::DB* db_;
    bool durable_;
    rocksdb::WriteBatch batch_;
};

// The snapshot is taken at construction and named in options_, so every get and scan sees the
// database as it was then; the destructor releases it.
class RocksRead final : public ReadSnapshot {
public:
    explicit RocksRead(rocksdb::DB* db) : db_(db), snapshot_(db->GetSnapshot()) {
        options_.snapshot = snapshot_;
    }
    ~RocksRead() override { db_->ReleaseSnapshot(snapshot_); }
    std::optional<Bytes> get(Bytes key) override {
        // Drops whatever the previous get pinned before value_ is reused.
        value_.Reset();
        const rocksdb::Status status =
            db_->Get(options_, db_->DefaultColumnFamily(), slice(key), &value_);
        // A missing key is handled before check, which would otherwise treat NotFound as a
        // failure.
        if (status.IsNotFound()) {
            return std::nullopt;
        }
        check(status, "get");
        return bytes(value_);
    }
    void scan(const std::function<void(Bytes, Bytes)>& visit) override {
        std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(options_));
        for (it->SeekToFirst(); it->Valid(); it->Next()) {
            visit(bytes(it->key()), bytes(it->value()));
        }
        // Valid() turns false both at the end and on an error, so the status is checked only once
        // the loop ends.
        check(it->status(), "scan");
    }

private:
    rocksdb::DB* db_;
    const rocksdb::Snapshot* snapshot_;
    rocksdb::ReadOptions options_;
    rocksdb::PinnableSlice value_;
};

class RocksEngine final : public Engine {
public:
    explicit RocksEngine(const EngineOptions& options) {
        rocksdb::Options o;
        o.create_if_missing = true;
        o.compression = rocksdb::kNoCompression;
        o.bottommost_compression = rocksdb::kNoCompression;
        rocksdb::BlockBasedTableOptions table;
        table.block_cache = rocksdb::NewLRUCache(options.cache_bytes);
        table.filter_policy.reset(rocksdb::NewBloomFilterPolicy(10));
        o.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table));
        rocksdb::DB* db = nullptr;
        check(rocksdb::DB::Open(o, options.dir, &db), "open");
        db_.reset(db);
    }
    std::string version() const override {
        return "RocksDB " + std::to_string(ROCKSDB_MAJOR) + "." + std::to_string(ROCKSDB_MINOR) +
               "." + std::to_string(ROCKSDB_PATCH);
    }
    // Each transaction and snapshot keeps a raw pointer into db_, so it must be destroyed before
    // the engine.
    std::unique_ptr<WriteTxn> begin_write(bool durable) override {
        return std::make_unique<RocksWrite>(db_.get(), durable);
    }
    std::unique_ptr<ReadSnapshot> begin_read() override {
        return std::make_unique<RocksRead>(db_.get());
    }

private:
    std::unique_ptr<rocksdb::DB> db_;
};

}  // namespace

std::unique_ptr<Engine> open_rocksdb_engine(const EngineOptions& options) {
    return std::make_unique<RocksEngine>(options);
}

}  // namespace db_bench
