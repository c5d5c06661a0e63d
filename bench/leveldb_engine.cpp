// LevelDB as a benchmark peer: default options, save compression off, a block
// cache of the common budget, a 10-bit bloom filter and RocksDB's default
// 64 MiB write buffer (LevelDB's own 4 MiB would only add flushes). A write
// transaction is a write batch; durable commits write it with sync set. A read
// snapshot is an engine snapshot.
#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/filter_policy.h>
#include <leveldb/write_batch.h>

#include "bench/db_engine.hpp"

namespace db_bench {
namespace {

void check(const leveldb::Status& status, const char* what) {
    if (!status.ok()) {
        engine_failure("leveldb", std::string(what) + ": " + status.ToString());
    }
}

leveldb::Slice slice(Bytes bytes) { return leveldb::Slice(bytes.data(), bytes.size()); }

Bytes bytes(const leveldb::Slice& s) { return Bytes(s.data(), s.size()); }

class LevelWrite final : public WriteTxn {
public:
    LevelWrite(leveldb::DB* db, bool durable) : db_(db), durable_(durable) {}
    void put(Bytes key, Bytes value) override { batch_.Put(slice(key), slice(value)); }
    void remove(Bytes key) override { batch_.Delete(slice(key)); }
    void commit() override {
        leveldb::WriteOptions options;
        options.sync = durable_;
        check(db_->Write(options, &batch_), "commit");
        batch_.Clear();
    }

private:
    leveldb::DB* db_;
    bool durable_;
    leveldb::WriteBatch batch_;
};

class LevelRead final : public ReadSnapshot {
public:
    explicit LevelRead(leveldb::DB* db) : db_(db), snapshot_(db->GetSnapshot()) {
        options_.snapshot = snapshot_;
    }
    ~LevelRead() override { db_->ReleaseSnapshot(snapshot_); }
    std::optional<Bytes> get(Bytes key) override {
        const leveldb::Status status = db_->Get(options_, slice(key), &value_);
        if (status.IsNotFound()) {
            return std::nullopt;
        }
        check(status, "get");
        return Bytes(value_);
    }
    void scan(const std::function<void(Bytes, Bytes)>& visit) override {
        std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(options_));
        for (it->SeekToFirst(); it->Valid(); it->Next()) {
            visit(bytes(it->key()), bytes(it->value()));
        }
        check(it->status(), "scan");
    }

private:
    leveldb::DB* db_;
    const leveldb::Snapshot* snapshot_;
    leveldb::ReadOptions options_;
    std::string value_;
};

class LevelEngine final : public Engine {
public:
    explicit LevelEngine(const EngineOptions& options)
        : cache_(leveldb::NewLRUCache(options.cache_bytes)),
          filter_(leveldb::NewBloomFilterPolicy(10)) {
        leveldb::Options o;
        o.create_if_missing = true;
        o.compression = leveldb::kNoCompression;
        o.block_cache = cache_.get();
        o.filter_policy = filter_.get();
        o.write_buffer_size = std::size_t{64} << 20;
        leveldb::DB* db = nullptr;
        check(leveldb::DB::Open(o, options.dir, &db), "open");
        db_.reset(db);
    }
    std::string version() const override {
        return "LevelDB " + std::to_string(leveldb::kMajorVersion) + "." +
               std::to_string(leveldb::kMinorVersion);
    }
    std::unique_ptr<WriteTxn> begin_write(bool durable) override {
        return std::make_unique<LevelWrite>(db_.get(), durable);
    }
    std::unique_ptr<ReadSnapshot> begin_read() override {
        return std::make_unique<LevelRead>(db_.get());
    }

private:
    // Declared first: the database uses both until it is closed.
    std::unique_ptr<leveldb::Cache> cache_;
    std::unique_ptr<const leveldb::FilterPolicy> filter_;
    std::unique_ptr<leveldb::DB> db_;
};

}  // namespace

std::unique_ptr<Engine> open_leveldb_engine(const EngineOptions& options) {
    return std::make_unique<LevelEngine>(options);
}

}  // namespace db_bench
