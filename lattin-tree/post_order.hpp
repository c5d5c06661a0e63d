// Tree items and the post-order walks that build outboards.
#pragma once

#include <optional>
#include <variant>

#include "lattin-tree/chunk_ranges.hpp"
#include "lattin-tree/fixed_stack.hpp"
#include "lattin-tree/tree.hpp"

namespace lattin {

// A node whose pair is sent, loaded or verified.
struct ParentItem {
    TreeNode node;  // chunk-level number
    bool is_root = false;
    bool left = true;         // the walk goes on into the left subtree
    bool right = true;        // ... and into the right subtree
    ChunkRangesRef ranges{};  // response walks: what applies below the node
    friend bool operator==(const ParentItem& a, const ParentItem& b) {
        return a.node == b.node && a.is_root == b.is_root && a.left == b.left && a.right == b.right;
    }
};

// A run of data: one chunk group (or the last, shorter one), or in response
// walks also a part of a group.
struct LeafItem {
    ChunkNum start_chunk;
    uint64_t size = 0;        // bytes
    bool is_root = false;     // the leaf is the whole blob
    ChunkRangesRef ranges{};  // response walks: what applies inside the leaf
    friend bool operator==(const LeafItem& a, const LeafItem& b) {
        return a.start_chunk == b.start_chunk && a.size == b.size && a.is_root == b.is_root;
    }
};

using TreeItem = std::variant<ParentItem, LeafItem>;

std::ostream& operator<<(std::ostream& os, const TreeItem& item);

// Every group-level node below the filled size, children before parents,
// left before right.
class PostOrderNodeIter {
public:
    PostOrderNodeIter(TreeNode root, TreeNode filled_size) : curr_(root), filled_(filled_size) {}
    std::optional<TreeNode> next();

private:
    enum class From : uint8_t { Parent, Left, Right, Done };
    void move_up();

    TreeNode curr_;
    TreeNode filled_;
    From from_ = From::Parent;
};

// The items of a blob's tree in post-order: each pair of chunk groups yields
// its left group, its right group, then its parent; branches follow their
// subtrees. A blob of one chunk group yields a single root leaf.
class PostOrderChunkIter {
public:
    explicit PostOrderChunkIter(LattinTree tree);
    std::optional<TreeItem> next();

private:
    LattinTree tree_;
    TreeNode root_;
    PostOrderNodeIter nodes_;
    FixedStack<TreeItem, 2> pending_;
};

}  // namespace lattin
