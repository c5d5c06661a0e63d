// The database's side of the table handles of tulm/table.hpp: changes and
// lookups through a table's tree writer or read view, and ranges and drains
// that follow changes made while they walk.
#include <fmt/format.h>

#include "tulm/write_core.hpp"

namespace tulm::detail {

namespace {

// The bytes a guard or an entry shows stay with the caller: the guard (or
// entry) itself moves into the keeper. Built in place from its parts: g++ 12
// at -O2 takes a moved temporary of a holder with a variant inside for
// maybe uninitialized.
template <class Holder, class... Parts>
BytesKeeper keep(Holder*& placed, Parts&&... parts) {
    placed = new Holder{std::forward<Parts>(parts)...};
    return BytesKeeper(placed, [](void* p) noexcept { delete static_cast<Holder*>(p); });
}

// A guard or entry that borrows bytes of the file's map needs nothing but
// the pin of its snapshot: the bytes stay where they are while it holds it.
StoredBytes stored(ValueGuard guard, const PinRef& pin) {
    if (pin && guard.borrows_map()) return StoredBytes{pin.keeper(), guard.bytes()};
    ValueGuard* placed = nullptr;
    BytesKeeper keeper = keep(placed, std::move(guard));
    return StoredBytes{std::move(keeper), placed->bytes()};
}

StoredEntry stored(RangeEntry entry, const PinRef& pin) {
    if (pin && entry.page().buffer().is_view()) return StoredEntry{pin.keeper(), entry.key(), entry.value()};
    RangeEntry* placed = nullptr;
    BytesKeeper keeper = keep(placed, std::move(entry));
    return StoredEntry{std::move(keeper), placed->key(), placed->value()};
}

// `pin`: the snapshot of a read transaction's table; none for a write
// transaction's (its pages are never views of the map).
Result<std::optional<StoredBytes>> stored(Result<std::optional<ValueGuard>> r, const PinRef& pin = PinRef()) {
    if (!r) return std::unexpected(std::move(r.error()));
    if (!*r) return std::nullopt;
    return stored(std::move(**r), pin);
}

Result<std::optional<StoredEntry>> stored(Result<std::optional<RangeEntry>> r, const PinRef& pin = PinRef()) {
    if (!r) return std::unexpected(std::move(r.error()));
    if (!*r) return std::nullopt;
    return stored(std::move(**r), pin);
}

// An owned copy of one end of a range.
struct OwnedBound {
    BoundKind kind = BoundKind::Unbounded;
    std::vector<uint8_t> key;

    explicit OwnedBound(RawBound b) : kind(b.kind), key(b.key.begin(), b.key.end()) {}
    RawBound raw() const { return RawBound{kind, Bytes(key.data(), key.size())}; }
};

}  // namespace

// ---------------------------------------------------------------------------
// States behind the handles

// A range over a read transaction's table pins its snapshot; one over a write
// transaction's table follows the table's changes.
struct RangeState {
    RangeIter inner;
    std::shared_ptr<TransactionGuard> guard;
    // The read transaction's snapshot, for entries that borrow the map.
    PinRef pin;
    std::shared_ptr<TableState> table;
    uint64_t seen_changes = 0;
    OwnedBound start;
    OwnedBound end;
    bool finished = false;
};

struct DrainState {
    DrainState(std::unique_ptr<DrainIter> inner, std::shared_ptr<TableState> table, RawBound start, RawBound end)
        : inner(std::move(inner)), table(std::move(table)), seen_changes(this->table->changes), start(start), end(end) {
        this->table->drains.push_back(this->inner.get());
    }
    ~DrainState() { std::erase(table->drains, inner.get()); }

    std::unique_ptr<DrainIter> inner;
    std::shared_ptr<TableState> table;
    uint64_t seen_changes;
    OwnedBound start;
    OwnedBound end;
    bool finished = false;
};

void StateDeleter::operator()(ReadTableState* state) const noexcept { delete state; }
void StateDeleter::operator()(RangeState* state) const noexcept { delete state; }
void StateDeleter::operator()(DrainState* state) const noexcept { delete state; }

TableState::~TableState() {
    if (!writer) return;
    auto it = core->open_tables.find(name);
    SLV_ASSERT(it != core->open_tables.end(), "a closed table was not among its transaction's open tables");
    core->open_tables.erase(it);
    core->close_locked(*this);
}

Result<BtreeWriter*> TableState::live_writer(std::string_view handle) {
    if (!writer) return std::unexpected(StorageError::transaction_ended(handle));
    return &*writer;
}

StorageError invalid_text(std::string_view what, Bytes bytes) {
    return StorageError::invalid_utf8(what, bytes.size(), first_invalid_utf8(bytes).value_or(bytes.size()));
}

StorageError undecodable(Bytes bytes) {
    return StorageError::corrupted(
        fmt::format("Stored bytes (length {}) are not a value of their type", bytes.size()));
}

// ---------------------------------------------------------------------------
// Tables of a write transaction

std::string_view table_name(const TableState& table) { return table.name; }

Result<uint64_t> table_len(const TableState& table) {
    if (!table.writer) return std::unexpected(StorageError::transaction_ended("table"));
    return table.writer->len();
}

Result<void> check_lengths(Bytes key, Bytes value) {
    if (value.size() > MAX_VALUE_LENGTH) return std::unexpected(StorageError::value_too_large(value.size()));
    if (key.size() > MAX_VALUE_LENGTH) return std::unexpected(StorageError::value_too_large(key.size()));
    if (key.size() + value.size() > MAX_PAIR_LENGTH) {
        return std::unexpected(StorageError::value_too_large(key.size() + value.size()));
    }
    return {};
}

Result<std::optional<StoredBytes>> table_insert(TableState& table, Bytes key, Bytes value) {
    if (auto ok = check_lengths(key, value); !ok) return std::unexpected(ok.error());
    auto writer = table.live_writer("table");
    if (!writer) return std::unexpected(writer.error());
    ++table.changes;
    return stored((*writer)->insert(key, value));
}

Result<std::optional<StoredBytes>> table_get(const TableState& table, Bytes key) {
    if (!table.writer) return std::unexpected(StorageError::transaction_ended("table"));
    const BtreeWriter& writer = *table.writer;
    return stored(writer.get(key));
}

Result<std::optional<StoredBytes>> table_remove(TableState& table, Bytes key) {
    auto writer = table.live_writer("table");
    if (!writer) return std::unexpected(writer.error());
    ++table.changes;
    return stored((*writer)->remove(key));
}

Result<std::unique_ptr<RangeState, StateDeleter>> table_range(const std::shared_ptr<TableState>& table,
                                                             RawBound start, RawBound end) {
    auto writer = table->live_writer("table");
    if (!writer) return std::unexpected(writer.error());
    auto inner = writer_range(**writer, start, end);
    if (!inner) return std::unexpected(inner.error());
    return std::unique_ptr<RangeState, StateDeleter>(new RangeState{
        std::move(*inner), nullptr, PinRef(), table, table->changes, OwnedBound(start), OwnedBound(end), false});
}

Result<std::unique_ptr<DrainState, StateDeleter>> table_drain(const std::shared_ptr<TableState>& table,
                                                             RawBound start, RawBound end) {
    auto writer = table->live_writer("table");
    if (!writer) return std::unexpected(writer.error());
    auto inner = DrainIter::make(**writer, start, end);
    if (!inner) return std::unexpected(inner.error());
    return std::unique_ptr<DrainState, StateDeleter>(
        new DrainState(std::make_unique<DrainIter>(std::move(*inner)), table, start, end));
}

// ---------------------------------------------------------------------------
// Tables of a read transaction

std::string_view read_table_name(const ReadTableState& table) { return table.name; }

uint64_t read_table_len(const ReadTableState& table) { return table.tree.root() ? table.tree.root()->length : 0; }

Result<std::optional<StoredBytes>> read_table_get(const ReadTableState& table, Bytes key) {
    return stored(table.tree.get(key), table.pin);
}

Result<std::unique_ptr<RangeState, StateDeleter>> read_table_range(const ReadTableState& table, RawBound start,
                                                                  RawBound end) {
    auto inner = view_range(table.tree, start, end);
    if (!inner) return std::unexpected(inner.error());
    return std::unique_ptr<RangeState, StateDeleter>(new RangeState{
        std::move(*inner), table.tree.transaction_guard(), table.pin, nullptr, 0, OwnedBound(start),
        OwnedBound(end), false});
}

std::unique_ptr<ReadTableState, StateDeleter> read_table_copy(const ReadTableState& table) {
    return std::unique_ptr<ReadTableState, StateDeleter>(new ReadTableState{table.tree, table.name, table.pin});
}

// ---------------------------------------------------------------------------
// Ranges and drains

Result<std::optional<StoredEntry>> range_next(RangeState& range) {
    if (range.finished) return std::nullopt;
    if (!range.table) {
        auto entry = range.inner.next();
        if (!entry || !*entry) range.finished = true;
        return stored(std::move(entry), range.pin);
    }
    auto writer = range.table->live_writer("range");
    if (!writer) return std::unexpected(writer.error());
    auto entry = [&]() -> Result<std::optional<RangeEntry>> {
        if (range.table->changes != range.seen_changes) {
            // The table changed under the walk: continue from the last key
            // yielded, in the tree as it is now.
            auto last = range.inner.last_yielded();
            std::vector<uint8_t> after;
            RawBound start = range.start.raw();
            if (last) {
                after.assign(last->key().begin(), last->key().end());
                start = RawBound::excluded(Bytes(after.data(), after.size()));
            }
            auto fresh = writer_range(**writer, start, range.end.raw());
            if (!fresh) return std::unexpected(fresh.error());
            range.inner = std::move(*fresh);
            range.seen_changes = range.table->changes;
        }
        return range.inner.next();
    }();
    if (!entry || !*entry) range.finished = true;
    return stored(std::move(entry));
}

namespace {

Result<std::optional<RangeEntry>> drain_step(DrainState& drain) {
    if (drain.table->changes != drain.seen_changes) {
        // Nothing drained yet means nothing of the range is known to be
        // gone: the walk starts over in the changed tree. Otherwise it goes
        // on after the last key drained.
        auto last = drain.inner->last_yielded();
        std::vector<uint8_t> after;
        RawBound start = drain.start.raw();
        if (last) {
            after.assign(last->key().begin(), last->key().end());
            start = RawBound::excluded(Bytes(after.data(), after.size()));
        }
        if (auto r = drain.inner->restart(start, drain.end.raw()); !r) return std::unexpected(r.error());
        drain.seen_changes = drain.table->changes;
    }
    auto entry = drain.inner->next();
    if (entry && *entry) drain.seen_changes = ++drain.table->changes;
    return entry;
}

}  // namespace

Result<std::optional<StoredEntry>> drain_next(DrainState& drain) {
    if (drain.finished) return std::nullopt;
    auto writer = drain.table->live_writer("drain");
    if (!writer) return std::unexpected(writer.error());
    auto entry = drain_step(drain);
    if (!entry || !*entry) drain.finished = true;
    return stored(std::move(entry));
}

}  // namespace tulm::detail
