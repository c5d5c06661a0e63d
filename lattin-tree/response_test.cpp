/*
 * Tests the response walk, the verified encoder and decoder, and encode_selected_into_vec on
 * worked examples and on random blobs. decoder_walk prints the items a receiver expects, and
 * encode builds an outboard and a response body. decode runs ResponseDecoder over a body and
 * records the byte span of each verified item. With that, the tests tie any body position to its
 * item and check the error that damage there must produce.
 */
#include "lattin-tree/response.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "lattin-tree/decoder.hpp"
#include "lattin-tree/encoder.hpp"
#include "lattin-tree/outboard.hpp"
#include "lattin-tree/test_support.hpp"

namespace lattin {
namespace {

using testing::pattern;
using V = std::vector<std::string>;

// Boundaries alternate between the start and the end of a selection, and an odd count leaves the
// last one open: {40} selects chunk 40 onward and {3, 5} selects chunks 3 and 4, as the examples
// show.
ChunkRanges ranges(std::initializer_list<uint64_t> boundaries) {
    std::vector<ChunkNum> b;
    for (uint64_t x : boundaries) {
        b.emplace_back(x);
    }
    return *ChunkRanges::from_boundaries(b);
}

// Compact form for comparing sequences: P and the chunk-level node, or L with the start chunk and
// the byte size, each with r for the root.
std::string describe(const TreeItem& item) {
    if (const auto* p = std::get_if<ParentItem>(&item)) {
        return fmt::format("P{}{}", p->node.value, p->is_root ? "r" : "");
    }
    const auto& l = std::get<LeafItem>(item);
    return fmt::format("L{}:{}{}", l.start_chunk.value, l.size, l.is_root ? "r" : "");
}

// The items a receiver expects, in wire order.
V decoder_walk(uint64_t size, const ChunkRanges& r) {
    // Truncates first, then walks with block size 0 and min_full_level set to the block's chunk
    // log, so each fully selected group shows as one leaf.
    ChunkRanges cut = r;
    truncate_ranges_owned(cut, size);
    ResponseIter iter(size, cut, kBlockSize.chunk_log);
    V out;
    while (auto item = iter.next()) {
        out.push_back(describe(*item));
    }
    return out;
}

struct Encoded {
    PreOrderOutboard outboard;
    std::vector<uint8_t> body;
};

Encoded encode(const std::vector<uint8_t>& data, const ChunkRanges& r) {
    auto outboard = PreOrderOutboard::create(data, kBlockSize);
    MemoryReader reader(data);
    VectorSink sink;
    const auto result = encode_verified_ranges(reader, outboard, r, sink);
    // Failure is reported through EXPECT, so the caller still gets the outboard and whatever
    // reached the sink.
    EXPECT_TRUE(result.has_value()) << result.error();
    return {std::move(outboard), sink.take()};
}

// One verified item and where it lay in the body.
struct Decoded {
    VerifiedItem item;
    // The item's byte span in the body; begin is where the previous item ended.
    uint64_t begin;
    uint64_t end;
};

struct DecodeResult {
    std::vector<Decoded> items;
    std::optional<DecodeError> error;
    uint64_t consumed = 0;
};

DecodeResult decode(const Hash& root, const ChunkRanges& r, uint64_t size,
                    std::span<const uint8_t> body) {
    ResponseDecoder decoder(root, r, size, kBlockSize);
    MemorySource source(body);
    DecodeResult result;
    // next yields nothing at the end of the walk; otherwise it yields a verified item or the first
    // error, after which decoding stops.
    while (auto next = decoder.next(source)) {
        if (!*next) {
            result.error = next->error();
            break;
        }
        result.items.push_back({std::move(**next), result.consumed, source.position()});
        result.consumed = source.position();
    }
    // Counts the bytes read, including those read before an error.
    result.consumed = source.position();
    return result;
}

TEST(Response, ItemSequencesOfTheExamples) {
    // 100000 bytes are 98 chunks with root 63. A whole request yields six pairs and full groups of
    // 16384 bytes, and ends with the 1696 bytes from chunk 96 on.
    EXPECT_EQ(decoder_walk(100000, ranges({0})),
              (V{"P63r", "P31", "P15", "L0:16384", "L16:16384", "P47", "L32:16384", "L48:16384",
                 "P95", "P79", "L64:16384", "L80:16384", "L96:1696"}));
    // Starting at chunk 40 skips node 15 and splits group 32 at node 39, so the first data run is
    // chunks 40 to 47, 8192 bytes.
    EXPECT_EQ(decoder_walk(100000, ranges({40})),
              (V{"P63r", "P31", "P47", "P39", "L40:8192", "L48:16384", "P95", "P79", "L64:16384",
                 "L80:16384", "L96:1696"}));
    // A start past the end is cut to the last chunk, 97, which holds 100000 − 97 × 1024 = 672
    // bytes.
    EXPECT_EQ(decoder_walk(100000, ranges({200})), (V{"P63r", "P95", "P96", "L97:672"}));
    // Chunks 3 and 4 of a 20-chunk blob need chunk-level pairs down to each chunk, and each chunk
    // is sent on its own.
    EXPECT_EQ(decoder_walk(20480, ranges({3, 5})),
              (V{"P15r", "P7", "P3", "P1", "P2", "L3:1024", "P5", "P4", "L4:1024"}));
    EXPECT_EQ(decoder_walk(20480, ranges({3, 4})), (V{"P15r", "P7", "P3", "P1", "P2", "L3:1024"}));
    // One byte past a group gives a root pair over a full group and a one-byte leaf; exactly one
    // group is a single root leaf.
    EXPECT_EQ(decoder_walk(16385, ranges({0})), (V{"P15r", "L0:16384", "L16:1"}));
    EXPECT_EQ(decoder_walk(16384, ranges({0})), (V{"L0:16384r"}));
    EXPECT_EQ(decoder_walk(0, ranges({0})), (V{"L0:0r"}));
}

TEST(Response, EncoderWritesWhatTheExamplesSay) {
    const auto data = pattern(100000);
    const auto whole = encode(data, ranges({0}));
    // Six pairs (63, 31, 15, 47, 95, 79) of 64 bytes plus all the data: 384 + 100000.
    EXPECT_EQ(whole.body.size(), 100384u);
    // The pairs of a whole response are the outboard's, in outboard order.
    const std::span<const uint8_t> body(whole.body);
    const std::span<const uint8_t> ob(whole.outboard.data());
    EXPECT_TRUE(std::ranges::equal(body.first(192), ob.first(192)));  // 63, 31, 15
    // After the first three pairs come groups 0 and 16 as plain data, 32768 bytes, then node 47's
    // pair, which is the outboard's fourth.
    EXPECT_TRUE(std::ranges::equal(body.subspan(192, 32768), std::span(data).first(32768)));
    EXPECT_TRUE(std::ranges::equal(body.subspan(192 + 32768, 64), ob.subspan(192, 64)));  // 47

    // Pairs 63, 31, 47, 39, 95 and 79 (384 bytes) plus the data from chunk 40 on: 100000 − 40960 =
    // 59040 bytes.
    EXPECT_EQ(encode(data, ranges({40})).body.size(), 59424u);
    const auto past = encode(data, ranges({200}));
    // Pairs 63, 95 and 96, then the 672 bytes of chunk 97, which end the body.
    EXPECT_EQ(past.body.size(), 3 * 64 + 672u);
    EXPECT_TRUE(std::ranges::equal(std::span(past.body).last(672), std::span(data).last(672)));

    // At most one chunk group: the data alone; an empty blob: nothing.
    const auto small = pattern(5000);
    EXPECT_EQ(encode(small, ranges({0})).body, small);
    EXPECT_TRUE(encode({}, ranges({0})).body.empty());

    const auto two = pattern(16385);
    // One root pair over the two groups, then every byte.
    EXPECT_EQ(encode(two, ranges({0})).body.size(), 64 + 16385u);

    // Chunk 3 of 20 chunks: pairs 15, 7, 3, 1, 2 and the chunk's data.
    const auto twenty = pattern(20480);
    const auto three = encode(twenty, ranges({3, 4}));
    // The chunk's 1024 bytes start at 3 × 1024 = 3072.
    EXPECT_EQ(three.body.size(), 5 * 64 + 1024u);
    EXPECT_TRUE(std::ranges::equal(std::span(three.body).last(1024),
                                   std::span(twenty).subspan(3072, 1024)));
}

TEST(Response, DecoderAcceptsTheExamples) {
    const auto data = pattern(100000);
    for (const auto& r : {ranges({0}), ranges({40}), ranges({200}), ranges({10, 20, 50, 51})}) {
        const auto enc = encode(data, r);
        const auto dec = decode(enc.outboard.root(), r, data.size(), enc.body);
        ASSERT_FALSE(dec.error.has_value()) << *dec.error << " for " << r;
        // The decoder reads exactly what the encoder wrote, no more and no less.
        EXPECT_EQ(dec.consumed, enc.body.size());
        V kinds;
        for (const auto& d : dec.items) {
            if (const auto* p = std::get_if<VerifiedParent>(&d.item)) {
                kinds.push_back(fmt::format("P{}", p->node.value));
            } else {
                const auto& l = std::get<VerifiedLeaf>(d.item);
                kinds.push_back(fmt::format("L{}:{}", l.offset, l.data.size()));
            }
        }
        if (r == ranges({200})) {
            // Verified leaves carry byte offsets: chunk 97 starts at 97 × 1024 = 99328.
            EXPECT_EQ(kinds, (V{"P63", "P95", "P96", "L99328:672"}));
        }
    }
    // An empty blob: one root leaf of 0 bytes, checked against the hash of
    // the empty input.
    const Hash empty = PreOrderOutboard::create({}, kBlockSize).root();
    const auto dec = decode(empty, ranges({0}), 0, {});
    ASSERT_FALSE(dec.error.has_value());
    ASSERT_EQ(dec.items.size(), 1u);
    EXPECT_EQ(std::get<VerifiedLeaf>(dec.items[0].item), (VerifiedLeaf{0, {}}));
}

// Random blobs and random requests: what the encoder writes is exactly what
// the decoder consumes, the decoder hands back the selected bytes, a whole
// response rebuilds the outboard, and every flipped byte or early end of the
// body is reported at the item that holds it.
TEST(Response, RoundTripAndDamageOverRandomRequests) {
    // A fixed seed makes failures repeat; test_scale multiplies the case count.
    std::mt19937_64 rng(42);
    const int cases = 60 * testing::test_scale();
    for (int i = 0; i < cases; ++i) {
        uint64_t size;
        // Four size classes: under 40000 bytes, under 300000, within one byte of 1 to 40 groups of
        // 16384, and under 3 × 2^20. In the third class rng() % 3 - 1 wraps in unsigned
        // arithmetic, so the offset is −1, 0 or +1.
        switch (rng() % 4) {
            case 0:
                size = rng() % 40000;
                break;
            case 1:
                size = rng() % 300000;
                break;
            case 2:
                size = (rng() % 40 + 1) * 16384 + (rng() % 3 == 0 ? 0 : rng() % 3 - 1);
                break;
            default:
                size = rng() % (3 << 20);
                break;
        }
        const auto data = pattern(size, static_cast<uint32_t>(i));
        const uint64_t chunks = ChunkNum::chunks(size).value;
        ChunkRanges request;
        // Every fifth case asks for everything. The others get 1 to 6 boundaries, up to 19 past
        // the last chunk, sorted and deduplicated so they are strictly increasing; boundaries past
        // the end exercise truncation.
        if (i % 5 == 0) {
            request = ChunkRanges::all();
        } else {
            std::vector<uint64_t> b;
            const int n = 1 + static_cast<int>(rng() % 6);
            for (int k = 0; k < n; ++k) {
                b.push_back(rng() % (chunks + 20));
            }
            std::ranges::sort(b);
            b.erase(std::unique(b.begin(), b.end()), b.end());
            std::vector<ChunkNum> cb(b.begin(), b.end());
            request = *ChunkRanges::from_boundaries(cb);
        }
        SCOPED_TRACE(fmt::format("size {} request {}", size, request));
        const auto enc = encode(data, request);
        const Hash root = enc.outboard.root();
        const auto dec = decode(root, request, size, enc.body);
        ASSERT_FALSE(dec.error.has_value()) << *dec.error;
        // The body must be consumed exactly, so the encoder and decoder walks agree item for item.
        ASSERT_EQ(dec.consumed, enc.body.size());

        // The selected bytes come back, at their offsets.
        ChunkRanges wanted = request;
        truncate_ranges_owned(wanted, size);
        std::vector<bool> covered(chunks, false);
        std::vector<uint8_t> rebuilt(enc.outboard.data().size(), 0);
        const LattinTree tree(size, kBlockSize);
        for (const auto& d : dec.items) {
            if (const auto* leaf = std::get_if<VerifiedLeaf>(&d.item)) {
                ASSERT_LE(leaf->offset + leaf->data.size(), size);
                ASSERT_TRUE(std::ranges::equal(
                    leaf->data, std::span(data).subspan(leaf->offset, leaf->data.size())));
                // Marks every chunk the leaf touches, from its first chunk to the chunk that holds
                // its last byte.
                for (uint64_t c = leaf->offset / 1024;
                     c < ChunkNum::chunks(leaf->offset + leaf->data.size()).value; ++c) {
                    covered[c] = true;
                }
            } else {
                const auto& parent = std::get<VerifiedParent>(d.item);
                // Each pair is copied to 64 times its pre-order offset; nodes with no offset are
                // skipped.
                if (const auto k = tree.pre_order_offset(parent.node)) {
                    const auto pair = join_hash_pair(parent.pair.left, parent.pair.right);
                    std::copy(pair.begin(), pair.end(),
                              rebuilt.begin() + static_cast<std::ptrdiff_t>(*k * 64));
                }
            }
        }
        for (uint64_t c = 0; c < chunks; ++c) {
            if (wanted.contains(ChunkNum(c))) {
                ASSERT_TRUE(covered[c]) << "chunk " << c << " was selected but not sent";
            }
        }
        // Only a whole request brings every outboard pair, so only then must the rebuilt copy
        // match.
        if (request.is_all()) {
            ASSERT_EQ(rebuilt, enc.outboard.data());
        }

        // Damage: a flipped byte anywhere, or a body cut short anywhere.
        std::vector<uint64_t> positions;
        // Small bodies are damaged at every byte. Larger ones are damaged at each item's first and
        // last byte and at 10 random positions, shuffled and cut to 24.
        if (enc.body.size() <= 2048) {
            for (uint64_t p = 0; p < enc.body.size(); ++p) {
                positions.push_back(p);
            }
        } else {
            for (const auto& d : dec.items) {
                positions.push_back(d.begin);
                positions.push_back(d.end - 1);
            }
            for (int k = 0; k < 10; ++k) {
                positions.push_back(rng() % enc.body.size());
            }
            std::ranges::shuffle(positions, rng);
            positions.resize(std::min<std::size_t>(positions.size(), 24));
        }
        for (uint64_t p : positions) {
            // The item that holds byte p.
            const auto it = std::ranges::find_if(
                dec.items, [&](const Decoded& d) { return d.begin <= p && p < d.end; });
            ASSERT_NE(it, dec.items.end());
            const auto* parent = std::get_if<VerifiedParent>(&it->item);
            const auto* leaf = std::get_if<VerifiedLeaf>(&it->item);
            // A leaf's errors name its first chunk, the offset divided by 1024.
            const ChunkNum leaf_chunk =
                leaf != nullptr ? ChunkNum(leaf->offset / 1024) : ChunkNum();

            auto flipped = enc.body;
            flipped[p] ^= 0x01;
            // Flipping the low bit must fail the hash check of the item that holds it, naming its
            // node or chunk, after exactly the items before it have verified.
            const auto bad = decode(root, request, size, flipped);
            ASSERT_TRUE(bad.error.has_value()) << "flip at " << p;
            const DecodeError want_flip = parent != nullptr
                                              ? DecodeError::parent_hash_mismatch(parent->node)
                                              : DecodeError::leaf_hash_mismatch(leaf_chunk);
            ASSERT_EQ(*bad.error, want_flip) << "flip at " << p;
            ASSERT_EQ(bad.items.size(), static_cast<std::size_t>(it - dec.items.begin()));

            // A body cut just before byte p ends inside that item, which then reads as not found.
            const auto cut = decode(root, request, size, std::span(enc.body).first(p));
            ASSERT_TRUE(cut.error.has_value()) << "cut at " << p;
            const DecodeError want_cut =
                parent != nullptr
                    ? DecodeError::from_parent_read_error(IoError::unexpected_eof(), parent->node)
                    : DecodeError::from_leaf_read_error(IoError::unexpected_eof(), leaf_chunk);
            ASSERT_EQ(*cut.error, want_cut) << "cut at " << p;
        }
    }
}

TEST(Response, DecoderErrorKindsAndTexts) {
    // End of stream maps to the NotFound kinds; any other read error stays Io.
    EXPECT_EQ(DecodeError::from_parent_read_error(IoError::unexpected_eof(), TreeNode(15)).kind,
              DecodeError::Kind::ParentNotFound);
    const IoError reset{IoErrorKind::ConnectionReset, "gone"};
    EXPECT_EQ(DecodeError::from_leaf_read_error(reset, ChunkNum(16)).kind, DecodeError::Kind::Io);
    EXPECT_EQ(fmt::format(
                  "{}", DecodeError::from_leaf_read_error(IoError::unexpected_eof(), ChunkNum(16))),
              "LeafNotFound(16)");
    EXPECT_EQ(fmt::format("{}", DecodeError::parent_hash_mismatch(TreeNode(63))),
              "ParentHashMismatch(TreeNode(63))");

    // A read error other than the end of the stream stays an I/O error.
    class Broken final : public ByteSource {
        std::expected<std::size_t, IoError> read(std::span<uint8_t>) override {
            return std::unexpected(IoError{IoErrorKind::ConnectionReset, "gone"});
        }
    } broken;
    const auto data = pattern(100000);
    const Hash root = PreOrderOutboard::create(data, kBlockSize).root();
    ResponseDecoder decoder(root, ChunkRanges::all(), data.size(), kBlockSize);
    // The decoder's hash is the root it was given, even before any read.
    EXPECT_EQ(decoder.hash(), root);
    const auto r = decoder.next(broken);
    // next hands back a slot that holds the error; it does not end the walk.
    ASSERT_TRUE(r.has_value() && !r->has_value());
    EXPECT_EQ(r->error(), (DecodeError{DecodeError::Kind::Io, {}, {}, reset}));
}

TEST(Response, DecoderSurvivesAnAbsurdAnnouncedSize) {
    // A peer announces 2^64 - 1 bytes but sends a few: the decoder asks for
    // the proof of the last chunk and reports where the body ends.
    const auto data = pattern(1000);
    const Hash root = PreOrderOutboard::create(data, kBlockSize).root();
    // The 1000 data bytes are taken for a pair and fail as a parent hash mismatch; with no body at
    // all, the first pair is not found.
    const auto dec = decode(root, ranges({0}), UINT64_MAX, data);
    ASSERT_TRUE(dec.error.has_value());
    EXPECT_EQ(dec.error->kind, DecodeError::Kind::ParentHashMismatch);
    const auto empty = decode(root, ranges({0}), UINT64_MAX, {});
    ASSERT_TRUE(empty.error.has_value());
    EXPECT_EQ(empty.error->kind, DecodeError::Kind::ParentNotFound);
}

// An outboard or data file damaged on disk, data shorter than the outboard
// says, or a peer that goes away.
TEST(Response, EncoderStopsAtTheFirstItemThatDoesNotVerify) {
    const auto data = pattern(100000);
    const auto good = PreOrderOutboard::create(data, kBlockSize);

    auto damaged = good.data();
    // Byte 5 of the fourth pair in pre-order, after the 192 bytes of nodes 63, 31 and 15.
    damaged[192 + 5] ^= 0x80;  // node 47's pair
    PreOrderOutboard bad_outboard(good.root(), good.tree(), damaged);
    MemoryReader reader(data);
    VectorSink sink;
    auto r = encode_verified_ranges(reader, bad_outboard, ChunkRanges::all(), sink);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), EncodeError::parent_hash_mismatch(TreeNode(47)));
    EXPECT_EQ(sink.bytes().size(), 3 * 64 + 32768u);  // nothing of node 47 went out

    // An outboard one pair short: the missing pair (node 79's, the last in
    // pre-order) loads as zeros and stops the encoder there.
    PreOrderOutboard short_outboard(
        good.root(), good.tree(),
        std::vector<uint8_t>(good.data().begin(), good.data().end() - 64));
    VectorSink short_sink;
    r = encode_verified_ranges(reader, short_outboard, ChunkRanges::all(), short_sink);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), EncodeError::parent_hash_mismatch(TreeNode(79)));

    auto bad_data = data;
    // Byte 3 of chunk 40 is damaged while only chunk 41 is requested. The error names chunk 32,
    // the start of the group that holds both chunks, so the encoder checks whole groups.
    bad_data[40 * 1024 + 3] ^= 1;
    MemoryReader bad_reader(bad_data);
    VectorSink sink2;
    PreOrderOutboard outboard = good;
    r = encode_verified_ranges(bad_reader, outboard, ranges({41, 42}), sink2);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), EncodeError::leaf_hash_mismatch(ChunkNum(32)));

    MemoryReader short_reader(std::span<const uint8_t>(data).first(99000));
    VectorSink sink3;
    // The data ends 1000 bytes short of the outboard's size, which reads as an unexpected end
    // rather than a hash mismatch.
    r = encode_verified_ranges(short_reader, outboard, ChunkRanges::all(), sink3);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), EncodeError::from_io(IoError::unexpected_eof()));

    class FailingSink final : public ByteSink {
    public:
        // Fails only the write whose zero-based count equals after; every other write succeeds.
        FailingSink(std::size_t after, IoErrorKind kind) : after_(after), kind_(kind) {}
        std::expected<void, IoError> write(std::span<const uint8_t>) override {
            if (writes_++ == after_) {
                return std::unexpected(IoError{kind_, "peer went away"});
            }
            return {};
        }

    private:
        std::size_t after_;
        IoErrorKind kind_;
        std::size_t writes_ = 0;
    };
    FailingSink reset_at_leaf(3, IoErrorKind::ConnectionReset);  // writes: 63, 31, 15, leaf 0
    r = encode_verified_ranges(reader, outboard, ChunkRanges::all(), reset_at_leaf);
    EXPECT_EQ(r.error(),
              EncodeError::from_leaf_write_error({IoErrorKind::ConnectionReset, ""}, ChunkNum(0)));
    EXPECT_EQ(fmt::format("{}", r.error()), "LeafWrite(0)");
    // The second write is node 31's pair.
    FailingSink reset_at_parent(1, IoErrorKind::ConnectionReset);
    r = encode_verified_ranges(reader, outboard, ChunkRanges::all(), reset_at_parent);
    EXPECT_EQ(fmt::format("{}", r.error()), "ParentWrite(TreeNode(31))");
    // Any other kind becomes a plain Io error that keeps its message, not a write error naming an
    // item.
    FailingSink other(0, IoErrorKind::Other);
    r = encode_verified_ranges(reader, outboard, ChunkRanges::all(), other);
    EXPECT_EQ(r.error(), EncodeError::from_io({IoErrorKind::Other, "peer went away"}));
    EXPECT_EQ(fmt::format("{}", r.error()), "Io(Other: peer went away)");
}

TEST(Response, EncodeSelectedIntoVec) {
    // Chunks 3 and 4 of one 16-chunk group: the pairs down to both chunks,
    // in pre-order, then the hash of the whole group.
    const auto data = pattern(16384);
    std::vector<uint8_t> out;
    const Hash h =
        encode_selected_into_vec(ChunkNum(16), data, false, ranges({19, 21}), 4, true, out);
    EXPECT_EQ(h, hash_subtree(ChunkNum(16), data, false));
    // Pairs at levels 3 and 2, at level 1 on both sides (chunks 0-3 and
    // 4-7 of the group), at level 0 above each chunk; then the two chunks.
    EXPECT_EQ(out.size(), 6 * 64 + 2 * 1024u);
    // The first pair, filled in after both halves, is the group's top node.
    const std::span<const uint8_t> group(data);
    const auto top = join_hash_pair(hash_subtree(ChunkNum(16), group.first(8192), false),
                                    hash_subtree(ChunkNum(24), group.last(8192), false));
    EXPECT_TRUE(std::equal(top.begin(), top.end(), out.begin()));
    out.clear();
    // Whole group under [0]: level 3 is below 4, so no pairs are written, and without emit_data
    // nothing at all.
    encode_selected_into_vec(ChunkNum(0), data, true, ranges({0}), 4, false, out);
    EXPECT_TRUE(out.empty());
    // With min level 2, the top pair (level 3) and both level-2 pairs go out; the level-1 subtrees
    // count as data, which is not emitted here.
    encode_selected_into_vec(ChunkNum(0), data, true, ranges({0}), 2, false, out);
    EXPECT_EQ(out.size(), 3 * 64u);  // levels 3 and 2 (two nodes) send pairs
}

}  // namespace
}  // namespace lattin
