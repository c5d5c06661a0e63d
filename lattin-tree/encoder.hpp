// Response encoding: a blob's selected chunks with the pairs that prove them,
// every byte checked against the root hash before it is handed out, so a
// damaged data file or outboard stops the response instead of sending bytes
// the receiver would reject.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <span>
#include <vector>

#include "lattin-tree/chunk_ranges.hpp"
#include "lattin-tree/fixed_stack.hpp"
#include "lattin-tree/hash.hpp"
#include "lattin-tree/io.hpp"
#include "lattin-tree/outboard.hpp"
#include "lattin-tree/response.hpp"

namespace lattin {

struct EncodeError {
    enum class Kind : uint8_t {
        ParentHashMismatch,  // node: a pair from the outboard does not verify
        LeafHashMismatch,    // chunk: a leaf's data does not verify
        ParentWrite,         // node: the connection was reset while writing a pair
        LeafWrite,           // chunk: ... while writing a leaf
        Io,                  // io: any other read or write failure
    };
    Kind kind = Kind::Io;
    TreeNode node;
    ChunkNum chunk;
    IoError io;

    static EncodeError parent_hash_mismatch(TreeNode n) {
        return {Kind::ParentHashMismatch, n, {}, {}};
    }
    static EncodeError leaf_hash_mismatch(ChunkNum c) {
        return {Kind::LeafHashMismatch, {}, c, {}};
    }
    static EncodeError from_io(IoError e) { return {Kind::Io, {}, {}, std::move(e)}; }
    // A reset connection names the item; any other error stays an I/O error.
    static EncodeError from_parent_write_error(IoError e, TreeNode n);
    static EncodeError from_leaf_write_error(IoError e, ChunkNum c);

    friend bool operator==(const EncodeError&, const EncodeError&) = default;
};

std::ostream& operator<<(std::ostream& os, const EncodeError& e);

// The encoder without input or output. The caller asks for the next item,
// loads the item's pair or reads its data, hands it over and writes the bytes
// it gets back:
//
//   while (auto item = encoder.next_item()) {
//       parent: bytes = encoder.encode_parent(outboard pair of item.node)
//       leaf:   bytes = encoder.encode_leaf(item.size bytes at item.start_chunk)
//       write bytes
//   }
//
// The ranges are borrowed and must outlive the encoder. One caller at a time;
// after an error the encoder must not be used again.
class ResponseEncoder {
public:
    ResponseEncoder(const Hash& root, LattinTree tree, ChunkRangesRef ranges);

    // The next item of the response, or none when it is complete.
    std::optional<TreeItem> next_item();
    // The current item is a parent: checks its pair; the 64 bytes to write.
    std::expected<std::array<uint8_t, kHashPairSize>, EncodeError> encode_parent(
        const HashPair& pair);
    // The current item is a leaf and `data` its bytes: checks them; the bytes
    // to write (`data` itself, or the encoding of the selected part of a
    // chunk group, valid until the next call).
    std::expected<std::span<const uint8_t>, EncodeError> encode_leaf(std::span<const uint8_t> data);

private:
    LattinTree tree_;
    ResponseIterRef iter_;
    std::optional<TreeItem> current_;
    FixedStack<Hash, kMaxTreeDepth> expected_;
    std::vector<uint8_t> buffer_;
};

// Writes the response body for `ranges` of the blob behind `data` and
// `outboard` (blocking form of `ResponseEncoder`).
std::expected<void, EncodeError> encode_verified_ranges(DataReader& data, Outboard& outboard,
                                                        ChunkRangesRef ranges, ByteSink& writer);

}  // namespace lattin

template <>
struct fmt::formatter<lattin::EncodeError> : fmt::formatter<std::string_view> {
    fmt::format_context::iterator format(const lattin::EncodeError& e,
                                         fmt::format_context& ctx) const;
};
