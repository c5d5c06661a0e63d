/*
 * Checks the hash wrapper against a fixed value for empty input with seed 0, checks that the
 * stored 128-bit form puts the low half first, and checks that inputs with lengths on either side
 * of several size boundaries all hash to different values.
 */
#include "tulm/page_store/xxh3.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tulm {
namespace {

TEST(Xxh3, EmptyInputHasTheReferenceValue) {
    // XXH3-128 of "" with seed 0.
    u128 h = xxh3_128_with_seed(nullptr, 0, 0);
    EXPECT_EQ(static_cast<uint64_t>(h >> 64), 0x99aa06d3014798d8ull);
    EXPECT_EQ(static_cast<uint64_t>(h), 0x6001c324468d497full);
}

TEST(Xxh3, StoredFormIsLowHalfFirst) {
    u128 value = (u128{0x0102030405060708ull} << 64) | 0x1112131415161718ull;
    uint8_t bytes[16];
    store_le128(bytes, value);
    // Byte 0 is the lowest byte of the low half, and byte 8 is the lowest byte of the high half.
    EXPECT_EQ(bytes[0], 0x18);
    EXPECT_EQ(bytes[8], 0x08);
    EXPECT_EQ(load_le128(bytes), value);
}

TEST(Xxh3, DistinctLengthClassesDiffer) {
    std::vector<uint8_t> data(4096, 0xAB);
    std::vector<u128> seen;
    for (size_t len : {0, 1, 3, 4, 8, 9, 16, 17, 128, 129, 240, 241, 1024, 1025, 4096}) {
        u128 h = xxh3_128_with_seed(data.data(), len, 0);
        for (u128 s : seen) EXPECT_NE(h, s) << len;
        seen.push_back(h);
    }
}

}  // namespace
}  // namespace tulm
