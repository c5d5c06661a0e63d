// LMDB as a benchmark peer: one unnamed database in `dir`, default flags, so a
// commit syncs the data file; the non-durable commit sets MDB_NOSYNC around
// that one commit. Lookups hand out the mapped bytes without a copy.
#include <lmdb.h>

#include <algorithm>

#include "bench/db_engine.hpp"

namespace db_bench {
namespace {

// Turns any LMDB return code other than MDB_SUCCESS into an engine failure carrying mdb_strerror's
// text.
void check(int rc, const char* what) {
    if (rc != MDB_SUCCESS) {
        engine_failure("lmdb", std::string(what) + ": " + mdb_strerror(rc));
    }
}

// MDB_val holds a non-const data pointer, so the view's constness is cast away to build one.
MDB_val val(Bytes bytes) {
    return MDB_val{bytes.size(), const_cast<char*>(bytes.data())};
}

// The view points into memory held by LMDB and stays valid only while the transaction that
// produced it is open.
Bytes bytes(const MDB_val& v) { return Bytes(static_cast<const char*>(v.mv_data), v.mv_size); }

class LmdbWrite final : public WriteTxn {
public:
    // Opens the write transaction at once; LMDB allows one writer at a time, so a second LmdbWrite
    // waits until this one ends.
    LmdbWrite(MDB_env* env, MDB_dbi dbi, bool durable) : env_(env), dbi_(dbi), durable_(durable) {
        check(mdb_txn_begin(env_, nullptr, 0, &txn_), "begin write");
    }
    // A transaction that was never committed is aborted, discarding its puts and removes.
    ~LmdbWrite() override {
        if (txn_ != nullptr) {
            mdb_txn_abort(txn_);
        }
    }
    void put(Bytes key, Bytes value) override {
        MDB_val k = val(key);
        MDB_val v = val(value);
        check(mdb_put(txn_, dbi_, &k, &v, 0), "put");
    }
    void remove(Bytes key) override {
        MDB_val k = val(key);
        const int rc = mdb_del(txn_, dbi_, &k, nullptr);
        // Removing a missing key is treated as a no-op rather than a failure.
        if (rc != MDB_NOTFOUND) {
            check(rc, "remove");
        }
    }
    // MDB_NOSYNC is a flag of the whole environment, so it is set only around this one commit.
    void commit() override {
        if (!durable_) {
            check(mdb_env_set_flags(env_, MDB_NOSYNC, 1), "set no-sync");
        }
        const int rc = mdb_txn_commit(txn_);
        // mdb_txn_commit frees the transaction whether it succeeds or not, so the handle is
        // dropped before rc is checked and the destructor does not abort it again.
        txn_ = nullptr;
        if (!durable_) {
            // The flag is cleared before the result is checked, so a failed commit does not leave
            // later commits unsynced.
            check(mdb_env_set_flags(env_, MDB_NOSYNC, 0), "clear no-sync");
        }
        check(rc, "commit");
    }

private:
    MDB_env* env_;
    MDB_dbi dbi_;
    bool durable_;
    MDB_txn* txn_ = nullptr;
};

class LmdbRead final : public ReadSnapshot {
public:
    // The read-only transaction is the snapshot: its view stays fixed until the object is
    // destroyed.
    LmdbRead(MDB_env* env, MDB_dbi dbi) : dbi_(dbi) {
        check(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn_), "begin read");
    }
    ~LmdbRead() override { mdb_txn_abort(txn_); }
    std::optional<Bytes> get(Bytes key) override {
        MDB_val k = val(key);
        MDB_val v;
        const int rc = mdb_get(txn_, dbi_, &k, &v);
        if (rc == MDB_NOTFOUND) {
            return std::nullopt;
        }
        check(rc, "get");
        return bytes(v);
    }
    void scan(const std::function<void(Bytes, Bytes)>& visit) override {
        MDB_cursor* cursor = nullptr;
        check(mdb_cursor_open(txn_, dbi_, &cursor), "cursor");
        MDB_val k;
        MDB_val v;
        int rc = mdb_cursor_get(cursor, &k, &v, MDB_FIRST);
        // The cursor visits keys in order; MDB_NOTFOUND is the normal end, any other code is
        // reported after the cursor is closed.
        while (rc == MDB_SUCCESS) {
            visit(bytes(k), bytes(v));
            rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT);
        }
        mdb_cursor_close(cursor);
        if (rc != MDB_NOTFOUND) {
            check(rc, "scan");
        }
    }

private:
    MDB_dbi dbi_;
    MDB_txn* txn_ = nullptr;
};

class LmdbEngine final : public Engine {
public:
    explicit LmdbEngine(const EngineOptions& options) {
        check(mdb_env_create(&env_), "create environment");
        // The map is address space only; the file grows with what is stored.
        const uint64_t map = std::max<uint64_t>(uint64_t{1} << 30, options.data_bytes_hint * 4);
        check(mdb_env_set_mapsize(env_, map), "set map size");
        // Allows up to 256 read transactions open at once.
        check(mdb_env_set_maxreaders(env_, 256), "set readers");
        check(mdb_env_open(env_, options.dir.c_str(), 0, 0644), "open");
        MDB_txn* txn = nullptr;
        // The unnamed database is opened inside a committed write transaction so that later
        // transactions can use dbi_.
        check(mdb_txn_begin(env_, nullptr, 0, &txn), "begin");
        check(mdb_dbi_open(txn, nullptr, 0, &dbi_), "open database");
        check(mdb_txn_commit(txn), "commit open");
    }
    // Closing the environment releases the map and the file handles.
    ~LmdbEngine() override { mdb_env_close(env_); }
    std::string version() const override {
        int major = 0;
        int minor = 0;
        int patch = 0;
        mdb_version(&major, &minor, &patch);
        return "LMDB " + std::to_string(major) + "." + std::to_string(minor) + "." +
               std::to_string(patch);
    }
    std::unique_ptr<WriteTxn> begin_write(bool durable) override {
        return std::make_unique<LmdbWrite>(env_, dbi_, durable);
    }
    std::unique_ptr<ReadSnapshot> begin_read() override {
        return std::make_unique<LmdbRead>(env_, dbi_);
    }

private:
    MDB_env* env_ = nullptr;
    MDB_dbi dbi_ = 0;
};

}  // namespace

std::unique_ptr<Engine> open_lmdb_engine(const EngineOptions& options) {
    return std::make_unique<LmdbEngine>(options);
}

}  // namespace db_bench
