/*
 * Implements owned chunk boundary lists and the operations the tree walks use on them. Up to two
 * boundaries are stored in `inline_`, and all of them move into `heap_` when a third is pushed;
 * `data()` picks `heap_` whenever it is non-empty. Union, intersection and difference merge two
 * sorted lists in a single pass. `split_ranges` and `truncate_ranges` find their cut with a binary
 * search and return subspans of the caller's list, or the static `kAll` list when a side is wholly
 * covered. `to_string` pairs boundaries into ranges for logs and `fmt`.
 */
#include "lattin-tree/chunk_ranges.hpp"

#include <algorithm>

namespace lattin {
namespace {

// The list [0] that normalised views point into.
constexpr ChunkNum kAllBoundaries[1] = {ChunkNum(0)};
// Static storage, so views that `split_ranges` returns pointing here stay valid for the whole
// program, not just for as long as some temporary list lives.
constexpr ChunkRangesRef kAll(kAllBoundaries, 1);

}  // namespace

ChunkRanges& ChunkRanges::operator=(const ChunkRanges& other) {
    // The self check matters because `assign` clears this object's `heap_` before reading
    // `other`'s boundaries, which would then read a cleared vector.
    if (this != &other) {
        assign(other.boundaries());
    }
    return *this;
}

// The moved-from list is left empty. `inline_` is copied because a two-element array has no
// cheaper move.
ChunkRanges::ChunkRanges(ChunkRanges&& other) noexcept
    : inline_(other.inline_), heap_(std::move(other.heap_)), size_(other.size_) {
    // A moved-from vector is only valid, not guaranteed empty. Clearing it keeps `heap_.empty()`
    // meaning "inline storage in use", which is what `data()` relies on.
    other.heap_.clear();
    other.size_ = 0;
}

ChunkRanges& ChunkRanges::operator=(ChunkRanges&& other) noexcept {
    if (this != &other) {
        inline_ = other.inline_;
        heap_ = std::move(other.heap_);
        size_ = other.size_;
        other.heap_.clear();
        other.size_ = 0;
    }
    return *this;
}

// Resetting `size_` and `heap_` first makes `push_back` refill `inline_` and spill to `heap_` only
// if a third boundary arrives, so the storage rule holds after a copy.
void ChunkRanges::assign(ChunkRangesRef boundaries) {
    heap_.clear();
    size_ = 0;
    for (ChunkNum b : boundaries) {
        push_back(b);
    }
}

// Keeps the rule that `heap_` is non-empty exactly when more than two boundaries are held.
void ChunkRanges::push_back(ChunkNum boundary) {
    if (heap_.empty()) {
        if (size_ < inline_.size()) {
            inline_[size_++] = boundary;
            return;
        }
        // On the third push the two inline boundaries are copied over first, so `heap_` holds the
        // whole list in order. For example, [3, 5] followed by a push of 9 gives `heap_` = [3, 5,
        // 9] and `size_` = 3.
        heap_.assign(inline_.begin(), inline_.begin() + static_cast<std::ptrdiff_t>(size_));
    }
    heap_.push_back(boundary);
    ++size_;
}

void ChunkRanges::truncate(std::size_t len) {
    if (len >= size_) {
        return;
    }
    if (!heap_.empty()) {
        // Shrinking to two or fewer moves the survivors back inline and clears `heap_`, restoring
        // the storage rule. For example, [1, 2, 3, 4, 5] truncated to 2 leaves [1, 2] in
        // `inline_`.
        if (len <= inline_.size()) {
            std::copy(heap_.begin(), heap_.begin() + static_cast<std::ptrdiff_t>(len),
                      inline_.begin());
            heap_.clear();
        } else {
            heap_.resize(len);
        }
    }
    size_ = len;
}

ChunkRanges ChunkRanges::from_range(ChunkNum start, ChunkNum end) {
    ChunkRanges r;
    // Without this check, [5, 5) would become the boundaries [5, 5], which are not strictly
    // increasing.
    if (start < end) {
        r.push_back(start);
        r.push_back(end);
    }
    return r;
}

ChunkRanges ChunkRanges::from_start(ChunkNum start) {
    ChunkRanges r;
    r.push_back(start);
    return r;
}

std::optional<ChunkRanges> ChunkRanges::from_boundaries(std::span<const ChunkNum> boundaries) {
    // Any neighbour that is not strictly larger rejects the list, so [3, 3] and [4, 3] both give
    // none. Empty and one-element spans pass.
    for (std::size_t i = 1; i < boundaries.size(); ++i) {
        if (!(boundaries[i - 1] < boundaries[i])) {
            return std::nullopt;
        }
    }
    ChunkRanges r;
    r.assign(boundaries);
    return r;
}

bool ChunkRanges::contains(ChunkNum chunk) const {
    const auto b = boundaries();
    // `upper_bound` counts the boundaries at or below `chunk`, and an odd count means the last one
    // crossed opened a range. With [0, 16, 40]: chunk 15 gives 1 (inside), chunk 16 gives 2
    // (outside), and chunk 50 gives 3 (inside the open tail).
    const auto at_most = std::upper_bound(b.begin(), b.end(), chunk) - b.begin();
    return at_most % 2 == 1;
}

// Walks both lists' boundaries in order and keeps those where `op` of the two
// memberships changes.
template <class Op>
ChunkRanges ChunkRanges::combine(ChunkRangesRef a, ChunkRangesRef b, Op op) {
    ChunkRanges out;
    std::size_t i = 0;
    std::size_t j = 0;
    bool in_a = false;
    bool in_b = false;
    bool in_out = false;
    while (i < a.size() || j < b.size()) {
        // `x` is the smallest boundary not yet consumed from either list. When both lists hold it,
        // both memberships flip in the same step, so a range ending in `a` where one starts in `b`
        // leaves no boundary in between.
        const ChunkNum x = (j == b.size() || (i < a.size() && a[i] <= b[j])) ? a[i] : b[j];
        if (i < a.size() && a[i] == x) {
            in_a = !in_a;
            ++i;
        }
        if (j < b.size() && b[j] == x) {
            in_b = !in_b;
            ++j;
        }
        // A boundary is written only when the combined membership changes, so the output is
        // strictly increasing and holds no empty ranges. For a = [2, 5] and b = [5, 8] under
        // union: 2 is pushed, at 5 the result stays true and nothing is pushed, and 8 is pushed,
        // giving [2, 8].
        if (op(in_a, in_b) != in_out) {
            in_out = !in_out;
            out.push_back(x);
        }
    }
    return out;
}

ChunkRanges ChunkRanges::operator|(const ChunkRanges& other) const {
    return combine(*this, other, [](bool a, bool b) { return a || b; });
}

ChunkRanges ChunkRanges::operator&(const ChunkRanges& other) const {
    return combine(*this, other, [](bool a, bool b) { return a && b; });
}

ChunkRanges ChunkRanges::operator-(const ChunkRanges& other) const {
    return combine(*this, other, [](bool a, bool b) { return a && !b; });
}

void ChunkRanges::add_range(ChunkNum start, ChunkNum end) {
    // Going through union merges overlapping or touching ranges; [0, 4] plus [4, 6) becomes [0,
    // 6].
    if (start < end) {
        *this |= from_range(start, end);
    }
}

bool operator==(const ChunkRanges& a, const ChunkRanges& b) {
    // Comparing boundaries matches set equality only because every constructor and operation keeps
    // lists strictly increasing and without empty ranges.
    return std::ranges::equal(a.boundaries(), b.boundaries());
}

bool is_empty(ChunkRangesRef ranges) {
    return ranges.empty();
}

bool is_all(ChunkRangesRef ranges) {
    // [0, 1000] does not count: it covers only the first 1000 chunks.
    return ranges.size() == 1 && ranges[0].value == 0;
}

std::pair<ChunkRangesRef, ChunkRangesRef> split_ranges(ChunkRangesRef b, ChunkNum start,
                                                       ChunkNum mid) {
    if (b.empty()) {
        return {b, b};
    }
    const std::size_t k = b.size();
    // `i` is the first boundary at or after `mid`, and the left side keeps everything before it.
    // For [3, 5] with mid 4: `i` = 1 and `b[1]` is not `mid`; `i` is odd, so the right side is
    // `subspan(0)` = [3, 5].
    const std::size_t i =
        static_cast<std::size_t>(std::lower_bound(b.begin(), b.end(), mid) - b.begin());
    ChunkRangesRef left = b.first(i);
    ChunkRangesRef right;
    if (i < k && b[i] == mid) {
        // A range starts at mid (even i) and goes right whole, or ends at mid
        // (odd i) and the end stays behind on both sides.
        right = i % 2 == 0 ? b.subspan(i) : b.subspan(i + 1);
    } else if (i % 2 == 1) {
        // mid lies inside the range that starts at b[i - 1]: the right side
        // repeats that start.
        right = b.subspan(i - 1);
    } else {
        right = b.subspan(i);
    }
    // A lone boundary at or before the child's first chunk means the child is covered from its
    // start on. Swapping in `kAll` lets `is_all` recognise it. For [0, 20] split at start 0 and
    // mid 16, the left side [0] becomes `kAll`.
    if (left.size() == 1 && left[0] <= start) {
        left = kAll;
    }
    if (right.size() == 1 && right[0] <= mid) {
        right = kAll;
    }
    return {left, right};
}

std::pair<ChunkRangesRef, ChunkRangesRef> split_ranges(ChunkRangesRef ranges, TreeNode node) {
    return split_ranges(ranges, node.chunk_range_start(), node.mid());
}

namespace {

// Returns the length of the prefix to keep. An empty list stays empty. For size 0, `chunks` is
// taken as 0 and `last` becomes chunk 0.
std::size_t truncated_len(ChunkRangesRef b, uint64_t size) {
    const std::size_t k = b.size();
    if (k == 0) {
        return 0;
    }
    const uint64_t chunks = ChunkNum::chunks(size).value;
    const ChunkNum last(chunks == 0 ? 0 : chunks - 1);
    // For example, if `last` were 97 with b = [90, 97, 99, 100]: `i` = 1 and `b[1]` equals `last`
    // at an odd index with `i + 1` ≠ 4, so 1 is returned and the result is [90].
    const std::size_t i =
        static_cast<std::size_t>(std::lower_bound(b.begin(), b.end(), last) - b.begin());
    if (i < k && b[i] == last) {
        if (i % 2 == 0) {
            return i + 1;  // the range starting at the last chunk becomes open
        }
        return i + 1 == k ? k : i;  // a later range reopens the one ending at it
    }
    if (i % 2 == 1) {
        return i;  // the last chunk lies inside a range: it becomes open
    }
    return i == k ? k : i + 1;  // the next range start, past the end, becomes open
}

}  // namespace

ChunkRangesRef truncate_ranges(ChunkRangesRef ranges, uint64_t size) {
    // The result views the caller's list and is only valid while that list lives.
    return ranges.first(truncated_len(ranges, size));
}

void truncate_ranges_owned(ChunkRanges& ranges, uint64_t size) {
    // Cuts in place; a result of two or fewer boundaries moves back to inline storage.
    ranges.truncate(truncated_len(ranges, size));
}

std::string to_string(ChunkRangesRef ranges) {
    std::string s = "RangeSet{";
    // Steps by two to pair each start with its end; with an odd count, the last start prints as an
    // open range "start..".
    for (std::size_t i = 0; i < ranges.size(); i += 2) {
        if (i > 0) {
            s += ", ";
        }
        if (i + 1 < ranges.size()) {
            s += fmt::format("{}..{}", ranges[i], ranges[i + 1]);
        } else {
            s += fmt::format("{}..", ranges[i]);
        }
    }
    s += "}";
    return s;
}

std::ostream& operator<<(std::ostream& os, const ChunkRanges& ranges) {
    return os << to_string(ranges);
}

}  // namespace lattin
