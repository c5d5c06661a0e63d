/*
 * Checks the two validation streams against blobs built in memory by PreOrderOutboard::create over
 * pattern data. collect drains each stream into chunk pairs plus an optional trailing error, and
 * the results are compared as whole 16-chunk groups; 100000 bytes give groups 0..16 up to a short
 * last one, 96..98. The cases cover views that cut through groups, one flipped data byte or pair
 * byte, an outboard missing its last pair, empty and one-group blobs, data shorter than the tree,
 * and an outboard whose load fails.
 */
#include "lattin-tree/validate.hpp"

#include <gtest/gtest.h>

#include "lattin-tree/test_support.hpp"

namespace lattin {
namespace {

using testing::pattern;

// Boundaries alternate between start and end, and an odd count leaves the last range open: {0} is
// every chunk, and {40, 50} is chunks 40..50. The result is dereferenced without a check, so only
// well-formed boundaries may be passed.
ChunkRanges ranges(std::initializer_list<uint64_t> boundaries) {
    std::vector<ChunkNum> b;
    for (uint64_t x : boundaries) {
        b.emplace_back(x);
    }
    return *ChunkRanges::from_boundaries(b);
}

struct Collected {
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    std::optional<IoError> error;
};

// After an error item it asks once more and expects nothing, which is how the rule that an error
// is the last item gets tested. The stream is taken by value, so each call validates from scratch.
Collected collect(ValidRanges stream) {
    Collected c;
    while (auto item = stream.next()) {
        if (!*item) {
            c.error = item->error();
            EXPECT_FALSE(stream.next().has_value()) << "an error must be the last item";
            break;
        }
        c.ranges.emplace_back((*item)->start.value, (*item)->end.value);
    }
    return c;
}

using R = std::vector<std::pair<uint64_t, uint64_t>>;

// 16384 bytes make one 16-chunk group, as the one-group case below shows. 100000 bytes therefore
// span 98 chunks: six full groups and a two-chunk tail.
const R kAllGroups = {{0, 16}, {16, 32}, {32, 48}, {48, 64}, {64, 80}, {80, 96}, {96, 98}};

TEST(Validate, ReportsWholeGroupsWithinTheView) {
    const auto data = pattern(100000);
    auto outboard = PreOrderOutboard::create(data, kBlockSize);
    MemoryReader reader(data);
    const struct {
        ChunkRanges view;
        R expected;
    } cases[] = {
        {ranges({0}), kAllGroups},
        {ranges({40, 50}), {{32, 48}, {48, 64}}},
        {ranges({200}), {{96, 98}}},
        {ChunkRanges(), {}},
    };
    // The view 40..50 touches two groups, and both come back whole. A view starting at 200, past
    // the last chunk, still yields the last group. Here the empty view yields nothing. Both
    // streams must agree on every case.
    for (const auto& c : cases) {
        EXPECT_EQ(collect(valid_ranges(outboard, reader, c.view)).ranges, c.expected) << c.view;
        EXPECT_EQ(collect(valid_outboard_ranges(outboard, c.view)).ranges, c.expected) << c.view;
    }
}

TEST(Validate, DamagedDataOrPairsLeaveTheirGroupsOut) {
    const auto data = pattern(100000);
    auto outboard = PreOrderOutboard::create(data, kBlockSize);

    auto flipped = data;
    // Byte 2*16384+100 lies in the third group, chunks 32..48. Only that group drops out, later
    // groups still verify, and no error is raised.
    flipped[2 * 16384 + 100] ^= 4;
    MemoryReader bad_reader(flipped);
    const auto got = collect(valid_ranges(outboard, bad_reader, ChunkRanges::all()));
    EXPECT_FALSE(got.error.has_value());
    ChunkRanges valid;
    for (const auto& [s, e] : got.ranges) {
        valid.add_range(ChunkNum(s), ChunkNum(e));
    }
    EXPECT_EQ(to_string(valid), "RangeSet{0..32, 48..98}");

    auto damaged = outboard.data();
    damaged[3 * 64 + 40] ^= 1;  // node 47
    PreOrderOutboard bad_outboard(outboard.root(), outboard.tree(), damaged);
    MemoryReader reader(data);
    // A bad pair hides both groups under it. The pair check alone finds this, so
    // valid_outboard_ranges gives the same list without reading any data.
    const R without_2_and_3 = {{0, 16}, {16, 32}, {64, 80}, {80, 96}, {96, 98}};
    EXPECT_EQ(collect(valid_ranges(bad_outboard, reader, ChunkRanges::all())).ranges,
              without_2_and_3);
    EXPECT_EQ(collect(valid_outboard_ranges(bad_outboard, ChunkRanges::all())).ranges,
              without_2_and_3);

    // One pair short (node 79's, the last): its two groups go, no error.
    PreOrderOutboard shorter(
        outboard.root(), outboard.tree(),
        std::vector<uint8_t>(outboard.data().begin(), outboard.data().end() - 64));
    const auto partial = collect(valid_outboard_ranges(shorter, ChunkRanges::all()));
    EXPECT_FALSE(partial.error.has_value());
    EXPECT_EQ(partial.ranges, (R{{0, 16}, {16, 32}, {32, 48}, {48, 64}, {96, 98}}));
}

TEST(Validate, SmallBlobsAndShortData) {
    // Size 0: the hash of the empty input against the root.
    auto empty = PreOrderOutboard::create({}, kBlockSize);
    MemoryReader none({});
    // Size 0 reports one empty range, 0..0. valid_outboard_ranges does so even for an empty view.
    EXPECT_EQ(collect(valid_ranges(empty, none, ChunkRanges::all())).ranges, (R{{0, 0}}));
    EXPECT_EQ(collect(valid_outboard_ranges(empty, ChunkRanges())).ranges, (R{{0, 0}}));

    // One group: the whole range, whatever the view; data a byte short is an error.
    const auto one = pattern(16384);
    auto one_outboard = PreOrderOutboard::create(one, kBlockSize);
    MemoryReader one_reader(one);
    // A single group is reported as 0..16 even though the view is empty.
    EXPECT_EQ(collect(valid_ranges(one_outboard, one_reader, ChunkRanges())).ranges, (R{{0, 16}}));
    // 16383 bytes cannot fill the read for the only group, so no range comes out and the stream
    // ends with unexpected_eof.
    MemoryReader one_short(std::span<const uint8_t>(one).first(16383));
    const auto short_one = collect(valid_ranges(one_outboard, one_short, ChunkRanges::all()));
    EXPECT_TRUE(short_one.ranges.empty());
    EXPECT_EQ(short_one.error, IoError::unexpected_eof());
    auto wrong = one;
    wrong[0] ^= 1;
    MemoryReader wrong_reader(wrong);
    // A flipped byte in the only group gives no range and no error.
    EXPECT_TRUE(
        collect(valid_ranges(one_outboard, wrong_reader, ChunkRanges::all())).ranges.empty());

    // 16385 bytes of which only the first group is there: that group, then
    // an error for the second.
    const auto two = pattern(16385);
    auto two_outboard = PreOrderOutboard::create(two, kBlockSize);
    // 16385 bytes make two groups, the second a single byte. Data cut at 16384 bytes verifies the
    // first group, then fails the one-byte read.
    MemoryReader first_group(std::span<const uint8_t>(two).first(16384));
    const auto got = collect(valid_ranges(two_outboard, first_group, ChunkRanges::all()));
    EXPECT_EQ(got.ranges, (R{{0, 16}}));
    EXPECT_EQ(got.error, IoError::unexpected_eof());
}

TEST(Validate, AnOutboardReadErrorEndsTheStream) {
    class FailingOutboard final : public Outboard {
    public:
        explicit FailingOutboard(PreOrderOutboard inner) : inner_(std::move(inner)) {}
        const Hash& root() const override { return inner_.root(); }
        LattinTree tree() const override { return inner_.tree(); }
        std::expected<std::optional<HashPair>, IoError> load(TreeNode node) override {
            // Only node 95's load fails. The four groups reported come before that load in the
            // walk, then the error ends the stream.
            if (node == TreeNode(95)) {
                return std::unexpected(IoError{IoErrorKind::Other, "bad sector"});
            }
            return inner_.load(node);
        }

    private:
        PreOrderOutboard inner_;
    };
    const auto data = pattern(100000);
    FailingOutboard outboard(PreOrderOutboard::create(data, kBlockSize));
    const auto got = collect(valid_outboard_ranges(outboard, ChunkRanges::all()));
    EXPECT_EQ(got.ranges, (R{{0, 16}, {16, 32}, {32, 48}, {48, 64}}));
    EXPECT_EQ(got.error, (IoError{IoErrorKind::Other, "bad sector"}));
}

}  // namespace
}  // namespace lattin
