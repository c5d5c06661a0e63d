// Write and read transactions: opening tables, the freed-page bookkeeping,
// commit, abort and rollback, and the persistent savepoints a file holds.
#include <fmt/format.h>

#include <cstring>

#include "tulm/base/endian.hpp"
#include "tulm/base/keys.hpp"
#include "tulm/btree/btree_walks.hpp"
#include "tulm/tables/allocator_state_table.hpp"
#include "tulm/write_core.hpp"

namespace tulm {

namespace {

// The fixed length of a freed-page list: a u16 count and room for 100 pages.
constexpr uint32_t FREED_LIST_BYTES = 802;
constexpr size_t FREED_LIST_PAGES = 100;

StorageError system_table_error(const TableError& e) {
    if (e.is(TableError::Kind::Storage)) return e.storage();
    return StorageError::corrupted(fmt::format("Internal error. System table is corrupted: {}", e.to_string()));
}

}  // namespace

namespace detail {

StorageError needs_repair_error(const PageManager& mem) {
    if (mem.io_failed()) return StorageError::previous_io();
    return StorageError::corrupted(
        "An earlier commit failed and left the database needing repair. Please close and re-open the database.");
}

// ---------------------------------------------------------------------------
// WriteCore

std::shared_ptr<WriteCore> WriteCore::make(std::shared_ptr<TransactionGuard> guard,
                                           std::shared_ptr<TransactionTracker> tracker,
                                           std::shared_ptr<PageManager> mem) {
    SLV_ASSERT(guard && guard->id().has_value(), "a write transaction needs the id of its write slot");
    auto core = std::make_shared<WriteCore>();
    core->transaction_id = *guard->id();
    core->guard = std::move(guard);
    core->tracker = std::move(tracker);
    core->mem = std::move(mem);
    core->user_table_tree.emplace(core->mem->get_data_root(), core->guard, core->mem, core->pages_to_free);
    core->system_table_tree.emplace(core->mem->get_system_root(), core->guard, core->mem, core->pages_to_free);
    core->freed_tree.emplace(core->mem->get_freed_root(), core->mem, core->guard, core->freed_tree_pages);
    return core;
}

Result<void> WriteCore::check_live() const {
    if (completed) return std::unexpected(StorageError::transaction_ended("write transaction"));
    return {};
}

// Stages the root of a table whose handle is going and drops its tree writer.
void WriteCore::close_locked(TableState& state) {
    for (DrainIter* drain : state.drains) drain->release_and_detach();
    state.drains.clear();
    if (!state.writer) return;
    if (state.writer->failure() && !failed_change) failed_change = *state.writer->failure();
    user_table_tree->stage_update_table_root(state.name, state.writer->get_root(), state.writer->len());
    state.writer.reset();
}

// Closes every table still open; their handles fail with `TransactionEnded`
// from here on.
void WriteCore::close_open_tables() {
    std::vector<std::shared_ptr<TableState>> alive;
    for (auto& [name, open] : open_tables) {
        if (auto state = open.state.lock()) {
            close_locked(*state);
            alive.push_back(std::move(state));
        }
    }
    open_tables.clear();
}

// Lets go of everything that holds the write slot or the file: a handle kept
// after its transaction ended holds neither.
void WriteCore::release() noexcept {
    user_table_tree.reset();
    system_table_tree.reset();
    freed_tree.reset();
    guard.reset();
    tracker.reset();
    mem.reset();
}

// ---- system tables ---------------------------------------------------------

struct WriteCore::SystemTable {
    SystemTable(WriteCore& core, std::string name, BtreeWriter tree)
        : core(core), name(std::move(name)), tree(std::move(tree)) {}
    SystemTable(const SystemTable&) = delete;
    ~SystemTable() {
        if (tree.failure() && !core.failed_change) core.failed_change = *tree.failure();
        core.system_table_tree->stage_update_table_root(name, tree.get_root(), tree.len());
    }
    WriteCore& core;
    std::string name;
    BtreeWriter tree;
};

Result<std::unique_ptr<WriteCore::SystemTable>> WriteCore::open_system_table(std::string_view name,
                                                                             const TableTypes& types) {
    auto definition = system_table_tree->get_or_create_table(name, TableKind::Normal, types);
    if (!definition) return std::unexpected(system_table_error(definition.error()));
    return std::make_unique<SystemTable>(
        *this, std::string(name), BtreeWriter(definition->root, tree_format(types), mem, guard, pages_to_free));
}

// ---- freed pages -------------------------------------------------------------

Result<void> WriteCore::store_freed_list(TransactionId id, std::vector<PageNumber>& pages,
                                         uint64_t& pagination_counter, bool include_freed_tree_pages) {
    auto move_freed_tree_pages = [&] {
        pages.insert(pages.end(), freed_tree_pages->pages.begin(), freed_tree_pages->pages.end());
        freed_tree_pages->pages.clear();
    };
    if (include_freed_tree_pages) move_freed_tree_pages();
    while (true) {
        if (pages.empty()) return {};
        const FreedTableKey key{id.value, pagination_counter};
        {
            auto list = freed_tree->insert_freed_list(key, FREED_LIST_BYTES);
            if (!list) return std::unexpected(list.error());
            const size_t n = std::min(pages.size(), FREED_LIST_PAGES);
            MutBytes out = list->value();
            store_le16(out.data(), static_cast<uint16_t>(n));
            for (size_t i = 0; i < n; ++i) {
                auto packed = pages[pages.size() - n + i].to_bytes();
                std::memcpy(out.data() + 2 + 8 * i, packed.data(), packed.size());
            }
            pages.resize(pages.size() - n);
        }
        ++pagination_counter;
        if (include_freed_tree_pages) move_freed_tree_pages();
    }
}

Result<void> WriteCore::store_freed_pages(uint64_t& pagination_counter, bool include_freed_tree_pages) {
    return store_freed_list(transaction_id, pages_to_free->pages, pagination_counter, include_freed_tree_pages);
}

namespace {

// The freed-page records of earlier non-durable commits, taken from the
// tracker for one commit; given back unless the commit stood.
class TakenHeldPages {
public:
    explicit TakenHeldPages(TransactionTracker& tracker)
        : tracker_(tracker), held_(tracker.take_held_freed_pages()) {}
    TakenHeldPages(const TakenHeldPages&) = delete;
    ~TakenHeldPages() {
        if (!committed_) tracker_.restore_held_freed_pages(std::move(held_));
    }
    const TransactionTracker::HeldFreedPages& held() const { return held_; }
    void commit() { committed_ = true; }

private:
    TransactionTracker& tracker_;
    TransactionTracker::HeldFreedPages held_;
    bool committed_ = false;
};

}  // namespace

Result<void> WriteCore::store_held_freed_pages(const TransactionTracker::HeldFreedPages& held, TransactionId horizon) {
    for (const auto& [id, list] : held) {
        std::vector<PageNumber> pages = list;
        if (id < horizon) {
            // No reader can see them any more (as for the stored records
            // that `release_freed_pages` hands back).
            for (PageNumber page : pages) {
                if (auto f = mem->free(page); !f) return f;
            }
            continue;
        }
        uint64_t counter = 0;
        if (auto s = store_freed_list(id, pages, counter, false); !s) return s;
    }
    return {};
}

// Returns to the allocators the pages that transactions before `horizon`
// freed: no reader can see them any more.
Result<void> WriteCore::release_freed_pages(TransactionId horizon) {
    std::vector<std::array<uint8_t, 16>> processed;
    {
        const auto end = FreedTableKey{horizon.value, 0}.to_bytes();
        auto entries = writer_range(*freed_tree, RawBound::unbounded(), RawBound::excluded(end));
        if (!entries) return std::unexpected(entries.error());
        while (true) {
            auto entry = entries->next();
            if (!entry) return std::unexpected(entry.error());
            if (!*entry) break;
            Bytes key = (*entry)->key();
            Bytes value = (*entry)->value();
            if (key.size() != 16 || value.size() < 2 || 2 + 8 * size_t{load_le16(value.data())} > value.size()) {
                return std::unexpected(StorageError::corrupted(
                    fmt::format("A freed-page list of {} bytes under a key of {} bytes does not hold its pages",
                                value.size(), key.size())));
            }
            const size_t n = load_le16(value.data());
            for (size_t i = 0; i < n; ++i) {
                if (auto f = mem->free(PageNumber::from_bytes(value.data() + 2 + 8 * i)); !f) {
                    return std::unexpected(f.error());
                }
            }
            std::array<uint8_t, 16> copy;
            std::memcpy(copy.data(), key.data(), 16);
            processed.push_back(copy);
        }
    }
    for (const auto& key : processed) {
        auto removed = freed_tree->remove(key);
        if (!removed) return std::unexpected(removed.error());
    }
    return {};
}

// ---- commits -------------------------------------------------------------------

Result<std::optional<TreeRoot>> WriteCore::flush_user_tables() {
    if (auto f = user_table_tree->flush_table_root_updates(); !f) return std::unexpected(f.error());
    return user_table_tree->finalize_dirty_checksums();
}

Result<void> WriteCore::non_durable_commit() {
    auto user_root = flush_user_tables();
    if (!user_root) return std::unexpected(user_root.error());
    if (auto f = system_table_tree->flush_table_root_updates(); !f) return f;
    auto system_root = system_table_tree->finalize_dirty_checksums();
    if (!system_root) return std::unexpected(system_root.error());
    // What this transaction freed is held in memory until the next durable
    // commit: the freed-pages tree is written only when the records grow
    // too many. Either way they reach the tree before any commit that the
    // file keeps, and no page of them is reused before that.
    pages_to_free->pages.insert(pages_to_free->pages.end(), freed_tree_pages->pages.begin(),
                                freed_tree_pages->pages.end());
    freed_tree_pages->pages.clear();
    const bool hold =
        tracker->held_freed_page_count() + pages_to_free->pages.size() <= TransactionTracker::MAX_HELD_FREED_PAGES;
    if (!hold) {
        TakenHeldPages taken(*tracker);
        // Every held record is newer than any reader: none is released here.
        if (auto s = store_held_freed_pages(taken.held(), TransactionId{0}); !s) return s;
        taken.commit();
        uint64_t counter = 0;
        if (auto s = store_freed_pages(counter, true); !s) return s;
    }
    auto freed_root = tulm::finalize_dirty_checksums(*freed_tree);
    if (!freed_root) return std::unexpected(freed_root.error());
    if (auto c = mem->non_durable_commit(*user_root, *system_root, *freed_root, transaction_id); !c) return c;
    tracker->register_non_durable_commit(transaction_id);
    if (hold) release_or_hold_freed_pages();
    return {};
}

// A page allocated since the last durable commit is not in the file's
// durable state, so no crash can bring back a tree that reaches it. Once no
// snapshot older than this commit lives (this commit is published by now, so
// no newer reader can see the page), it goes back to the allocators at once:
// a run of non-durable commits then rewrites the same pages instead of
// taking new ones at every commit. The rest is held for a durable commit.
void WriteCore::release_or_hold_freed_pages() {
    std::vector<PageNumber> pages = std::exchange(pages_to_free->pages, {});
    if (!tracker->has_snapshot_before(transaction_id)) {
        std::erase_if(pages, [&](PageNumber page) {
            if (!mem->allocated_since_durable_commit(page)) return false;
            // Allocated, so it can be freed; a failure means the allocator
            // state in memory is off, and no later write may use it.
            if (!mem->free(page)) mem->mark_needs_recovery();
            return true;
        });
    }
    tracker->hold_freed_pages(transaction_id, std::move(pages));
}

Result<void> WriteCore::durable_commit(bool eventual) {
    const auto oldest = tracker->oldest_live_read_transaction();
    const TransactionId horizon = oldest ? oldest->next() : transaction_id;
    if (auto r = release_freed_pages(horizon); !r) return r;
    // The records the non-durable commits since the last durable one held
    // back go into the tree now, each under its own transaction.
    TakenHeldPages held(*tracker);
    if (auto s = store_held_freed_pages(held.held(), horizon); !s) return s;

    auto user_root = flush_user_tables();
    if (!user_root) return std::unexpected(user_root.error());

    if (auto f = system_table_tree->flush_table_root_updates(); !f) return f;
    // "allocator_state" describes the allocators of the commit that wrote it;
    // any later commit makes it stale.
    if (auto d = system_table_tree->delete_table(ALLOCATOR_STATE_TABLE, TableKind::Normal); !d) {
        return std::unexpected(d.error().into_storage_error("Unexpected TableError"));
    }
    if (quick_repair) {
        auto filled = system_table_tree->create_table_and_flush_table_root(
            ALLOCATOR_STATE_TABLE, allocator_state_types(), [&](BtreeWriter& table) -> Result<void> {
                uint64_t counter = 0;
                while (true) {
                    auto regions = reserve_allocator_state(*mem, table, transaction_id);
                    if (!regions) return std::unexpected(regions.error());
                    if (auto s = store_freed_pages(counter, true); !s) return s;
                    auto saved = save_allocator_state(*mem, table, *regions);
                    if (!saved) return std::unexpected(saved.error());
                    if (*saved) return {};
                    // The file grew meanwhile: reserve again for its regions.
                    while (true) {
                        auto last = table.last();
                        if (!last) return std::unexpected(last.error());
                        if (!*last) break;
                        const std::vector<uint8_t> key((*last)->first.bytes().begin(), (*last)->first.bytes().end());
                        last->reset();
                        auto removed = table.remove(key);
                        if (!removed) return std::unexpected(removed.error());
                    }
                }
            });
        if (!filled) return filled;
    } else {
        uint64_t counter = 0;
        if (auto s = store_freed_pages(counter, tracker->has_savepoints()); !s) return s;
    }
    auto system_root = system_table_tree->finalize_dirty_checksums();
    if (!system_root) return std::unexpected(system_root.error());
    auto freed_root = tulm::finalize_dirty_checksums(*freed_tree);
    if (!freed_root) return std::unexpected(freed_root.error());
    if (auto c = mem->commit(*user_root, *system_root, *freed_root, transaction_id, eventual, two_phase_commit); !c) {
        return c;
    }
    held.commit();
    tracker->release_non_durable_commits();
    std::vector<PageNumber> pages = std::move(freed_tree_pages->pages);
    freed_tree_pages->pages.clear();
    for (PageNumber page : pages) {
        // The commit stands; a page that cannot be freed means the allocator
        // state in memory is off, so no later write may use it.
        if (!mem->free(page)) mem->mark_needs_recovery();
    }
    return {};
}

Result<void> WriteCore::rollback() {
    if (user_table_tree) user_table_tree->clear_pending_table_updates();
    mem->rollback_uncommitted_writes();
    return {};
}

// ---- savepoints --------------------------------------------------------------

std::expected<bool, SavepointError> WriteCore::remove_savepoint(SavepointId id) {
    if (durability != Durability::Immediate) return std::unexpected(SavepointError::invalid_savepoint());
    auto table = open_system_table(PERSISTENT_SAVEPOINTS_TABLE, persistent_savepoints_types());
    if (!table) return std::unexpected(table.error());
    auto removed = (*table)->tree.remove(ByteForm<SavepointId>(id).bytes());
    if (!removed) return std::unexpected(removed.error());
    if (!*removed) return false;
    auto savepoint = SerializedSavepoint::to_savepoint((*removed)->bytes(), tracker);
    if (!savepoint) return std::unexpected(savepoint.error());
    deleted_savepoints.emplace_back(savepoint->id(), savepoint->transaction_id());
    return true;
}

std::expected<Savepoint, SavepointError> WriteCore::load_savepoint(SavepointId id) {
    if (auto live = check_live(); !live) return std::unexpected(live.error());
    auto table = open_system_table(PERSISTENT_SAVEPOINTS_TABLE, persistent_savepoints_types());
    if (!table) return std::unexpected(table.error());
    auto value = (*table)->tree.get(ByteForm<SavepointId>(id).bytes());
    if (!value) return std::unexpected(value.error());
    if (!*value) return std::unexpected(SavepointError::invalid_savepoint());
    auto savepoint = SerializedSavepoint::to_savepoint((*value)->bytes(), tracker);
    if (!savepoint) return std::unexpected(savepoint.error());
    return std::move(*savepoint);
}

Result<std::optional<SavepointId>> WriteCore::stored_savepoint_counter() {
    auto table = open_system_table(NEXT_SAVEPOINT_ID_TABLE, next_savepoint_id_types());
    if (!table) return std::unexpected(table.error());
    auto value = (*table)->tree.get(Bytes{});
    if (!value) return std::unexpected(value.error());
    if (!*value) return std::nullopt;
    auto id = (*value)->value<SavepointId>();
    if (!id) return std::unexpected(id.error());
    return *id;
}

Result<std::vector<SavepointId>> WriteCore::savepoint_ids() {
    auto table = open_system_table(PERSISTENT_SAVEPOINTS_TABLE, persistent_savepoints_types());
    if (!table) return std::unexpected(table.error());
    auto entries = writer_range((*table)->tree, RawBound::unbounded(), RawBound::unbounded());
    if (!entries) return std::unexpected(entries.error());
    std::vector<SavepointId> ids;
    while (true) {
        auto entry = entries->next();
        if (!entry) return std::unexpected(entry.error());
        if (!*entry) return ids;
        auto id = TypeTraits<SavepointId>::from_bytes((*entry)->key());
        if (!id) return std::unexpected(StorageError::corrupted("A persistent savepoint's id is not 8 bytes"));
        ids.push_back(*id);
    }
}

// ---------------------------------------------------------------------------
// Opening tables

std::expected<std::shared_ptr<TableState>, TableError> open_write_table(WriteCore& core, std::string_view name,
                                                                        const TableTypes& types,
                                                                        const std::source_location& where) {
    if (auto live = core.check_live(); !live) return std::unexpected(live.error());
    if (auto bad = first_invalid_utf8(as_bytes(name))) {
        return std::unexpected(StorageError::invalid_utf8("table name", name.size(), *bad));
    }
    if (auto open = core.open_tables.find(name); open != core.open_tables.end()) {
        return std::unexpected(TableError::table_already_open(std::string(name), open->second.location));
    }
    auto definition = core.user_table_tree->get_or_create_table(name, TableKind::Normal, types);
    if (!definition) return std::unexpected(definition.error());
    auto state = std::make_shared<TableState>(
        core.shared_from_this(), std::string(name),
        BtreeWriter(definition->root, tree_format(types), core.mem, core.guard, core.pages_to_free));
    core.open_tables.emplace(std::string(name), OpenTable{SourceLocation::current(where), state});
    return state;
}

std::expected<std::unique_ptr<ReadTableState, StateDeleter>, TableError> open_read_table(const ReadCore& core,
                                                                                        std::string_view name,
                                                                                        const TableTypes& types) {
    auto found = core.table_tree.get_table(name, TableKind::Normal, types);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::unexpected(TableError::table_does_not_exist(std::string(name)));
    auto tree = Btree::make((*found)->root, PageHint::Clean, core.guard(), core.mem, tree_format(types));
    if (!tree) return std::unexpected(TableError(tree.error()));
    return std::unique_ptr<ReadTableState, StateDeleter>(
        new ReadTableState{std::move(*tree), std::string(name), PinRef::make(core.guard(), core.mem)});
}

Result<std::shared_ptr<ReadCore>> ReadCore::make(std::shared_ptr<PageManager> mem,
                                                 std::shared_ptr<TransactionGuard> guard) {
    auto root = mem->get_data_root();
    auto tree = TableTree::make(root, PageHint::Clean, std::move(guard), mem);
    if (!tree) return std::unexpected(tree.error());
    return std::make_shared<ReadCore>(ReadCore{std::move(mem), std::move(*tree)});
}

}  // namespace detail

// ---------------------------------------------------------------------------
// WriteTransaction

WriteTransaction::~WriteTransaction() {
    if (!core_ || core_->completed) return;
    core_->completed = true;
    core_->close_open_tables();
    if (std::uncaught_exceptions() == 0 && !core_->mem->needs_recovery()) (void)core_->rollback();
    core_->release();
}

TransactionId WriteTransaction::id() const { return core_->transaction_id; }

void WriteTransaction::set_durability(Durability durability) {
    if (!core_->completed) core_->durability = durability;
}
Durability WriteTransaction::durability() const { return core_->durability; }
void WriteTransaction::set_two_phase_commit(bool enabled) {
    if (!core_->completed) core_->two_phase_commit = enabled;
}
void WriteTransaction::set_quick_repair(bool enabled) {
    if (!core_->completed) core_->quick_repair = enabled;
}

std::expected<void, CommitError> WriteTransaction::commit() {
    if (auto live = core_->check_live(); !live) return std::unexpected(CommitError(live.error()));
    core_->completed = true;
    core_->close_open_tables();
    // A change that failed half-way may have freed pages its tree still
    // reaches; nothing of this transaction may be committed.
    if (core_->failed_change) {
        StorageError error = *core_->failed_change;
        if (!core_->mem->needs_recovery()) (void)core_->rollback();
        core_->release();
        return std::unexpected(CommitError(std::move(error)));
    }
    if (core_->mem->needs_recovery()) {
        StorageError error = detail::needs_repair_error(*core_->mem);
        core_->release();
        return std::unexpected(CommitError(std::move(error)));
    }
    if (core_->quick_repair) core_->two_phase_commit = true;
    auto committed = core_->durability == Durability::NonDurable
                         ? core_->non_durable_commit()
                         : core_->durable_commit(core_->durability == Durability::Eventual);
    if (!committed) {
        // The commit may have changed the allocator state half-way (pages
        // released, pages allocated for the freed lists): no later write may
        // start from it. The next open repairs the file.
        core_->mem->mark_needs_recovery();
        core_->release();
        return std::unexpected(CommitError(committed.error()));
    }
    for (auto [savepoint, transaction] : core_->deleted_savepoints) {
        core_->tracker->deallocate_savepoint(savepoint, transaction);
    }
    core_->release();
    return {};
}

std::expected<void, StorageError> WriteTransaction::abort() {
    if (auto live = core_->check_live(); !live) return live;
    core_->completed = true;
    core_->close_open_tables();
    std::expected<void, StorageError> result;
    if (core_->mem->needs_recovery()) {
        result = std::unexpected(detail::needs_repair_error(*core_->mem));
    } else {
        result = core_->rollback();
    }
    core_->release();
    return result;
}

Result<std::optional<SavepointId>> WriteTransaction::stored_savepoint_counter() {
    if (auto live = core_->check_live(); !live) return std::unexpected(live.error());
    return core_->stored_savepoint_counter();
}

Result<std::vector<SavepointId>> WriteTransaction::savepoint_ids() {
    if (auto live = core_->check_live(); !live) return std::unexpected(live.error());
    return core_->savepoint_ids();
}

std::expected<bool, SavepointError> WriteTransaction::remove_savepoint(SavepointId id) {
    if (auto live = core_->check_live(); !live) return std::unexpected(live.error());
    return core_->remove_savepoint(id);
}

}  // namespace tulm
