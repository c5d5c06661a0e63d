/*
 * Tests boundary lists with table cases and a randomised model. `values` and `list` convert
 * between plain integers and lists. Table cases cover cutting at a blob's end, splitting at a
 * node, the [0] form of "all" and the text form. A seeded random loop compares set algebra and
 * `add_range` with per-chunk membership over a small domain. A final case covers copies and moves
 * across inline and heap storage.
 */
#include "lattin-tree/chunk_ranges.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "lattin-tree/test_support.hpp"

namespace lattin {
namespace {

using V = std::vector<uint64_t>;

// Turns a view into plain integers, so that expected results can be written as integer lists.
V values(ChunkRangesRef r) {
    V v;
    for (ChunkNum c : r) {
        v.push_back(c.value);
    }
    return v;
}

// Builds a list from plain integers.
ChunkRanges list(const V& boundaries) {
    std::vector<ChunkNum> b;
    for (uint64_t x : boundaries) {
        b.emplace_back(x);
    }
    auto r = ChunkRanges::from_boundaries(b);
    // Uses `EXPECT` rather than `ASSERT`, so a bad table row records a failure and carries on with
    // an empty list instead of dereferencing none.
    EXPECT_TRUE(r.has_value());
    return r ? *r : ChunkRanges();
}

TEST(ChunkRanges, TruncateAtTheLastChunk) {
    struct Case {
        uint64_t size;
        V in;
        V out;
    };
    // Each row is checked through both the view and the owned truncation, which must agree. The
    // empty row checks that nothing is invented, and the size-0 rows check the cut at chunk 0: for
    // [3, 7], `i` = 0 and `b[0]` is not 0, so one boundary, [3], is kept.
    const Case cases[] = {
        {100000, {0}, {0}},
        {100000, {40}, {40}},
        {100000, {10, 20}, {10, 20}},
        {100000, {10, 20, 200, 300}, {10, 20, 200}},
        {100000, {90, 97}, {90, 97}},
        {100000, {90, 97, 99, 100}, {90}},
        {100000, {97, 100}, {97}},
        {100000, {200}, {200}},
        {100000, {50, 150}, {50}},
        {100000, {0, 1000}, {0}},
        {100000, {}, {}},
        {0, {0, 5}, {0}},
        {0, {3, 7}, {3}},
        {1024, {1, 2}, {1}},
    };
    for (const Case& c : cases) {
        const ChunkRanges r = list(c.in);
        // The input list and size are streamed so a failing row identifies itself.
        EXPECT_EQ(values(truncate_ranges(r, c.size)), c.out) << to_string(r) << " at " << c.size;
        ChunkRanges owned = r;
        truncate_ranges_owned(owned, c.size);
        EXPECT_EQ(values(owned), c.out) << to_string(r) << " at " << c.size;
    }
}

TEST(ChunkRanges, SplitAtANode) {
    struct Case {
        V in;
        uint64_t start;
        uint64_t mid;
        V left;
        V right;
    };
    // Row [3] at 2/3 traced: `i` = 0 and `b[0]` equals `mid` at an even index, so the right side
    // is [3]. That is a single boundary at or before `mid`, so it becomes [0]; the left side is
    // empty.
    const Case cases[] = {
        {{3, 5}, 0, 8, {3, 5}, {}},
        {{3, 5}, 0, 4, {3}, {3, 5}},
        {{3}, 2, 3, {}, {0}},
        {{3, 5}, 4, 5, {0}, {}},
        {{40}, 0, 64, {40}, {0}},
        {{0, 20}, 0, 16, {0}, {0, 20}},
        {{0}, 32, 48, {0}, {0}},
        {{10, 16, 20, 30}, 0, 16, {10}, {20, 30}},  // a range ending at mid
        {{}, 0, 16, {}, {}},
    };
    for (const Case& c : cases) {
        const ChunkRanges r = list(c.in);
        const auto [l, rr] = split_ranges(r, ChunkNum(c.start), ChunkNum(c.mid));
        EXPECT_EQ(values(l), c.left) << to_string(r) << " at " << c.start << "/" << c.mid;
        EXPECT_EQ(values(rr), c.right) << to_string(r) << " at " << c.start << "/" << c.mid;
    }
    const ChunkRanges r = list({40});
    // The node overload is checked against the same expectations as the explicit row for [40] at
    // mid 64.
    const auto [l, rr] = split_ranges(r, TreeNode(63));
    EXPECT_EQ(values(l), V{40});
    EXPECT_EQ(values(rr), V{0});
}

TEST(ChunkRanges, AllIsOnlyTheSingleZero) {
    EXPECT_TRUE(ChunkRanges::all().is_all());
    EXPECT_TRUE(is_all(ChunkRanges::all()));
    EXPECT_FALSE(list({0, 1000}).is_all());
    EXPECT_FALSE(list({1}).is_all());
    EXPECT_TRUE(ChunkRanges().is_empty());
    // Equal neighbours and decreasing neighbours are both rejected.
    EXPECT_FALSE(ChunkRanges::from_boundaries(std::vector{ChunkNum(3), ChunkNum(3)}).has_value());
    EXPECT_FALSE(ChunkRanges::from_boundaries(std::vector{ChunkNum(4), ChunkNum(3)}).has_value());
    EXPECT_TRUE(ChunkRanges::from_range(ChunkNum(5), ChunkNum(5)).is_empty());
}

TEST(ChunkRanges, TextForm) {
    EXPECT_EQ(to_string(ChunkRanges()), "RangeSet{}");
    EXPECT_EQ(to_string(list({5})), "RangeSet{5..}");
    EXPECT_EQ(to_string(list({0, 16, 40})), "RangeSet{0..16, 40..}");
    EXPECT_EQ(fmt::format("{}", list({1, 2})), "RangeSet{1..2}");
}

// Set algebra against a model over a bounded domain: chunks at or past the
// domain's end stand for "the open tail".
TEST(ChunkRanges, SetAlgebraMatchesAModel) {
    // Chunk 24 itself is also checked, so membership in any open tail is compared as well.
    constexpr uint64_t kDomain = 24;
    std::mt19937_64 rng(7);
    // Drawing through a `std::set` makes the boundaries sorted and distinct, so `list` always
    // succeeds. Up to five boundaries means both open tails (odd counts) and heap storage (three
    // or more) occur.
    auto random_list = [&] {
        std::set<uint64_t> b;
        const int n = static_cast<int>(rng() % 6);
        for (int i = 0; i < n; ++i) {
            b.insert(rng() % kDomain);
        }
        return list(V(b.begin(), b.end()));
    };
    auto members = [&](const ChunkRanges& r) {
        std::vector<bool> m(kDomain + 1);
        for (uint64_t c = 0; c <= kDomain; ++c) {
            m[c] = r.contains(ChunkNum(c));
        }
        return m;
    };
    // `test_scale` multiplies the 2000 iterations.
    for (int i = 0; i < 2000 * testing::test_scale(); ++i) {
        const ChunkRanges a = random_list();
        const ChunkRanges b = random_list();
        const auto ma = members(a);
        const auto mb = members(b);
        const ChunkRanges u = a | b;
        const ChunkRanges n = a & b;
        const ChunkRanges d = a - b;
        const auto mu = members(u);
        const auto mn = members(n);
        const auto md = members(d);
        for (uint64_t c = 0; c <= kDomain; ++c) {
            ASSERT_EQ(mu[c], ma[c] || mb[c]) << to_string(a) << " | " << to_string(b);
            ASSERT_EQ(mn[c], ma[c] && mb[c]) << to_string(a) << " & " << to_string(b);
            ASSERT_EQ(md[c], ma[c] && !mb[c]) << to_string(a) << " - " << to_string(b);
        }
        // Results are canonical: strictly increasing boundaries.
        for (const ChunkRanges* r : {&u, &n, &d}) {
            ASSERT_TRUE(ChunkRanges::from_boundaries(r->boundaries()).has_value());
        }
        ChunkRanges added = a;
        // `s` and `e` are drawn independently, so `s` ≥ `e` happens, and then `add_range` must add
        // nothing, just like an empty `from_range`.
        const uint64_t s = rng() % kDomain;
        const uint64_t e = rng() % kDomain;
        added.add_range(ChunkNum(s), ChunkNum(e));
        ASSERT_EQ(added, a | ChunkRanges::from_range(ChunkNum(s), ChunkNum(e)));
    }
    // Subtracting [2, 5) from everything reopens the tail at 5.
    EXPECT_EQ(ChunkRanges::all() - list({2, 5}), list({0, 2, 5}));
}

TEST(ChunkRanges, CopiesAndMovesKeepTheirBoundaries) {
    // Five boundaries put this list on the heap. The copy must survive the move, `truncate(2)`
    // must fall back to inline storage, and assigning a one-boundary list over a heap copy checks
    // that `assign` drops the old heap contents.
    ChunkRanges big = list({1, 2, 3, 4, 5});
    ChunkRanges copy = big;
    ChunkRanges moved = std::move(big);
    EXPECT_EQ(values(copy), (V{1, 2, 3, 4, 5}));
    EXPECT_EQ(values(moved), (V{1, 2, 3, 4, 5}));
    moved.truncate(2);
    EXPECT_EQ(values(moved), (V{1, 2}));
    ChunkRanges small = list({7});
    copy = small;
    EXPECT_EQ(values(copy), V{7});
}

}  // namespace
}  // namespace lattin
