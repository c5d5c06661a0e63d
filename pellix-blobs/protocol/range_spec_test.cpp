/*
 * Tests the canonical packing of per-blob ranges, the single-blob shape check, the walk over
 * non-empty specs and the capped debug text. Each test is a table of cases checked in one loop.
 * Two helpers turn plain numbers into `ChunkRanges` and `RangeSpecList` values, so the expected
 * lists read like the header's notation.
 */
#include "pellix-blobs/protocol/range_spec.hpp"

#include <gtest/gtest.h>

namespace pellix::blobs {
namespace {

using lattin::ChunkNum;
using lattin::ChunkRanges;

// Boundary chunk numbers to `ChunkRanges`. The result of `from_boundaries` is dereferenced
// unchecked, so every boundary list passed here must be one it accepts.
ChunkRanges ranges(std::vector<uint64_t> boundaries) {
    std::vector<ChunkNum> b;
    for (auto v : boundaries) b.emplace_back(v);
    return *ChunkRanges::from_boundaries(b);
}

// Keeps the entries exactly as written, with no packing, so tests can also build lists that are
// not canonical.
RangeSpecList list(std::vector<std::pair<uint64_t, std::vector<uint64_t>>> entries) {
    std::vector<RangeSpecEntry> out;
    for (auto& [count, values] : entries) out.push_back({count, ChunkRangeSpec(values)});
    return RangeSpecList(std::move(out));
}

// Trace of {none, all, all}: offset 0 keeps the empty spec that holds before the first entry, so
// [0] starts 1 offset later. The appended empty spec starts after offsets 1 and 2, giving count 2.
// {none, none} is empty all the way, and once the trailing count is dropped nothing is left.
TEST(RangeSpecList, PacksPerBlobRangesCanonically) {
    const ChunkRanges none, all = ChunkRanges::all(), from16 = ranges({16});
    const struct {
        std::vector<ChunkRanges> per_blob;
        RangeSpecList expected;
    } cases[] = {
        {{all}, list({{0, {0}}, {1, {}}})},
        {{none, all, all}, list({{1, {0}}, {2, {}}})},
        {{none, none}, RangeSpecList()},
        {{}, RangeSpecList()},
        {{all, all, from16}, list({{0, {0}}, {2, {16}}, {1, {}}})},
        {{none, none, all, from16}, list({{2, {0}}, {1, {16}}, {1, {}}})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RangeSpecList::from_ranges(c.per_blob), c.expected) << debug_text(c.expected);
    }
    // `as_single` accepts only the exact shape [(count, spec), (1, [])]. The three rejects below
    // lack the closing empty entry, close with count 2, and have three entries.
    auto single = list({{2, {0}}, {1, {}}}).as_single();
    ASSERT_TRUE(single.has_value());
    EXPECT_EQ(single->first, 2u);
    EXPECT_EQ(single->second, ChunkRangeSpec::all());
    EXPECT_FALSE(list({{0, {0}}}).as_single());
    EXPECT_FALSE(list({{0, {0}}, {2, {}}}).as_single());
    EXPECT_FALSE(list({{0, {0}}, {1, {4}}, {1, {}}}).as_single());
}

TEST(NonEmptySpecIter, YieldsTheSelectedOffsetsInOrder) {
    // big is 2^64 - 3, so the walk yields big and big + 1 (2^64 - 2) and then ends, because 2^64 -
    // 1 is never yielded. In "past the end" the only spec starts at 2^64 - 1, so nothing comes.
    const uint64_t big = UINT64_MAX - 2;
    const struct {
        const char* name;
        RangeSpecList list;
        std::vector<std::pair<uint64_t, std::vector<uint64_t>>> expected;
        // In "count 0 covers nothing", [2] starts at the same offset as [1] and replaces it, so
        // offset 0 yields [2].
        bool ends;  // false: yields on after the expected ones
    } cases[] = {
        {"empty list", RangeSpecList(), {}, true},
        {"all empty", list({{0, {}}, {4, {}}}), {}, true},
        {"whole sequence", list({{0, {0}}}), {{0, {0}}, {1, {0}}, {2, {0}}}, false},
        {"whole blob", list({{0, {0}}, {1, {}}}), {{0, {0}}}, true},
        {"skip 3", list({{3, {0}}}), {{3, {0}}, {4, {0}}}, false},
        {"count 0 covers nothing", list({{0, {1}}, {0, {2}}, {1, {}}}), {{0, {2}}}, true},
        {"children only", list({{1, {0}}, {1, {16}}, {1, {}}}), {{1, {0}}, {2, {16}}}, true},
        {"gap", list({{0, {0}}, {1, {}}, {5, {7}}}), {{0, {0}}, {6, {7}}, {7, {7}}}, false},
        {"non-empty spec of no chunk", list({{0, {5, 0}}, {1, {}}}), {{0, {5, 0}}}, true},
        // Hostile counts are stepped over at once, and 2^64 - 1 never comes.
        {"near the end", list({{big, {0}}}), {{big, {0}}, {big + 1, {0}}}, true},
        {"past the end", list({{UINT64_MAX, {0}}}), {}, true},
        {"huge gap", list({{0, {0}}, {1, {}}, {uint64_t{1} << 62, {3}}}), {{0, {0}}, {(uint64_t{1} << 62) + 1, {3}}},
         false},
    };
    for (const auto& c : cases) {
        NonEmptySpecIter it(c.list);
        for (const auto& [offset, values] : c.expected) {
            auto item = it.next();
            ASSERT_TRUE(item.has_value()) << c.name;
            EXPECT_EQ(item->offset, offset) << c.name;
            EXPECT_EQ(item->spec->values(), values) << c.name;
            // After each item the walk's position is one past the offset it yielded.
            EXPECT_EQ(it.position(), offset + 1) << c.name;
        }
        // One more call tells an ended walk from one that goes on for ever.
        EXPECT_EQ(it.next().has_value(), !c.ends) << c.name;
    }
}

TEST(RangeSpecList, DebugTextsQuoteAtMostAFewItems) {
    // 1000 values with only `kMaxQuotedItems` (16) quoted leave 1000 - 16 = 984 for the "more"
    // note.
    std::vector<uint64_t> values(1000, 7);
    const std::string text = debug_text(list({{0, values}, {1, {}}}));
    EXPECT_LT(text.size(), 200u);
    EXPECT_NE(text.find("... (984 more)"), std::string::npos);
    EXPECT_EQ(debug_text(list({{1, {0}}, {1, {}}})), "[(1, [0]), (1, [])]");
}

}  // namespace
}  // namespace pellix::blobs
