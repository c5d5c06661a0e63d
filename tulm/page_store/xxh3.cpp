/*
 * Computes seeded XXH3-128 through the xxHash library, compiled inline here, and packs its two
 * 64-bit halves into one u128.
 */
#include "tulm/page_store/xxh3.hpp"

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace tulm {

u128 xxh3_128_with_seed(const uint8_t* data, size_t len, uint64_t seed) {
    XXH128_hash_t h = XXH3_128bits_withSeed(data, len, seed);
    // The high half goes into the upper 64 bits.
    return (u128{h.high64} << 64) | h.low64;
}

}  // namespace tulm
