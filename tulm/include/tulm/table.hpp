// Tables, their entries and ranges over them.
//
// `Table<K, V>` is a table opened in a write transaction; `ReadOnlyTable<K,
// V>` one opened in a read transaction (tulm/transaction.hpp). Keys and
// values are typed values whose `TypeTraits` say how they are stored
// (tulm/types.hpp).
//
//   auto t = w->open_table(TableDefinition<std::string_view, Bytes>("media_catalog"));
//   t->insert("a/b.flac", bytes);                   // Result<optional<AccessGuard<Bytes>>>
//   for (auto& entry : *t->range(Bound<std::string_view>::included("a/"), Bound<std::string_view>::unbounded()))
//       ...                                         // Result<EntryGuard<K, V>>
//
// Handles: a `Table` belongs to its write transaction, which closes it when
// it commits or aborts; from then on every call on the table, and on ranges
// and drains over it, fails with `TransactionEnded`. A table may be opened
// once at a time per transaction (a second open fails with
// `TableAlreadyOpen`). Ranges over a `Table` may be interleaved with changes
// of the same table: they continue after the last key they yielded.
// A `ReadOnlyTable` and its ranges keep their read transaction's snapshot
// alive for as long as they live.
//
// Stored bytes: `AccessGuard` and `EntryGuard` hold the bytes they show, so
// they stay valid for as long as they live, also past their transaction.
// Those read through a `ReadOnlyTable` of a database file show the file's
// bytes in place: like the table, each keeps its snapshot alive (the pages
// it saw are not reused) for as long as it lives; copy what you keep long.
//
// Text: a `std::string_view` key or value must be UTF-8; other bytes belong in
// `Bytes` tables. Inserting text that is not UTF-8 fails with `InvalidUtf8`.
//
// Threads: a table and its ranges are driven by one thread at a time; they
// may move between threads.
#pragma once

#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "tulm/error.hpp"
#include "tulm/types.hpp"

namespace tulm {

// A table's name with its key and value types.
template <class K, class V>
class TableDefinition {
public:
    constexpr explicit TableDefinition(std::string_view name) : name_(name) {}
    constexpr std::string_view name() const { return name_; }

private:
    std::string_view name_;
};

namespace detail {

// What keeps the bytes of a stored key or value readable: a reference on the
// page that holds them, or a copy of them. Move-only.
class BytesKeeper {
public:
    using Drop = void (*)(void*) noexcept;

    BytesKeeper() = default;
    BytesKeeper(void* handle, Drop drop) noexcept : handle_(handle), drop_(drop) {}
    BytesKeeper(BytesKeeper&& o) noexcept
        : handle_(std::exchange(o.handle_, nullptr)), drop_(std::exchange(o.drop_, nullptr)) {}
    BytesKeeper& operator=(BytesKeeper&& o) noexcept {
        if (this != &o) {
            reset();
            handle_ = std::exchange(o.handle_, nullptr);
            drop_ = std::exchange(o.drop_, nullptr);
        }
        return *this;
    }
    BytesKeeper(const BytesKeeper&) = delete;
    BytesKeeper& operator=(const BytesKeeper&) = delete;
    ~BytesKeeper() { reset(); }

private:
    void reset() noexcept {
        if (drop_ != nullptr) drop_(handle_);
        handle_ = nullptr;
        drop_ = nullptr;
    }
    void* handle_ = nullptr;
    Drop drop_ = nullptr;
};

// One stored key or value and what keeps it readable.
struct StoredBytes {
    BytesKeeper keeper;
    Bytes bytes;
};

// One entry of a range and what keeps it readable.
struct StoredEntry {
    BytesKeeper keeper;
    Bytes key;
    Bytes value;
};

// The database's side of the handles below (defined in tulm/tables.cpp).
struct TableState;
struct ReadTableState;
struct RangeState;
struct DrainState;
struct StateDeleter {
    void operator()(ReadTableState* state) const noexcept;
    void operator()(RangeState* state) const noexcept;
    void operator()(DrainState* state) const noexcept;
};

std::string_view table_name(const TableState& table);
Result<uint64_t> table_len(const TableState& table);
Result<std::optional<StoredBytes>> table_insert(TableState& table, Bytes key, Bytes value);
Result<std::optional<StoredBytes>> table_get(const TableState& table, Bytes key);
Result<std::optional<StoredBytes>> table_remove(TableState& table, Bytes key);
Result<std::unique_ptr<RangeState, StateDeleter>> table_range(const std::shared_ptr<TableState>& table,
                                                             RawBound start, RawBound end);
Result<std::unique_ptr<DrainState, StateDeleter>> table_drain(const std::shared_ptr<TableState>& table,
                                                             RawBound start, RawBound end);

std::string_view read_table_name(const ReadTableState& table);
uint64_t read_table_len(const ReadTableState& table);
Result<std::optional<StoredBytes>> read_table_get(const ReadTableState& table, Bytes key);
Result<std::unique_ptr<RangeState, StateDeleter>> read_table_range(const ReadTableState& table, RawBound start,
                                                                  RawBound end);
std::unique_ptr<ReadTableState, StateDeleter> read_table_copy(const ReadTableState& table);

Result<std::optional<StoredEntry>> range_next(RangeState& range);
Result<std::optional<StoredEntry>> drain_next(DrainState& drain);

// Text that is not UTF-8, refused before it reaches a table.
StorageError invalid_text(std::string_view what, Bytes bytes);

// Corrupted: stored bytes that are not a value of their type (only a damaged
// file holds them).
StorageError undecodable(Bytes bytes);

template <class T>
Result<T> decode(Bytes bytes) {
    auto v = TypeTraits<T>::from_bytes(bytes);
    if (!v) return std::unexpected(undecodable(bytes));
    return std::move(*v);
}

}  // namespace detail

// A stored value (or key) of type T; holds the bytes it shows.
template <class T>
class AccessGuard {
public:
    explicit AccessGuard(detail::StoredBytes stored) : stored_(std::move(stored)) {}

    Bytes bytes() const { return stored_.bytes; }
    // May borrow from the guard (text, byte strings). Bytes that are not a
    // value of T can only come from a damaged file: `Corrupted`.
    Result<T> value() const { return detail::decode<T>(stored_.bytes); }

private:
    detail::StoredBytes stored_;
};

// One entry of a range; holds the bytes it shows.
template <class K, class V>
class EntryGuard {
public:
    explicit EntryGuard(detail::StoredEntry entry) : entry_(std::move(entry)) {}

    Bytes key_bytes() const { return entry_.key; }
    Bytes value_bytes() const { return entry_.value; }
    Result<K> key() const { return detail::decode<K>(entry_.key); }
    Result<V> value() const { return detail::decode<V>(entry_.value); }

private:
    detail::StoredEntry entry_;
};

// One end of a range of keys of type K.
template <class K>
class Bound {
public:
    static Bound unbounded() { return Bound(BoundKind::Unbounded, {}); }
    static Bound included(const K& key) { return Bound(BoundKind::Included, ByteForm<K>(key).bytes()); }
    static Bound excluded(const K& key) { return Bound(BoundKind::Excluded, ByteForm<K>(key).bytes()); }

    RawBound raw() const { return RawBound{kind_, Bytes(key_.data(), key_.size())}; }

private:
    Bound(BoundKind kind, Bytes key) : kind_(kind), key_(key.begin(), key.end()) {}
    BoundKind kind_;
    std::vector<uint8_t> key_;
};

namespace detail {

template <class K, class V>
Result<std::optional<AccessGuard<V>>> to_guard(Result<std::optional<StoredBytes>> r) {
    if (!r) return std::unexpected(std::move(r.error()));
    if (!*r) return std::nullopt;
    return AccessGuard<V>(std::move(**r));
}

template <class K, class V>
Result<std::optional<EntryGuard<K, V>>> to_entry(Result<std::optional<StoredEntry>> r) {
    if (!r) return std::unexpected(std::move(r.error()));
    if (!*r) return std::nullopt;
    return EntryGuard<K, V>(std::move(**r));
}

// The input iterator of a range-for over `Range` and `Drain`: its items are
// `Result<EntryGuard<K, V>>`, and an error is the last item.
template <class Walk, class K, class V>
class EntryIterator {
public:
    using Item = Result<EntryGuard<K, V>>;
    using value_type = Item;
    using difference_type = std::ptrdiff_t;

    EntryIterator() = default;
    explicit EntryIterator(Walk* walk) : walk_(walk) { advance(); }
    Item& operator*() { return *item_; }
    Item* operator->() { return &*item_; }
    EntryIterator& operator++() {
        advance();
        return *this;
    }
    void operator++(int) { advance(); }
    friend bool operator==(const EntryIterator& it, std::default_sentinel_t) { return !it.item_.has_value(); }

private:
    void advance() {
        if (item_ && !item_->has_value()) {
            item_.reset();  // the error was the last item
            return;
        }
        auto next = walk_->next();
        if (!next) {
            item_.emplace(std::unexpected(std::move(next.error())));
        } else if (!*next) {
            item_.reset();
        } else {
            item_.emplace(std::move(**next));
        }
    }
    Walk* walk_ = nullptr;
    std::optional<Item> item_;
};

}  // namespace detail

// Forward iteration over a range of a table: `next()`, or a range-for whose
// items are `Result<EntryGuard<K, V>>` (an error is the last item).
template <class K, class V>
class Range {
public:
    explicit Range(std::unique_ptr<detail::RangeState, detail::StateDeleter> state) : state_(std::move(state)) {}

    Result<std::optional<EntryGuard<K, V>>> next() { return detail::to_entry<K, V>(detail::range_next(*state_)); }

    detail::EntryIterator<Range, K, V> begin() { return detail::EntryIterator<Range, K, V>(this); }
    std::default_sentinel_t end() { return {}; }

private:
    std::unique_ptr<detail::RangeState, detail::StateDeleter> state_;
};

// Deletes the entries of a range as it yields them. Destroyed before the end,
// it has deleted exactly the entries it yielded.
template <class K, class V>
class Drain {
public:
    explicit Drain(std::unique_ptr<detail::DrainState, detail::StateDeleter> state) : state_(std::move(state)) {}

    Result<std::optional<EntryGuard<K, V>>> next() { return detail::to_entry<K, V>(detail::drain_next(*state_)); }

    detail::EntryIterator<Drain, K, V> begin() { return detail::EntryIterator<Drain, K, V>(this); }
    std::default_sentinel_t end() { return {}; }

private:
    std::unique_ptr<detail::DrainState, detail::StateDeleter> state_;
};

// A table opened in a write transaction.
template <class K, class V>
class Table {
public:
    explicit Table(std::shared_ptr<detail::TableState> state) : state_(std::move(state)) {}
    Table(Table&&) noexcept = default;
    Table& operator=(Table&&) noexcept = default;

    std::string_view name() const { return detail::table_name(*state_); }
    Result<uint64_t> len() const { return detail::table_len(*state_); }
    Result<bool> is_empty() const {
        auto n = len();
        if (!n) return std::unexpected(std::move(n.error()));
        return *n == 0;
    }

    // Inserts or replaces; the old value when the key was present.
    Result<std::optional<AccessGuard<V>>> insert(const K& key, const V& value) {
        ByteForm<K> k(key);
        ByteForm<V> v(value);
        if (!type_accepts(key)) return std::unexpected(detail::invalid_text("key", k.bytes()));
        if (!type_accepts(value)) return std::unexpected(detail::invalid_text("value", v.bytes()));
        return detail::to_guard<K, V>(detail::table_insert(*state_, k.bytes(), v.bytes()));
    }
    Result<std::optional<AccessGuard<V>>> get(const K& key) const {
        ByteForm<K> k(key);
        return detail::to_guard<K, V>(detail::table_get(*state_, k.bytes()));
    }
    // The removed value when the key was present.
    Result<std::optional<AccessGuard<V>>> remove(const K& key) {
        ByteForm<K> k(key);
        return detail::to_guard<K, V>(detail::table_remove(*state_, k.bytes()));
    }

    Result<Range<K, V>> range(const Bound<K>& start, const Bound<K>& end) const {
        auto state = detail::table_range(state_, start.raw(), end.raw());
        if (!state) return std::unexpected(std::move(state.error()));
        return Range<K, V>(std::move(*state));
    }
    Result<Range<K, V>> iter() const { return range(Bound<K>::unbounded(), Bound<K>::unbounded()); }

    Result<Drain<K, V>> drain(const Bound<K>& start, const Bound<K>& end) {
        auto state = detail::table_drain(state_, start.raw(), end.raw());
        if (!state) return std::unexpected(std::move(state.error()));
        return Drain<K, V>(std::move(*state));
    }

private:
    std::shared_ptr<detail::TableState> state_;
};

// A table opened in a read transaction; keeps the transaction's snapshot.
// A copy is a second handle on the same table.
template <class K, class V>
class ReadOnlyTable {
public:
    explicit ReadOnlyTable(std::unique_ptr<detail::ReadTableState, detail::StateDeleter> state)
        : state_(std::move(state)) {}
    ReadOnlyTable(ReadOnlyTable&&) noexcept = default;
    ReadOnlyTable& operator=(ReadOnlyTable&&) noexcept = default;
    ReadOnlyTable(const ReadOnlyTable& o) : state_(detail::read_table_copy(*o.state_)) {}
    ReadOnlyTable& operator=(const ReadOnlyTable& o) {
        if (this != &o) state_ = detail::read_table_copy(*o.state_);
        return *this;
    }

    std::string_view name() const { return detail::read_table_name(*state_); }
    uint64_t len() const { return detail::read_table_len(*state_); }
    bool is_empty() const { return len() == 0; }

    Result<std::optional<AccessGuard<V>>> get(const K& key) const {
        ByteForm<K> k(key);
        return detail::to_guard<K, V>(detail::read_table_get(*state_, k.bytes()));
    }
    Result<Range<K, V>> range(const Bound<K>& start, const Bound<K>& end) const {
        auto state = detail::read_table_range(*state_, start.raw(), end.raw());
        if (!state) return std::unexpected(std::move(state.error()));
        return Range<K, V>(std::move(*state));
    }
    Result<Range<K, V>> iter() const { return range(Bound<K>::unbounded(), Bound<K>::unbounded()); }

private:
    std::unique_ptr<detail::ReadTableState, detail::StateDeleter> state_;
};

}  // namespace tulm
