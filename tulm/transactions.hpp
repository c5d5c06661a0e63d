// Transactions and the tables opened through them.
//
// `WriteTransaction`: the only way to change a database; one lives at a time
// (`Database::begin_write` waits for the previous one to end). It starts from
// the latest commit, opens tables (creating them on first open), changes them
// copy-on-write, and ends with `commit` (durably, or in memory only with
// `Durability::NonDurable`), `abort`, or destruction (which aborts).
//
// `ReadTransaction`: a snapshot of the latest commit. Any number live beside
// the writer; neither blocks the other. The snapshot never changes, and the
// pages it reads are not reused while it, or anything opened through it,
// lives.
//
//   auto w = db.begin_write();                      // expected<WriteTransaction, ...>
//   {
//       auto t = w->open_table(TableDefinition<std::string_view, Bytes>("media_catalog"));
//       t->insert("a/b.flac", bytes);
//   }
//   w->commit();
//
// Handles: `Table` belongs to its write transaction. A table may be opened
// once at a time per transaction (a second open fails with
// `TableAlreadyOpen`); it stays open while its `Table` or a range or drain
// over it lives. Tables still open when the transaction commits or aborts are
// closed by it; using them afterwards is a programming error (a panic).
// Ranges over a `Table` may be interleaved with changes of the same table:
// they continue after the last key they yielded. Value guards and range
// entries hold the bytes they show, so they stay valid for as long as they
// live, also past their transaction.
//
// Keys and values are given as typed values whose `TypeTraits` say how they
// are stored (tulm/types.hpp). Text (`std::string_view`) must be UTF-8;
// other bytes belong in `Bytes` tables (a panic otherwise).
//
// Threads: a write transaction and its tables are driven by one thread at a
// time; the handles may move between threads. Read transactions and their
// tables likewise; several threads may each run their own.
#pragma once

#include <cstdint>
#include <expected>
#include <iterator>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "platform/panic.hpp"
#include "tulm/error.hpp"
#include "tulm/transaction_tracker.hpp"
#include "tulm/tree_store/btree.hpp"
#include "tulm/tree_store/btree_iters.hpp"
#include "tulm/tree_store/page_store/savepoint.hpp"
#include "tulm/tree_store/table_tree.hpp"
#include "tulm/types.hpp"

namespace tulm {

// How a write transaction commits.
enum class Durability : uint8_t {
    // The commit becomes the latest in memory only; it reaches the file with
    // the next durable commit (or is lost in a crash before it).
    NonDurable = 0,
    // Durable, with the file system asked to sync eventually.
    Eventual = 1,
    // Durable when `commit` returns.
    Immediate = 2,
};

// A table's name with its key and value types.
template <class K, class V>
class TableDefinition {
public:
    constexpr explicit TableDefinition(std::string_view name) : name_(name) {}
    constexpr std::string_view name() const { return name_; }

private:
    std::string_view name_;
};

// The failure of a savepoint operation.
class SavepointError {
public:
    enum class Kind : uint8_t { InvalidSavepoint, Storage };

    static SavepointError invalid_savepoint() { return SavepointError(Kind::InvalidSavepoint, {}); }
    SavepointError(StorageError error) : kind_(Kind::Storage), storage_(std::move(error)) {}  // NOLINT

    Kind kind() const { return kind_; }
    const StorageError& storage() const { return storage_; }
    std::string to_string() const {
        return kind_ == Kind::Storage ? storage_.to_string() : std::string("Savepoint is invalid or cannot be created.");
    }

private:
    SavepointError(Kind kind, StorageError storage) : kind_(kind), storage_(std::move(storage)) {}
    Kind kind_;
    StorageError storage_;
};

// A stored value (or key) of type T; holds the bytes it shows.
template <class T>
class AccessGuard {
public:
    explicit AccessGuard(ValueGuard guard) : guard_(std::move(guard)) {}

    Bytes bytes() const { return guard_.bytes(); }
    // May borrow from the guard (text, byte strings). Bytes that are not a
    // value of T can only come from a damaged file: `Corrupted`.
    Result<T> value() const { return guard_.template value<T>(); }

private:
    ValueGuard guard_;
};

// One entry of a range; holds the bytes it shows.
template <class K, class V>
class EntryGuard {
public:
    explicit EntryGuard(RangeEntry entry) : entry_(std::move(entry)) {}

    Bytes key_bytes() const { return entry_.key(); }
    Bytes value_bytes() const { return entry_.value(); }
    Result<K> key() const { return decode<K>(entry_.key()); }
    Result<V> value() const { return decode<V>(entry_.value()); }

private:
    template <class T>
    static Result<T> decode(Bytes b) {
        auto v = TypeTraits<T>::from_bytes(b);
        if (!v) return std::unexpected(StorageError::corrupted("Stored bytes of a range entry are not a value of their type"));
        return std::move(*v);
    }
    RangeEntry entry_;
};

// One end of a range of keys of type K.
template <class K>
class Bound {
public:
    static Bound unbounded() { return Bound(BoundKind::Unbounded, {}); }
    static Bound included(const K& key) { return Bound(BoundKind::Included, ByteForm<K>(key).bytes()); }
    static Bound excluded(const K& key) { return Bound(BoundKind::Excluded, ByteForm<K>(key).bytes()); }
    static Bound excluded_bytes(Bytes key) { return Bound(BoundKind::Excluded, key); }

    RawBound raw() const { return RawBound{kind_, Bytes(key_.data(), key_.size())}; }

private:
    Bound(BoundKind kind, Bytes key) : kind_(kind), key_(key.begin(), key.end()) {}
    BoundKind kind_;
    std::vector<uint8_t> key_;
};

namespace detail {

struct WriteCore;

// The error a write meets while an earlier failure left the file needing
// repair: a failed I/O call, or a commit that failed half-way. Either way the
// allocator state in memory cannot be trusted until the file is reopened.
StorageError needs_repair_error(const PageManager& mem);

// A broken invariant met while a transaction changes the file. In a file
// that was closed cleanly the allocators are read from region headers that
// carry no checksum; damage there hands out pages that are still in use,
// which the tree code meets as impossible states. Such a change ends with
// `Corrupted`, and the database refuses further writes until it is reopened,
// which repairs the file.
StorageError after_panic(PageManager& mem, const selvras::Panic& panic);

template <class F>
auto guarded(PageManager& mem, F&& change) -> decltype(change()) {
    try {
        return change();
    } catch (const selvras::Panic& panic) {
        return std::unexpected(after_panic(mem, panic));
    }
}

// One open table of a write transaction, shared by its `Table` handle and the
// ranges and drains over it. Closing it (when the last of them goes) stages
// the table's root in the transaction.
struct TableState {
    TableState(std::shared_ptr<WriteCore> core, std::string name, BtreeWriter writer)
        : core(std::move(core)), name(std::move(name)), writer(std::move(writer)) {}
    TableState(const TableState&) = delete;
    TableState& operator=(const TableState&) = delete;
    ~TableState();

    BtreeWriter& live_writer() {
        SLV_ASSERT(writer.has_value(), "a table was used after its transaction ended");
        return *writer;
    }

    std::shared_ptr<WriteCore> core;
    std::string name;
    // Absent once the transaction has ended.
    std::optional<BtreeWriter> writer;
    // Counts the table's changes, so ranges over it notice them.
    uint64_t changes = 0;
    // Drains over the table; the transaction's end releases their pages.
    std::vector<DrainIter*> drains;
};

std::expected<std::shared_ptr<TableState>, TableError> open_user_table(const std::shared_ptr<WriteCore>& core,
                                                                       std::string_view name,
                                                                       const TableTypes& types,
                                                                       const std::source_location& where);

template <class K, class V>
Result<void> check_lengths(Bytes key, Bytes value) {
    if (value.size() > MAX_VALUE_LENGTH) return std::unexpected(StorageError::value_too_large(value.size()));
    if (key.size() > MAX_VALUE_LENGTH) return std::unexpected(StorageError::value_too_large(key.size()));
    if (key.size() + value.size() > MAX_PAIR_LENGTH) {
        return std::unexpected(StorageError::value_too_large(key.size() + value.size()));
    }
    return {};
}

template <class K, class V>
Result<std::optional<AccessGuard<V>>> wrap(Result<std::optional<ValueGuard>> r) {
    if (!r) return std::unexpected(r.error());
    if (!*r) return std::nullopt;
    return AccessGuard<V>(std::move(**r));
}

}  // namespace detail

// Forward iteration over a range of a table: `next()`, or a range-for whose
// items are `Result<EntryGuard<K, V>>` (an error is the last item).
template <class K, class V>
class Range {
public:
    using Item = Result<EntryGuard<K, V>>;

    // Over a read transaction's table: pins its snapshot.
    Range(RangeIter inner, std::shared_ptr<TransactionGuard> guard)
        : inner_(std::move(inner)), guard_(std::move(guard)), start_(Bound<K>::unbounded()),
          end_(Bound<K>::unbounded()) {}
    // Over a write transaction's table.
    Range(RangeIter inner, std::shared_ptr<detail::TableState> table, Bound<K> start, Bound<K> end)
        : inner_(std::move(inner)), table_(std::move(table)), seen_changes_(table_->changes),
          start_(std::move(start)), end_(std::move(end)) {}

    Result<std::optional<EntryGuard<K, V>>> next() {
        if (finished_) return std::nullopt;
        if (table_) {
            BtreeWriter& writer = table_->live_writer();
            if (table_->changes != seen_changes_) {
                // The table changed under the walk: continue from the last key
                // yielded, in the tree as it is now.
                auto last = inner_.last_yielded();
                Bound<K> start = last ? Bound<K>::excluded_bytes(last->key()) : start_;
                auto fresh = detail::guarded(*writer.page_manager(),
                                             [&] { return writer_range(writer, start.raw(), end_.raw()); });
                if (!fresh) {
                    finished_ = true;
                    return std::unexpected(fresh.error());
                }
                inner_ = std::move(*fresh);
                seen_changes_ = table_->changes;
            }
        }
        auto entry = table_ ? detail::guarded(*table_->live_writer().page_manager(), [&] { return inner_.next(); })
                            : inner_.next();
        if (!entry || !*entry) {
            finished_ = true;
            if (!entry) return std::unexpected(entry.error());
            return std::nullopt;
        }
        return EntryGuard<K, V>(std::move(**entry));
    }

    class iterator {
    public:
        using value_type = Item;
        using difference_type = std::ptrdiff_t;
        iterator() = default;
        explicit iterator(Range* range) : range_(range) { advance(); }
        Item& operator*() { return *item_; }
        Item* operator->() { return &*item_; }
        iterator& operator++() {
            advance();
            return *this;
        }
        void operator++(int) { advance(); }
        friend bool operator==(const iterator& it, std::default_sentinel_t) { return !it.item_.has_value(); }

    private:
        void advance() {
            if (item_ && !item_->has_value()) {
                item_.reset();  // the error was the last item
                return;
            }
            auto next = range_->next();
            if (!next) {
                item_.emplace(std::unexpected(next.error()));
            } else if (!*next) {
                item_.reset();
            } else {
                item_.emplace(std::move(**next));
            }
        }
        Range* range_ = nullptr;
        std::optional<Item> item_;
    };

    iterator begin() { return iterator(this); }
    std::default_sentinel_t end() { return {}; }

private:
    RangeIter inner_;
    std::shared_ptr<TransactionGuard> guard_;
    std::shared_ptr<detail::TableState> table_;
    uint64_t seen_changes_ = 0;
    Bound<K> start_;
    Bound<K> end_;
    bool finished_ = false;
};

// Deletes the entries of a range as it yields them. Destroyed before the end,
// it has deleted exactly the entries it yielded.
template <class K, class V>
class Drain {
public:
    Drain(std::unique_ptr<DrainIter> inner, std::shared_ptr<detail::TableState> table, Bound<K> start, Bound<K> end)
        : inner_(std::move(inner)),
          table_(std::move(table)),
          seen_changes_(table_->changes),
          start_(std::move(start)),
          end_(std::move(end)) {
        table_->drains.push_back(inner_.get());
    }
    Drain(Drain&&) noexcept = default;
    Drain& operator=(Drain&&) = delete;
    ~Drain() {
        if (!table_) return;
        std::erase(table_->drains, inner_.get());
    }

    Result<std::optional<EntryGuard<K, V>>> next() {
        if (finished_) return std::nullopt;
        return detail::guarded(*table_->live_writer().page_manager(), [&] { return next_unguarded(); });
    }

private:
    Result<std::optional<EntryGuard<K, V>>> next_unguarded() {
        if (table_->changes != seen_changes_) {
            auto last = inner_->last_yielded();
            if (!last) {
                // Nothing was drained yet, so nothing of the range is known
                // to be gone: the walk starts over in the changed tree.
                return restart_and_next(std::nullopt);
            }
            std::vector<uint8_t> key(last->key().begin(), last->key().end());
            return restart_and_next(std::move(key));
        }
        return step();
    }

    Result<std::optional<EntryGuard<K, V>>> restart_and_next(std::optional<std::vector<uint8_t>> after) {
        RawBound start = after ? RawBound::excluded(*after) : start_.raw();
        if (auto r = inner_->restart(start, end_.raw()); !r) {
            finished_ = true;
            return std::unexpected(r.error());
        }
        seen_changes_ = table_->changes;
        return step();
    }
    Result<std::optional<EntryGuard<K, V>>> step() {
        auto entry = inner_->next();
        if (!entry || !*entry) {
            finished_ = true;
            if (!entry) return std::unexpected(entry.error());
            return std::nullopt;
        }
        seen_changes_ = ++table_->changes;
        return EntryGuard<K, V>(std::move(**entry));
    }

    std::unique_ptr<DrainIter> inner_;
    std::shared_ptr<detail::TableState> table_;
    uint64_t seen_changes_;
    Bound<K> start_;
    Bound<K> end_;
    bool finished_ = false;
};

// A table opened in a write transaction.
template <class K, class V>
class Table {
public:
    explicit Table(std::shared_ptr<detail::TableState> state) : state_(std::move(state)) {}
    Table(Table&&) noexcept = default;
    Table& operator=(Table&&) noexcept = default;

    std::string_view name() const { return state_->name; }
    uint64_t len() const { return state_->live_writer().len(); }
    bool is_empty() const { return len() == 0; }

    // Inserts or replaces; the old value when the key was present.
    Result<std::optional<AccessGuard<V>>> insert(const K& key, const V& value) {
        SLV_ASSERT(type_accepts(key) && type_accepts(value), "a text key or value is not UTF-8");
        ByteForm<K> k(key);
        ByteForm<V> v(value);
        if (auto ok = detail::check_lengths<K, V>(k.bytes(), v.bytes()); !ok) return std::unexpected(ok.error());
        BtreeWriter& writer = state_->live_writer();
        ++state_->changes;
        return detail::guarded(*writer.page_manager(),
                               [&] { return detail::wrap<K, V>(writer.insert(k.bytes(), v.bytes())); });
    }
    Result<std::optional<AccessGuard<V>>> get(const K& key) const {
        ByteForm<K> k(key);
        BtreeWriter& writer = state_->live_writer();
        return detail::guarded(*writer.page_manager(), [&] { return detail::wrap<K, V>(writer.get(k.bytes())); });
    }
    // The removed value when the key was present.
    Result<std::optional<AccessGuard<V>>> remove(const K& key) {
        ByteForm<K> k(key);
        BtreeWriter& writer = state_->live_writer();
        ++state_->changes;
        return detail::guarded(*writer.page_manager(), [&] { return detail::wrap<K, V>(writer.remove(k.bytes())); });
    }

    Result<Range<K, V>> range(Bound<K> start, Bound<K> end) const {
        BtreeWriter& writer = state_->live_writer();
        auto inner = detail::guarded(*writer.page_manager(), [&] { return writer_range(writer, start.raw(), end.raw()); });
        if (!inner) return std::unexpected(inner.error());
        return Range<K, V>(std::move(*inner), state_, std::move(start), std::move(end));
    }
    Result<Range<K, V>> iter() const { return range(Bound<K>::unbounded(), Bound<K>::unbounded()); }

    Result<Drain<K, V>> drain(Bound<K> start, Bound<K> end) {
        BtreeWriter& writer = state_->live_writer();
        auto inner = detail::guarded(*writer.page_manager(), [&] { return DrainIter::make(writer, start.raw(), end.raw()); });
        if (!inner) return std::unexpected(inner.error());
        return Drain<K, V>(std::make_unique<DrainIter>(std::move(*inner)), state_, std::move(start), std::move(end));
    }

private:
    std::shared_ptr<detail::TableState> state_;
};

// A table opened in a read transaction; pins the transaction's snapshot.
template <class K, class V>
class ReadOnlyTable {
public:
    ReadOnlyTable(Btree tree, std::string name, std::shared_ptr<TransactionGuard> guard)
        : tree_(std::move(tree)), name_(std::move(name)), guard_(std::move(guard)) {}

    std::string_view name() const { return name_; }
    uint64_t len() const { return tree_.root() ? tree_.root()->length : 0; }
    bool is_empty() const { return len() == 0; }

    Result<std::optional<AccessGuard<V>>> get(const K& key) const {
        ByteForm<K> k(key);
        return detail::wrap<K, V>(tree_.get(k.bytes()));
    }
    Result<Range<K, V>> range(const Bound<K>& start, const Bound<K>& end) const {
        auto inner = view_range(tree_, start.raw(), end.raw());
        if (!inner) return std::unexpected(inner.error());
        return Range<K, V>(std::move(*inner), guard_);
    }
    Result<Range<K, V>> iter() const { return range(Bound<K>::unbounded(), Bound<K>::unbounded()); }

private:
    Btree tree_;
    std::string name_;
    std::shared_ptr<TransactionGuard> guard_;
};

class WriteTransaction {
public:
    // Builds the transaction over the latest commit; `guard` is the write
    // slot the tracker issued.
    static Result<WriteTransaction> make(std::shared_ptr<TransactionGuard> guard,
                                         std::shared_ptr<TransactionTracker> tracker,
                                         std::shared_ptr<PageManager> mem);

    WriteTransaction(WriteTransaction&&) noexcept = default;
    WriteTransaction& operator=(WriteTransaction&&) = delete;
    // Without commit or abort: rolls the changes back.
    ~WriteTransaction();

    TransactionId id() const;

    // Opens a table, creating it when absent.
    template <class K, class V>
    std::expected<Table<K, V>, TableError> open_table(
        const TableDefinition<K, V>& definition, std::source_location where = std::source_location::current()) {
        auto state = detail::open_user_table(core_, definition.name(), TableTypes::of<K, V>(), where);
        if (!state) return std::unexpected(state.error());
        return Table<K, V>(std::move(*state));
    }

    void set_durability(Durability durability);
    Durability durability() const;
    // Commit in two phases: the new roots are synced before the commit slot
    // that names them becomes primary.
    void set_two_phase_commit(bool enabled);
    // Commit two-phase and store the allocator state, so that the open after
    // a crash can skip the full repair.
    void set_quick_repair(bool enabled);

    std::expected<void, CommitError> commit();
    std::expected<void, StorageError> abort();

    // Persistent savepoints stored in the file.
    Result<std::optional<SavepointId>> stored_savepoint_counter();
    Result<std::vector<SavepointId>> savepoint_ids();
    std::expected<Savepoint, SavepointError> load_savepoint(SavepointId id);
    // Removes a savepoint with the next commit; only at `Immediate`.
    std::expected<bool, SavepointError> remove_savepoint(SavepointId id);

private:
    explicit WriteTransaction(std::shared_ptr<detail::WriteCore> core) : core_(std::move(core)) {}
    std::shared_ptr<detail::WriteCore> core_;
};

class ReadTransaction {
public:
    static Result<ReadTransaction> make(std::shared_ptr<PageManager> mem, std::shared_ptr<TransactionGuard> guard);

    // Opens an existing table of the snapshot.
    template <class K, class V>
    std::expected<ReadOnlyTable<K, V>, TableError> open_table(const TableDefinition<K, V>& definition) const {
        const TableTypes types = TableTypes::of<K, V>();
        auto found = table_tree_.get_table(definition.name(), TableKind::Normal, types);
        if (!found) return std::unexpected(found.error());
        if (!*found) return std::unexpected(TableError::table_does_not_exist(std::string(definition.name())));
        auto tree = Btree::make((*found)->root, PageHint::Clean, guard(), mem_, types.format());
        if (!tree) return std::unexpected(TableError(tree.error()));
        return ReadOnlyTable<K, V>(std::move(*tree), std::string(definition.name()), guard());
    }

    std::string debug_string() const { return "ReadTransaction"; }

private:
    ReadTransaction(std::shared_ptr<PageManager> mem, TableTree table_tree)
        : mem_(std::move(mem)), table_tree_(std::move(table_tree)) {}
    const std::shared_ptr<TransactionGuard>& guard() const { return table_tree_.tree().transaction_guard(); }

    std::shared_ptr<PageManager> mem_;
    TableTree table_tree_;
};

}  // namespace tulm
