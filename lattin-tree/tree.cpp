#include "lattin-tree/tree.hpp"

#include <algorithm>

#include "platform/panic.hpp"

namespace lattin {

TreeNode TreeNode::right_descendant(TreeNode filled_size) const {
    auto child = right_child();
    SLV_ASSERT(child.has_value(), "right descendant of a level-0 node");
    TreeNode c = *child;
    while (c >= filled_size) {
        const auto left = c.left_child();
        SLV_ASSERT(left.has_value(), "right descendant walked below level 0");
        c = *left;
    }
    return c;
}

std::optional<TreeNode> TreeNode::restricted_parent(TreeNode filled_size) const {
    TreeNode c = *this;
    while (auto p = c.parent()) {
        if (*p < filled_size) {
            return p;
        }
        c = *p;
    }
    return std::nullopt;
}

std::optional<uint64_t> LattinTree::pre_order_offset(TreeNode chunk_node) const {
    if (!is_group_level(chunk_node)) {
        return std::nullopt;
    }
    const TreeNode s = to_group_level(chunk_node);
    if (s.is_leaf() && chunks_to_bytes(chunk_node.value + 1) >= size_) {
        return std::nullopt;  // half leaf: its one group has no pair
    }
    const uint64_t filled = shifted().filled_size.value;
    if (s.value >= filled) {
        return std::nullopt;
    }
    const uint64_t span = s.span();
    // Every node left of the subtree of s in in-order comes before s in
    // pre-order, and so does every ancestor of s inside the tree. The
    // ancestors that hold s in their right subtree are among the former too,
    // one per set bit of `left`, so they are taken off once.
    const uint64_t left = s.value + 1 - span;
    uint64_t count = 0;
    uint64_t c = s.value;
    uint64_t k = span;
    do {
        c = (c & (k << 1)) != 0 ? c - k : c + k;
        if (c < filled) {
            ++count;
        }
        k <<= 1;
    } while (k < filled);
    return left - static_cast<uint64_t>(std::popcount(left)) + count;
}

LattinTree::LeafByteRanges LattinTree::leaf_byte_ranges(TreeNode chunk_node) const {
    return {chunk_node.chunk_range_start().to_bytes(), std::min(size_, chunk_node.mid().to_bytes()),
            std::min(size_, chunk_node.chunk_range_end().to_bytes())};
}

std::ostream& operator<<(std::ostream& os, ChunkNum c) {
    return os << fmt::format("{}", c);
}
std::ostream& operator<<(std::ostream& os, TreeNode n) {
    return os << fmt::format("{}", n);
}

}  // namespace lattin

fmt::format_context::iterator fmt::formatter<lattin::ChunkNum>::format(
    lattin::ChunkNum c, fmt::format_context& ctx) const {
    if (alternate) {
        return fmt::format_to(ctx.out(), "ChunkNum({:#x})", c.value);
    }
    return fmt::format_to(ctx.out(), "{}", c.value);
}

fmt::format_context::iterator fmt::formatter<lattin::TreeNode>::format(
    lattin::TreeNode n, fmt::format_context& ctx) const {
    if (!alternate) {
        return fmt::format_to(ctx.out(), "TreeNode({})", n.value);
    }
    if (n.is_leaf()) {
        return fmt::format_to(ctx.out(), "TreeNode::Leaf({})", n.value);
    }
    return fmt::format_to(ctx.out(), "TreeNode::Branch({}, level={})", n.value, n.level());
}
