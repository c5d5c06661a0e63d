// Hashes of the tree: a blob's 32-byte BLAKE3 hash, chaining values of
// subtrees, and the 64-byte hash pairs that outboards store and responses
// carry. Pure functions; any thread.
#pragma once

#include <fmt/format.h>

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <ostream>
#include <span>
#include <string>

#include "lattin-tree/tree.hpp"
#include "platform/blake3/blake3.hpp"

namespace lattin {

// 32 bytes: a blob's BLAKE3 hash (its identity) or a subtree's chaining value.
struct Hash {
    std::array<uint8_t, 32> bytes{};

    static Hash from_bytes(std::span<const uint8_t, 32> b) {
        Hash h;
        std::copy(b.begin(), b.end(), h.bytes.begin());
        return h;
    }
    std::span<const uint8_t, 32> as_bytes() const { return bytes; }
    // 64 lower-case hex digits, first byte first.
    std::string to_hex() const;

    friend auto operator<=>(const Hash&, const Hash&) = default;
};

// Hashes of a node's two children, left then right.
struct HashPair {
    Hash left;
    Hash right;
    friend bool operator==(const HashPair&, const HashPair&) = default;
};

inline constexpr std::size_t kHashPairSize = 64;

// The BLAKE3 hash of `data` when `is_root`; otherwise the non-root chaining
// value of `data` as the subtree that starts at chunk `start_chunk`. `data`
// must be a whole subtree: a power of two of chunks, or the blob's tail.
Hash hash_subtree(ChunkNum start_chunk, std::span<const uint8_t> data, bool is_root);

// Parent node of two chaining values: its chaining value, or the root hash.
Hash parent_hash(const Hash& left, const Hash& right, bool is_root);

std::array<uint8_t, kHashPairSize> join_hash_pair(const Hash& left, const Hash& right);
// Bytes 0..31 are the left hash, 32..63 the right; `buf` holds at least 64
// bytes (a shorter one is a bug of the caller).
HashPair split_hash_pair(std::span<const uint8_t> buf);

std::ostream& operator<<(std::ostream& os, const Hash& h);

}  // namespace lattin

// Hashes are uniformly distributed already: their first bytes are a hash.
template <>
struct std::hash<lattin::Hash> {
    std::size_t operator()(const lattin::Hash& h) const noexcept {
        std::size_t v;
        std::memcpy(&v, h.bytes.data(), sizeof v);
        return v;
    }
};

template <>
struct fmt::formatter<lattin::Hash> : fmt::formatter<std::string_view> {
    fmt::format_context::iterator format(const lattin::Hash& h, fmt::format_context& ctx) const {
        const std::string hex = h.to_hex();
        return fmt::formatter<std::string_view>::format(hex, ctx);
    }
};
