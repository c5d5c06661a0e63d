// Walks over a whole B-tree rather than one root-to-leaf path.
//
// - Checksum finalisation before commit: every page the running transaction
//   wrote carries `DEFERRED_CHECKSUM` in its parent's slot (or in the tree's
//   root); the real checksums are computed bottom-up over exactly those
//   pages, written into the branch slots in place, and the root's returned.
// - `visit_all_pages`: every page reachable from a root, with the value
//   subtrees of a multimap table (table deletion collects them, repair marks
//   them allocated).
// - `verify_page_checksums`: compares every stored checksum of a committed
//   tree with the page it names (repair decides with it whether a commit
//   slot's trees are intact). A damaged page answers false, never an error;
//   only a failed read is an error.
//
// All of them work on a tree's root, its fixed widths and the page manager,
// never on its key and value types. They run on the thread of the write
// transaction (finalisation) or of the repair; they keep no state.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "tulm/btree/btree_writer.hpp"

namespace tulm {

// Value collections of multimap tables. A multimap table keeps, per key, a
// value collection as its leaf value: kind byte 1 for values kept inline (no
// pages of their own), kind 3 for values kept in a subtree of their own,
// whose 32-byte `TreeRoot` follows the kind byte. A subtree's keys are the
// table's values and its values are empty. Whole-tree walks of a multimap
// table go into the subtrees.
inline constexpr uint8_t VALUE_COLLECTION_INLINE = 1;
inline constexpr uint8_t VALUE_COLLECTION_SUBTREE = 3;
inline constexpr size_t SUBTREE_COLLECTION_LEN = 1 + TreeRoot::serialized_size;

// The format of a multimap table's own tree and of its value subtrees.
TreeFormat multimap_tree_format(std::optional<uint32_t> key_width);
TreeFormat value_subtree_format(std::optional<uint32_t> value_width);

// The subtree root of one collection (entry `entry` of leaf `page`), none
// for an inline one; a collection that is neither is `Corrupted`.
Result<std::optional<TreeRoot>> subtree_of(Bytes value, PageNumber page, size_t entry);
// The subtree roots referenced from one page of a multimap table's tree, in
// entry order; none for a branch. A collection kind other than 1 or 3, or a
// subtree value shorter than 33 bytes, is damage: `Corrupted`.
Result<std::vector<TreeRoot>> multimap_value_subtrees(const SharedPage& page, std::optional<uint32_t> key_width);



// The page numbers from the walk's root down to the visited page; for a page
// of a value subtree, the trail of the leaf that references it followed by
// the trail inside the subtree.
using PageTrail = std::vector<PageNumber>;
using PageVisitor = std::function<Result<void>(const PageTrail&)>;

// Replaces every deferred checksum of the writer's tree and stores the final
// root back into the writer. A tree the transaction did not change is given
// back without reading a page.
Result<std::optional<TreeRoot>> finalize_dirty_checksums(BtreeWriter& writer);
// The same below one page, which the running transaction must have written:
// its final checksum.
Result<Checksum> finalize_dirty_checksums_helper(PageManager& mem, PageNumber page, const TreeFormat& format);
// `finalize_dirty_checksums` for a tree given by its root; none stays none.
Result<std::optional<TreeRoot>> finalize_root(PageManager& mem, std::optional<TreeRoot> root,
                                              const TreeFormat& format);

// Hands every leaf the running transaction wrote to `visitor`, writable, in
// key order; descends only through pages of the transaction.
Result<void> for_each_uncommitted_leaf(PageManager& mem, const std::optional<TreeRoot>& root,
                                       const TreeFormat& format,
                                       const std::function<Result<void>(MutablePage)>& visitor);

// Pre-order, depth-first: the visitor sees each page before it is read, so a
// page whose read fails has still been visited. For a multimap tree each
// leaf is followed by all pages of its value subtrees; `format` then gives
// the table's widths as its definition stores them.
Result<void> visit_all_pages(const PageManager& mem, const std::optional<TreeRoot>& root, const TreeFormat& format,
                             bool multimap, const PageVisitor& visitor);
Result<void> mark_all_pages_allocated(PageManager& mem, const std::optional<TreeRoot>& root,
                                      const TreeFormat& format, bool multimap);

// True for an absent root.
Result<bool> verify_page_checksums(const PageManager& mem, const std::optional<TreeRoot>& root,
                                   const TreeFormat& format);
Result<bool> verify_page_checksums_helper(const PageManager& mem, PageNumber page, Checksum expected,
                                          const TreeFormat& format);

}  // namespace tulm
