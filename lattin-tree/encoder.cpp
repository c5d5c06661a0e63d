/*
 * Produces a response body from a blob's data and outboard, checking every piece against the root
 * hash before it is sent. `ResponseEncoder` walks the response items for the request cut at the
 * tree size and keeps a stack of expected hashes seeded with the root. Each item taken with
 * `next_item` must be handed to `encode_parent` or `encode_leaf` before the next one is taken.
 * `encode_verified_ranges` drives that loop: it loads pairs from the outboard, reads leaf bytes
 * from the reader and writes each checked piece to the sink. Read, hash and write failures are
 * mapped to `EncodeError` kinds that name the node or chunk involved.
 */
#include "lattin-tree/encoder.hpp"

#include "platform/panic.hpp"

namespace lattin {

EncodeError EncodeError::from_parent_write_error(IoError e, TreeNode n) {
    // A reset connection is reported as a failed write of this node; other write errors stay I/O
    // errors.
    if (e.kind == IoErrorKind::ConnectionReset) {
        return {Kind::ParentWrite, n, {}, {}};
    }
    return from_io(std::move(e));
}

EncodeError EncodeError::from_leaf_write_error(IoError e, ChunkNum c) {
    if (e.kind == IoErrorKind::ConnectionReset) {
        return {Kind::LeafWrite, {}, c, {}};
    }
    return from_io(std::move(e));
}

std::ostream& operator<<(std::ostream& os, const EncodeError& e) {
    return os << fmt::format("{}", e);
}

ResponseEncoder::ResponseEncoder(const Hash& root, LattinTree tree, ChunkRangesRef ranges)
    : tree_(tree), iter_(tree, truncate_ranges(ranges, tree.size()), 0) {
    expected_.push(root);
}

std::optional<TreeItem> ResponseEncoder::next_item() {
    // Unlike the decoder, each call advances the walk, so taking an item twice without encoding it
    // is refused.
    SLV_ASSERT(!current_.has_value(), "encoder item taken twice without being encoded");
    current_ = iter_.next();
    return current_;
}

std::expected<std::array<uint8_t, kHashPairSize>, EncodeError> ResponseEncoder::encode_parent(
    const HashPair& pair) {
    SLV_ASSERT(current_ && std::holds_alternative<ParentItem>(*current_),
               "encoder was given a pair for an item that is not a parent");
    const ParentItem item = std::get<ParentItem>(*current_);
    current_.reset();
    const Hash expected = expected_.pop();
    // The outboard's pair is checked before it is sent, so a damaged outboard gives
    // `ParentHashMismatch` rather than a body the receiver would reject.
    if (parent_hash(pair.left, pair.right, item.is_root) != expected) {
        return std::unexpected(EncodeError::parent_hash_mismatch(item.node));
    }
    // The left subtree comes first, so its hash goes on top.
    if (item.right) {
        expected_.push(pair.right);
    }
    if (item.left) {
        expected_.push(pair.left);
    }
    return join_hash_pair(pair.left, pair.right);
}

std::expected<std::span<const uint8_t>, EncodeError> ResponseEncoder::encode_leaf(
    std::span<const uint8_t> data) {
    SLV_ASSERT(current_ && std::holds_alternative<LeafItem>(*current_),
               "encoder was given data for an item that is not a leaf");
    const LeafItem item = std::get<LeafItem>(*current_);
    current_.reset();
    SLV_ASSERT(data.size() == item.size, "encoder was given a leaf of the wrong size");
    const Hash expected = expected_.pop();
    Hash actual;
    std::span<const uint8_t> out = data;
    // When the leaf's ranges are the whole leaf, its data is hashed and sent unchanged.
    if (is_all(item.ranges)) {
        actual = hash_subtree(item.start_chunk, data, item.is_root);
    } else {
        buffer_.clear();
        // Otherwise the leaf is encoded into `buffer_`, which is reused across leaves. That
        // encoding is sent, and the hash it returns is the one checked.
        actual = encode_selected_into_vec(item.start_chunk, data, item.is_root, item.ranges,
                                          tree_.block_size().chunk_log, true, buffer_);
        out = buffer_;
    }
    if (actual != expected) {
        return std::unexpected(EncodeError::leaf_hash_mismatch(item.start_chunk));
    }
    // When `buffer_` was used, the span points into it and is valid only until the next
    // `encode_leaf` call.
    return out;
}

std::expected<void, EncodeError> encode_verified_ranges(DataReader& data, Outboard& outboard,
                                                        ChunkRangesRef ranges, ByteSink& writer) {
    ResponseEncoder encoder(outboard.root(), outboard.tree(), ranges);
    std::vector<uint8_t> buffer;
    while (auto item = encoder.next_item()) {
        if (const auto* parent = std::get_if<ParentItem>(&*item)) {
            auto pair = outboard.load(parent->node);
            if (!pair) {
                return std::unexpected(EncodeError::from_io(std::move(pair.error())));
            }
            // The walk only visits nodes that have a stored pair, so a missing one is treated as a
            // broken invariant, not as a response error.
            SLV_ASSERT(pair->has_value(), "response walk reached a node without a pair");
            auto bytes = encoder.encode_parent(**pair);
            if (!bytes) {
                return std::unexpected(std::move(bytes.error()));
            }
            if (auto w = writer.write(*bytes); !w) {
                return std::unexpected(
                    EncodeError::from_parent_write_error(std::move(w.error()), parent->node));
            }
            continue;
        }
        const auto& leaf = std::get<LeafItem>(*item);
        // One buffer is reused across leaves, resized to each leaf's byte count.
        buffer.resize(leaf.size);
        auto read = data.read_at(leaf.start_chunk.to_bytes(), buffer);
        if (!read) {
            return std::unexpected(EncodeError::from_io(std::move(read.error())));
        }
        // A short read means the data ends before the tree's size says it should, which is
        // reported as an unexpected end of the stream.
        if (*read < leaf.size) {
            return std::unexpected(EncodeError::from_io(IoError::unexpected_eof()));
        }
        auto bytes = encoder.encode_leaf(buffer);
        if (!bytes) {
            return std::unexpected(std::move(bytes.error()));
        }
        if (auto w = writer.write(*bytes); !w) {
            return std::unexpected(
                EncodeError::from_leaf_write_error(std::move(w.error()), leaf.start_chunk));
        }
    }
    return {};
}

}  // namespace lattin

// Prints each kind's name with the one field that kind fills.
fmt::format_context::iterator fmt::formatter<lattin::EncodeError>::format(
    const lattin::EncodeError& e, fmt::format_context& ctx) const {
    using Kind = lattin::EncodeError::Kind;
    std::string text;
    switch (e.kind) {
        case Kind::ParentHashMismatch:
            text = fmt::format("ParentHashMismatch({})", e.node);
            break;
        case Kind::LeafHashMismatch:
            text = fmt::format("LeafHashMismatch({})", e.chunk);
            break;
        case Kind::ParentWrite:
            text = fmt::format("ParentWrite({})", e.node);
            break;
        case Kind::LeafWrite:
            text = fmt::format("LeafWrite({})", e.chunk);
            break;
        case Kind::Io:
            text = fmt::format("Io({})", e.io);
            break;
    }
    return fmt::formatter<std::string_view>::format(text, ctx);
}
