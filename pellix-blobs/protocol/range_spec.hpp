// What a transfer request asks for: chunk ranges of a root blob and of the
// children of the hash sequence it holds.
//
// Blob offsets: 0 is the root blob, i + 1 is child i of the root's hash
// sequence.
//
// `ChunkRangeSpec` (store/chunk_range_spec.hpp) is what is wanted of one
// blob: [] nothing, [0] all of it.
//
// `RangeSpecList` gives every blob offset a spec, run-length packed: entries
// (count, spec), where an entry's count is the number of offsets, after the
// start of the previous entry, that still take the previous spec (the empty
// spec before the first entry), and the last spec holds for every later
// offset without end. [(0, [0]), (1, [])] is the root alone, [(0, [0])] the
// root and every child.
//
// Plain values; any thread. The walk (`NonEmptySpecIter`) borrows its list.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "lattin-tree/chunk_ranges.hpp"
#include "lattin-tree/hash.hpp"
#include "pellix-blobs/store/chunk_range_spec.hpp"

namespace pellix::blobs {

struct RangeSpecEntry {
    uint64_t count = 0;
    ChunkRangeSpec spec;
    friend bool operator==(const RangeSpecEntry&, const RangeSpecEntry&) = default;
};

class RangeSpecList {
public:
    RangeSpecList() = default;
    explicit RangeSpecList(std::vector<RangeSpecEntry> entries) : entries_(std::move(entries)) {}

    // The canonical packing of per-blob ranges (the first for offset 0): an
    // empty spec is appended so that later offsets ask for nothing, runs of
    // equal specs become counts, and the count left at the end is dropped.
    static RangeSpecList from_ranges(std::span<const lattin::ChunkRanges> ranges);

    // (count, spec) of the first entry when the list is exactly
    // [(count, spec), (1, [])], the shape `from_ranges` gives one wanted blob.
    std::optional<std::pair<uint64_t, ChunkRangeSpec>> as_single() const;

    const std::vector<RangeSpecEntry>& entries() const { return entries_; }
    std::vector<RangeSpecEntry>& entries_mut() { return entries_; }
    bool empty() const { return entries_.empty(); }

    friend bool operator==(const RangeSpecList&, const RangeSpecList&) = default;

private:
    std::vector<RangeSpecEntry> entries_;
};

// Walks a list's offsets in rising order and yields each whose spec is not
// empty. A list whose last spec is not empty yields every later offset
// without end: the caller stops. Runs of offsets with the empty spec are
// stepped over at once, so a hostile count costs nothing. Never yields
// 2^64 - 1. Borrows the list, which must outlive it and stay unchanged.
class NonEmptySpecIter {
public:
    explicit NonEmptySpecIter(const RangeSpecList& list);

    struct Item {
        uint64_t offset;
        const ChunkRangeSpec* spec;
    };
    std::optional<Item> next();
    // The offset the next call starts from.
    uint64_t position() const { return pos_; }

private:
    const std::vector<RangeSpecEntry>* entries_;
    std::size_t next_entry_ = 0;
    uint64_t to_emit_ = 0;
    const ChunkRangeSpec* current_ = nullptr;  // null: the empty spec
    uint64_t pos_ = 0;
    bool done_ = false;
};

// One request: the root blob and what is wanted of it and its children.
struct FetchRequest {
    lattin::Hash hash;
    RangeSpecList ranges;

    // The root whole, nothing of any child: [(0, [0]), (1, [])].
    static FetchRequest whole_blob(const lattin::Hash& hash);
    // The root and every child whole: [(0, [0])].
    static FetchRequest whole_sequence(const lattin::Hash& hash);

    friend bool operator==(const FetchRequest&, const FetchRequest&) = default;
};

// Debug texts for logs: "[0, 16, 16]" and "[(1, [0]), (1, [])]". Lists from
// peers can be huge, so at most `kMaxQuotedItems` items are written, then
// "... (n more)".
inline constexpr std::size_t kMaxQuotedItems = 16;
std::string debug_text(const ChunkRangeSpec& spec);
std::string debug_text(const RangeSpecList& list);

}  // namespace pellix::blobs
