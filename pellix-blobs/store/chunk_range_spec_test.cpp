#include "pellix-blobs/store/chunk_range_spec.hpp"

#include <gtest/gtest.h>

namespace pellix::blobs {
namespace {

using lattin::ChunkNum;
using lattin::ChunkRanges;

ChunkRanges ranges(std::vector<uint64_t> boundaries) {
    std::vector<ChunkNum> b;
    for (auto v : boundaries) b.emplace_back(v);
    return *ChunkRanges::from_boundaries(b);
}

TEST(ChunkRangeSpec, ValuesReadBackAsRanges) {
    const struct {
        std::vector<uint64_t> values;
        ChunkRanges expected;
    } cases[] = {
        {{}, ChunkRanges()},
        {{0}, ChunkRanges::all()},
        {{5, 0}, ChunkRanges()},  // a pair that does not rise adds nothing
        {{5, 3}, ranges({5, 8})},
        {{5}, ranges({5})},
        {{2, 3, 4}, ranges({2, 5, 9})},
        {{0, 10, 10}, ranges({0, 10, 20})},
        {{UINT64_MAX, 2}, ChunkRanges()},  // the end wraps below the start
        // Not canonical: [10, 15) and [7, 17), which overlap.
        {{10, 5, UINT64_MAX - 7, 10}, ranges({7, 17})},
        // [10, 15), then open from 3, which swallows it.
        {{10, 5, UINT64_MAX - 11}, ranges({3})},
        // [20, 30), [0, 5), [25, 40): out of order, merged.
        {{20, 10, UINT64_MAX - 29, 5, 20, 15}, ranges({0, 5, 20, 40})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ChunkRangeSpec(c.values).to_chunk_ranges(), c.expected);
    }
    EXPECT_EQ(ChunkRangeSpec::from_chunk_ranges(ranges({2, 5, 9})).values(), (std::vector<uint64_t>{2, 3, 4}));
    EXPECT_EQ(ChunkRangeSpec::from_chunk_ranges(ChunkRanges::all()), ChunkRangeSpec::all());
    EXPECT_TRUE(ChunkRangeSpec::from_chunk_ranges(ChunkRanges()).is_empty());
}

}  // namespace
}  // namespace pellix::blobs
