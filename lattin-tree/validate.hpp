// Which parts of a stored blob can be trusted.
//
// `valid_ranges` reports the chunk groups whose bytes hash, through the chain
// of outboard pairs, to the blob's root hash; `valid_outboard_ranges` the
// groups the outboard's pairs cover consistently from the root down, without
// reading data. Both yield whole groups in increasing order, each as soon as
// it is known, so a caller can stop early. A hash that does not match is not
// an error: the groups below it are simply not reported.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "lattin-tree/chunk_ranges.hpp"
#include "lattin-tree/fixed_stack.hpp"
#include "lattin-tree/hash.hpp"
#include "lattin-tree/io.hpp"
#include "lattin-tree/outboard.hpp"

namespace lattin {

// The validation walk without input or output, for callers whose reads must
// not block: `next` says what it needs (a pair, or bytes of the data), the
// caller fetches it and hands it over, and ranges come out as they are found.
// The ranges are borrowed and must outlive the walk. One caller at a time.
class ValidRangesWalk {
public:
    // With `with_data` the walk checks data (`valid_ranges`); without, only
    // the pairs (`valid_outboard_ranges`).
    ValidRangesWalk(const Hash& root, LattinTree tree, ChunkRangesRef ranges, bool with_data);

    // Load the pair of this chunk-level node and give it to `provide_pair`.
    struct NeedPair {
        TreeNode node;
    };
    // Read exactly `size` bytes at `offset` and give them to `provide_data`;
    // fewer bytes end the walk with an unexpected-end-of-file error.
    struct NeedData {
        uint64_t offset;
        uint64_t size;
    };
    struct Done {};
    using Step = std::variant<NeedPair, NeedData, ChunkRange, Done>;

    Step next();
    // The outboard's answer for the node of the last `NeedPair`.
    void provide_pair(const std::optional<HashPair>& pair);
    // The bytes of the last `NeedData`; the range they cover when they verify.
    std::optional<ChunkRange> provide_data(std::span<const uint8_t> data);
    // The bytes of the last `NeedData` are not there (a blob still arriving):
    // that range is not proven, and the walk goes on.
    void skip_data();

private:
    struct Task {
        bool is_test = false;  // test a byte range, or check a node
        bool is_root = false;
        Hash expected;
        TreeNode node;  // check: group-level node
        ChunkRangesRef ranges;
        uint64_t start = 0;  // test: bytes [start, end)
        uint64_t end = 0;
    };
    enum class Waiting : uint8_t { Nothing, Pair, Data };

    LattinTree tree_;
    TreeNode filled_;
    bool with_data_;
    Waiting waiting_ = Waiting::Nothing;
    FixedStack<Task, kMaxTreeDepth * 2> tasks_;
};

// The blocking form: a stream of valid ranges. An I/O error (of the outboard,
// of the data, or data shorter than the tree) is the last item.
class ValidRanges {
public:
    ValidRanges(Outboard& outboard, DataReader* data, ChunkRangesRef ranges);
    std::optional<std::expected<ChunkRange, IoError>> next();

private:
    Outboard& outboard_;
    DataReader* data_;
    ValidRangesWalk walk_;
    std::vector<uint8_t> buffer_;
    bool done_ = false;
};

// Both borrow their arguments for the life of the stream.
ValidRanges valid_ranges(Outboard& outboard, DataReader& data, ChunkRangesRef ranges);
ValidRanges valid_outboard_ranges(Outboard& outboard, ChunkRangesRef ranges);

}  // namespace lattin
