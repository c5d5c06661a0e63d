/*
 * Implements the pre-order response walk and the in-memory encoder. ResponseIterRef keeps a stack
 * of group-level nodes, each with the ranges view that applies below it. It pops one node per call
 * and pushes the children right before left. A group-level leaf over two runs yields its pair at
 * once and queues its data runs on a second stack, which next empties first.
 * encode_selected_into_vec writes the same layout recursively: it reserves each pair before its
 * children and fills it in once both halves are hashed.
 */
#include "lattin-tree/response.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/panic.hpp"

namespace lattin {

ResponseIterRef::ResponseIterRef(LattinTree tree, ChunkRangesRef ranges, uint8_t min_full_level)
    : tree_(tree), min_full_level_(min_full_level) {
    const auto shifted = tree.shifted();
    root_ = shifted.root;
    filled_ = shifted.filled_size;
    stack_.push({root_, ranges});
}

std::optional<TreeItem> ResponseIterRef::next() {
    if (!leaves_.empty()) {
        return leaves_.pop();
    }
    if (stack_.empty()) {
        return std::nullopt;
    }
    const auto [s, v] = stack_.pop();
    const TreeNode n = tree_.to_chunk_level(s);
    const unsigned level = n.level();
    const ChunkNum start = n.chunk_range_start();
    const ChunkNum mid = n.mid();
    // The range of the last node can run past the blob, so the end is clipped to the blob's size.
    const uint64_t end_bytes = std::min(tree_.size(), n.chunk_range_end().to_bytes());
    const bool is_root = s == root_;
    // A fully selected subtree below min_full_level goes out as data alone. With min_full_level 4,
    // node 7 (chunks 0 to 15) under [0] yields L0:16384.
    if (is_all(v) && level < min_full_level_) {
        return LeafItem{start, end_bytes - start.to_bytes(), is_root, v};
    }
    if (!s.is_leaf()) {
        // Right is pushed before left so that the left side pops first, which keeps the walk in
        // pre-order.
        const auto [l, r] = split_ranges(v, start, mid);
        if (!r.empty()) {
            stack_.push({s.right_descendant(filled_), r});
        }
        if (!l.empty()) {
            stack_.push({*s.left_child(), l});
        }
        return ParentItem{n, is_root, !l.empty(), !r.empty(), v};
    }
    // The right half starts at or past the end of the blob, so the node is sent as one run with no
    // pair.
    if (mid.to_bytes() >= tree_.size()) {
        return LeafItem{start, end_bytes - start.to_bytes(), is_root, v};  // half leaf
    }
    // Example: 100000 bytes, ranges from chunk 97. Node 96 splits at chunk 97, the left view is
    // empty, and only L97 is queued, with 100000 − 99328 = 672 bytes.
    const auto [l, r] = split_ranges(v, start, mid);
    if (!r.empty()) {
        leaves_.push(LeafItem{mid, end_bytes - mid.to_bytes(), false, r});
    }
    if (!l.empty()) {
        leaves_.push(LeafItem{start, kChunkSize << level, false, l});
    }
    return ParentItem{n, is_root, !l.empty(), !r.empty(), v};
}

ResponseIter::ResponseIter(uint64_t size, ChunkRanges ranges, uint8_t min_full_level)
    : state_(std::make_unique<State>(size, std::move(ranges), min_full_level)) {}

Hash encode_selected_into_vec(ChunkNum start_chunk, std::span<const uint8_t> data, bool is_root,
                              ChunkRangesRef ranges, uint8_t min_level, bool emit_data,
                              std::vector<uint8_t>& out) {
    if (data.size() <= kChunkSize) {
        if (emit_data && !ranges.empty()) {
            out.insert(out.end(), data.begin(), data.end());
        }
        return hash_subtree(start_chunk, data, is_root);
    }
    const uint64_t chunks = ChunkNum::chunks(data.size()).value;
    // Level of the top split. 16384 bytes are 16 chunks: bit_width(15) − 1 = 3, so the left half
    // takes 8 chunks. 5 chunks give level 2 and a left half of 4 chunks.
    const unsigned level = static_cast<unsigned>(std::bit_width(chunks - 1) - 1);
    if (ranges.empty() || (is_all(ranges) && level < min_level)) {
        // Nothing below needs a pair: the subtree is either skipped or sent as
        // plain data, and its hash comes from one pass over it.
        if (emit_data && !ranges.empty()) {
            out.insert(out.end(), data.begin(), data.end());
        }
        return hash_subtree(start_chunk, data, is_root);
    }
    const uint64_t left_chunks = uint64_t{1} << level;
    const ChunkNum mid(start_chunk.value + left_chunks);
    const auto [l, r] = split_ranges(ranges, start_chunk, mid);
    // The pair is known only after both halves; keep its place meanwhile.
    const std::size_t at = out.size();
    // The slot is kept as an index, not a pointer, because the recursive calls append to out and
    // may reallocate it.
    out.resize(at + kHashPairSize, 0xFF);
    const std::size_t split = left_chunks * kChunkSize;
    const Hash left = encode_selected_into_vec(start_chunk, data.first(split), false, l, min_level,
                                               emit_data, out);
    const Hash right =
        encode_selected_into_vec(mid, data.subspan(split), false, r, min_level, emit_data, out);
    std::memcpy(out.data() + at, left.bytes.data(), 32);
    std::memcpy(out.data() + at + 32, right.bytes.data(), 32);
    // Only the top call may be the root; both halves are hashed as non-root.
    return parent_hash(left, right, is_root);
}

}  // namespace lattin
