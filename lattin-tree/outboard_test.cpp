/*
 * Checks outboard creation against independent expectations. Root hashes are compared with the
 * reference tool and plain BLAKE3, and pair layout with a recursive model of the tree's shape and
 * a worked 100000-byte example. Piece-wise builder input is compared with one-shot creation.
 * Reading from interrupted, failing or longer sources is covered, and so is load by node,
 * including short outboards.
 */
#include "lattin-tree/outboard.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <random>

#include "lattin-tree/test_support.hpp"

namespace lattin {
namespace {

using testing::b3sum;
using testing::pattern;

TEST(Outboard, RootHashesMatchTheReferenceTool) {
    // The sizes straddle the 1024-byte chunk and 16384-byte group edges, and include zero and one
    // byte past 1 MiB.
    for (uint64_t size : {0, 1, 1023, 1024, 1025, 16383, 16384, 16385, 100000, (1 << 20) + 1}) {
        const auto data = pattern(size);
        const auto outboard = PreOrderOutboard::create(data, kBlockSize);
        EXPECT_EQ(outboard.root().to_hex(), b3sum(data)) << "size " << size;
        EXPECT_EQ(outboard.data().size(), LattinTree(size, kBlockSize).outboard_size());
    }
}

// The outboard built straight from the BLAKE3 tree's shape: the node over
// groups [a, b) splits at the largest power of two below b - a; pairs go out
// in pre-order.
Hash model(std::span<const uint8_t> data, uint64_t a, uint64_t b, BlockSize bs, bool is_root,
           std::vector<uint8_t>& out) {
    const uint64_t g = bs.bytes();
    // A single group is a leaf whose end is clamped to the data, so the last group may be short.
    // When there is one group overall, it is hashed as the root.
    if (b - a == 1) {
        const uint64_t end = std::min<uint64_t>(data.size(), b * g);
        return hash_subtree(ChunkNum(a << bs.chunk_log), data.subspan(a * g, end - a * g), is_root);
    }
    // bit_floor(b - a - 1) is the largest power of two strictly below b - a, so the left side is
    // always full: seven groups [0,7) split at 4, and eight also split at 4, not 8.
    const uint64_t mid = a + std::bit_floor(b - a - 1);
    // The parent's slot is reserved before recursing, so it lands ahead of both subtrees in
    // pre-order; the pair is copied in once both children are known.
    const std::size_t at = out.size();
    out.resize(at + 64);
    const Hash left = model(data, a, mid, bs, false, out);
    const Hash right = model(data, mid, b, bs, false, out);
    const auto pair = join_hash_pair(left, right);
    std::memcpy(out.data() + at, pair.data(), 64);
    return parent_hash(left, right, is_root);
}

TEST(Outboard, MatchesTheTreeShapeForManySizes) {
    std::mt19937_64 rng(3);
    // (64 << 14) + 5 is 64 whole groups plus a 5-byte group, one more than a hash batch of 64
    // groups; 65 << 14 is 65 whole groups.
    std::vector<uint64_t> sizes = {0,     1,      16384,   16385,          32768,     32769,
                                   49152, 100000, 1 << 20, (64 << 14) + 5, (65 << 14)};
    for (int i = 0; i < 30 * testing::test_scale(); ++i) {
        sizes.push_back(rng() % (3 << 20));
    }
    // Block sizes 4, 0 and 2 give groups of 16, 1 and 4 chunks; for the two smaller ones, sizes
    // over 200 KiB are skipped.
    for (uint8_t bs : {4, 0, 2}) {
        for (uint64_t size : sizes) {
            if (bs != 4 && size > (200 << 10)) {
                continue;
            }
            const auto data = pattern(size, static_cast<uint32_t>(size));
            const LattinTree tree(size, BlockSize{bs});
            std::vector<uint8_t> expected;
            const Hash root = model(data, 0, tree.chunk_groups(), BlockSize{bs}, true, expected);
            const auto outboard = PreOrderOutboard::create(data, BlockSize{bs});
            ASSERT_EQ(outboard.root(), root) << "size " << size << " bs " << int{bs};
            ASSERT_EQ(outboard.data(), expected) << "size " << size << " bs " << int{bs};
            ASSERT_EQ(outboard.root(), Hash{selvras::blake3::hash(data)});
        }
    }
}

TEST(Outboard, LayoutOfTheWorkedExample) {
    const auto data = pattern(100000);
    const std::span<const uint8_t> all(data);
    const auto outboard = PreOrderOutboard::create(data, kBlockSize);
    // 100000 bytes make 98 chunks in 7 groups, so there are 6 pairs of 64 bytes.
    ASSERT_EQ(outboard.data().size(), 384u);
    // Hashes chunks [first_chunk, end_chunk) as a non-root subtree, with the end clamped to the
    // data, so cv(96, 98) covers the 1696-byte tail.
    auto cv = [&](uint64_t first_chunk, uint64_t end_chunk) {
        const uint64_t end = std::min<uint64_t>(end_chunk * 1024, data.size());
        return hash_subtree(ChunkNum(first_chunk),
                            all.subspan(first_chunk * 1024, end - first_chunk * 1024), false);
    };
    // Positions follow pre-order: the root pair first, then the left subtree's 31, 15 and 47, then
    // the right subtree's 95 and 79.
    const struct {
        uint64_t position;
        Hash left;
        Hash right;
    } pairs[] = {
        {0, cv(0, 64), cv(64, 98)},     // node 63
        {64, cv(0, 32), cv(32, 64)},    // node 31
        {128, cv(0, 16), cv(16, 32)},   // node 15
        {192, cv(32, 48), cv(48, 64)},  // node 47
        {256, cv(64, 96), cv(96, 98)},  // node 95: the last group is 1696 bytes
        {320, cv(64, 80), cv(80, 96)},  // node 79
    };
    for (const auto& p : pairs) {
        const auto got = split_hash_pair(std::span(outboard.data()).subspan(p.position, 64));
        EXPECT_EQ(got.left, p.left) << p.position;
        EXPECT_EQ(got.right, p.right) << p.position;
    }
    const auto first = split_hash_pair(outboard.data());
    EXPECT_EQ(parent_hash(first.left, first.right, true).to_hex(), b3sum(data));
}

TEST(Outboard, SixteenKibPlusOneHasOnePair) {
    const auto data = pattern(16385);
    const auto outboard = PreOrderOutboard::create(data, kBlockSize);
    // 16385 bytes make two groups, a whole 16 KiB group and a one-byte group starting at chunk 16,
    // so the outboard holds only the root's pair.
    const auto pair = split_hash_pair(outboard.data());
    EXPECT_EQ(pair.left, hash_subtree(ChunkNum(0), std::span(data).first(16384), false));
    EXPECT_EQ(pair.right, hash_subtree(ChunkNum(16), std::span(data).last(1), false));
    EXPECT_EQ(outboard.root(), parent_hash(pair.left, pair.right, true));
}

TEST(Outboard, BuilderTakesPiecesOfAnySize) {
    std::mt19937_64 rng(11);
    for (int i = 0; i < 20 * testing::test_scale(); ++i) {
        const uint64_t size = rng() % (2 << 20);
        const auto data = pattern(size, static_cast<uint32_t>(i));
        const auto whole = PreOrderOutboard::create(data, kBlockSize);
        OutboardBuilder builder(size, kBlockSize);
        std::span<const uint8_t> rest(data);
        while (!rest.empty()) {
            // Mostly small and odd pieces, now and then several groups at once.
            const uint64_t n =
                std::min<uint64_t>(rest.size(), rng() % 4 == 0 ? rng() % 300000 : rng() % 20000);
            // Pieces run from zero bytes up to about 18 groups, so empty pieces and groups split
            // across pieces are both exercised.
            builder.update(rest.first(n));
            rest = rest.subspan(n);
        }
        EXPECT_EQ(builder.remaining(), 0u);
        const auto pieces = std::move(builder).finish();
        ASSERT_EQ(pieces.root(), whole.root()) << "size " << size;
        ASSERT_EQ(pieces.data(), whole.data()) << "size " << size;
    }
}

// A source that hands out its bytes in small reads, is interrupted now and
// then, and can fail after a given number of bytes.
class FlakySource final : public ByteSource {
public:
    FlakySource(std::span<const uint8_t> bytes, uint64_t fail_at, IoErrorKind failure)
        : bytes_(bytes), fail_at_(fail_at), failure_(failure) {}
    std::expected<std::size_t, IoError> read(std::span<uint8_t> out) override {
        // Every third call fails as interrupted before copying anything, and read_exact must retry
        // it.
        if (++calls_ % 3 == 0) {
            return std::unexpected(IoError{IoErrorKind::Interrupted, "interrupted"});
        }
        if (pos_ >= fail_at_) {
            return std::unexpected(IoError{failure_, "disk on fire"});
        }
        // Reads are capped at 7000 bytes and stop exactly at fail_at_, so the next read that is
        // not interrupted reports the failure.
        const std::size_t n = std::min({out.size(), bytes_.size() - pos_, std::size_t{7000},
                                        static_cast<std::size_t>(fail_at_ - pos_)});
        std::memcpy(out.data(), bytes_.data() + pos_, n);
        pos_ += n;
        return n;
    }

private:
    std::span<const uint8_t> bytes_;
    std::size_t pos_ = 0;
    uint64_t fail_at_;
    IoErrorKind failure_;
    int calls_ = 0;
};

TEST(Outboard, CreateFromASourceRetriesInterruptionsAndReportsFailures) {
    const auto data = pattern(100000);
    FlakySource good(data, UINT64_MAX, IoErrorKind::Other);
    const auto outboard = PreOrderOutboard::create(good, data.size(), kBlockSize);
    ASSERT_TRUE(outboard.has_value());
    EXPECT_EQ(outboard->data(), PreOrderOutboard::create(data, kBlockSize).data());

    // The source ends early.
    MemorySource short_source(std::span<const uint8_t>(data).first(99999));
    // One byte short: read_exact gets a zero-byte read, and create passes the EOF error on.
    const auto eof = PreOrderOutboard::create(short_source, data.size(), kBlockSize);
    ASSERT_FALSE(eof.has_value());
    EXPECT_EQ(eof.error(), IoError::unexpected_eof());
    EXPECT_EQ(eof.error().message, "failed to fill whole buffer");

    // Any other error comes back unchanged.
    FlakySource failing(data, 50000, IoErrorKind::Other);
    const auto failed = PreOrderOutboard::create(failing, data.size(), kBlockSize);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), (IoError{IoErrorKind::Other, "disk on fire"}));

    // Bytes past the size are never read.
    MemorySource longer(data);
    // Reads are capped by builder.remaining(), so the position stops at exactly 50000.
    ASSERT_TRUE(PreOrderOutboard::create(longer, 50000, kBlockSize).has_value());
    EXPECT_EQ(longer.position(), 50000u);
}

TEST(Outboard, LoadGivesPairsByNode) {
    const auto data = pattern(100000);
    auto outboard = PreOrderOutboard::create(data, kBlockSize);
    const auto p47 = outboard.load(TreeNode(47));
    ASSERT_TRUE(p47.has_value() && p47->has_value());
    EXPECT_EQ(**p47, split_hash_pair(std::span(outboard.data()).subspan(192, 64)));
    EXPECT_EQ(*outboard.load(TreeNode(7)), std::nullopt);    // below the group level
    EXPECT_EQ(*outboard.load(TreeNode(111)), std::nullopt);  // half leaf
    // A short outboard gives zero pairs for what it lacks.
    PreOrderOutboard shorter(
        outboard.root(), outboard.tree(),
        std::vector<uint8_t>(outboard.data().begin(), outboard.data().end() - 1));
    // Dropping the last byte cuts only the final pair, node 79 at byte 320, which loads as zeros;
    // node 95 at byte 256 still loads whole.
    EXPECT_EQ(**shorter.load(TreeNode(79)), HashPair{});
    EXPECT_EQ(**shorter.load(TreeNode(95)), **outboard.load(TreeNode(95)));
}

}  // namespace
}  // namespace lattin
