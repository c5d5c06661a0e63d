/*
 * Checks page numbers against worked values: their packed bytes and text, unpacking with noise in
 * the reserved bits, and file offsets in a layout of 4096-byte pages.
 */
#include "tulm/page_store/page_number.hpp"

#include <gtest/gtest.h>

namespace tulm {
namespace {

TEST(PageNumber, PackedFormAndText) {
    PageNumber p{1, 5, 2};
    auto bytes = p.to_bytes();
    // Region 1 lands at bit 20, so byte 2 is 0x10; order 2 lands at bit 60, so byte 7 is 0x10.
    EXPECT_EQ(bytes, (std::array<uint8_t, 8>{0x05, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x10}));
    EXPECT_EQ(PageNumber::from_bytes(bytes.data()), p);
    EXPECT_EQ(p.to_string(), "r1.5/2");
}

TEST(PageNumber, UnpackingIgnoresReservedBits) {
    PageNumber p{1, 5, 2};
    uint64_t noisy = p.to_u64() | (uint64_t{0x7FFFF} << 40);
    EXPECT_EQ(PageNumber::from_u64(noisy), p);
}

TEST(PageNumber, FileOffsetsOfTheReferenceLayout) {
    // 4096-byte pages, 130 header pages, 1,048,576 data pages per region.
    const uint32_t page = 4096;
    const uint64_t header_bytes = 130ull * page;
    const uint64_t region = (130ull + 1048576ull) * page;
    EXPECT_EQ(region, 4295499776ull);
    EXPECT_EQ((PageNumber{0, 0, 0}.file_offset(region, header_bytes, page)), 536576ull);
    PageNumber p{1, 3, 2};
    // 4096 + 4295499776 + 130*4096 + 3*16384 = 4296085504, since order 2 makes each block 16384
    // bytes.
    EXPECT_EQ(p.file_offset(region, header_bytes, page), 4296085504ull);
    EXPECT_EQ(p.page_size_bytes(page), 16384ull);
}

}  // namespace
}  // namespace tulm
