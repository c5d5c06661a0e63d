/*
 * Walks whole B-trees from a root: bottom-up checksum finalisation of the pages the running
 * transaction wrote, hand-off of its changed leaves, pre-order page visits that also enter
 * multimap value subtrees, and checksum verification. Each public entry point calls a recursive
 * helper in the anonymous namespace. That helper carries a depth counter, or the trail length, and
 * stops at MAX_TREE_DEPTH with a too-deep error, or with false when verifying. Finalisation
 * asserts that every page it reaches is uncommitted, rewrites branch child slots in place and
 * hands the root checksum back to the writer. Page visits share one PageTrail, pushed before each
 * child and popped after it, so the visitor always sees the path to the current page.
 */
#include "tulm/btree/btree_walks.hpp"

#include <fmt/format.h>

#include "platform/panic.hpp"
#include "tulm/btree/btree_mutator.hpp"

namespace tulm {

// ---------------------------------------------------------------------------
// Value collections of multimap tables

TreeFormat multimap_tree_format(std::optional<uint32_t> key_width) {
    // The value width stays open because a leaf value is a collection of varying length: a kind
    // byte followed either by inline values or by the subtree reference.
    return TreeFormat{key_width, std::nullopt, KeyOrder::Bytes};
}

TreeFormat value_subtree_format(std::optional<uint32_t> value_width) {
    // A subtree's keys are the table's values, so the table's value width becomes the key width
    // here; its values are empty, so their width is 0.
    return TreeFormat{value_width, 0, KeyOrder::Bytes};
}

// Decides on the kind byte alone. An empty value is Corrupted, kind 1 gives none, and any other
// kind but 3 is Corrupted. For example, {3, 1, 2} is only 3 bytes, below SUBTREE_COLLECTION_LEN,
// and so is Corrupted.
Result<std::optional<TreeRoot>> subtree_of(Bytes value, PageNumber page, size_t entry) {
    if (value.empty()) {
        return std::unexpected(corrupted_page(page, fmt::format("holds an empty value collection at entry {}", entry)));
    }
    if (value[0] == VALUE_COLLECTION_INLINE) return std::nullopt;
    if (value[0] != VALUE_COLLECTION_SUBTREE) {
        return std::unexpected(corrupted_page(
            page, fmt::format("holds a value collection of kind {} at entry {}", value[0], entry)));
    }
    if (value.size() < SUBTREE_COLLECTION_LEN) {
        return std::unexpected(corrupted_page(
            page, fmt::format("holds a subtree collection of {} bytes at entry {}", value.size(), entry)));
    }
    // The root starts right after the kind byte; the length check above ensures a whole serialized
    // TreeRoot follows it.
    return TreeRoot::from_bytes(value.data() + 1);
}

Result<std::vector<TreeRoot>> multimap_value_subtrees(const SharedPage& page, std::optional<uint32_t> key_width) {
    Bytes bytes = page.memory();
    std::vector<TreeRoot> roots;
    // Collections live only in leaf values, so a branch yields an empty list rather than an error.
    if (bytes[0] == BRANCH) return roots;
    if (bytes[0] != LEAF) {
        return std::unexpected(corrupted_page(page.get_page_number(), fmt::format("has page type {}", bytes[0])));
    }
    // No value width is given, matching multimap_tree_format, because each collection has its own
    // length.
    LeafReader leaf(bytes, key_width, std::nullopt);
    for (size_t i = 0; i < leaf.num_pairs(); ++i) {
        auto entry = leaf.entry(i);
        if (!entry) {
            return std::unexpected(
                corrupted_page(page.get_page_number(), fmt::format("has entry {} outside the page", i)));
        }
        auto root = subtree_of(entry->value, page.get_page_number(), i);
        if (!root) return std::unexpected(root.error());
        // Inline collections give none and are skipped, so the list holds one root per subtree
        // collection, in entry order.
        if (*root) roots.push_back(**root);
    }
    return roots;
}


namespace {

std::unexpected<StorageError> corrupt(PageNumber page, std::string_view what) {
    return std::unexpected(corrupted_page(page, what));
}

std::unexpected<StorageError> too_deep(PageNumber page) {
    return std::unexpected(too_deep_page(page));
}

// The child page numbers of a branch, or none when one lies outside the page.
std::optional<std::vector<PageNumber>> children_of(Bytes page, const TreeFormat& format) {
    BranchReader branch(page, format.key_width);
    std::vector<PageNumber> children;
    // A branch with k keys has k + 1 children, hence the <= bound. One unreadable child slot turns
    // the whole result into none.
    children.reserve(branch.count_children());
    for (size_t i = 0; i <= branch.num_keys(); ++i) {
        auto child = branch.child_page(i);
        if (!child) return std::nullopt;
        children.push_back(*child);
    }
    return children;
}

// Returns the final checksum of page `number`. A leaf is checksummed directly. A branch first
// finalises its deferred children, then checksums itself. The root is at depth 0, and reaching
// MAX_TREE_DEPTH is an error.
Result<Checksum> finalize_helper(PageManager& mem, PageNumber number, const TreeFormat& format, size_t depth) {
    SLV_ASSERT(mem.uncommitted(number), "checksum finalisation reached a page of an earlier commit");
    if (depth >= MAX_TREE_DEPTH) return too_deep(number);
    auto page = mem.get_page_mut(number);
    if (!page) return std::unexpected(page.error());
    Bytes bytes = page->memory();
    if (bytes[0] == LEAF) return leaf_checksum(bytes, number, format.key_width, format.value_width);
    if (bytes[0] != BRANCH) return corrupt(number, fmt::format("has page type {}", bytes[0]));

    // Every change writes `DEFERRED_CHECKSUM` into the slots on its path, so
    // the children to finalise are the uncommitted ones behind such a slot;
    // any other uncommitted child was finalised since it last changed. The
    // slots are read, not the set of uncommitted pages for every child.
    BranchReader branch(bytes, format.key_width);
    const size_t k = branch.num_keys();
    // Only the last slot is checked here; the loop below dereferences child_page and
    // child_checksum for every index without further checks.
    if (!branch.child_page(k) || !branch.child_checksum(k)) return corrupt(number, "has its children outside the page");
    std::vector<std::pair<size_t, Checksum>> rewritten;
    for (size_t i = 0; i <= k; ++i) {
        if (*branch.child_checksum(i) != DEFERRED_CHECKSUM) continue;
        const PageNumber child = *branch.child_page(i);
        // finalize_helper asserts that its page is uncommitted, so this check must come before the
        // recursive call.
        if (!mem.uncommitted(child)) continue;
        auto sum = finalize_helper(mem, child, format, depth + 1);
        if (!sum) return std::unexpected(sum.error());
        rewritten.emplace_back(i, *sum);
    }
    // The new sums are gathered first and written afterwards, so a writable editor is opened only
    // when at least one slot actually changes.
    if (!rewritten.empty()) {
        BranchEditor editor(page->memory_mut());
        // The child page number is written back unchanged; only the deferred checksum is replaced.
        for (auto [i, sum] : rewritten) editor.write_child_page(i, *branch.child_page(i), sum);
    }
    // The branch is checksummed only after its slots are rewritten, so its sum covers the final
    // child checksums rather than DEFERRED_CHECKSUM.
    return branch_checksum(page->memory(), number, format.key_width);
}

// Children are taken in slot order, so the visitor receives the leaves in key order. Each leaf is
// handed over as a writable page.
Result<void> uncommitted_leaves(PageManager& mem, PageNumber number, const TreeFormat& format,
                                const std::function<Result<void>(MutablePage)>& visitor, size_t depth) {
    SLV_ASSERT(mem.uncommitted(number), "the walk of changed leaves reached a page of an earlier commit");
    if (depth >= MAX_TREE_DEPTH) return too_deep(number);
    std::vector<PageNumber> children;
    {
        auto page = mem.get_page_mut(number);
        if (!page) return std::unexpected(page.error());
        Bytes bytes = page->memory();
        if (bytes[0] == LEAF) return visitor(std::move(*page));
        if (bytes[0] != BRANCH) return corrupt(number, fmt::format("has page type {}", bytes[0]));
        auto listed = children_of(bytes, format);
        if (!listed) return corrupt(number, "has its children outside the page");
        children = std::move(*listed);
    }
    // uncommitted_among yields indices into `children`; committed children are skipped, so no page
    // of an earlier commit is entered.
    for (size_t i : mem.uncommitted_among(children)) {
        if (auto r = uncommitted_leaves(mem, children[i], format, visitor, depth + 1); !r) return r;
    }
    return {};
}

// Depth counts only pages below `subtree_start`. For example, with a leaf trail of size 3 the
// subtree root has trail size 4, so it counts as depth 1.
Result<void> visit_subtree(const PageManager& mem, PageTrail& trail, size_t subtree_start, const TreeFormat& format,
                           const PageVisitor& visitor) {
    const PageNumber number = trail.back();
    if (trail.size() - subtree_start > MAX_TREE_DEPTH) return too_deep(number);
    // The visitor runs before the page is read, so a page whose read then fails has still been
    // visited.
    if (auto v = visitor(trail); !v) return v;
    auto page = mem.get_page(number);
    if (!page) return std::unexpected(page.error());
    Bytes bytes = page->memory();
    if (bytes[0] == LEAF) return {};
    if (bytes[0] != BRANCH) return corrupt(number, fmt::format("has page type {}", bytes[0]));
    auto children = children_of(bytes, format);
    if (!children) return corrupt(number, "has its children outside the page");
    for (PageNumber child : *children) {
        trail.push_back(child);
        auto r = visit_subtree(mem, trail, subtree_start, format, visitor);
        // The trail is popped before `r` is checked, so the caller's trail is restored even when
        // the walk below fails.
        trail.pop_back();
        if (!r) return r;
    }
    return {};
}

// `format` is the table's: for a multimap table its value width is that of
// the values in the subtrees, not of the collections in its own leaves.
Result<void> visit_step(const PageManager& mem, PageTrail& trail, const TreeFormat& format, bool multimap,
                        const PageVisitor& visitor) {
    const PageNumber number = trail.back();
    // Here the whole trail counts toward the limit, because visit_step only ever walks the table's
    // own tree.
    if (trail.size() > MAX_TREE_DEPTH) return too_deep(number);
    if (auto v = visitor(trail); !v) return v;
    auto page = mem.get_page(number);
    if (!page) return std::unexpected(page.error());
    Bytes bytes = page->memory();
    if (bytes[0] != LEAF && bytes[0] != BRANCH) return corrupt(number, fmt::format("has page type {}", bytes[0]));
    if (bytes[0] == LEAF) {
        // A plain table's leaves reference no further pages.
        if (!multimap) return {};
        auto subtrees = multimap_value_subtrees(*page, format.key_width);
        if (!subtrees) return std::unexpected(subtrees.error());
        for (const TreeRoot& root : *subtrees) {
            // `start` lets the subtree count its depth from its own root. It also lets resize
            // restore the leaf's trail even after a deep failure.
            const size_t start = trail.size();
            trail.push_back(root.root);
            // The table's value width becomes the subtree's key width, because a subtree's keys
            // are the table's values.
            auto r = visit_subtree(mem, trail, start, value_subtree_format(format.value_width), visitor);
            trail.resize(start);
            if (!r) return r;
        }
        return {};
    }
    auto children = children_of(bytes, format);
    if (!children) return corrupt(number, "has its children outside the page");
    for (PageNumber child : *children) {
        trail.push_back(child);
        auto r = visit_step(mem, trail, format, multimap, visitor);
        trail.pop_back();
        if (!r) return r;
    }
    return {};
}

Result<bool> verify_helper(const PageManager& mem, PageNumber number, Checksum expected, const TreeFormat& format,
                           size_t depth) {
    // A tree deeper than the limit counts as damage, so the answer is false rather than an error.
    if (depth >= MAX_TREE_DEPTH) return false;
    auto page = mem.get_page(number);
    if (!page) {
        // A page number outside the file is damage like a wrong checksum;
        // only a failed read is an error.
        if (page.error().is(StorageError::Kind::Corrupted)) return false;
        return std::unexpected(page.error());
    }
    Bytes bytes = page->memory();
    if (bytes[0] == LEAF) {
        auto sum = leaf_checksum(bytes, number, format.key_width, format.value_width);
        // A leaf whose checksum cannot be computed counts as a mismatch.
        return sum && *sum == expected;
    }
    if (bytes[0] != BRANCH) return false;
    auto sum = branch_checksum(bytes, number, format.key_width);
    // The branch's own sum is checked before descending, so the stored child slots are trusted
    // only once they are known to be intact.
    if (!sum || *sum != expected) return false;
    BranchReader branch(bytes, format.key_width);
    for (size_t i = 0; i <= branch.num_keys(); ++i) {
        auto child = branch.child_page(i);
        auto child_sum = branch.child_checksum(i);
        if (!child || !child_sum) return false;
        auto ok = verify_helper(mem, *child, *child_sum, format, depth + 1);
        // Stops at the first child that fails, passing on either its error or its false.
        if (!ok || !*ok) return ok;
    }
    return true;
}

}  // namespace

Result<Checksum> finalize_dirty_checksums_helper(PageManager& mem, PageNumber page, const TreeFormat& format) {
    // Starts at depth 0; `page` must be uncommitted, as finalize_helper asserts.
    return finalize_helper(mem, page, format, 0);
}

Result<std::optional<TreeRoot>> finalize_root(PageManager& mem, std::optional<TreeRoot> root,
                                              const TreeFormat& format) {
    // An absent tree, or one whose root belongs to an earlier commit, is returned as it is without
    // any page read.
    if (!root || !mem.uncommitted(root->root)) return root;
    auto sum = finalize_helper(mem, root->root, format, 0);
    if (!sum) return std::unexpected(sum.error());
    // Only the checksum changes; the root's page number and its other fields are kept.
    root->checksum = *sum;
    return root;
}

Result<std::optional<TreeRoot>> finalize_dirty_checksums(BtreeWriter& writer) {
    // A failure the writer recorded earlier is reported before anything is finalised.
    if (writer.failure()) return std::unexpected(*writer.failure());
    auto root = finalize_root(*writer.page_manager(), writer.get_root(), writer.format());
    if (!root) return root;
    // Storing the root back makes later get_root calls return the finalised root.
    writer.set_root(*root);
    return root;
}

Result<void> for_each_uncommitted_leaf(PageManager& mem, const std::optional<TreeRoot>& root,
                                       const TreeFormat& format,
                                       const std::function<Result<void>(MutablePage)>& visitor) {
    // A committed root ends the walk at once, without reading a page.
    if (!root || !mem.uncommitted(root->root)) return {};
    return uncommitted_leaves(mem, root->root, format, visitor, 0);
}

Result<void> visit_all_pages(const PageManager& mem, const std::optional<TreeRoot>& root, const TreeFormat& format,
                             bool multimap, const PageVisitor& visitor) {
    if (!root) return {};
    // The trail starts with the root page alone; visit_step pushes and pops every page below it.
    PageTrail trail{root->root};
    return visit_step(mem, trail, format, multimap, visitor);
}

Result<void> mark_all_pages_allocated(PageManager& mem, const std::optional<TreeRoot>& root,
                                      const TreeFormat& format, bool multimap) {
    // Each page is marked when it is visited, before it is read, and multimap value subtree pages
    // are included when `multimap` is set.
    return visit_all_pages(mem, root, format, multimap,
                           [&](const PageTrail& trail) { return mem.mark_page_allocated(trail.back()); });
}

Result<bool> verify_page_checksums(const PageManager& mem, const std::optional<TreeRoot>& root,
                                   const TreeFormat& format) {
    // An absent tree has nothing to damage, so it verifies as intact.
    if (!root) return true;
    return verify_helper(mem, root->root, root->checksum, format, 0);
}

Result<bool> verify_page_checksums_helper(const PageManager& mem, PageNumber page, Checksum expected,
                                          const TreeFormat& format) {
    return verify_helper(mem, page, expected, format, 0);
}

}  // namespace tulm
