// Table trees: the B-trees that map table names to table definitions.
//
// A database has two: the user table tree (the tables the rest of the system
// opens) and the system table tree (the engine's own tables). Their roots are
// kept in the commit slot.
//
// `TableTree` is a read view over one of them. `TableTreeWriter` is the table
// tree of one write transaction: it opens, creates and deletes tables, and
// keeps the new roots of tables whose handles were closed (`stage_update_
// table_root`) until the commit writes them into their definitions
// (`flush_table_root_updates`), once per table and commit rather than once
// per close. Every lookup through the writer sees the staged roots.
//
// Threads: a view may be used by the thread that owns it; a writer belongs to
// its write transaction and is used under that transaction's lock.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "tulm/btree/btree_writer.hpp"
#include "tulm/tables/table_tree_base.hpp"

namespace tulm {

// Table names are text keys; definitions are values of variable width.
inline TreeFormat table_tree_format() { return TreeFormat{std::nullopt, std::nullopt, KeyOrder::Bytes}; }

class TableTree {
public:
    static Result<TableTree> make(std::optional<TreeRoot> root, PageHint hint,
                                  std::shared_ptr<TransactionGuard> guard, std::shared_ptr<PageManager> mem);

    // The stored definition after the kind and alignment checks; none when
    // the tree holds no such name.
    std::expected<std::optional<StoredTableDefinition>, TableError> get_table_definition(std::string_view name,
                                                                                         TableKind kind) const;
    // The same, then the type checks against `types`.
    std::expected<std::optional<StoredTableDefinition>, TableError> get_table(std::string_view name, TableKind kind,
                                                                              const TableTypes& types) const;

    const Btree& tree() const { return tree_; }

private:
    explicit TableTree(Btree tree) : tree_(std::move(tree)) {}
    Btree tree_;
};

class TableTreeWriter {
public:
    TableTreeWriter(std::optional<TreeRoot> root, std::shared_ptr<TransactionGuard> guard,
                    std::shared_ptr<PageManager> mem, std::shared_ptr<FreedPageList> freed_pages);

    std::expected<std::optional<StoredTableDefinition>, TableError> get_table(std::string_view name, TableKind kind,
                                                                              const TableTypes& types) const;
    // The existing, checked definition, or a new empty table written into the
    // tree at once.
    std::expected<StoredTableDefinition, TableError> get_or_create_table(std::string_view name, TableKind kind,
                                                                         const TableTypes& types);
    // True when the table existed. Its pages join the transaction's list of
    // pages to free after commit.
    std::expected<bool, TableError> delete_table(std::string_view name, TableKind kind);

    void stage_update_table_root(std::string_view name, std::optional<TreeRoot> root, uint64_t length);
    void clear_pending_table_updates() { pending_.clear(); }
    bool has_pending_table_updates() const { return !pending_.empty(); }

    // Writes every staged root into its definition, with the checksums of the
    // table's changed pages finalised.
    Result<void> flush_table_root_updates();
    // Creates a normal table, runs `fill` on its tree, and writes its final
    // root into the definition in place, so that nothing is allocated after
    // `fill` returns (the allocator state saved in it stays exact).
    Result<void> create_table_and_flush_table_root(std::string_view name, const TableTypes& types,
                                                   const std::function<Result<void>(BtreeWriter&)>& fill);
    // Every page checksum of the tree and of every table it names.
    Result<bool> verify_checksums() const;

    Result<std::optional<TreeRoot>> finalize_dirty_checksums();

    BtreeWriter& tree() { return tree_; }
    const BtreeWriter& tree() const { return tree_; }

private:
    // The definition with the staged root applied, after `check_match` only.
    std::expected<std::optional<StoredTableDefinition>, TableError> get_table_untyped(std::string_view name,
                                                                                      TableKind kind) const;
    void apply_staged(std::string_view name, StoredTableDefinition& definition) const;

    BtreeWriter tree_;
    // Ordered so that a commit writes the definitions in name order.
    std::map<std::string, std::pair<std::optional<TreeRoot>, uint64_t>, std::less<>> pending_;
    std::shared_ptr<TransactionGuard> guard_;
    std::shared_ptr<PageManager> mem_;
    std::shared_ptr<FreedPageList> freed_pages_;
};

}  // namespace tulm
