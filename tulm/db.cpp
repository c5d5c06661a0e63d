#include "tulm/db.hpp"

#include <fmt/format.h>

#include <exception>
#include <mutex>

#include "platform/panic.hpp"
#include "tulm/endian.hpp"
#include "tulm/tree_store/btree_iters.hpp"
#include "tulm/tree_store/btree_walks.hpp"
#include "tulm/tree_store/page_store/file_backend.hpp"
#include "tulm/tree_store/table_tree.hpp"

namespace tulm {

namespace {

struct Roots {
    std::optional<TreeRoot> user;
    std::optional<TreeRoot> system;
    std::optional<TreeRoot> freed;
};

// The "allocator_state" table of the latest commit when it belongs to that
// commit and that commit was two-phase: then the allocators can be loaded
// from it instead of being rebuilt.
Result<std::optional<Btree>> open_allocator_state_table(const std::shared_ptr<PageManager>& mem) {
    if (!mem->used_two_phase_commit()) return std::nullopt;
    auto system = TableTree::make(mem->get_system_root(), PageHint::Normal, TransactionGuard::fake(), mem);
    if (!system) return std::unexpected(system.error());
    const TableTypes types = allocator_state_types();
    auto definition = system->get_table(ALLOCATOR_STATE_TABLE, TableKind::Normal, types);
    if (!definition) return std::unexpected(definition.error().into_storage_error("Unexpected TableError"));
    if (!*definition) return std::nullopt;
    auto tree = Btree::make((*definition)->root, PageHint::Normal, TransactionGuard::fake(), mem, types.format());
    if (!tree) return std::unexpected(tree.error());
    auto valid = mem->is_valid_allocator_state(*tree);
    if (!valid) return std::unexpected(valid.error());
    if (!*valid) return std::nullopt;
    return std::move(*tree);
}

Result<bool> verify_roots(const std::shared_ptr<PageManager>& mem) {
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
    auto report = [&](double progress) {
        RepairSession session(progress);
        callback(session);
        return !session.aborted();
    };
    auto ok = verify_roots(mem);
    if (!ok) return std::unexpected(DatabaseError(ok.error()));
    if (!*ok) {
        if (mem->used_two_phase_commit()) {
            return std::unexpected(
                DatabaseError(StorageError::corrupted("Primary is corrupted despite 2-phase commit")));
        }
        if (!report(0.3)) return std::unexpected(DatabaseError::repair_aborted());
        mem->repair_primary_corrupted();
        mem->storage_mut().clear_read_cache();
        ok = verify_roots(mem);
        if (!ok) return std::unexpected(DatabaseError(ok.error()));
        if (!*ok) {
            return std::unexpected(
                DatabaseError(StorageError::corrupted("Failed to repair database. All roots are corrupted")));
        }
    }
    if (!report(0.6)) return std::unexpected(DatabaseError::repair_aborted());

    mem->begin_repair();
    const Roots roots{mem->get_data_root(), mem->get_system_root(), mem->get_freed_root()};
    if (auto m = mark_tables_recursive(mem, roots.user); !m) return std::unexpected(DatabaseError(m.error()));
    if (auto m = mark_all_pages_allocated(*mem, roots.freed, FreedTree::format(), false); !m) {
        return std::unexpected(DatabaseError(m.error()));
    }
    if (auto m = mark_freed_lists(mem, roots.freed); !m) return std::unexpected(DatabaseError(m.error()));
    if (!report(0.9)) return std::unexpected(DatabaseError::repair_aborted());
    if (auto m = mark_tables_recursive(mem, roots.system); !m) return std::unexpected(DatabaseError(m.error()));
    if (auto e = mem->end_repair(); !e) return std::unexpected(DatabaseError(e.error()));
    mem->storage_mut().clear_read_cache();
    return Roots{mem->get_data_root(), mem->get_system_root(), mem->get_freed_root()};
}

}  // namespace

// ---------------------------------------------------------------------------
// DatabaseBuilder

DatabaseBuilder& DatabaseBuilder::set_cache_size(uint64_t bytes) {
    write_cache_bytes_ = bytes / 10;
    read_cache_bytes_ = bytes - write_cache_bytes_;
    return *this;
}

DatabaseBuilder& DatabaseBuilder::set_read_cache_size(uint64_t bytes) {
    read_cache_bytes_ = bytes;
    return *this;
}

DatabaseBuilder& DatabaseBuilder::set_write_cache_size(uint64_t bytes) {
    write_cache_bytes_ = bytes;
    return *this;
}

DatabaseBuilder& DatabaseBuilder::set_page_size(uint32_t bytes) {
    page_size_ = bytes;
    return *this;
}

DatabaseBuilder& DatabaseBuilder::set_region_size(uint64_t bytes) {
    region_size_ = bytes;
    return *this;
}

DatabaseBuilder& DatabaseBuilder::set_repair_callback(std::function<void(RepairSession&)> callback) {
    repair_callback_ = std::move(callback);
    return *this;
}

std::expected<Database, DatabaseError> DatabaseBuilder::create(const std::filesystem::path& path) const {
    auto backend = FileBackend::open(path);
    if (!backend) return std::unexpected(backend.error());
    return Database::open_with_builder(std::move(*backend), true, *this, repair_callback_);
}

std::expected<Database, DatabaseError> DatabaseBuilder::create_with_backend(std::unique_ptr<StorageBackend> backend,
                                                                            bool allow_initialize) const {
    return Database::open_with_builder(std::move(backend), allow_initialize, *this, repair_callback_);
}

// ---------------------------------------------------------------------------
// Database

std::expected<Database, DatabaseError> Database::open_with_builder(
    std::unique_ptr<StorageBackend> backend, bool allow_initialize, const DatabaseBuilder& builder,
    const std::function<void(RepairSession&)>& repair) {
    auto created = PageManager::create(std::move(backend), allow_initialize, builder.page_size(), builder.region_size(),
                                       builder.read_cache_size(), builder.write_cache_size());
    if (!created) return std::unexpected(created.error());
    std::shared_ptr<PageManager> mem = std::move(*created);

    auto needs_repair = mem->needs_repair();
    if (!needs_repair) return std::unexpected(DatabaseError(needs_repair.error()));
    if (*needs_repair) {
        auto allocator_state = open_allocator_state_table(mem);
        if (!allocator_state) return std::unexpected(DatabaseError(allocator_state.error()));
        if (*allocator_state) {
            if (auto l = mem->load_allocator_state(**allocator_state); !l) return std::unexpected(DatabaseError(l.error()));
        } else {
            RepairSession session(0.0);
            repair(session);
            if (session.aborted()) return std::unexpected(DatabaseError::repair_aborted());
            auto roots = do_repair(mem, repair);
            if (!roots) return std::unexpected(roots.error());
            auto latest = mem->get_last_committed_transaction_id();
            if (!latest) return std::unexpected(DatabaseError(latest.error()));
            if (auto c = mem->commit(roots->user, roots->system, roots->freed, latest->next(), false, true); !c) {
                return std::unexpected(DatabaseError(c.error()));
            }
        }
    }
    if (auto w = mem->begin_writable(); !w) return std::unexpected(DatabaseError(w.error()));

    auto latest = mem->get_last_committed_transaction_id();
    if (!latest) return std::unexpected(DatabaseError(latest.error()));
    Database db(mem, std::make_shared<TransactionTracker>(*latest));

    auto restored = [&]() -> Result<void> {
        auto w = db.begin_write();
        if (!w) return std::unexpected(w.error().into_storage_error());
        auto counter = w->stored_savepoint_counter();
        if (!counter) return std::unexpected(counter.error());
        if (*counter) db.tracker_->restore_savepoint_counter(**counter);
        auto ids = w->savepoint_ids();
        if (!ids) return std::unexpected(ids.error());
        for (SavepointId id : *ids) {
            auto savepoint = w->load_savepoint(id);
            if (!savepoint) {
                if (savepoint.error().kind() == SavepointError::Kind::Storage) {
                    return std::unexpected(savepoint.error().storage());
                }
                return std::unexpected(
                    StorageError::corrupted(fmt::format("Persistent savepoint {} cannot be loaded", id.value)));
            }
            db.tracker_->register_persistent_savepoint(savepoint->id(), savepoint->transaction_id());
        }
        return w->abort();
    }();
    if (!restored) return std::unexpected(DatabaseError(restored.error()));
    return db;
}

Database::~Database() {
    if (!mem_) return;
    try {
        write_allocator_state_on_close();
    } catch (const selvras::Panic&) {
        // A broken invariant met by the last commit: the allocator state in
        // memory is not to be trusted, so the file keeps its recovery mark.
        mem_->mark_needs_recovery();
    }
}

void Database::write_allocator_state_on_close() {
    if (std::uncaught_exceptions() > 0) return;
    auto stored = open_allocator_state_table(mem_);
    if (!stored || *stored) return;
    if (mem_->storage().io_failed() || mem_->needs_recovery()) return;
    auto w = begin_write();
    if (!w) return;
    w->set_quick_repair(true);
    (void)w->commit();
}

std::expected<WriteTransaction, TransactionError> Database::begin_write() const {
    if (mem_->storage().io_failed()) return std::unexpected(TransactionError(StorageError::previous_io()));
    const TransactionId id = tracker_->start_write_transaction();
    auto guard = TransactionGuard::new_write(id, tracker_);
    // A commit that failed while this call waited leaves nothing to build on.
    if (mem_->needs_recovery()) return std::unexpected(TransactionError(detail::needs_repair_error(*mem_)));
    auto w = WriteTransaction::make(std::move(guard), tracker_, mem_);
    if (!w) return std::unexpected(TransactionError(w.error()));
    return std::move(*w);
}

std::expected<ReadTransaction, TransactionError> Database::begin_read() const {
    auto id = tracker_->register_read_transaction(*mem_);
    if (!id) return std::unexpected(TransactionError(id.error()));
    auto r = ReadTransaction::make(mem_, TransactionGuard::new_read(*id, tracker_));
    if (!r) return std::unexpected(TransactionError(r.error()));
    return std::move(*r);
}

Result<bool> Database::verify_primary_checksums() const { return verify_roots(mem_); }

}  // namespace tulm
