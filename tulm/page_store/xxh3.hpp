// The one checksum the database writes: XXH3-128 (xxHash 0.8). The result's
// high 64 bits are the hash's high half; stored as 16 little-endian bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tulm/base/endian.hpp"

namespace tulm {

using Checksum = u128;

u128 xxh3_128_with_seed(const uint8_t* data, size_t len, uint64_t seed);

}  // namespace tulm
