// Geometry of the verified-streaming hash tree.
//
// A blob is hashed as a BLAKE3 tree over 1024-byte chunks. The tree's nodes
// are numbered in order over chunk positions (`TreeNode`): a node's level is
// the number of trailing one bits of its number. Chunks are grouped into chunk
// groups of 2^BlockSize chunks; only nodes at or above the group level get
// their hash pair stored in an outboard, at the position `pre_order_offset`
// gives. Everything here is a pure function of a size and a block size: plain
// values, no allocation, callable from any thread.
#pragma once

#include <fmt/format.h>

#include <bit>
#include <compare>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

namespace lattin {

inline constexpr uint64_t kChunkSize = 1024;

// Byte offset `chunks * 1024`, saturating: sizes come from peers, and a
// nonsense size must not wrap around into a small offset.
constexpr uint64_t chunks_to_bytes(uint64_t chunks) {
    return chunks > (UINT64_MAX >> 10) ? UINT64_MAX : chunks << 10;
}

// Index of a 1024-byte chunk of a blob.
struct ChunkNum {
    uint64_t value = 0;

    constexpr ChunkNum() = default;
    constexpr explicit ChunkNum(uint64_t v) : value(v) {}

    // The chunk that holds byte `offset` (for range starts).
    static constexpr ChunkNum full_chunks(uint64_t bytes) { return ChunkNum(bytes / kChunkSize); }
    // Chunks needed to hold `bytes` bytes (for range ends and counts).
    static constexpr ChunkNum chunks(uint64_t bytes) {
        return ChunkNum(bytes / kChunkSize + (bytes % kChunkSize != 0 ? 1 : 0));
    }
    constexpr uint64_t to_bytes() const { return chunks_to_bytes(value); }

    friend constexpr auto operator<=>(ChunkNum, ChunkNum) = default;
};

// log2 of the chunks in one chunk group.
struct BlockSize {
    uint8_t chunk_log = 0;

    constexpr uint64_t chunks() const { return uint64_t{1} << chunk_log; }
    constexpr uint64_t bytes() const { return kChunkSize << chunk_log; }
    friend constexpr bool operator==(BlockSize, BlockSize) = default;
};

// Chunk groups of 16 chunks (16 KiB): what the blob store, its outboards and
// every response on the wire use.
inline constexpr BlockSize kBlockSize{4};

// A node of the tree in in-order numbering. The same numbering serves the
// chunk-level tree and the group-level tree (chunk groups in place of chunks);
// functions say which one they take.
struct TreeNode {
    uint64_t value = 0;

    constexpr TreeNode() = default;
    constexpr explicit TreeNode(uint64_t v) : value(v) {}

    constexpr unsigned level() const { return static_cast<unsigned>(std::countr_one(value)); }
    constexpr bool is_leaf() const { return (value & 1) == 0; }
    constexpr uint64_t span() const { return uint64_t{1} << level(); }
    // Chunk range of the node: [start, end), split at mid.
    constexpr ChunkNum chunk_range_start() const { return ChunkNum(value + 1 - span()); }
    constexpr ChunkNum mid() const { return ChunkNum(value + 1); }
    constexpr ChunkNum chunk_range_end() const { return ChunkNum(value + 1 + span()); }

    constexpr std::optional<TreeNode> left_child() const {
        const unsigned l = level();
        if (l == 0) {
            return std::nullopt;
        }
        return TreeNode(value - (uint64_t{1} << (l - 1)));
    }
    constexpr std::optional<TreeNode> right_child() const {
        const unsigned l = level();
        if (l == 0) {
            return std::nullopt;
        }
        return TreeNode(value + (uint64_t{1} << (l - 1)));
    }
    // None for a node of level 63 or more, whose parent has no number.
    constexpr std::optional<TreeNode> parent() const {
        const unsigned l = level();
        if (l >= 63) {
            return std::nullopt;
        }
        const uint64_t span = uint64_t{1} << l;
        return TreeNode((value & (span << 1)) == 0 ? value + span : value - span);
    }

    // The node that stands for the right child inside a tree whose nodes are
    // those below `filled_size`: the right child, or its leftmost descendant
    // that lies inside. Only for nodes of level 1 or more inside the tree.
    TreeNode right_descendant(TreeNode filled_size) const;
    // The first ancestor below `filled_size`, or none (the root).
    std::optional<TreeNode> restricted_parent(TreeNode filled_size) const;

    friend constexpr auto operator<=>(TreeNode, TreeNode) = default;
};

// The tree geometry of one blob. A plain value, copied freely.
class LattinTree {
public:
    constexpr LattinTree(uint64_t size, BlockSize block_size)
        : size_(size), block_size_(block_size) {}

    constexpr uint64_t size() const { return size_; }
    constexpr BlockSize block_size() const { return block_size_; }

    // ceil(size / 1024).
    constexpr ChunkNum chunks() const { return ChunkNum::chunks(size_); }
    // Chunk groups, at least 1: an empty blob has one, empty, group.
    constexpr uint64_t chunk_groups() const {
        const uint64_t g = block_size_.bytes();
        const uint64_t n = size_ / g + (size_ % g != 0 ? 1 : 0);
        return n == 0 ? 1 : n;
    }
    constexpr uint64_t chunk_group_bytes() const { return block_size_.bytes(); }
    // Bytes of a complete pre-order outboard: one 64-byte pair per persisted node.
    constexpr uint64_t outboard_size() const { return (chunk_groups() - 1) * 64; }

    struct Shifted {
        TreeNode root;         // group-level root
        TreeNode filled_size;  // group-level nodes below this number exist
    };
    constexpr Shifted shifted() const {
        const uint64_t leaves = (chunk_groups() + 1) / 2;
        const uint64_t root = leaves == 1 ? 0 : std::bit_ceil(leaves) - 1;
        return {TreeNode(root), TreeNode(2 * leaves - 1)};
    }

    // Chunk-level number of a group-level node, and back.
    constexpr TreeNode to_chunk_level(TreeNode group_node) const {
        const uint64_t mask = block_size_.chunks() - 1;
        return TreeNode((group_node.value << block_size_.chunk_log) | mask);
    }
    constexpr TreeNode to_group_level(TreeNode chunk_node) const {
        return TreeNode(chunk_node.value >> block_size_.chunk_log);
    }
    // Whether a chunk-level node is a node of the group-level tree.
    constexpr bool is_group_level(TreeNode chunk_node) const {
        const uint64_t mask = block_size_.chunks() - 1;
        return (chunk_node.value & mask) == mask;
    }

    // Index of the node's hash pair in a pre-order outboard: none for a node
    // below the group level, for the half leaf and for nodes past the tree.
    std::optional<uint64_t> pre_order_offset(TreeNode chunk_node) const;

    struct LeafByteRanges {
        uint64_t start;  // not clamped to the size
        uint64_t mid;    // clamped: equals end for a half leaf
        uint64_t end;    // clamped
    };
    LeafByteRanges leaf_byte_ranges(TreeNode chunk_node) const;

    friend constexpr bool operator==(const LattinTree&, const LattinTree&) = default;

private:
    uint64_t size_;
    BlockSize block_size_;
};

std::ostream& operator<<(std::ostream& os, ChunkNum c);
std::ostream& operator<<(std::ostream& os, TreeNode n);

}  // namespace lattin

namespace lattin::detail {

// Debug texts: "{}" gives the plain form, "{:#}" the alternate form.
struct AlternateFormParser {
    bool alternate = false;
    constexpr auto parse(fmt::format_parse_context& ctx) {
        auto it = ctx.begin();
        if (it != ctx.end() && *it == '#') {
            alternate = true;
            ++it;
        }
        return it;
    }
};

}  // namespace lattin::detail

template <>
struct fmt::formatter<lattin::ChunkNum> : lattin::detail::AlternateFormParser {
    fmt::format_context::iterator format(lattin::ChunkNum c, fmt::format_context& ctx) const;
};

template <>
struct fmt::formatter<lattin::TreeNode> : lattin::detail::AlternateFormParser {
    fmt::format_context::iterator format(lattin::TreeNode n, fmt::format_context& ctx) const;
};
