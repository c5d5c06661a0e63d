// Checksum finalisation, page visits and checksum verification of whole
// trees, multimap value subtrees included.
#include "tulm/btree/btree_walks.hpp"

#include <gtest/gtest.h>

#include "tulm/btree/multimap_table.hpp"
#include "tulm/testing/tree_test_support.hpp"

namespace tulm {
namespace {

using testing::Blob;
using testing::TreeHarness;

Bytes B(const Blob& b) { return Bytes(b.data(), b.size()); }
// Writes the key big-endian. For example, 258 becomes 00 00 00 00 00 00 01 02, so the byte order
// of keys matches their numeric order.
Blob key_of(uint64_t v) {
    Blob k(8);
    for (int i = 0; i < 8; ++i) k[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
    return k;
}

// The format uses 8-byte keys and values of open width.
const TreeFormat kFormat{8, std::nullopt, KeyOrder::Bytes};

// Picks the leaf or branch checksum by the page's type byte. value_or(0) only keeps the test
// running after a failed expectation.
Checksum checksum_of(const SharedPage& page, const TreeFormat& f) {
    auto sum = page.memory()[0] == LEAF ? leaf_checksum(page.memory(), page.get_page_number(), f.key_width, f.value_width)
                                        : branch_checksum(page.memory(), page.get_page_number(), f.key_width);
    EXPECT_TRUE(sum);
    return sum.value_or(0);
}

// Collects a copy of every trail, in the order the visitor sees them.
std::vector<PageTrail> trails_of(const PageManager& mem, const std::optional<TreeRoot>& root, const TreeFormat& f,
                                 bool multimap) {
    std::vector<PageTrail> out;
    auto r = visit_all_pages(mem, root, f, multimap, [&](const PageTrail& t) -> Result<void> {
        out.push_back(t);
        return {};
    });
    EXPECT_TRUE(r) << r.error().to_string();
    return out;
}

TEST(FinalizeChecksums, SingleLeafAndDeeperTrees) {
    TreeHarness t(512, kFormat);
    // An empty writer finalises to no root at all.
    auto empty = finalize_dirty_checksums(t.writer);
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->has_value());
    EXPECT_TRUE(*verify_page_checksums(*t.mem, std::nullopt, kFormat));

    ASSERT_TRUE(t.writer.insert(B(key_of(1)), B(Blob(10, 1))));
    auto leaf = finalize_dirty_checksums(t.writer);
    ASSERT_TRUE(leaf && *leaf);
    EXPECT_EQ((*leaf)->checksum, checksum_of(t.page((*leaf)->root), kFormat));

    // With 512-byte pages, 400 entries of 30-byte values need branches, so the tree grows deeper
    // than a single leaf.
    for (uint64_t i = 2; i < 400; ++i) ASSERT_TRUE(t.writer.insert(B(key_of(i)), B(Blob(30, uint8_t(i)))));
    auto root = finalize_dirty_checksums(t.writer);
    ASSERT_TRUE(root && *root);
    EXPECT_EQ(t.writer.get_root(), *root);
    // After the commit the pages are committed, and verification reads them as stored.
    ASSERT_TRUE(t.mem->non_durable_commit(*root, std::nullopt, std::nullopt, TransactionId(2)));
    auto ok = verify_page_checksums(*t.mem, *root, kFormat);
    ASSERT_TRUE(ok);
    EXPECT_TRUE(*ok);
    // Every slot and the root hold real checksums now.
    for (const auto& trail : trails_of(*t.mem, *root, kFormat, false)) {
        auto page = t.page(trail.back());
        if (page.memory()[0] != BRANCH) continue;
        BranchReader branch(page.memory(), 8);
        for (size_t i = 0; i <= branch.num_keys(); ++i) EXPECT_NE(*branch.child_checksum(i), DEFERRED_CHECKSUM);
    }

    // An unchanged tree comes back as it is without a page read.
    t.faults->fail_reads = true;
    t.mem->clear_read_cache();
    auto again = finalize_dirty_checksums(t.writer);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *root);
    t.faults->fail_reads = false;

    // One change below a committed tree: only its path is recomputed.
    ASSERT_TRUE(t.writer.insert(B(key_of(5)), B(Blob(30, 0xEE))));
    auto changed = finalize_dirty_checksums(t.writer);
    ASSERT_TRUE(changed && *changed);
    ASSERT_TRUE(t.mem->non_durable_commit(*changed, std::nullopt, std::nullopt, TransactionId(3)));
    EXPECT_TRUE(*verify_page_checksums(*t.mem, *changed, kFormat));
}

TEST(VerifyChecksums, DamageIsFalseAndReadFailureAnError) {
    TreeHarness t(512, kFormat);
    for (uint64_t i = 0; i < 400; ++i) ASSERT_TRUE(t.writer.insert(B(key_of(i)), B(Blob(30, uint8_t(i)))));
    t.commit();
    const auto root = t.writer.get_root();
    const auto trails = trails_of(*t.mem, root, kFormat, false);
    // The last trail is the rightmost leaf; a size of at least 3 means the path runs root, branch,
    // leaf.
    ASSERT_GE(trails.back().size(), 3u) << "want a tree of three levels";
    const PageNumber deep_leaf = trails.back().back();

    // Flipping one byte breaks the leaf's checksum; verification reports false, not an error.
    auto saved = t.damage(deep_leaf, [](MutBytes b) { b[5] ^= 1; });
    auto damaged = verify_page_checksums(*t.mem, root, kFormat);
    ASSERT_TRUE(damaged);
    EXPECT_FALSE(*damaged);
    t.restore(deep_leaf, saved);
    // A type byte of 0 is treated as damage too and gives false.
    saved = t.damage(deep_leaf, [](MutBytes b) { b[0] = 0; });
    damaged = verify_page_checksums(*t.mem, root, kFormat);
    ASSERT_TRUE(damaged);
    EXPECT_FALSE(*damaged);
    t.restore(deep_leaf, saved);
    EXPECT_TRUE(*verify_page_checksums(*t.mem, root, kFormat));

    t.faults->fail_reads = true;
    t.mem->clear_read_cache();
    // A failed read is the one case that gives an error rather than false.
    auto failed = verify_page_checksums(*t.mem, root, kFormat);
    EXPECT_FALSE(failed.has_value());
}

TEST(VisitAllPages, PreOrderTrails) {
    TreeHarness t(512, kFormat);
    EXPECT_TRUE(trails_of(*t.mem, std::nullopt, kFormat, false).empty());
    ASSERT_TRUE(t.writer.insert(B(key_of(0)), B(Blob(4, 0))));
    EXPECT_EQ(trails_of(*t.mem, t.writer.get_root(), kFormat, false).size(), 1u);
    // A root branch with three leaves: [root], [root, c0], [root, c1], [root, c2].
    uint64_t i = 1;
    // Inserts 40-byte values until the root is a branch with two keys, that is, with three leaves;
    // the assertion below bounds the loop.
    while (true) {
        ASSERT_TRUE(t.writer.insert(B(key_of(i++)), B(Blob(40, 1))));
        auto page = t.page(t.writer.get_root()->root);
        if (page.memory()[0] == BRANCH && BranchReader(page.memory(), 8).num_keys() == 2) break;
        ASSERT_LT(i, 200u);
    }
    const PageNumber root = t.writer.get_root()->root;
    auto page = t.page(root);
    BranchReader branch(page.memory(), 8);
    // This is pre-order: the root first, then each child in slot order.
    const std::vector<PageTrail> want = {{root},
                                         {root, *branch.child_page(0)},
                                         {root, *branch.child_page(1)},
                                         {root, *branch.child_page(2)}};
    EXPECT_EQ(trails_of(*t.mem, t.writer.get_root(), kFormat, false), want);
}

// ---------------------------------------------------------------------------
// Multimap tables: leaves whose values are collections, kind 1 inline or kind
// 3 a subtree of their own.

Blob subtree_value(const TreeRoot& root) {
    Blob v(SUBTREE_COLLECTION_LEN);
    v[0] = VALUE_COLLECTION_SUBTREE;
    root.write_to(v.data() + 1);
    return v;
}

struct Multimap {
    explicit Multimap(TreeHarness& t) : t(t) {}

    // A subtree of `n` 8-byte values, written by the running transaction.
    TreeRoot subtree(uint64_t n) {
        BtreeWriter tree(std::nullopt, value_subtree_format(8), t.mem, nullptr, t.freed);
        for (uint64_t i = 0; i < n; ++i) EXPECT_TRUE(tree.insert(B(key_of(i)), Bytes{}));
        return *tree.get_root();
    }

    TreeHarness& t;
};

TEST(MultimapWalks, FinaliseVerifyAndVisitSubtrees) {
    TreeHarness t(512, multimap_tree_format(8));
    Multimap m(t);
    // An inline collection: kind byte 1 followed by three value bytes; it references no pages.
    const Blob inline_value = {VALUE_COLLECTION_INLINE, 1, 2, 3};
    ASSERT_TRUE(t.writer.insert(B(key_of(1)), B(inline_value)));
    const TreeRoot big = m.subtree(150);
    ASSERT_TRUE(t.writer.insert(B(key_of(2)), B(subtree_value(big))));
    const TreeRoot small = m.subtree(3);
    ASSERT_TRUE(t.writer.insert(B(key_of(3)), B(subtree_value(small))));

    auto root = finalize_tree_and_subtree_checksums(*t.mem, t.writer.get_root(), 8, 8);
    ASSERT_TRUE(root && *root) << root.error().to_string();
    ASSERT_TRUE(t.mem->non_durable_commit(*root, std::nullopt, std::nullopt, TransactionId(2)));

    // The leaf now names each subtree with its final checksum.
    auto leaf = t.page((*root)->root);
    auto subtrees = multimap_value_subtrees(leaf, 8);
    ASSERT_TRUE(subtrees);
    // The inline collection of key 1 is skipped, so only the two subtree roots remain, in entry
    // order.
    ASSERT_EQ(subtrees->size(), 2u);
    EXPECT_EQ((*subtrees)[0].root, big.root);
    EXPECT_EQ((*subtrees)[0].length, 150u);
    // The leaf's stored checksum for `big` must equal one recomputed from big's root page.
    EXPECT_EQ((*subtrees)[0].checksum, checksum_of(t.page(big.root), value_subtree_format(8)));
    EXPECT_NE((*subtrees)[1].checksum, DEFERRED_CHECKSUM);
    EXPECT_EQ((*root)->checksum, checksum_of(leaf, multimap_tree_format(8)));
    auto ok = verify_tree_and_subtree_checksums(*t.mem, *root, 8, 8);
    ASSERT_TRUE(ok);
    EXPECT_TRUE(*ok);

    // The walk: the leaf, then every page of its subtrees in entry order,
    // with trails that start with the leaf's.
    const TreeFormat table{8, 8, KeyOrder::Bytes};
    const auto trails = trails_of(*t.mem, *root, table, true);
    std::vector<PageTrail> big_pages = trails_of(*t.mem, (*subtrees)[0], value_subtree_format(8), false);
    // The count is the table leaf, then every page of big, then one page for small, whose three
    // keys fit in a single leaf.
    ASSERT_EQ(trails.size(), 1 + big_pages.size() + 1);
    EXPECT_EQ(trails[0], PageTrail{(*root)->root});
    for (size_t i = 0; i < big_pages.size(); ++i) {
        PageTrail want{(*root)->root};
        want.insert(want.end(), big_pages[i].begin(), big_pages[i].end());
        EXPECT_EQ(trails[1 + i], want);
    }
    EXPECT_EQ(trails.back(), (PageTrail{(*root)->root, small.root}));

    // A damaged subtree page fails the verification of the whole table.
    const PageNumber sub_leaf = big_pages.back().back();
    // Damaging one leaf of a subtree is enough to make the whole table's verification false.
    auto saved = t.damage(sub_leaf, [](MutBytes b) { b[4] ^= 0xFF; });
    auto damaged = verify_tree_and_subtree_checksums(*t.mem, *root, 8, 8);
    ASSERT_TRUE(damaged);
    EXPECT_FALSE(*damaged);
    t.restore(sub_leaf, saved);

    // A later change of the leaf keeps the committed subtree's reference.
    ASSERT_TRUE(t.writer.insert(B(key_of(4)), B(inline_value)));
    auto changed = finalize_tree_and_subtree_checksums(*t.mem, t.writer.get_root(), 8, 8);
    ASSERT_TRUE(changed && *changed);
    auto again = multimap_value_subtrees(t.page((*changed)->root), 8);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *subtrees);
}

TEST(MultimapWalks, DamagedCollectionsAreCorrupted) {
    TreeHarness t(512, multimap_tree_format(8));
    ASSERT_TRUE(t.writer.insert(B(key_of(1)), B(Blob{VALUE_COLLECTION_INLINE, 9})));
    auto inline_only = multimap_value_subtrees(t.page(t.writer.get_root()->root), 8);
    ASSERT_TRUE(inline_only);
    EXPECT_TRUE(inline_only->empty());
    // The bad collections are an unknown kind, a subtree kind with only 3 bytes and an empty
    // value; each must be Corrupted.
    for (const Blob& bad : {Blob{2, 0}, Blob{VALUE_COLLECTION_SUBTREE, 1, 2}, Blob{}}) {
        TreeHarness d(512, multimap_tree_format(8));
        ASSERT_TRUE(d.writer.insert(B(key_of(1)), B(bad)));
        auto r = multimap_value_subtrees(d.page(d.writer.get_root()->root), 8);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is(StorageError::Kind::Corrupted));
        // With multimap set, the walk reaches the leaf's bad collection and fails.
        auto visited = visit_all_pages(*d.mem, d.writer.get_root(), TreeFormat{8, 8, KeyOrder::Bytes}, true,
                                       [](const PageTrail&) -> Result<void> { return {}; });
        EXPECT_FALSE(visited);
    }
}

}  // namespace
}  // namespace tulm
