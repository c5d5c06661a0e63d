/*
 * Formats hashes as hex and wraps the platform BLAKE3 routines for subtree chaining values and
 * parent nodes, turning their digests into Hash values. Also packs and unpacks the 64-byte pair
 * layout that outboards store: the left hash in bytes 0..31 and the right in 32..63.
 */
#include "lattin-tree/hash.hpp"

#include <algorithm>
#include <cstring>

#include "platform/panic.hpp"

namespace lattin {

std::string Hash::to_hex() const {
    static constexpr char kDigits[] = "0123456789abcdef";
    // Each byte gives two digits, high nibble first, so the 32 bytes overwrite exactly the 64
    // characters preset here; byte 0xa7 becomes "a7".
    std::string s(64, '0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        s[2 * i] = kDigits[bytes[i] >> 4];
        s[2 * i + 1] = kDigits[bytes[i] & 15];
    }
    return s;
}

Hash hash_subtree(ChunkNum start_chunk, std::span<const uint8_t> data, bool is_root) {
    if (is_root) {
        // The root of a tree always starts at chunk 0; a root over a later
        // chunk cannot arise from any walk.
        SLV_ASSERT(start_chunk.value == 0, "root subtree that does not start at chunk 0");
    }
    return Hash{selvras::blake3::subtree_hash(data, start_chunk.value, is_root)};
}

Hash parent_hash(const Hash& left, const Hash& right, bool is_root) {
    return Hash{selvras::blake3::parent_hash(left.bytes, right.bytes, is_root)};
}

std::array<uint8_t, kHashPairSize> join_hash_pair(const Hash& left, const Hash& right) {
    std::array<uint8_t, kHashPairSize> out;
    std::memcpy(out.data(), left.bytes.data(), 32);
    std::memcpy(out.data() + 32, right.bytes.data(), 32);
    return out;
}

HashPair split_hash_pair(std::span<const uint8_t> buf) {
    SLV_ASSERT(buf.size() >= kHashPairSize, "hash pair buffer shorter than 64 bytes");
    HashPair pair;
    // Only the first 64 bytes are read; anything after them in buf is ignored.
    std::memcpy(pair.left.bytes.data(), buf.data(), 32);
    std::memcpy(pair.right.bytes.data(), buf.data() + 32, 32);
    return pair;
}

std::ostream& operator<<(std::ostream& os, const Hash& h) {
    return os << h.to_hex();
}

}  // namespace lattin
