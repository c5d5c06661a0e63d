// SQLite as a benchmark peer: one table of blob keys and values in WAL mode,
// memory statistics off. Small values go in a WITHOUT ROWID table (the key is
// the b-tree key); values of a quarter page or more go in a rowid table with
// a unique index on the key, since in an index b-tree such rows spill into
// mostly empty overflow pages. A durable transaction runs with
// synchronous=FULL (the WAL is synced at every commit), a non-durable one with
// synchronous=OFF. The writer has its
// own connection; each read snapshot opens another, since a connection holds
// one transaction, and keeps a read transaction open for its life.
#include <sqlite3.h>

#include <algorithm>

#include "bench/db_engine.hpp"

namespace db_bench {
namespace {

void check(sqlite3* db, int rc, const char* what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        engine_failure("sqlite", std::string(what) + ": " + (db != nullptr ? sqlite3_errmsg(db)
                                                                           : sqlite3_errstr(rc)));
    }
}

void exec(sqlite3* db, const char* sql) {
    check(db, sqlite3_exec(db, sql, nullptr, nullptr, nullptr), sql);
}

sqlite3* open_connection(const EngineOptions& options, int flags) {
    // Memory statistics take a global mutex on every allocation, which
    // serialises the reader threads; configurable only before first use.
    static const int configured = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    (void)configured;
    sqlite3* db = nullptr;
    const std::string path = options.dir + "/db.sqlite";
    // Each connection is used by one thread at a time: no connection mutex.
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        const std::string why = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close_v2(db);
        engine_failure("sqlite", "open " + path + ": " + why);
    }
    const std::string cache =
        "PRAGMA cache_size=-" + std::to_string(std::max<uint64_t>(options.cache_bytes / 1024, 64));
    exec(db, cache.c_str());
    return db;
}

sqlite3_stmt* prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    check(db, sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr), sql);
    return stmt;
}

void bind(sqlite3* db, sqlite3_stmt* stmt, int index, Bytes bytes) {
    check(db, sqlite3_bind_blob(stmt, index, bytes.data(), static_cast<int>(bytes.size()),
                                SQLITE_STATIC),
          "bind");
}

Bytes column(sqlite3_stmt* stmt, int index) {
    return Bytes(static_cast<const char*>(sqlite3_column_blob(stmt, index)),
                 static_cast<std::size_t>(sqlite3_column_bytes(stmt, index)));
}

class SqliteEngine;

class SqliteWrite final : public WriteTxn {
public:
    SqliteWrite(SqliteEngine& engine, bool durable);
    ~SqliteWrite() override;
    void put(Bytes key, Bytes value) override;
    void remove(Bytes key) override;
    void commit() override;

private:
    SqliteEngine& engine_;
    bool open_ = true;
};

class SqliteRead final : public ReadSnapshot {
public:
    explicit SqliteRead(const EngineOptions& options)
        : db_(open_connection(options, SQLITE_OPEN_READONLY)) {
        get_ = prepare(db_, "SELECT v FROM kv WHERE k = ?1");
        scan_ = prepare(db_, "SELECT k, v FROM kv ORDER BY k");
        // A read transaction starts at its first read: take the snapshot now.
        exec(db_, "BEGIN");
        exec(db_, "SELECT 1 FROM kv LIMIT 1");
    }
    ~SqliteRead() override {
        sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_finalize(get_);
        sqlite3_finalize(scan_);
        sqlite3_close_v2(db_);
    }
    std::optional<Bytes> get(Bytes key) override {
        bind(db_, get_, 1, key);
        const int rc = sqlite3_step(get_);
        check(db_, rc, "get");
        std::optional<Bytes> found;
        if (rc == SQLITE_ROW) {
            const Bytes v = column(get_, 0);
            value_.assign(v.data(), v.size());
            found = Bytes(value_);
        }
        sqlite3_reset(get_);
        return found;
    }
    void scan(const std::function<void(Bytes, Bytes)>& visit) override {
        int rc;
        while ((rc = sqlite3_step(scan_)) == SQLITE_ROW) {
            visit(column(scan_, 0), column(scan_, 1));
        }
        check(db_, rc, "scan");
        sqlite3_reset(scan_);
    }

private:
    sqlite3* db_;
    sqlite3_stmt* get_ = nullptr;
    sqlite3_stmt* scan_ = nullptr;
    std::string value_;
};

class SqliteEngine final : public Engine {
public:
    explicit SqliteEngine(const EngineOptions& options)
        : options_(options),
          db_(open_connection(options, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) {
        exec(db_, "PRAGMA journal_mode=WAL");
        exec(db_, "PRAGMA synchronous=FULL");
        exec(db_, options.value_bytes_hint < 1024
                      ? "CREATE TABLE IF NOT EXISTS kv (k BLOB PRIMARY KEY, v BLOB NOT NULL) "
                        "WITHOUT ROWID"
                      : "CREATE TABLE IF NOT EXISTS kv (k BLOB PRIMARY KEY, v BLOB NOT NULL)");
        put_ = prepare(db_, "INSERT OR REPLACE INTO kv (k, v) VALUES (?1, ?2)");
        remove_ = prepare(db_, "DELETE FROM kv WHERE k = ?1");
    }
    ~SqliteEngine() override {
        sqlite3_finalize(put_);
        sqlite3_finalize(remove_);
        sqlite3_close_v2(db_);
    }
    std::string version() const override {
        return std::string("SQLite ") + sqlite3_libversion();
    }
    std::unique_ptr<WriteTxn> begin_write(bool durable) override {
        return std::make_unique<SqliteWrite>(*this, durable);
    }
    std::unique_ptr<ReadSnapshot> begin_read() override {
        return std::make_unique<SqliteRead>(options_);
    }

private:
    friend class SqliteWrite;

    void run(sqlite3_stmt* stmt, const char* what) {
        check(db_, sqlite3_step(stmt), what);
        sqlite3_reset(stmt);
    }

    void set_durable(bool durable) {
        if (durable != durable_) {
            exec(db_, durable ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=OFF");
            durable_ = durable;
        }
    }

    EngineOptions options_;
    sqlite3* db_;
    sqlite3_stmt* put_ = nullptr;
    sqlite3_stmt* remove_ = nullptr;
    bool durable_ = true;
};

SqliteWrite::SqliteWrite(SqliteEngine& engine, bool durable) : engine_(engine) {
    // The level cannot change inside a transaction.
    engine_.set_durable(durable);
    exec(engine_.db_, "BEGIN IMMEDIATE");
}

SqliteWrite::~SqliteWrite() {
    if (open_) {
        sqlite3_exec(engine_.db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
}

void SqliteWrite::put(Bytes key, Bytes value) {
    bind(engine_.db_, engine_.put_, 1, key);
    bind(engine_.db_, engine_.put_, 2, value);
    engine_.run(engine_.put_, "put");
}

void SqliteWrite::remove(Bytes key) {
    bind(engine_.db_, engine_.remove_, 1, key);
    engine_.run(engine_.remove_, "remove");
}

void SqliteWrite::commit() {
    exec(engine_.db_, "COMMIT");
    open_ = false;
}

}  // namespace

std::unique_ptr<Engine> open_sqlite_engine(const EngineOptions& options) {
    return std::make_unique<SqliteEngine>(options);
}

}  // namespace db_bench
