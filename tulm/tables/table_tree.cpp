/*
 * Reads and writes the tree that maps table names to stored table definitions. A shared lookup
 * fetches a name's bytes, decodes them and runs the kind and alignment check; the read view and
 * the writer both build on it, and their get_table adds the type check. The writer keeps a
 * name-ordered map of staged roots and lengths. Lookups overlay that map on the stored definition,
 * delete_table drops a name's entry, and flush_table_root_updates writes each entry into its
 * definition with checksums finalised. create_table_and_flush_table_root and verify_checksums both
 * require the map to be empty.
 */
#include "tulm/tables/table_tree.hpp"

#include <fmt/format.h>

#include <mutex>

#include "platform/panic.hpp"
#include "tulm/btree/multimap_table.hpp"
#include "tulm/btree/btree_iters.hpp"

namespace tulm {

namespace {

using DefinitionResult = std::expected<std::optional<StoredTableDefinition>, TableError>;

// Gives one of three outcomes: an error (a failed read, bytes that do not decode, or a kind or
// alignment mismatch), nullopt when the name has no entry, or the checked definition. Type names
// and widths are not compared here.
DefinitionResult lookup(const Btree& tree, std::string_view name, TableKind kind) {
    auto value = tree.get(as_bytes(name));
    if (!value) return std::unexpected(TableError(value.error()));
    if (!*value) return std::nullopt;
    auto definition = StoredTableDefinition::from_bytes((*value)->bytes());
    if (!definition) return std::unexpected(TableError(definition.error()));
    if (auto m = definition->check_match(kind, name); !m) return std::unexpected(m.error());
    return std::move(*definition);
}

}  // namespace

// ---------------------------------------------------------------------------
// TableTree

Result<TableTree> TableTree::make(std::optional<TreeRoot> root, PageHint hint,
                                  std::shared_ptr<TransactionGuard> guard, std::shared_ptr<PageManager> mem) {
    // The table tree always uses table_tree_format, whatever the format of the tables it names.
    auto tree = Btree::make(root, hint, std::move(guard), std::move(mem), table_tree_format());
    if (!tree) return std::unexpected(tree.error());
    return TableTree(std::move(*tree));
}

DefinitionResult TableTree::get_table_definition(std::string_view name, TableKind kind) const {
    return lookup(tree_, name, kind);
}

DefinitionResult TableTree::get_table(std::string_view name, TableKind kind, const TableTypes& types) const {
    auto definition = get_table_definition(name, kind);
    // Errors and absence pass through unchanged; only a found definition goes on to the type
    // check.
    if (!definition || !*definition) return definition;
    if (auto c = (*definition)->check_types(kind, name, types.key, types.value); !c) {
        return std::unexpected(c.error());
    }
    return definition;
}

// ---------------------------------------------------------------------------
// TableTreeWriter

TableTreeWriter::TableTreeWriter(std::optional<TreeRoot> root, std::shared_ptr<TransactionGuard> guard,
                                 std::shared_ptr<PageManager> mem, std::shared_ptr<FreedPageList> freed_pages)
    : tree_(root, table_tree_format(), mem, guard, freed_pages),
      guard_(std::move(guard)),
      mem_(std::move(mem)),
      freed_pages_(std::move(freed_pages)) {}

// Replaces root and length with the staged pair for this name, if there is one; kind and types
// stay as stored. The map's std::less<> comparator lets the string_view be looked up without
// building a std::string.
void TableTreeWriter::apply_staged(std::string_view name, StoredTableDefinition& definition) const {
    auto staged = pending_.find(name);
    if (staged == pending_.end()) return;
    definition.root = staged->second.first;
    definition.length = staged->second.second;
}

DefinitionResult TableTreeWriter::get_table_untyped(std::string_view name, TableKind kind) const {
    // A read view of the writer's current tree, so entries inserted or removed earlier in the
    // transaction are seen.
    auto view = tree_.view();
    if (!view) return std::unexpected(TableError(view.error()));
    auto definition = lookup(*view, name, kind);
    // The staged pair is applied after check_match, so a staged root never decides whether the
    // lookup succeeds.
    if (definition && *definition) apply_staged(name, **definition);
    return definition;
}

DefinitionResult TableTreeWriter::get_table(std::string_view name, TableKind kind, const TableTypes& types) const {
    auto definition = get_table_untyped(name, kind);
    if (!definition || !*definition) return definition;
    if (auto c = (*definition)->check_types(kind, name, types.key, types.value); !c) {
        return std::unexpected(c.error());
    }
    return definition;
}

std::expected<StoredTableDefinition, TableError> TableTreeWriter::get_or_create_table(std::string_view name,
                                                                                      TableKind kind,
                                                                                      const TableTypes& types) {
    // The type check runs before anything is written, so a name stored with other types returns an
    // error and leaves the tree unchanged.
    auto found = get_table(name, kind, types);
    if (!found) return std::unexpected(found.error());
    if (*found) return std::move(**found);
    // A new table has no root and length 0; it gets pages only when a root is later staged and
    // flushed.
    auto definition = StoredTableDefinition::make(kind, std::nullopt, 0, types.key, types.value);
    auto inserted = tree_.insert(as_bytes(name), definition.to_bytes());
    if (!inserted) return std::unexpected(TableError(inserted.error()));
    return definition;
}

std::expected<bool, TableError> TableTreeWriter::delete_table(std::string_view name, TableKind kind) {
    // The untyped lookup is enough for deletion, and it overlays any staged root, so the pages
    // walked are the table's current ones rather than those last written into its definition.
    auto definition = get_table_untyped(name, kind);
    if (!definition) return std::unexpected(definition.error());
    if (!*definition) return false;
    {
        // Remembering the list's size lets a failed walk drop exactly the entries it appended,
        // leaving earlier entries of the transaction in place.
        const size_t listed_before = freed_pages_->pages.size();
        auto walked = (*definition)->visit_all_pages(*mem_, [&](const PageTrail& trail) -> Result<void> {
            // trail.back() is the page being visited, so each page the walk reaches is appended
            // once.
            freed_pages_->pages.push_back(trail.back());
            return {};
        });
        if (!walked) {
            // The table stays: none of its pages may be freed.
            freed_pages_->pages.resize(listed_before);
            return std::unexpected(TableError(walked.error()));
        }
    }
    // The staged pair goes too; otherwise the next flush would look up the removed name and fail
    // with a corrupted error.
    if (auto staged = pending_.find(name); staged != pending_.end()) pending_.erase(staged);
    auto removed = tree_.remove(as_bytes(name));
    if (!removed) return std::unexpected(TableError(removed.error()));
    // True when remove found an entry for the name.
    return removed->has_value();
}

void TableTreeWriter::stage_update_table_root(std::string_view name, std::optional<TreeRoot> root,
                                              uint64_t length) {
    // The last staging of a name wins: staging root A and then root B for one table leaves only B
    // to flush.
    auto [it, inserted] = pending_.try_emplace(std::string(name), root, length);
    if (!inserted) it->second = {root, length};
}

Result<void> TableTreeWriter::flush_table_root_updates() {
    // The staged map is taken whole and emptied first; if a step below returns an error, the pairs
    // not yet written are not put back.
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& [name, staged] : pending) {
        auto& [root, length] = staged;
        auto value = tree_.get(as_bytes(name));
        if (!value) return std::unexpected(value.error());
        if (!*value) {
            return std::unexpected(StorageError::corrupted(
                fmt::format("Table '{}' vanished from its table tree while it was open", name)));
        }
        auto decoded = StoredTableDefinition::from_bytes((*value)->bytes());
        // The fetched value is released once decoded, before the same tree is written again below.
        value->reset();
        if (!decoded) return std::unexpected(decoded.error());
        // A staged root equal to the stored one needs no write, so opening and closing a table
        // without changes leaves the table tree untouched.
        if (decoded->root == root) continue;
        std::optional<TreeRoot> final_root = root;
        // Only a root whose page is not yet committed is finalised; no root, or a committed one,
        // is written as staged.
        if (root && mem_->uncommitted(root->root)) {
            // A multimap's value subtrees carry their own checksums, so its finalisation takes
            // both fixed widths; a normal table is finalised with walk_format.
            auto finalized = decoded->kind == TableKind::Multimap
                                 ? finalize_tree_and_subtree_checksums(*mem_, root, decoded->fixed_key_width,
                                                                       decoded->fixed_value_width)
                                 : finalize_root(*mem_, root, decoded->walk_format());
            if (!finalized) return std::unexpected(finalized.error());
            final_root = *finalized;
        }
        decoded->root = final_root;
        decoded->length = length;
        auto written = tree_.insert(as_bytes(name), decoded->to_bytes());
        if (!written) return std::unexpected(written.error());
    }
    return {};
}

Result<void> TableTreeWriter::create_table_and_flush_table_root(
    std::string_view name, const TableTypes& types, const std::function<Result<void>(BtreeWriter&)>& fill) {
    // Allocation order matters in this method, so no other definition may be waiting to be written
    // by a later flush.
    SLV_ASSERT(pending_.empty(), "a table was created and flushed while other table roots were staged");
    {
        auto existing = tree_.get(as_bytes(name));
        if (!existing) return std::unexpected(existing.error());
        SLV_ASSERT(!existing->has_value(), "a table created and flushed in one step already exists");
    }
    // Inserted before fill runs, so the table tree allocates for this entry first. The final bytes
    // are the same size as these, because the root and its flag sit in the fixed part and the
    // types do not change. That is what lets the last write go in place.
    auto placeholder = StoredTableDefinition::make(TableKind::Normal, std::nullopt, 0, types.key, types.value);
    if (auto r = tree_.insert(as_bytes(name), placeholder.to_bytes()); !r) return std::unexpected(r.error());

    BtreeWriter table(std::nullopt, tree_format(types), mem_, guard_, freed_pages_);
    // On failure fill's error is returned, and the placeholder entry stays in the tree.
    if (auto r = fill(table); !r) return r;
    // Qualified so that the free function runs on the new table's writer rather than this class's
    // member of the same name.
    auto root = tulm::finalize_dirty_checksums(table);
    if (!root) return std::unexpected(root.error());
    placeholder.root = *root;
    // The entry count comes from the filled writer itself, not from anything fill reports.
    placeholder.length = table.len();
    return tree_.insert_inplace(as_bytes(name), placeholder.to_bytes());
}

Result<bool> TableTreeWriter::verify_checksums() const {
    // Staged roots are not yet in the stored definitions, so the check would read the older roots.
    SLV_ASSERT(pending_.empty(), "table checksums verified while table roots were staged");
    auto tree_ok = verify_page_checksums(*mem_, tree_.get_root(), table_tree_format());
    // A failed read or a damaged table-tree page ends the check before any definition is decoded.
    if (!tree_ok || !*tree_ok) return tree_ok;
    // Unbounded at both ends: every entry of the table tree, each a table name and its definition.
    auto entries = writer_range(tree_, RawBound::unbounded(), RawBound::unbounded());
    if (!entries) return std::unexpected(entries.error());
    while (true) {
        auto entry = entries->next();
        if (!entry) return std::unexpected(entry.error());
        if (!*entry) return true;
        auto definition = StoredTableDefinition::from_bytes((*entry)->value());
        // The table tree's pages verified, so the bytes are what was written:
        // a definition that does not decode was written damaged.
        if (!definition) return false;
        auto ok = definition->verify_checksums(*mem_);
        // Stops at the first table whose check errors or fails; true comes back only after every
        // entry has passed.
        if (!ok || !*ok) return ok;
    }
}

Result<std::optional<TreeRoot>> TableTreeWriter::finalize_dirty_checksums() {
    // Qualified so the call reaches the free function of that name, applied to the table tree's
    // writer, instead of recursing into this member.
    return tulm::finalize_dirty_checksums(tree_);
}

}  // namespace tulm
