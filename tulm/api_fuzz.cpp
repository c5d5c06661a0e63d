// Fuzz target: the public API fed with text that is often not UTF-8 and with
// handles kept past the end of their transaction.
//
// The input is a program of one-byte operations with their arguments cut from
// the input that follows: open a write or read transaction, open a text or a
// byte-string table under a name taken from the input, insert, get, remove,
// walk or drain a range, commit or abort, and use tables, ranges and drains
// after their transaction ended. Every call must answer a value or an error;
// refused text and ended handles must answer their own error kinds; what the
// committed transactions wrote must read back from a new read transaction,
// compared with a model kept beside the database.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tulm/db.hpp"
#include "tulm/testing/in_memory_backend.hpp"

namespace {

using namespace tulm;
using Text = std::string_view;

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "api_fuzz: %s\n", what);
    std::abort();
}

void check(bool ok, const char* what) {
    if (!ok) broken(what);
}

class Input {
public:
    Input(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
    bool done() const { return p_ >= end_; }
    uint8_t byte() { return done() ? 0 : *p_++; }
    // A short run of input bytes: text that may or may not be UTF-8.
    std::string text() {
        const size_t n = std::min<size_t>(byte() % 12, static_cast<size_t>(end_ - p_));
        std::string out(reinterpret_cast<const char*>(p_), n);
        p_ += n;
        return out;
    }

private:
    const uint8_t* p_;
    const uint8_t* end_;
};

bool is_utf8(const std::string& s) { return is_well_formed_utf8(as_bytes(s)); }

using Model = std::map<std::string, std::map<std::string, std::string>>;

// One write transaction with the text tables it opened (one handle each;
// several may be open at once) and what it changed so far.
struct Writer {
    std::optional<WriteTransaction> txn;
    std::map<std::string, Table<Text, Text>> tables;
    Model changed;
};

void expect_ended(const StorageError& e) { check(e.is(StorageError::Kind::TransactionEnded), "an ended handle gave another error"); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    auto db = Database::builder().set_page_size(512).set_region_size(512 * 64).set_cache_size(64 * 1024)
                  .create_with_backend(std::make_unique<InMemoryBackend>());
    check(db.has_value(), "a new in-memory database did not open");
    Model committed;
    std::optional<Writer> writer;
    // Handles whose transaction has ended.
    std::vector<Table<Text, Text>> ended_tables;
    std::vector<Range<Text, Text>> ended_ranges;
    std::vector<Drain<Text, Text>> ended_drains;
    std::optional<WriteTransaction> ended_txn;

    auto end_writer = [&](bool commit) {
        if (!writer) return;
        Writer w = std::move(*writer);
        writer.reset();
        for (auto& [name, table] : w.tables) {
            auto range = table.iter();
            check(range.has_value(), "a live table gave no range");
            ended_ranges.push_back(std::move(*range));
            auto drain = table.drain(Bound<Text>::unbounded(), Bound<Text>::unbounded());
            check(drain.has_value(), "a live table gave no drain");
            ended_drains.push_back(std::move(*drain));
        }
        if (commit) {
            check(w.txn->commit().has_value(), "a commit failed");
            // Drains made above and not yet advanced removed nothing.
            for (auto& [name, rows] : w.changed) committed[name] = rows;
        } else {
            check(w.txn->abort().has_value(), "an abort failed");
        }
        for (auto& [name, table] : w.tables) ended_tables.push_back(std::move(table));
        ended_txn.emplace(std::move(*w.txn));
    };

    while (!in.done()) {
        switch (in.byte() % 12) {
            case 0: {  // begin a write transaction
                if (writer) break;
                auto w = db->begin_write();
                check(w.has_value(), "begin_write failed");
                writer.emplace();
                writer->txn.emplace(std::move(*w));
                break;
            }
            case 1: {  // open a text table
                if (!writer) break;
                const std::string name = in.text();
                if (writer->tables.contains(name)) {
                    auto again = writer->txn->open_table(TableDefinition<Text, Text>(name));
                    check(!again && again.error().is(TableError::Kind::TableAlreadyOpen), "a second open succeeded");
                    break;
                }
                auto t = writer->txn->open_table(TableDefinition<Text, Text>(name));
                if (!is_utf8(name)) {
                    check(!t && t.error().is(TableError::Kind::Storage) &&
                              t.error().storage().is(StorageError::Kind::InvalidUtf8),
                          "a table name that is not UTF-8 was taken");
                    break;
                }
                if (!t) {
                    // Opened before as a byte-string table.
                    check(t.error().is(TableError::Kind::TableTypeMismatch), "opening a text table failed");
                    break;
                }
                writer->tables.emplace(name, std::move(*t));
                if (!writer->changed.contains(name)) {
                    writer->changed[name] = committed.contains(name) ? committed[name] : std::map<std::string, std::string>{};
                }
                break;
            }
            case 2: {  // open a byte-string table: any bytes are fine
                if (!writer) break;
                const std::string name = in.text();
                auto t = writer->txn->open_table(TableDefinition<Bytes, Bytes>("raw:" + name));
                if (!t) break;
                const std::string key = in.text(), value = in.text();
                check(t->insert(as_bytes(key), as_bytes(value)).has_value(), "a byte-string insert failed");
                break;
            }
            case 3:
            case 4: {  // insert text
                if (!writer || writer->tables.empty()) break;
                auto it = writer->tables.begin();
                std::advance(it, in.byte() % writer->tables.size());
                const std::string key = in.text(), value = in.text();
                auto r = it->second.insert(key, value);
                if (!is_utf8(key) || !is_utf8(value)) {
                    check(!r && r.error().is(StorageError::Kind::InvalidUtf8), "text that is not UTF-8 was stored");
                    break;
                }
                check(r.has_value(), "an insert failed");
                writer->changed[it->first][key] = value;
                break;
            }
            case 5: {  // remove
                if (!writer || writer->tables.empty()) break;
                auto it = writer->tables.begin();
                std::advance(it, in.byte() % writer->tables.size());
                const std::string key = in.text();
                auto r = it->second.remove(key);
                check(r.has_value(), "a remove failed");
                auto& rows = writer->changed[it->first];
                check(r->has_value() == rows.contains(key), "a remove disagrees with the model");
                rows.erase(key);
                break;
            }
            case 6: {  // get and a range from a key
                if (!writer || writer->tables.empty()) break;
                auto it = writer->tables.begin();
                std::advance(it, in.byte() % writer->tables.size());
                const std::string key = in.text();
                auto got = it->second.get(key);
                check(got.has_value(), "a get failed");
                const auto& rows = writer->changed[it->first];
                check(got->has_value() == rows.contains(key), "a get disagrees with the model");
                auto range = it->second.range(Bound<Text>::included(key), Bound<Text>::unbounded());
                check(range.has_value(), "a range failed");
                size_t n = 0;
                for (auto& item : *range) {
                    check(item.has_value(), "a range item failed");
                    ++n;
                }
                check(n == static_cast<size_t>(std::distance(rows.lower_bound(key), rows.end())),
                      "a range disagrees with the model");
                break;
            }
            case 7: {  // drain a few entries from a key
                if (!writer || writer->tables.empty()) break;
                auto it = writer->tables.begin();
                std::advance(it, in.byte() % writer->tables.size());
                const std::string key = in.text();
                const size_t count = in.byte() % 4;
                auto drain = it->second.drain(Bound<Text>::included(key), Bound<Text>::unbounded());
                check(drain.has_value(), "a drain failed");
                auto& rows = writer->changed[it->first];
                for (size_t i = 0; i < count; ++i) {
                    auto e = drain->next();
                    check(e.has_value(), "a drain step failed");
                    if (!*e) break;
                    auto k = (*e)->key();
                    check(k.has_value(), "a drained key is not text");
                    check(rows.erase(std::string(*k)) == 1, "a drain yielded a key the model lacks");
                }
                break;
            }
            case 8:
                end_writer(true);
                break;
            case 9:
                end_writer(false);
                break;
            case 10: {  // every ended handle answers TransactionEnded
                const std::string key = in.text();
                for (auto& t : ended_tables) {
                    if (is_utf8(key)) expect_ended(t.insert(key, "v").error());
                    expect_ended(t.get(key).error());
                    expect_ended(t.remove(key).error());
                    expect_ended(t.len().error());
                    expect_ended(t.iter().error());
                }
                for (auto& r : ended_ranges) expect_ended(r.next().error());
                for (auto& d : ended_drains) expect_ended(d.next().error());
                if (ended_txn) {
                    expect_ended(ended_txn->commit().error().storage());
                    expect_ended(ended_txn->abort().error());
                    expect_ended(ended_txn->open_table(TableDefinition<Text, Text>("t")).error().storage());
                }
                break;
            }
            case 11: {  // a read transaction shows exactly the committed tables
                auto r = db->begin_read();
                check(r.has_value(), "begin_read failed");
                for (const auto& [name, rows] : committed) {
                    auto t = r->open_table(TableDefinition<Text, Text>(name));
                    check(t.has_value(), "a committed table is missing");
                    check(t->len() == rows.size(), "a committed table has another length");
                    auto range = t->iter();
                    check(range.has_value(), "a read range failed");
                    auto expected = rows.begin();
                    for (auto& item : *range) {
                        check(item.has_value() && expected != rows.end(), "a read range has too much");
                        check(item->key() == Text(expected->first) && item->value() == Text(expected->second),
                              "a read range disagrees with the model");
                        ++expected;
                    }
                    check(expected == rows.end(), "a read range has too little");
                }
                break;
            }
        }
    }
    end_writer(false);
    return 0;
}
