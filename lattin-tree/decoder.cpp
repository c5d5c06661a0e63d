/*
 * Verifies a response body item by item against a blob's root hash. The constructor cuts the
 * request at the blob size and seeds a stack of expected hashes with the root. `next_item` takes
 * items from the response walk and keeps the current one until it is verified. `verify_parent`
 * checks a pair against the top of the stack and pushes the child hashes the walk will visit;
 * `verify_leaf` checks data against the top. `next` reads an item's bytes from a `ByteSource` and
 * routes them to one of the two; any mismatch or read failure sets `failed_`.
 */
#include "lattin-tree/decoder.hpp"

#include <algorithm>

#include "platform/panic.hpp"

namespace lattin {
namespace {

// Takes the list by value so the moved-in request is cut in place and handed to the walk as an
// owned list.
ChunkRanges truncated(ChunkRanges ranges, uint64_t size) {
    truncate_ranges_owned(ranges, size);
    return ranges;
}

// Leaf buffers grow as bytes arrive, so a size announced by a peer never
// makes the decoder reserve more than it has been sent.
constexpr std::size_t kLeafReadStep = 16384;

}  // namespace

DecodeError DecodeError::from_parent_read_error(IoError e, TreeNode n) {
    // A short read means the body ended before the pair, so the node is named; any other failure
    // keeps its `IoError`.
    if (e.kind == IoErrorKind::UnexpectedEof) {
        return {Kind::ParentNotFound, n, {}, {}};
    }
    return {Kind::Io, {}, {}, std::move(e)};
}

DecodeError DecodeError::from_leaf_read_error(IoError e, ChunkNum c) {
    if (e.kind == IoErrorKind::UnexpectedEof) {
        return {Kind::LeafNotFound, {}, c, {}};
    }
    return {Kind::Io, {}, {}, std::move(e)};
}

std::ostream& operator<<(std::ostream& os, const DecodeError& e) {
    return os << fmt::format("{}", e);
}

ResponseDecoder::ResponseDecoder(const Hash& root, ChunkRanges ranges, uint64_t size,
                                 BlockSize block_size)
    : root_(root),
      size_(size),
      iter_(size, truncated(std::move(ranges), size), block_size.chunk_log) {
    // Every item pops one expected hash and a parent pushes at most two, so the stack follows the
    // walk's order from the root down.
    expected_.push(root);
}

std::optional<TreeItem> ResponseDecoder::next_item() {
    SLV_ASSERT(!failed_, "response decoder used after an error");
    // An empty outer optional means no item is held. Caching the walk's result, including its end,
    // makes repeated calls return the same item without advancing.
    if (!current_) {
        current_ = iter_.next();
    }
    return *current_;
}

std::expected<VerifiedItem, DecodeError> ResponseDecoder::verify_parent(
    std::span<const uint8_t> bytes) {
    const auto item = next_item();
    SLV_ASSERT(item && std::holds_alternative<ParentItem>(*item),
               "decoder was given a pair for an item that is not a parent");
    SLV_ASSERT(bytes.size() == kHashPairSize, "decoder was given a pair that is not 64 bytes");
    const ParentItem parent = std::get<ParentItem>(*item);
    // Clearing the held item lets the next `next_item` call advance the walk.
    current_.reset();
    const HashPair pair = split_hash_pair(bytes);
    const Hash expected = expected_.pop();
    // The pair's combined hash must equal the hash popped for this node; a mismatch marks the
    // decoder as failed.
    if (parent_hash(pair.left, pair.right, parent.is_root) != expected) {
        failed_ = true;
        return std::unexpected(DecodeError::parent_hash_mismatch(parent.node));
    }
    // The left subtree comes first, so its hash goes on top.
    if (parent.right) {
        // Only children the item marks are pushed, so the stack holds exactly the hashes still to
        // be checked.
        expected_.push(pair.right);
    }
    if (parent.left) {
        expected_.push(pair.left);
    }
    return VerifiedParent{parent.node, pair};
}

std::expected<VerifiedItem, DecodeError> ResponseDecoder::verify_leaf(std::vector<uint8_t> data) {
    const auto item = next_item();
    SLV_ASSERT(item && std::holds_alternative<LeafItem>(*item),
               "decoder was given data for an item that is not a leaf");
    const LeafItem leaf = std::get<LeafItem>(*item);
    SLV_ASSERT(data.size() == leaf.size, "decoder was given a leaf of the wrong size");
    current_.reset();
    const Hash expected = expected_.pop();
    if (hash_subtree(leaf.start_chunk, data, leaf.is_root) != expected) {
        failed_ = true;
        return std::unexpected(DecodeError::leaf_hash_mismatch(leaf.start_chunk));
    }
    // The leaf's offset is its first chunk converted to bytes.
    return VerifiedLeaf{leaf.start_chunk.to_bytes(), std::move(data)};
}

std::optional<std::expected<VerifiedItem, DecodeError>> ResponseDecoder::next(ByteSource& source) {
    const auto item = next_item();
    if (!item) {
        return std::nullopt;
    }
    if (const auto* parent = std::get_if<ParentItem>(&*item)) {
        uint8_t bytes[kHashPairSize];
        // A parent is exactly `kHashPairSize` bytes, read into a stack buffer.
        if (auto read = read_exact(source, bytes); !read) {
            failed_ = true;
            return std::unexpected(
                DecodeError::from_parent_read_error(std::move(read.error()), parent->node));
        }
        return verify_parent(bytes);
    }
    const auto& leaf = std::get<LeafItem>(*item);
    std::vector<uint8_t> data;
    // Each step is the larger of the bytes already read and `kLeafReadStep`, capped by what is
    // left. For a leaf of 100000 bytes, the steps are 16384, 16384, 32768 and 34464, so the buffer
    // only doubles after bytes have arrived.
    while (data.size() < leaf.size) {
        const std::size_t have = data.size();
        const std::size_t step =
            std::min<uint64_t>(leaf.size - have, std::max(have, kLeafReadStep));
        data.resize(have + step);
        // Only the newly added tail is read, and a body that ends inside it becomes `LeafNotFound`
        // for this leaf.
        if (auto read = read_exact(source, std::span(data).subspan(have)); !read) {
            failed_ = true;
            return std::unexpected(
                DecodeError::from_leaf_read_error(std::move(read.error()), leaf.start_chunk));
        }
    }
    return verify_leaf(std::move(data));
}

}  // namespace lattin

// Prints each kind's name with the one field that kind fills.
fmt::format_context::iterator fmt::formatter<lattin::DecodeError>::format(
    const lattin::DecodeError& e, fmt::format_context& ctx) const {
    using Kind = lattin::DecodeError::Kind;
    std::string text;
    switch (e.kind) {
        case Kind::ParentNotFound:
            text = fmt::format("ParentNotFound({})", e.node);
            break;
        case Kind::LeafNotFound:
            text = fmt::format("LeafNotFound({})", e.chunk);
            break;
        case Kind::ParentHashMismatch:
            text = fmt::format("ParentHashMismatch({})", e.node);
            break;
        case Kind::LeafHashMismatch:
            text = fmt::format("LeafHashMismatch({})", e.chunk);
            break;
        case Kind::Io:
            text = fmt::format("Io({})", e.io);
            break;
    }
    return fmt::formatter<std::string_view>::format(text, ctx);
}
