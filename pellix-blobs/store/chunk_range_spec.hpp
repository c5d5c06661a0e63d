// The compact form of a set of chunks, as transfer requests and progress
// events carry it: the first boundary, then each later boundary as its
// difference to the one before ({2..5, 9..} is 2, 3, 4). Read back, the
// running sums (modulo 2^64) are boundaries taken in pairs [start, end); a
// pair that does not rise adds nothing, an odd last boundary opens a range
// to the end. [] is nothing, [0] the whole blob. A plain value.
#pragma once

#include <cstdint>
#include <vector>

#include "lattin-tree/chunk_ranges.hpp"

namespace pellix::blobs {

class ChunkRangeSpec {
public:
    ChunkRangeSpec() = default;
    explicit ChunkRangeSpec(std::vector<uint64_t> values) : values_(std::move(values)) {}

    static ChunkRangeSpec from_chunk_ranges(lattin::ChunkRangesRef ranges);
    static ChunkRangeSpec all() { return ChunkRangeSpec({0}); }
    // Every list of values reads as some set: sorted and merged here, so
    // hostile input costs n log n, never more.
    lattin::ChunkRanges to_chunk_ranges() const;

    // No values (a spec whose values describe no chunk is not empty).
    bool is_empty() const { return values_.empty(); }
    const std::vector<uint64_t>& values() const { return values_; }
    std::vector<uint64_t>& values_mut() { return values_; }

    friend bool operator==(const ChunkRangeSpec&, const ChunkRangeSpec&) = default;

private:
    std::vector<uint64_t> values_;
};

}  // namespace pellix::blobs
