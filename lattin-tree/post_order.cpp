/*
 * Walks a blob's tree in post-order. PostOrderNodeIter moves over group-level nodes with a state
 * that records whether it arrived from above, from the left or from the right. PostOrderChunkIter
 * turns each node into chunk-level items. It splits a group-level leaf into its two data runs and
 * parks the extra items on a two-slot stack, which next empties first.
 */
#include "lattin-tree/post_order.hpp"

#include <fmt/format.h>

namespace lattin {

std::ostream& operator<<(std::ostream& os, const TreeItem& item) {
    if (const auto* p = std::get_if<ParentItem>(&item)) {
        return os << fmt::format("Parent({}, root={}, left={}, right={})", p->node, p->is_root,
                                 p->left, p->right);
    }
    const auto& l = std::get<LeafItem>(item);
    return os << fmt::format("Leaf({}, size={}, root={})", l.start_chunk, l.size, l.is_root);
}

// A node numbered below its parent is its left child, so the walk goes on into the parent's right
// side; with no parent inside the filled size, the walk ends.
void PostOrderNodeIter::move_up() {
    if (const auto parent = curr_.restricted_parent(filled_)) {
        from_ = curr_ < *parent ? From::Left : From::Right;
        curr_ = *parent;
    } else {
        from_ = From::Done;
    }
}

std::optional<TreeNode> PostOrderNodeIter::next() {
    for (;;) {
        switch (from_) {
            case From::Parent: {
                // Descends to the leftmost leaf, which is yielded before anything above it.
                while (const auto left = curr_.left_child()) {
                    curr_ = *left;
                }
                const TreeNode emitted = curr_;
                move_up();
                return emitted;
            }
            // The left side is done, so the walk continues at the right descendant that lies
            // within the filled size.
            case From::Left:
                curr_ = curr_.right_descendant(filled_);
                from_ = From::Parent;
                break;
            // Both sides are done, so the node itself follows its children.
            case From::Right: {
                const TreeNode emitted = curr_;
                move_up();
                return emitted;
            }
            case From::Done:
                return std::nullopt;
        }
    }
}

PostOrderChunkIter::PostOrderChunkIter(LattinTree tree)
    : tree_(tree),
      root_(tree.shifted().root),
      nodes_(tree.shifted().root, tree.shifted().filled_size) {}

std::optional<TreeItem> PostOrderChunkIter::next() {
    if (!pending_.empty()) {
        return pending_.pop();
    }
    const auto s = nodes_.next();
    if (!s) {
        return std::nullopt;
    }
    const bool is_root = *s == root_;
    const TreeNode n = tree_.to_chunk_level(*s);
    if (!s->is_leaf()) {
        return ParentItem{n, is_root, true, true};
    }
    const auto [start, mid, end] = tree_.leaf_byte_ranges(n);
    const ChunkNum start_chunk = ChunkNum::full_chunks(start);
    // There is no second group, so the leaf is one run; it is the root when the blob has a single
    // group.
    if (mid == end) {
        return LeafItem{start_chunk, mid - start, is_root};
    }
    // The parent is pushed first so that the stack returns the right run before it.
    pending_.push(ParentItem{n, is_root, true, true});
    pending_.push(
        LeafItem{ChunkNum(start_chunk.value + tree_.block_size().chunks()), end - mid, false});
    return LeafItem{start_chunk, mid - start, false};
}

}  // namespace lattin
