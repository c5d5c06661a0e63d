/*
 * Tests that hash sequences accept only whole 32-byte hashes, and that popping and dropping from
 * the front behave correctly at the edges, including a drop count larger than any possible length.
 */
#include "pellix-blobs/store/hash_seq.hpp"

#include <gtest/gtest.h>

namespace pellix::blobs {
namespace {

// A hash whose 32 bytes all equal n, so hashes made from different numbers differ and are easy to
// check.
Hash numbered(uint8_t n) {
    Hash h;
    h.bytes.fill(n);
    return h;
}

TEST(HashSeq, TakesWholeHashesOnly) {
    for (size_t len : {0, 32, 64}) {
        auto seq = HashSeq::try_from_bytes(SharedBytes(std::vector<uint8_t>(len, 7)));
        ASSERT_TRUE(seq.has_value()) << len;
        EXPECT_EQ(seq->len(), len / 32);
    }
    for (size_t len : {1, 31, 33}) {
        auto seq = HashSeq::try_from_bytes(SharedBytes(std::vector<uint8_t>(len, 7)));
        ASSERT_FALSE(seq.has_value()) << len;
        EXPECT_EQ(seq.error().message, "invalid hash sequence");
    }
}

TEST(HashSeq, PopsAndDropsFromTheFront) {
    const std::vector<Hash> hashes{numbered(1), numbered(2), numbered(3)};
    auto seq = HashSeq::from_hashes(hashes);
    // Three hashes of 32 bytes each, laid end to end with nothing in between.
    EXPECT_EQ(seq.bytes().size(), 96u);

    auto copy = seq;
    EXPECT_FALSE(copy.drop_front(4));  // one more than there are: nothing changes
    EXPECT_EQ(copy, seq);
    EXPECT_TRUE(copy.drop_front(0));
    EXPECT_EQ(copy, seq);
    EXPECT_TRUE(copy.drop_front(3));
    EXPECT_TRUE(copy.empty());
    EXPECT_FALSE(copy.drop_front(UINT64_MAX));  // no overflow of n * 32

    EXPECT_EQ(seq.pop_front(), numbered(1));
    EXPECT_TRUE(seq.drop_front(1));
    EXPECT_EQ(seq.len(), 1u);
    EXPECT_EQ(seq.pop_front(), numbered(3));
    EXPECT_TRUE(seq.empty());
    EXPECT_EQ(seq.pop_front(), std::nullopt);
}

}  // namespace
}  // namespace pellix::blobs
