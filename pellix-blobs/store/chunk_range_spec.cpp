#include "pellix-blobs/store/chunk_range_spec.hpp"

#include <algorithm>
#include <optional>

namespace pellix::blobs {

using lattin::ChunkNum;
using lattin::ChunkRanges;

ChunkRangeSpec ChunkRangeSpec::from_chunk_ranges(lattin::ChunkRangesRef ranges) {
    std::vector<uint64_t> values;
    values.reserve(ranges.size());
    uint64_t prev = 0;
    for (const ChunkNum b : ranges) {
        values.push_back(b.value - prev);
        prev = b.value;
    }
    return ChunkRangeSpec(std::move(values));
}

ChunkRanges ChunkRangeSpec::to_chunk_ranges() const {
    // Canonical specs rise, so their ranges come out sorted and apart; any
    // other list (sums that wrap, pairs that overlap earlier ones) is sorted
    // once and merged in one pass, never range by range.
    struct Range {
        uint64_t start;
        uint64_t end;  // unused when open
        bool open;
        bool operator<(const Range& o) const { return start < o.start; }
    };
    std::vector<Range> ranges;
    ranges.reserve(values_.size() / 2 + 1);
    uint64_t boundary = 0;
    uint64_t start = 0;
    bool inside = false;
    for (const uint64_t v : values_) {
        boundary += v;  // modulo 2^64
        if (inside && start < boundary) ranges.push_back({start, boundary, false});
        start = boundary;
        inside = !inside;
    }
    if (inside) ranges.push_back({start, 0, true});
    if (!std::is_sorted(ranges.begin(), ranges.end())) std::stable_sort(ranges.begin(), ranges.end());
    std::vector<Range> merged;
    for (const Range& r : ranges) {
        if (!merged.empty() && merged.back().open) break;  // everything later lies inside
        if (!merged.empty() && r.start <= merged.back().end) {
            merged.back().open = r.open;
            merged.back().end = std::max(merged.back().end, r.end);
            continue;
        }
        merged.push_back(r);
    }
    std::vector<ChunkNum> boundaries;
    boundaries.reserve(merged.size() * 2);
    for (const Range& r : merged) {
        boundaries.emplace_back(r.start);
        if (!r.open) boundaries.emplace_back(r.end);
    }
    auto out = ChunkRanges::from_boundaries(boundaries);
    return out ? std::move(*out) : ChunkRanges();
}

}  // namespace pellix::blobs
