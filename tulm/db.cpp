/*
 * Opens a database over a storage backend and, after an unclean close, recovers it: either it
 * loads the allocator state that a two-phase commit stored, or it runs a full repair. The full
 * repair verifies the roots, repairs the primary if needed, marks every reachable page allocated
 * again, and commits the result. DatabaseBuilder collects the options and the repair callback and
 * hands them to open_database. Database then gives out read and write transactions over one shared
 * PageManager and TransactionTracker. On destruction it may run one more commit that stores the
 * allocator state. The persistent savepoints are registered with the tracker during open, through
 * a write transaction that is then aborted.
 */
#include "tulm/db.hpp"

#include <fmt/format.h>

#include <exception>

#include "platform/panic.hpp"
#include "tulm/base/endian.hpp"
#include "tulm/btree/btree_iters.hpp"
#include "tulm/btree/btree_walks.hpp"
#include "tulm/btree/multimap_table.hpp"
#include "tulm/page_store/file_backend.hpp"
#include "tulm/tables/allocator_state_table.hpp"
#include "tulm/tables/table_tree.hpp"
#include "tulm/write_core.hpp"

namespace tulm {

namespace {

// The three roots a repair ends with; each is empty when that tree has no root, and each goes as
// it is to PageManager::commit.
struct Roots {
    std::optional<TreeRoot> user;
    std::optional<TreeRoot> system;
    std::optional<TreeRoot> freed;
};

// The "allocator_state" table of the latest commit when it belongs to that
// commit and that commit was two-phase: then the allocators can be loaded
// from it instead of being rebuilt.
Result<std::optional<Btree>> open_allocator_state_table(const std::shared_ptr<PageManager>& mem) {
    // Without a two-phase commit the stored state cannot be trusted, so nullopt sends the caller
    // to a full repair.
    if (!mem->used_two_phase_commit()) return std::nullopt;
    auto system = TableTree::make(mem->get_system_root(), PageHint::Normal, TransactionGuard::fake(), mem);
    if (!system) return std::unexpected(system.error());
    const TableTypes types = allocator_state_types();
    auto definition = system->get_table(ALLOCATOR_STATE_TABLE, TableKind::Normal, types);
    if (!definition) return std::unexpected(definition.error().into_storage_error("Unexpected TableError"));
    // No allocator-state table in the system tree: nullopt, the same outcome as a stale table.
    if (!*definition) return std::nullopt;
    auto tree = Btree::make((*definition)->root, PageHint::Normal, nullptr, mem, tree_format(types));
    if (!tree) return std::unexpected(tree.error());
    // A table that is present but not valid for this page manager's latest commit also gives
    // nullopt rather than an error.
    auto valid = is_valid_allocator_state(*mem, *tree);
    if (!valid) return std::unexpected(valid.error());
    if (!*valid) return std::nullopt;
    return std::move(*tree);
}

// Returns false as soon as the data or system table tree fails its checksums, else the result for
// the freed tree; I/O errors pass through as errors.
Result<bool> verify_roots(const std::shared_ptr<PageManager>& mem) {
    // TableTreeWriter needs a freed-page list; verifying must not free anything, which the
    // assertion below checks.
    auto scratch = std::make_shared<FreedPageList>();
    for (const auto& root : {mem->get_data_root(), mem->get_system_root()}) {
        TableTreeWriter tree(root, TransactionGuard::fake(), mem, scratch);
        auto ok = tree.verify_checksums();
        if (!ok || !*ok) return ok;
    }
    SLV_ASSERT(scratch->pages.empty(), "verifying checksums freed pages");
    return verify_page_checksums(*mem, mem->get_freed_root(), FreedTree::format());
}

// Marks every page of a table tree, and of every table it names, allocated.
Result<void> mark_tables_recursive(const std::shared_ptr<PageManager>& mem, const std::optional<TreeRoot>& root) {
    // The table tree's own pages are marked even when it is empty; mark_all_pages_allocated takes
    // the optional root.
    if (auto m = mark_all_pages_allocated(*mem, root, table_tree_format(), false); !m) return m;
    if (!root) return {};
    auto entries = RangeIter::make(RawBound::unbounded(), RawBound::unbounded(), root->root, table_tree_format(), mem);
    if (!entries) return std::unexpected(entries.error());
    while (true) {
        auto entry = entries->next();
        if (!entry) return std::unexpected(entry.error());
        if (!*entry) return {};
        auto definition = StoredTableDefinition::from_bytes((*entry)->value());
        if (!definition) return std::unexpected(definition.error());
        auto marked = definition->visit_all_pages(
            *mem, [&](const PageTrail& trail) { return mem->mark_page_allocated(trail.back()); });
        if (!marked) return marked;
    }
}

// Marks the pages listed in the freed-pages tree: they are in no tree but
// still allocated until a later commit releases them.
Result<void> mark_freed_lists(const std::shared_ptr<PageManager>& mem, const std::optional<TreeRoot>& root) {
    if (!root) return {};
    auto entries = RangeIter::make(RawBound::unbounded(), RawBound::unbounded(), root->root, FreedTree::format(), mem);
    if (!entries) return std::unexpected(entries.error());
    while (true) {
        auto entry = entries->next();
        if (!entry) return std::unexpected(entry.error());
        if (!*entry) return {};
        Bytes value = (*entry)->value();
        // A list is a 16-bit little-endian count n followed by n 8-byte page numbers: n = 3 needs
        // 2 + 24 = 26 bytes, so a 20-byte value is refused. size_t{} widens the count before the
        // multiply.
        if (value.size() < 2 || 2 + 8 * size_t{load_le16(value.data())} > value.size()) {
            return std::unexpected(
                StorageError::corrupted(fmt::format("A freed-page list of {} bytes does not hold its pages", value.size())));
        }
        const size_t n = load_le16(value.data());
        for (size_t i = 0; i < n; ++i) {
            if (auto m = mem->mark_page_allocated(PageNumber::from_bytes(value.data() + 2 + 8 * i)); !m) return m;
        }
    }
}

std::expected<Roots, DatabaseError> do_repair(const std::shared_ptr<PageManager>& mem,
                                              const std::function<void(RepairSession&)>& callback) {
    // Each call gives the callback a fresh session at one progress value; false means the callback
    // aborted.
    auto report = [&](double progress) {
        RepairSession session(progress);
        callback(session);
        return !session.aborted();
    };
    auto ok = verify_roots(mem);
    if (!ok) return std::unexpected(DatabaseError(ok.error()));
    if (!*ok) {
        // A two-phase commit leaves the primary valid, so bad checksums here are real corruption
        // and there is nothing to fall back to.
        if (mem->used_two_phase_commit()) {
            return std::unexpected(
                DatabaseError(StorageError::corrupted("Primary is corrupted despite 2-phase commit")));
        }
        if (!report(0.3)) return std::unexpected(DatabaseError::repair_aborted());
        mem->repair_primary_corrupted();
        // Pages cached from the bad primary must not be read again after the switch.
        mem->clear_read_cache();
        ok = verify_roots(mem);
        if (!ok) return std::unexpected(DatabaseError(ok.error()));
        if (!*ok) {
            return std::unexpected(
                DatabaseError(StorageError::corrupted("Failed to repair database. All roots are corrupted")));
        }
    }
    if (!report(0.6)) return std::unexpected(DatabaseError::repair_aborted());

    // All marking happens between begin_repair and end_repair. The order is: user tables, the
    // freed tree's pages, the pages its lists name, then the system tables after the 0.9 report.
    mem->begin_repair();
    const Roots roots{mem->get_data_root(), mem->get_system_root(), mem->get_freed_root()};
    if (auto m = mark_tables_recursive(mem, roots.user); !m) return std::unexpected(DatabaseError(m.error()));
    if (auto m = mark_all_pages_allocated(*mem, roots.freed, FreedTree::format(), false); !m) {
        return std::unexpected(DatabaseError(m.error()));
    }
    // Pages in freed lists belong to no tree, but a reader may still see them, so they stay
    // allocated.
    if (auto m = mark_freed_lists(mem, roots.freed); !m) return std::unexpected(DatabaseError(m.error()));
    if (!report(0.9)) return std::unexpected(DatabaseError::repair_aborted());
    if (auto m = mark_tables_recursive(mem, roots.system); !m) return std::unexpected(DatabaseError(m.error()));
    if (auto e = mem->end_repair(); !e) return std::unexpected(DatabaseError(e.error()));
    mem->clear_read_cache();
    // Roots are read again, because end_repair may have changed them.
    return Roots{mem->get_data_root(), mem->get_system_root(), mem->get_freed_root()};
}

}  // namespace

// ---------------------------------------------------------------------------
// DatabaseBuilder

DatabaseBuilder& DatabaseBuilder::set_cache_size(uint64_t bytes) {
    // 10% goes to writes and the rest to reads: 262144 bytes gives a write cache of 26214 and a
    // read cache of 235930, with the rounding left in the read cache.
    options_.write_cache_bytes = bytes / 10;
    options_.read_cache_bytes = bytes - options_.write_cache_bytes;
    return *this;
}

// Setters apply in call order, so a later set_cache_size overwrites this value.
DatabaseBuilder& DatabaseBuilder::set_read_cache_size(uint64_t bytes) {
    options_.read_cache_bytes = bytes;
    return *this;
}

DatabaseBuilder& DatabaseBuilder::set_write_cache_size(uint64_t bytes) {
    options_.write_cache_bytes = bytes;
    return *this;
}

DatabaseBuilder& DatabaseBuilder::set_page_size(uint32_t bytes) {
    options_.page_size = bytes;
    return *this;
}

DatabaseBuilder& DatabaseBuilder::set_region_size(uint64_t bytes) {
    options_.region_size = bytes;
    return *this;
}

// The callback sees progress 0.0 before a full repair, 0.3 only when the primary is repaired, then
// 0.6 and 0.9.
DatabaseBuilder& DatabaseBuilder::set_repair_callback(std::function<void(RepairSession&)> callback) {
    repair_callback_ = std::move(callback);
    return *this;
}

// ---------------------------------------------------------------------------
// Database

const detail::DatabaseCore& DatabaseInternals::core(const Database& db) { return *db.core_; }

Database DatabaseInternals::make(std::shared_ptr<detail::DatabaseCore> core) { return Database(std::move(core)); }

namespace {

// The open sequence: the page store, recovery (the quick path or a full
// repair), the file marked as open for writing, the persistent savepoints
// registered with a new tracker.
std::expected<Database, DatabaseError> open_database(std::unique_ptr<StorageBackend> backend,
                                                     const DatabaseOptions& options,
                                                     const std::function<void(RepairSession&)>& repair) {
    auto created = PageManager::create(std::move(backend), options);
    if (!created) return std::unexpected(created.error());
    std::shared_ptr<PageManager> mem = std::move(*created);

    // A clean close needs no recovery; the quick path and the repair run only here.
    if (mem->closed_uncleanly()) {
        auto allocator_state = open_allocator_state_table(mem);
        if (!allocator_state) return std::unexpected(DatabaseError(allocator_state.error()));
        if (*allocator_state) {
            if (auto l = load_allocator_state(*mem, **allocator_state); !l) {
                return std::unexpected(DatabaseError(l.error()));
            }
        } else {
            // The callback can abort at 0.0, before any page is touched.
            RepairSession session(0.0);
            repair(session);
            if (session.aborted()) return std::unexpected(DatabaseError::repair_aborted());
            auto roots = do_repair(mem, repair);
            if (!roots) return std::unexpected(roots.error());
            auto latest = mem->get_last_committed_transaction_id();
            if (!latest) return std::unexpected(DatabaseError(latest.error()));
            // The repaired roots are committed as the transaction after the latest committed one,
            // so recovery is on disk before writes begin.
            if (auto c = mem->commit(roots->user, roots->system, roots->freed, latest->next(), false, true); !c) {
                return std::unexpected(DatabaseError(c.error()));
            }
        }
    }
    // The file is marked open for writing only after recovery has committed.
    if (auto w = mem->begin_writable(); !w) return std::unexpected(DatabaseError(w.error()));

    auto latest = mem->get_last_committed_transaction_id();
    if (!latest) return std::unexpected(DatabaseError(latest.error()));
    // The tracker starts from the latest committed id, which the later write transaction ids
    // follow.
    auto tracker = std::make_shared<TransactionTracker>(*latest);
    Database db = DatabaseInternals::make(std::make_shared<detail::DatabaseCore>(detail::DatabaseCore{mem, tracker}));

    // Reads the stored savepoint counter and ids through a write transaction that is aborted at
    // the end, so nothing is committed. A savepoint that fails to load for a reason other than
    // storage is reported as corruption naming its id.
    auto restored = [&]() -> Result<void> {
        auto w = db.begin_write();
        if (!w) return std::unexpected(w.error().into_storage_error());
        auto counter = w->stored_savepoint_counter();
        if (!counter) return std::unexpected(counter.error());
        // The counter is restored only when one is stored; otherwise the tracker keeps its own.
        if (*counter) tracker->restore_savepoint_counter(**counter);
        auto ids = w->savepoint_ids();
        if (!ids) return std::unexpected(ids.error());
        for (SavepointId id : *ids) {
            auto savepoint = TransactionInternals::load_savepoint(*w, id);
            if (!savepoint) {
                if (savepoint.error().kind() == SavepointError::Kind::Storage) {
                    return std::unexpected(savepoint.error().storage());
                }
                return std::unexpected(
                    StorageError::corrupted(fmt::format("Persistent savepoint {} cannot be loaded", id.value)));
            }
            tracker->register_persistent_savepoint(savepoint->id(), savepoint->transaction_id());
        }
        return w->abort();
    }();
    if (!restored) return std::unexpected(DatabaseError(restored.error()));
    return db;
}

// The close-time commit: stores the allocator state, so that the open after a
// crash can take the quick path, unless the file already allows it or cannot
// be written.
void write_allocator_state_on_close(const Database& db, const std::shared_ptr<PageManager>& mem) {
    // No commit runs while an exception unwinds through the destructor.
    if (std::uncaught_exceptions() > 0) return;
    auto stored = open_allocator_state_table(mem);
    // Either the state could not be read, or it is already stored and the next crashed open can
    // take the quick path anyway.
    if (!stored || *stored) return;
    if (mem->io_failed() || mem->needs_recovery()) return;
    auto w = db.begin_write();
    if (!w) return;
    // The commit's result is dropped: a destructor has no way to report it.
    w->set_quick_repair(true);
    (void)w->commit();
}

}  // namespace

std::expected<Database, DatabaseError> DatabaseBuilder::create(const std::filesystem::path& path) const {
    auto backend = FileBackend::open(path);
    if (!backend) return std::unexpected(backend.error());
    return open_database(std::move(*backend), options_, repair_callback_);
}

std::expected<Database, DatabaseError> DatabaseBuilder::create_with_backend(std::unique_ptr<StorageBackend> backend,
                                                                            bool allow_initialize) const {
    DatabaseOptions options = options_;
    // The flag changes only this call's copy; the builder's options stay as they are.
    options.allow_initialize = allow_initialize;
    return open_database(std::move(backend), options, repair_callback_);
}

Database::~Database() {
    // A moved-from Database has no core and commits nothing.
    if (core_) write_allocator_state_on_close(*this, core_->mem);
}

std::expected<WriteTransaction, TransactionError> Database::begin_write() const {
    const auto& mem = core_->mem;
    // After an I/O failure this refuses at once, without taking a write id.
    if (mem->io_failed()) return std::unexpected(TransactionError(StorageError::previous_io()));
    const TransactionId id = core_->tracker->start_write_transaction();
    auto guard = TransactionGuard::new_write(id, core_->tracker);
    // A commit that failed while this call waited leaves nothing to build on.
    if (mem->needs_recovery()) return std::unexpected(TransactionError(detail::needs_repair_error(*mem)));
    return WriteTransaction(detail::WriteCore::make(std::move(guard), core_->tracker, mem));
}

std::expected<ReadTransaction, TransactionError> Database::begin_read() const {
    // The read pins the latest commit in the tracker until its guard ends.
    auto id = core_->tracker->register_read_transaction(*core_->mem);
    if (!id) return std::unexpected(TransactionError(id.error()));
    auto r = detail::ReadCore::make(core_->mem, TransactionGuard::new_read(*id, core_->tracker));
    if (!r) return std::unexpected(TransactionError(r.error()));
    return ReadTransaction(std::move(*r));
}

// Only checks the roots; it does not repair or switch the primary.
Result<bool> Database::verify_primary_checksums() const { return verify_roots(core_->mem); }

}  // namespace tulm
