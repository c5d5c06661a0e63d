/*
 * Walks a multimap table's tree together with the value subtrees its leaves reference.
 * Verification checks the table's own pages first, then visits every page and checks each subtree
 * it references. Damage found on the walk becomes a false result: the walk is stopped with a
 * sentinel error. Finalisation visits the uncommitted leaves and finalises each uncommitted
 * subtree. It writes each new subtree root back into its leaf entry, and only then finalises the
 * table's root.
 */
#include "tulm/btree/multimap_table.hpp"

#include <fmt/format.h>

#include "platform/panic.hpp"
#include "tulm/btree/btree_mutator.hpp"
#include "tulm/btree/btree_walks.hpp"

namespace tulm {

Result<bool> verify_tree_and_subtree_checksums(const PageManager& mem, const std::optional<TreeRoot>& root,
                                               std::optional<uint32_t> key_width,
                                               std::optional<uint32_t> value_width) {
    // An empty table has nothing to check and counts as intact.
    if (!root) return true;
    const TreeFormat table = multimap_tree_format(key_width);
    auto main = verify_page_checksums(mem, root, table);
    // An I/O error or a failed check of the main tree is returned as is, before any subtree is
    // read.
    if (!main || !*main) return main;
    bool intact = true;
    // A failed check stops the walk through this error; it is not reported.
    const StorageError stop = StorageError::corrupted("verification stopped");
    auto walked = visit_all_pages(mem, root, table, false, [&](const PageTrail& trail) -> Result<void> {
        auto page = mem.get_page(trail.back());
        if (!page) return std::unexpected(page.error());
        auto subtrees = multimap_value_subtrees(*page, key_width);
        // Damage is a failed verification, not an error.
        if (!subtrees) {
            intact = false;
            return std::unexpected(stop);
        }
        for (const TreeRoot& subtree : *subtrees) {
            auto ok = verify_page_checksums(mem, subtree, value_subtree_format(value_width));
            if (!ok) return std::unexpected(ok.error());
            if (!*ok) {
                intact = false;
                return std::unexpected(stop);
            }
        }
        return {};
    });
    // Tested before walked because a damage stop also makes walked an error; this order turns the
    // sentinel into false while other errors still propagate.
    if (!intact) return false;
    if (!walked) return std::unexpected(walked.error());
    return true;
}

Result<std::optional<TreeRoot>> finalize_tree_and_subtree_checksums(PageManager& mem,
                                                                    const std::optional<TreeRoot>& root,
                                                                    std::optional<uint32_t> key_width,
                                                                    std::optional<uint32_t> value_width) {
    const TreeFormat table = multimap_tree_format(key_width);
    const TreeFormat subtree = value_subtree_format(value_width);
    // Compared at the end to assert that finalisation neither allocated nor freed a page.
    const size_t allocated_before = mem.uncommitted_count();

    auto leaves = for_each_uncommitted_leaf(mem, root, table, [&](MutablePage leaf) -> Result<void> {
        struct Rewrite {
            size_t index;
            std::vector<uint8_t> key;
            TreeRoot root;
        };
        // Rewrites are gathered while the leaf is only read and applied after the reader's scope
        // ends.
        std::vector<Rewrite> rewrites;
        {
            LeafReader reader(leaf.memory(), key_width, std::nullopt);
            for (size_t j = 0; j < reader.num_pairs(); ++j) {
                auto entry = reader.entry(j);
                SLV_ASSERT(entry.has_value(), "a leaf this transaction wrote lacks one of its entries");
                auto found = subtree_of(entry->value, leaf.get_page_number(), j);
                if (!found) return std::unexpected(found.error());
                // Entries without a subtree, and subtrees whose root page is already committed,
                // need no new checksum.
                if (!*found || !mem.uncommitted((*found)->root)) continue;
                auto sum = finalize_dirty_checksums_helper(mem, (*found)->root, subtree);
                if (!sum) return std::unexpected(sum.error());
                // A copy of the reference with only its checksum replaced.
                TreeRoot rewritten = **found;
                rewritten.checksum = *sum;
                rewrites.push_back({j, std::vector<uint8_t>(entry->key.begin(), entry->key.end()), rewritten});
            }
        }
        // Every subtree is final before the first byte of the leaf changes;
        // the collection keeps its length, so nothing in the leaf moves.
        LeafEditor editor(leaf.memory_mut(), key_width, std::nullopt);
        for (const Rewrite& r : rewrites) {
            std::array<uint8_t, SUBTREE_COLLECTION_LEN> value;
            // The value is rebuilt as the kind byte followed by the root, the layout the entry
            // already held.
            value[0] = VALUE_COLLECTION_SUBTREE;
            r.root.write_to(value.data() + 1);
            // Writes the entry back at its original index with its original key.
            editor.insert(r.index, true, r.key, value);
        }
        return {};
    });
    if (!leaves) return std::unexpected(leaves.error());
    // Runs after every leaf edit, so the table's checksums cover the rewritten subtree references.
    auto final_root = finalize_root(mem, root, table);
    SLV_ASSERT(mem.uncommitted_count() == allocated_before, "checksum finalisation allocated or freed a page");
    return final_root;
}

}  // namespace tulm
