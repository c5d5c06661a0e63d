// Sets of chunks of one blob, kept as a sorted list of boundaries.
//
// Boundaries at even positions start a range, those at odd positions end it;
// an odd count leaves the last range open to the end of the blob. [0] is the
// whole blob and the only form the tree walks recognise as "everything".
// Splitting at a node and truncating at a blob's end are binary searches that
// return views (`ChunkRangesRef`) into the list, so the walks never copy it;
// a view stays valid as long as the list it points into.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "lattin-tree/tree.hpp"

namespace lattin {

// A read-only view of a boundary list (a whole list or a run of one).
using ChunkRangesRef = std::span<const ChunkNum>;

// One half-open range of chunks [start, end).
struct ChunkRange {
    ChunkNum start;
    ChunkNum end;
    friend bool operator==(const ChunkRange&, const ChunkRange&) = default;
};

// An owned boundary list. Up to two boundaries (one range) live inline.
class ChunkRanges {
public:
    ChunkRanges() = default;
    ChunkRanges(const ChunkRanges& other) { assign(other.boundaries()); }
    ChunkRanges& operator=(const ChunkRanges& other);
    ChunkRanges(ChunkRanges&& other) noexcept;
    ChunkRanges& operator=(ChunkRanges&& other) noexcept;
    ~ChunkRanges() = default;

    static ChunkRanges all() { return from_start(ChunkNum(0)); }
    static ChunkRanges empty() { return {}; }
    // [start, end); empty when start is not below end.
    static ChunkRanges from_range(ChunkNum start, ChunkNum end);
    // [start, infinity).
    static ChunkRanges from_start(ChunkNum start);
    // A list given as boundaries; none unless they are strictly increasing.
    static std::optional<ChunkRanges> from_boundaries(std::span<const ChunkNum> boundaries);

    ChunkRangesRef boundaries() const { return {data(), size_}; }
    operator ChunkRangesRef() const { return boundaries(); }  // NOLINT: a list is its view

    bool is_empty() const { return size_ == 0; }
    bool is_all() const { return size_ == 1 && data()[0].value == 0; }
    bool contains(ChunkNum chunk) const;

    // Set algebra on boundary lists.
    ChunkRanges operator|(const ChunkRanges& other) const;
    ChunkRanges operator&(const ChunkRanges& other) const;
    ChunkRanges operator-(const ChunkRanges& other) const;
    ChunkRanges& operator|=(const ChunkRanges& other) { return *this = *this | other; }
    ChunkRanges& operator&=(const ChunkRanges& other) { return *this = *this & other; }
    ChunkRanges& operator-=(const ChunkRanges& other) { return *this = *this - other; }
    // Adds [start, end); adds nothing when start is not below end.
    void add_range(ChunkNum start, ChunkNum end);

    // Keeps the first `len` boundaries.
    void truncate(std::size_t len);

    friend bool operator==(const ChunkRanges& a, const ChunkRanges& b);

private:
    const ChunkNum* data() const { return heap_.empty() ? inline_.data() : heap_.data(); }
    template <class Op>
    static ChunkRanges combine(ChunkRangesRef a, ChunkRangesRef b, Op op);
    void assign(ChunkRangesRef boundaries);
    void push_back(ChunkNum boundary);

    std::array<ChunkNum, 2> inline_{};
    std::vector<ChunkNum> heap_;  // in use (non-empty) once a third boundary arrives
    std::size_t size_ = 0;
};

bool is_empty(ChunkRangesRef ranges);
// Exactly the one boundary 0.
bool is_all(ChunkRangesRef ranges);

// Divides a view between the left child (chunks [start, mid)) and the right
// child (chunks from mid) of a node. A child that receives a single boundary
// at or before its first chunk receives [0] instead.
std::pair<ChunkRangesRef, ChunkRangesRef> split_ranges(ChunkRangesRef ranges, ChunkNum start,
                                                       ChunkNum mid);
// The same at a node's own start and mid chunk.
std::pair<ChunkRangesRef, ChunkRangesRef> split_ranges(ChunkRangesRef ranges, TreeNode node);

// Cuts a list at the last chunk of a blob of `size` bytes: the range that
// reaches or passes the last chunk becomes open and later ones disappear, so a
// request for anything past the end asks for the last chunk. A non-empty list
// stays non-empty.
ChunkRangesRef truncate_ranges(ChunkRangesRef ranges, uint64_t size);
void truncate_ranges_owned(ChunkRanges& ranges, uint64_t size);

// "RangeSet{0..16, 40..}".
std::string to_string(ChunkRangesRef ranges);
std::ostream& operator<<(std::ostream& os, const ChunkRanges& ranges);

}  // namespace lattin

template <>
struct fmt::formatter<lattin::ChunkRanges> : fmt::formatter<std::string_view> {
    fmt::format_context::iterator format(const lattin::ChunkRanges& r,
                                         fmt::format_context& ctx) const {
        const std::string text = lattin::to_string(r);
        return fmt::formatter<std::string_view>::format(text, ctx);
    }
};
