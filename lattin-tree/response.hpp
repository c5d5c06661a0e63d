// The order and content of a verified-streaming response.
//
// A response to a request for some chunks of a blob is a pre-order walk of the
// chunk-level tree restricted to nodes whose ranges are not empty: a node of
// two chunk groups or more is sent as its 64-byte pair, followed by its
// subtrees; a subtree inside a chunk group that is wholly selected is sent as
// its data alone; any other node inside a group is sent as its pair followed
// by its subtrees, and a selected single chunk as its data. Items follow each
// other without framing: the receiver knows every item's kind and length from
// the blob's size and the request.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "lattin-tree/chunk_ranges.hpp"
#include "lattin-tree/fixed_stack.hpp"
#include "lattin-tree/hash.hpp"
#include "lattin-tree/post_order.hpp"
#include "lattin-tree/tree.hpp"

namespace lattin {

// The response walk over a borrowed view of truncated ranges (the view must
// outlive the walk). Nodes below level `min_full_level` whose view is [0] are
// yielded as one leaf. The encoder walks a tree of `kBlockSize` with
// `min_full_level` 0; the decoder a tree of block size 0 with
// `min_full_level` 4; both give the same item sequence on the wire.
class ResponseIterRef {
public:
    ResponseIterRef(LattinTree tree, ChunkRangesRef ranges, uint8_t min_full_level);
    std::optional<TreeItem> next();

private:
    struct Pending {
        TreeNode node;  // group level
        ChunkRangesRef ranges;
    };
    LattinTree tree_;
    uint8_t min_full_level_;
    TreeNode root_;
    TreeNode filled_;
    FixedStack<Pending, kMaxTreeDepth> stack_;
    FixedStack<TreeItem, 2> leaves_;
};

// The same walk owning its ranges, over a tree of block size 0 (the decoder's
// form). Movable; the ranges and the walk share one heap block so that the
// walk's views stay valid.
class ResponseIter {
public:
    // `ranges` should already be truncated at `size`.
    ResponseIter(uint64_t size, ChunkRanges ranges, uint8_t min_full_level);
    std::optional<TreeItem> next() { return state_->iter.next(); }

private:
    struct State {
        State(uint64_t size, ChunkRanges r, uint8_t min_full_level)
            : ranges(std::move(r)), iter(LattinTree(size, BlockSize{0}), ranges, min_full_level) {}
        ChunkRanges ranges;
        ResponseIterRef iter;
    };
    std::unique_ptr<State> state_;
};

// Encodes the selected part of one subtree held in memory into `out` (appended)
// and returns the subtree's hash: pairs in pre-order for every part of more
// than one chunk whose ranges are not empty (and not [0] below `min_level`),
// and with `emit_data` the bytes of every selected chunk.
Hash encode_selected_into_vec(ChunkNum start_chunk, std::span<const uint8_t> data, bool is_root,
                              ChunkRangesRef ranges, uint8_t min_level, bool emit_data,
                              std::vector<uint8_t>& out);

}  // namespace lattin
