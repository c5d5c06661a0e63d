/*
 * Checks the tree geometry against hand-worked numbers and against a model built from the tree's
 * shape: node arithmetic, counts at size edges and at the largest size a peer could announce,
 * pre-order outboard offsets, clamped leaf byte ranges, the post-order iterators and the debug
 * text forms. Most cases use a 100000-byte blob: 98 chunks in 7 groups of 16 chunks. Its
 * group-level tree has 4 leaves, root 3 (chunk-level 63) and filled size 7, and its last
 * group-level leaf (chunk-level 111) is a half leaf.
 */
#include "lattin-tree/tree.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <vector>

#include "lattin-tree/post_order.hpp"

namespace lattin {
namespace {

// Node 15 has four trailing ones, so it is level 4 and spans 16 chunks on each side of mid 16. The
// parent comes from bit level+1: 15 & 32 is 0, so 15 is a left child and its parent is 15 + 16 =
// 31. For 23, 23 & 16 is set, so its parent is 23 - 8 = 15.
TEST(TreeNode, LevelsChildrenAndParents) {
    const TreeNode n(15);
    EXPECT_EQ(n.level(), 4u);
    EXPECT_EQ(n.chunk_range_start(), ChunkNum(0));
    EXPECT_EQ(n.mid(), ChunkNum(16));
    EXPECT_EQ(n.chunk_range_end(), ChunkNum(32));
    EXPECT_EQ(n.left_child(), TreeNode(7));
    EXPECT_EQ(n.right_child(), TreeNode(23));
    EXPECT_EQ(n.parent(), TreeNode(31));
    EXPECT_EQ(TreeNode(23).parent(), TreeNode(15));
    EXPECT_EQ(TreeNode(6).level(), 0u);
    EXPECT_EQ(TreeNode(6).left_child(), std::nullopt);
    EXPECT_EQ(TreeNode(6).parent(), TreeNode(5));
    EXPECT_EQ(TreeNode(4).parent(), TreeNode(5));
    // UINT64_MAX >> 1 has 63 trailing ones; its parent would need a 64th bit, so parent() gives
    // none.
    EXPECT_EQ(TreeNode(UINT64_MAX >> 1).parent(), std::nullopt);  // level 63
}

TEST(TreeNode, RightDescendantAndRestrictedParent) {
    // 98 chunks at chunk level: F = 97. The right child of 95 is 111, which
    // lies outside, as do 103, 99 and 97; 96 is the result.
    const TreeNode filled = LattinTree(100000, BlockSize{0}).shifted().filled_size;
    // BlockSize{0} makes every chunk a group, so the 98 chunks give 49 group-level leaves and a
    // filled size of 2 * 49 - 1.
    EXPECT_EQ(filled, TreeNode(97));
    EXPECT_EQ(TreeNode(95).right_descendant(filled), TreeNode(96));
    EXPECT_EQ(TreeNode(63).right_descendant(filled), TreeNode(95));
    // The climb from 96 passes 97, 99, 103 and 111, all at or past 97, before it reaches 95.
    EXPECT_EQ(TreeNode(96).restricted_parent(filled), TreeNode(95));
    EXPECT_EQ(TreeNode(95).restricted_parent(filled), TreeNode(63));
    EXPECT_EQ(TreeNode(63).restricted_parent(filled), std::nullopt);
}

TEST(LattinTree, CountsAtTheEdges) {
    struct Case {
        uint64_t size;
        uint64_t chunks;
        uint64_t groups;
        uint64_t outboard;
        uint64_t root;
        uint64_t filled;
    };
    // Fields in order: size, chunks, groups, outboard bytes, group-level root and filled size. At
    // 16385 bytes a second group appears, and with it one 64-byte pair. At 32769 bytes a third
    // group makes a second group-level leaf, so the root moves to 1 and the filled size to 3.
    const Case cases[] = {
        {0, 0, 1, 0, 0, 1},         {1, 1, 1, 0, 0, 1},
        {16384, 16, 1, 0, 0, 1},    {16385, 17, 2, 64, 0, 1},
        {32768, 32, 2, 64, 0, 1},   {32769, 33, 3, 128, 1, 3},
        {100000, 98, 7, 384, 3, 7}, {1 << 20, 1024, 64, 63 * 64, 31, 63},
    };
    for (const Case& c : cases) {
        const LattinTree tree(c.size, kBlockSize);
        EXPECT_EQ(tree.chunks(), ChunkNum(c.chunks)) << c.size;
        EXPECT_EQ(tree.chunk_groups(), c.groups) << c.size;
        EXPECT_EQ(tree.outboard_size(), c.outboard) << c.size;
        EXPECT_EQ(tree.shifted().root, TreeNode(c.root)) << c.size;
        EXPECT_EQ(tree.shifted().filled_size, TreeNode(c.filled)) << c.size;
    }
    // Sizes a peer may announce must not wrap around.
    const LattinTree huge(UINT64_MAX, kBlockSize);
    // UINT64_MAX / 16384 leaves a remainder, so one partial group is added on top of UINT64_MAX >>
    // 14.
    EXPECT_EQ(huge.chunk_groups(), (UINT64_MAX >> 14) + 1);
    // This level-0 node ends at chunk 2^62, whose byte offset does not fit; chunks_to_bytes
    // saturates it to UINT64_MAX rather than wrapping.
    EXPECT_EQ(huge.leaf_byte_ranges(TreeNode((UINT64_MAX >> 2) - 1)).end, UINT64_MAX);
}

TEST(LattinTree, PreOrderOffsetsOfTheWorkedExample) {
    const LattinTree tree(100000, kBlockSize);
    // Pre-order of the 7-group tree is root 63, then 31 with its leaves 15 and 47, then 95 with
    // its leaf 79. 111 is a leaf whose mid, chunk 112, lies past the data. 7 lacks the four
    // trailing ones of the group level. 127 is group-level node 7, at the filled size.
    const std::pair<uint64_t, std::optional<uint64_t>> cases[] = {
        {63, 0},
        {31, 1},
        {15, 2},
        {47, 3},
        {95, 4},
        {79, 5},
        {111, std::nullopt},  // half leaf
        {7, std::nullopt},    // below the group level
        {127, std::nullopt},  // past the tree
    };
    for (const auto& [node, offset] : cases) {
        EXPECT_EQ(tree.pre_order_offset(TreeNode(node)), offset) << node;
    }
    // A blob of a single group has no pair, so node 15 is a half leaf. One byte more makes a
    // second group, and the pair gets offset 0.
    EXPECT_EQ(LattinTree(16384, kBlockSize).pre_order_offset(TreeNode(15)), std::nullopt);
    EXPECT_EQ(LattinTree(16385, kBlockSize).pre_order_offset(TreeNode(15)), 0u);
}

// Pre-order of the group-level BLAKE3 tree built straight from its shape:
// the node over groups [a, b) splits at the largest power of two below b - a.
void pre_order_model(uint64_t a, uint64_t b, BlockSize bs, std::vector<TreeNode>& out) {
    // A range of one group has no node of its own and so no pair.
    if (b - a < 2) {
        return;
    }
    // For [0, 7) the split is 0 + bit_floor(6) = 4. At block size 4 this gives node (4 << 4) - 1 =
    // 63, one less than the first chunk of the middle group.
    const uint64_t mid = a + std::bit_floor(b - a - 1);
    out.push_back(TreeNode(((mid << bs.chunk_log) - 1)));
    pre_order_model(a, mid, bs, out);
    pre_order_model(mid, b, bs, out);
}

TEST(LattinTree, PreOrderOffsetsMatchTheTreeShape) {
    for (uint8_t bs : {0, 1, 4}) {
        for (uint64_t groups = 1; groups <= 300; ++groups) {
            // Each group count is tried with a one-byte last group and with a full last group.
            for (uint64_t tail : {uint64_t{1}, BlockSize{bs}.bytes()}) {
                const uint64_t size = (groups - 1) * BlockSize{bs}.bytes() + tail;
                const LattinTree tree(size, BlockSize{bs});
                std::vector<TreeNode> order;
                pre_order_model(0, tree.chunk_groups(), BlockSize{bs}, order);
                ASSERT_EQ(order.size() * 64, tree.outboard_size());
                for (uint64_t i = 0; i < order.size(); ++i) {
                    ASSERT_EQ(tree.pre_order_offset(order[i]), i)
                        << "size " << size << " bs " << int{bs} << " node " << order[i];
                }
                // Every other group-level node below twice the group count
                // has no place in the outboard.
                uint64_t with_offset = 0;
                // The bound 2 * groups + 2 runs past the filled size, so the loop also checks that
                // nodes past the tree get no offset.
                for (uint64_t s = 0; s < 2 * tree.chunk_groups() + 2; ++s) {
                    with_offset += tree.pre_order_offset(tree.to_chunk_level(TreeNode(s))) ? 1 : 0;
                }
                ASSERT_EQ(with_offset, order.size()) << "size " << size;
            }
        }
    }
}

TEST(LattinTree, LeafByteRangesClampMidAndEnd) {
    const LattinTree tree(100000, kBlockSize);
    const auto last = tree.leaf_byte_ranges(TreeNode(111));
    // Leaf 111 (level 4) starts at chunk 96. Its mid, chunk 112, lies past the size, so mid and
    // end both clamp to 100000.
    EXPECT_EQ(last.start, 96u * 1024);
    EXPECT_EQ(last.mid, 100000u);
    EXPECT_EQ(last.end, 100000u);
    // Node 95 spans chunks 64 to 128 with mid 96; only its end is clamped.
    const auto inner = tree.leaf_byte_ranges(TreeNode(95));
    EXPECT_EQ(inner.start, 64u * 1024);
    EXPECT_EQ(inner.mid, 96u * 1024);
    EXPECT_EQ(inner.end, 100000u);
    // The start is not clamped.
    EXPECT_EQ(LattinTree(10, kBlockSize).leaf_byte_ranges(TreeNode(47)).start, 32u * 1024);
}

// Renders each post-order item as P<node> for a parent or L<start chunk>:<bytes> for a leaf, with
// a trailing r on the root.
std::vector<std::string> walk(uint64_t size) {
    std::vector<std::string> items;
    PostOrderChunkIter iter(LattinTree(size, kBlockSize));
    while (auto item = iter.next()) {
        if (const auto* p = std::get_if<ParentItem>(&*item)) {
            items.push_back(fmt::format("P{}{}", p->node.value, p->is_root ? "r" : ""));
        } else {
            const auto& l = std::get<LeafItem>(*item);
            items.push_back(
                fmt::format("L{}:{}{}", l.start_chunk.value, l.size, l.is_root ? "r" : ""));
        }
    }
    return items;
}

TEST(PostOrderChunkIter, ItemsInPostOrder) {
    using V = std::vector<std::string>;
    // The last group holds 100000 - 96 * 1024 = 1696 bytes. No P111 appears: the half leaf's lone
    // group comes right before its parent P95.
    EXPECT_EQ(walk(100000), (V{"L0:16384", "L16:16384", "P15", "L32:16384", "L48:16384", "P47",
                               "P31", "L64:16384", "L80:16384", "P79", "L96:1696", "P95", "P63r"}));
    // An empty blob is a single empty leaf, and that leaf is the root.
    EXPECT_EQ(walk(0), (V{"L0:0r"}));
    EXPECT_EQ(walk(16384), (V{"L0:16384r"}));
    EXPECT_EQ(walk(16385), (V{"L0:16384", "L16:1", "P15r"}));
}

TEST(PostOrderNodeIter, VisitsEveryNodeOnceChildrenFirst) {
    for (uint64_t leaves = 1; leaves <= 70; ++leaves) {
        // Root and filled size are computed from the leaf count the same way LattinTree::shifted
        // does.
        const TreeNode filled(2 * leaves - 1);
        const TreeNode root(leaves == 1 ? 0 : std::bit_ceil(leaves) - 1);
        PostOrderNodeIter iter(root, filled);
        std::vector<bool> seen(filled.value, false);
        uint64_t count = 0;
        while (auto n = iter.next()) {
            ASSERT_LT(*n, filled);
            ASSERT_FALSE(seen[n->value]) << n->value;
            if (n->level() > 0) {
                ASSERT_TRUE(seen[n->left_child()->value]);
                // A right child past the filled size is replaced by right_descendant, so that is
                // the node that must already have been seen.
                ASSERT_TRUE(seen[n->right_descendant(filled).value]);
            }
            seen[n->value] = true;
            ++count;
        }
        // Every number below the filled size is a node and must be visited exactly once.
        EXPECT_EQ(count, filled.value);
    }
}

// The plain ChunkNum form is the bare number and the alternate form is hex. The alternate TreeNode
// form tells a leaf from a branch by the low bit.
TEST(DebugText, ChunkNumAndTreeNode) {
    EXPECT_EQ(fmt::format("{}", ChunkNum(16)), "16");
    EXPECT_EQ(fmt::format("{:#}", ChunkNum(16)), "ChunkNum(0x10)");
    EXPECT_EQ(fmt::format("{}", TreeNode(15)), "TreeNode(15)");
    EXPECT_EQ(fmt::format("{:#}", TreeNode(15)), "TreeNode::Branch(15, level=4)");
    EXPECT_EQ(fmt::format("{:#}", TreeNode(6)), "TreeNode::Leaf(6)");
}

}  // namespace
}  // namespace lattin
