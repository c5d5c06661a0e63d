// Little-endian loads and stores at unaligned addresses: every integer in the
// database file is little-endian.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace tulm {

// Each load and store copies bytes in host order, so they read and write little-endian only
// because this check refuses to compile on any other host.
static_assert(std::endian::native == std::endian::little, "tulm assumes a little-endian host");

// memcpy accepts any alignment, so p may point anywhere inside a page buffer, but it must have at
// least as many valid bytes as the width.
inline uint16_t load_le16(const uint8_t* p) { uint16_t v; std::memcpy(&v, p, 2); return v; }
inline uint32_t load_le32(const uint8_t* p) { uint32_t v; std::memcpy(&v, p, 4); return v; }
inline uint64_t load_le64(const uint8_t* p) { uint64_t v; std::memcpy(&v, p, 8); return v; }
inline void store_le16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
inline void store_le32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void store_le64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

using u128 = unsigned __int128;

// The high half is the second eight bytes: bytes 8..15 are shifted up 64 bits and ORed with bytes
// 0..7.
inline u128 load_le128(const uint8_t* p) {
    return (u128{load_le64(p + 8)} << 64) | load_le64(p);
}
inline void store_le128(uint8_t* p, u128 v) {
    store_le64(p, static_cast<uint64_t>(v));
    store_le64(p + 8, static_cast<uint64_t>(v >> 64));
}

}  // namespace tulm
