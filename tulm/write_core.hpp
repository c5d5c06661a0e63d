// The database's side of transactions and table handles.
//
// `WriteCore` is one write transaction: its table trees, the freed-pages
// tree, the pages to free after commit, its open tables and the commit
// itself. `TableState` is one table open in it, shared by the `Table` handle
// and the ranges and drains over it; closing it (when the last of them goes)
// stages the table's root in the transaction. `ReadCore` is one read
// transaction; `ReadTableState` one table opened in it.
//
// A write transaction and everything opened through it are driven by one
// thread at a time; nothing here takes a lock of its own beyond those that
// guard state shared with other transactions (the tracker, the page store).
#pragma once

#include <cstdint>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/panic.hpp"
#include "tulm/btree/btree_writer.hpp"
#include "tulm/btree/btree_iters.hpp"
#include "tulm/savepoint.hpp"
#include "tulm/tables/table_tree.hpp"
#include "tulm/transaction.hpp"
#include "tulm/transaction_tracker.hpp"

namespace tulm {

class Database;

namespace detail {

// What a `Database` holds: the page store and the tracker of its
// transactions. Every transaction holds its own references to both.
struct DatabaseCore {
    std::shared_ptr<PageManager> mem;
    std::shared_ptr<TransactionTracker> tracker;
};

// The error a write meets while an earlier failure left the file needing
// repair: a failed I/O call, or a commit that failed half-way. Either way the
// allocator state in memory cannot be trusted until the file is reopened.
StorageError needs_repair_error(const PageManager& mem);

struct WriteCore;

// One open table of a write transaction, shared by its `Table` handle and the
// ranges and drains over it.
struct TableState {
    TableState(std::shared_ptr<WriteCore> core, std::string name, BtreeWriter writer)
        : core(std::move(core)), name(std::move(name)), writer(std::move(writer)) {}
    TableState(const TableState&) = delete;
    TableState& operator=(const TableState&) = delete;
    ~TableState();

    // The writer while the transaction lives; `TransactionEnded` after.
    Result<BtreeWriter*> live_writer(std::string_view handle);

    std::shared_ptr<WriteCore> core;
    std::string name;
    // Absent once the transaction has ended.
    std::optional<BtreeWriter> writer;
    // Counts the table's changes, so ranges over it notice them.
    uint64_t changes = 0;
    // Drains over the table; the transaction's end releases their pages.
    std::vector<DrainIter*> drains;
};

struct OpenTable {
    SourceLocation location;
    std::weak_ptr<TableState> state;
};

struct WriteCore : std::enable_shared_from_this<WriteCore> {
    TransactionId transaction_id;
    std::shared_ptr<TransactionGuard> guard;
    std::shared_ptr<TransactionTracker> tracker;
    std::shared_ptr<PageManager> mem;
    std::shared_ptr<FreedPageList> pages_to_free = std::make_shared<FreedPageList>();
    std::shared_ptr<FreedPageList> freed_tree_pages = std::make_shared<FreedPageList>();

    std::map<std::string, OpenTable, std::less<>> open_tables;
    std::optional<TableTreeWriter> user_table_tree;
    std::optional<TableTreeWriter> system_table_tree;
    std::optional<FreedTree> freed_tree;

    Durability durability = Durability::Immediate;
    bool two_phase_commit = false;
    bool quick_repair = false;
    bool completed = false;

    // Persistent savepoints this transaction removes; released from the
    // tracker when it commits.
    std::vector<std::pair<SavepointId, TransactionId>> deleted_savepoints;

    // The error of a table change that failed half-way: the transaction can
    // only be aborted.
    std::optional<StorageError> failed_change;

    // Builds the transaction over the latest commit; `guard` is the write
    // slot the tracker issued.
    static std::shared_ptr<WriteCore> make(std::shared_ptr<TransactionGuard> guard,
                                           std::shared_ptr<TransactionTracker> tracker,
                                           std::shared_ptr<PageManager> mem);

    // `TransactionEnded` once the transaction has committed or aborted.
    Result<void> check_live() const;

    void close_locked(TableState& state);
    void close_open_tables();
    void release() noexcept;

    struct SystemTable;
    Result<std::unique_ptr<SystemTable>> open_system_table(std::string_view name, const TableTypes& types);

    // Stores `pages` in the freed-pages tree under `id`, 100 to an entry
    // (`pagination_counter` numbers the entries); with
    // `include_freed_tree_pages` the tree's own pages that the insertions
    // replace are stored with them.
    Result<void> store_freed_list(TransactionId id, std::vector<PageNumber>& pages, uint64_t& pagination_counter,
                                  bool include_freed_tree_pages);
    // `store_freed_list` of the pages this transaction freed.
    Result<void> store_freed_pages(uint64_t& pagination_counter, bool include_freed_tree_pages);
    // Stores the records held for non-durable commits; the pages of those
    // before `horizon` are released instead.
    Result<void> store_held_freed_pages(const TransactionTracker::HeldFreedPages& held, TransactionId horizon);
    Result<void> release_freed_pages(TransactionId horizon);
    Result<std::optional<TreeRoot>> flush_user_tables();
    Result<void> non_durable_commit();
    void release_or_hold_freed_pages();
    Result<void> durable_commit(bool eventual);
    Result<void> rollback();

    std::expected<bool, SavepointError> remove_savepoint(SavepointId id);
    std::expected<Savepoint, SavepointError> load_savepoint(SavepointId id);
    Result<std::optional<SavepointId>> stored_savepoint_counter();
    Result<std::vector<SavepointId>> savepoint_ids();
};

// The length limits a table's insert checks before anything changes: a key
// or a value longer than 3 GiB, or both together longer than 3.75 GiB, give
// `ValueTooLarge` with the length that failed.
Result<void> check_lengths(Bytes key, Bytes value);

// One read transaction: the snapshot's table tree and its registration.
struct ReadCore {
    std::shared_ptr<PageManager> mem;
    TableTree table_tree;

    static Result<std::shared_ptr<ReadCore>> make(std::shared_ptr<PageManager> mem,
                                                  std::shared_ptr<TransactionGuard> guard);
    const std::shared_ptr<TransactionGuard>& guard() const { return table_tree.tree().transaction_guard(); }
};

// What keeps the bytes of a read transaction's pages in place: its snapshot
// registered (so none of its pages is freed and handed out again) and the
// page manager (so the file's map stays). Guards and entries that borrow
// pages of the map hold it, so they stay valid past their transaction.
// Counted by hand rather than by a shared pointer, so that each guard or
// entry takes its reference with one atomic increment and no allocation
// (`PinRef::keeper`); the count may be taken and dropped on any thread.
struct SnapshotPin {
    std::shared_ptr<TransactionGuard> guard;
    std::shared_ptr<PageManager> mem;
    std::atomic<uint32_t> refs{1};
};

// One counted reference on a `SnapshotPin`.
class PinRef {
public:
    PinRef() = default;
    static PinRef make(std::shared_ptr<TransactionGuard> guard, std::shared_ptr<PageManager> mem) {
        return PinRef(new SnapshotPin{std::move(guard), std::move(mem)});
    }
    PinRef(const PinRef& o) noexcept : pin_(o.pin_) {
        if (pin_) pin_->refs.fetch_add(1, std::memory_order_relaxed);
    }
    PinRef(PinRef&& o) noexcept : pin_(std::exchange(o.pin_, nullptr)) {}
    PinRef& operator=(PinRef o) noexcept {
        std::swap(pin_, o.pin_);
        return *this;
    }
    ~PinRef() {
        if (pin_) drop(pin_);
    }

    explicit operator bool() const { return pin_ != nullptr; }
    // A new reference, owned by the keeper returned.
    BytesKeeper keeper() const {
        pin_->refs.fetch_add(1, std::memory_order_relaxed);
        return BytesKeeper(pin_, &drop);
    }

private:
    explicit PinRef(SnapshotPin* pin) : pin_(pin) {}
    static void drop(void* p) noexcept {
        auto* pin = static_cast<SnapshotPin*>(p);
        if (pin->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete pin;
    }

    SnapshotPin* pin_ = nullptr;
};

// One table of a read transaction.
struct ReadTableState {
    Btree tree;
    std::string name;
    PinRef pin;
};

}  // namespace detail

// Reach into the handles for the open sequence and for tests.
struct DatabaseInternals {
    static const detail::DatabaseCore& core(const Database& db);
    static Database make(std::shared_ptr<detail::DatabaseCore> core);
    static const std::shared_ptr<PageManager>& page_manager(const Database& db) { return core(db).mem; }
    static const std::shared_ptr<TransactionTracker>& tracker(const Database& db) { return core(db).tracker; }
};

struct TransactionInternals {
    static detail::WriteCore& core(WriteTransaction& w) { return *w.core_; }
    static std::expected<Savepoint, SavepointError> load_savepoint(WriteTransaction& w, SavepointId id) {
        return w.core_->load_savepoint(id);
    }
};

}  // namespace tulm
