// tulm in db_bench, through its public API: one database file "db.tulm" in
// `dir`, one table of byte-string keys and values. A durable commit is
// `Durability::Immediate` (the commit is synced before `commit` returns), a
// non-durable one `Durability::NonDurable`. Its read cache gets the common
// budget, as the peers' block and page caches do; its write buffer keeps
// tulm's default size, as the LSM engines keep their default memtables beside
// their block caches. Lookups hand out the bytes the value guard holds,
// without a copy.
#include <string>

#include "bench/db_engine.hpp"
#include "tulm/db.hpp"

namespace db_bench {
namespace {

using Raw = tulm::Bytes;

constexpr tulm::TableDefinition<Raw, Raw> kTable("db_bench");

Raw raw(Bytes b) { return Raw(reinterpret_cast<const uint8_t*>(b.data()), b.size()); }
Bytes bytes(Raw b) { return Bytes(reinterpret_cast<const char*>(b.data()), b.size()); }

template <class E>
[[noreturn]] void failed(const char* what, const E& error) {
    engine_failure("tulm", std::string(what) + ": " + error.to_string());
}

class TulmWrite final : public WriteTxn {
public:
    TulmWrite(tulm::WriteTransaction txn, bool durable) : txn_(std::move(txn)) {
        txn_->set_durability(durable ? tulm::Durability::Immediate : tulm::Durability::NonDurable);
        auto table = txn_->open_table(kTable);
        if (!table) failed("open table", table.error());
        table_.emplace(std::move(*table));
    }
    ~TulmWrite() override {
        table_.reset();
        if (txn_) (void)txn_->abort();
    }
    void put(Bytes key, Bytes value) override {
        auto r = table_->insert(raw(key), raw(value));
        if (!r) failed("insert", r.error());
    }
    void remove(Bytes key) override {
        auto r = table_->remove(raw(key));
        if (!r) failed("remove", r.error());
    }
    void commit() override {
        table_.reset();
        auto r = txn_->commit();
        txn_.reset();
        if (!r) failed("commit", r.error());
    }

private:
    std::optional<tulm::WriteTransaction> txn_;
    std::optional<tulm::Table<Raw, Raw>> table_;
};

class TulmRead final : public ReadSnapshot {
public:
    explicit TulmRead(tulm::ReadTransaction txn) : txn_(std::move(txn)) {
        auto table = txn_.open_table(kTable);
        if (!table) failed("open table", table.error());
        table_.emplace(std::move(*table));
    }
    std::optional<Bytes> get(Bytes key) override {
        auto r = table_->get(raw(key));
        if (!r) failed("get", r.error());
        if (!*r) return std::nullopt;
        // Held until the next call, as the contract allows.
        last_.emplace(std::move(**r));
        return bytes(last_->bytes());
    }
    void scan(const std::function<void(Bytes, Bytes)>& visit) override {
        auto range = table_->iter();
        if (!range) failed("range", range.error());
        for (auto& item : *range) {
            if (!item) failed("scan", item.error());
            visit(bytes(item->key_bytes()), bytes(item->value_bytes()));
        }
    }

private:
    tulm::ReadTransaction txn_;
    std::optional<tulm::ReadOnlyTable<Raw, Raw>> table_;
    std::optional<tulm::AccessGuard<Raw>> last_;
};

class TulmEngine final : public Engine {
public:
    explicit TulmEngine(tulm::Database db) : db_(std::move(db)) {
        // The table exists from the start, so snapshots can always open it.
        auto w = db_.begin_write();
        if (!w) failed("begin write", w.error());
        if (auto t = w->open_table(kTable); !t) failed("open table", t.error());
        if (auto c = w->commit(); !c) failed("commit", c.error());
    }
    std::string version() const override { return "tulm"; }
    std::unique_ptr<WriteTxn> begin_write(bool durable) override {
        auto w = db_.begin_write();
        if (!w) failed("begin write", w.error());
        return std::make_unique<TulmWrite>(std::move(*w), durable);
    }
    std::unique_ptr<ReadSnapshot> begin_read() override {
        auto r = db_.begin_read();
        if (!r) failed("begin read", r.error());
        return std::make_unique<TulmRead>(std::move(*r));
    }

private:
    tulm::Database db_;
};

}  // namespace

std::unique_ptr<Engine> open_tulm_engine(const EngineOptions& options) {
    auto db = tulm::Database::builder()
                  .set_read_cache_size(options.cache_bytes)
                  .set_write_cache_size(tulm::DEFAULT_WRITE_BUFFER_BYTES)
                  .create(options.dir + "/db.tulm");
    if (!db) failed("open", db.error());
    return std::make_unique<TulmEngine>(std::move(*db));
}

}  // namespace db_bench
