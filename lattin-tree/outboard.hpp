// Pre-order outboards: a blob's inner hash pairs kept apart from its data.
//
// Format (no header, no trailer): the 64-byte pair (left child hash, right
// child hash) of every persisted node at byte pre_order_offset * 64, root
// first, then the left subtree, then the right. (chunk groups - 1) * 64
// bytes; empty for a blob of at most one chunk group. The blob's size is not
// in it; whoever stores an outboard keeps the size beside it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "lattin-tree/hash.hpp"
#include "lattin-tree/io.hpp"
#include "lattin-tree/post_order.hpp"
#include "lattin-tree/tree.hpp"

namespace lattin {

// What the encoder and the validators read pairs through. The blob store
// implements it over its entries; `PreOrderOutboard` over bytes in memory.
// One caller at a time.
class Outboard {
public:
    virtual ~Outboard() = default;
    virtual const Hash& root() const = 0;
    virtual LattinTree tree() const = 0;
    // The pair of a chunk-level node, or none when the node has no pre-order
    // offset.
    virtual std::expected<std::optional<HashPair>, IoError> load(TreeNode node) = 0;
};

// An outboard held in memory with its root hash and geometry.
class PreOrderOutboard final : public Outboard {
public:
    PreOrderOutboard(const Hash& root, LattinTree tree, std::vector<uint8_t> data)
        : root_(root), tree_(tree), data_(std::move(data)) {}

    // Hashes exactly `size` bytes read from `source`, through a buffer of
    // min(size, 1 MiB). A source that ends early fails with
    // `IoError::unexpected_eof()`; interrupted reads are retried; other read
    // errors come back unchanged. Bytes past `size` are never read.
    static std::expected<PreOrderOutboard, IoError> create(ByteSource& source, uint64_t size,
                                                           BlockSize block_size);
    // The same for bytes already in memory, without copying them.
    static PreOrderOutboard create(std::span<const uint8_t> data, BlockSize block_size);

    const Hash& root() const override { return root_; }
    LattinTree tree() const override { return tree_; }
    // A pair that lies (partly) past the end of `data` loads as two all-zero
    // hashes, which never verify: a short outboard just proves less.
    std::expected<std::optional<HashPair>, IoError> load(TreeNode node) override;

    const std::vector<uint8_t>& data() const { return data_; }
    std::vector<uint8_t> take_data() && { return std::move(data_); }

private:
    Hash root_;
    LattinTree tree_;
    std::vector<uint8_t> data_;
};

// Builds an outboard from a blob's bytes handed over in pieces of any size, in
// order, without doing input or output itself (for importers that read
// asynchronously or report progress). Whole chunk groups handed over in one
// piece are hashed in place, many at a time; only groups split across pieces
// are copied. One caller at a time.
class OutboardBuilder {
public:
    OutboardBuilder(uint64_t size, BlockSize block_size);

    // The next bytes of the blob; together at most `size` bytes.
    void update(std::span<const uint8_t> data);
    // Bytes still expected.
    uint64_t remaining() const { return tree_.size() - fed_; }
    // Once all `size` bytes were given: the outboard and root hash.
    PreOrderOutboard finish() &&;

private:
    uint64_t group_len(uint64_t group) const;
    void add_leaf(const Hash& hash);
    void merge_parent(const ParentItem& parent);
    void hash_leaf(std::span<const uint8_t> data);
    void hash_whole_groups(std::span<const uint8_t> data, uint64_t groups);

    LattinTree tree_;
    uint64_t groups_;
    PostOrderChunkIter walk_;
    uint64_t fed_ = 0;
    uint64_t next_group_ = 0;
    std::vector<uint8_t> out_;
    std::vector<uint8_t> partial_;  // bytes of a group split across pieces
    std::vector<selvras::blake3::Digest> batch_;
    FixedStack<Hash, kMaxTreeDepth> stack_;
};

}  // namespace lattin
