// Verified decoding of a response body: every pair and every leaf is checked
// against the blob's root hash before it is handed on, and a response that
// goes wrong is reported at the node or chunk where it did.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <span>
#include <variant>
#include <vector>

#include "lattin-tree/chunk_ranges.hpp"
#include "lattin-tree/fixed_stack.hpp"
#include "lattin-tree/hash.hpp"
#include "lattin-tree/io.hpp"
#include "lattin-tree/response.hpp"

namespace lattin {

struct DecodeError {
    enum class Kind : uint8_t {
        ParentNotFound,      // node: the body ended before a whole pair
        LeafNotFound,        // chunk: the body ended inside a leaf
        ParentHashMismatch,  // node: the pair does not verify
        LeafHashMismatch,    // chunk: the leaf's data does not verify
        Io,                  // io: any other read failure
    };
    Kind kind = Kind::Io;
    TreeNode node;
    ChunkNum chunk;
    IoError io;

    static DecodeError parent_hash_mismatch(TreeNode n) {
        return {Kind::ParentHashMismatch, n, {}, {}};
    }
    static DecodeError leaf_hash_mismatch(ChunkNum c) {
        return {Kind::LeafHashMismatch, {}, c, {}};
    }
    // An unexpected end of the stream names the item; any other error stays
    // an I/O error.
    static DecodeError from_parent_read_error(IoError e, TreeNode n);
    static DecodeError from_leaf_read_error(IoError e, ChunkNum c);

    friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

std::ostream& operator<<(std::ostream& os, const DecodeError& e);

// A verified pair of a node.
struct VerifiedParent {
    TreeNode node;
    HashPair pair;
    friend bool operator==(const VerifiedParent&, const VerifiedParent&) = default;
};

// Verified bytes of the blob at byte `offset`.
struct VerifiedLeaf {
    uint64_t offset = 0;
    std::vector<uint8_t> data;
    friend bool operator==(const VerifiedLeaf&, const VerifiedLeaf&) = default;
};

// What the decoder hands on, and what the blob store writes into an entry.
using VerifiedItem = std::variant<VerifiedParent, VerifiedLeaf>;

// Decodes the body of one blob of a response. It does no input or output of
// its own: the caller asks which item comes next, reads that many bytes from
// wherever the body arrives (a parent is 64 bytes, a leaf `size` bytes) and
// hands them over to be verified; `next` does the same over a blocking
// `ByteSource`. Bytes after the last item belong to the caller. One caller at
// a time; after an error the decoder must not be used again (the transfer of
// that blob ends there).
class ResponseDecoder {
public:
    // `ranges` is what was requested; it is cut at `size` here. The blob
    // protocol passes `kBlockSize`.
    ResponseDecoder(const Hash& root, ChunkRanges ranges, uint64_t size, BlockSize block_size);

    // The root hash everything is verified against.
    const Hash& hash() const { return root_; }
    uint64_t size() const { return size_; }

    // The item the body holds next, or none at the end of the body. Repeated
    // calls return the same item until it has been verified.
    std::optional<TreeItem> next_item();
    // The current item is a parent and `bytes` its 64 bytes.
    std::expected<VerifiedItem, DecodeError> verify_parent(std::span<const uint8_t> bytes);
    // The current item is a leaf and `data` its bytes; they are handed back
    // inside the verified item.
    std::expected<VerifiedItem, DecodeError> verify_leaf(std::vector<uint8_t> data);

    // Reads and verifies the next item from `source`; none at the end of the
    // body. A source that ends inside an item gives the not-found error of
    // that item.
    std::optional<std::expected<VerifiedItem, DecodeError>> next(ByteSource& source);

private:
    Hash root_;
    uint64_t size_;
    ResponseIter iter_;
    std::optional<std::optional<TreeItem>> current_;  // outer: item taken from the walk
    FixedStack<Hash, kMaxTreeDepth> expected_;
    bool failed_ = false;
};

}  // namespace lattin

template <>
struct fmt::formatter<lattin::DecodeError> : fmt::formatter<std::string_view> {
    fmt::format_context::iterator format(const lattin::DecodeError& e,
                                         fmt::format_context& ctx) const;
};
