/*
 * Checks serve_stream end to end against a store on a simulated file system. The expected
 * responses come from a recursive reference encoder that is independent of the tree walks.
 * reference_cut trims the requested ranges at the blob's last chunk, and Reference::encode walks
 * the BLAKE3 tree, emitting pairs and leaf data in pre-order. reference_record puts the 8-byte
 * size in front. The ProviderTest fixture feeds encoded requests through an in-memory duplex and
 * collects everything the provider writes, along with how the stream ended. Its cases cover range
 * selection, hash sequences, malformed and oversized requests, access checks, damaged data, event
 * order, and the stats log and error texts.
 */
#include "pellix-blobs/protocol/provider.hpp"

#include <gtest/gtest.h>

#include <random>

#include "pellix-blobs/protocol/request.hpp"
#include "pellix-blobs/protocol/test_support.hpp"
#include "pellix-blobs/protocol/testing/memory_stream.hpp"
#include "pellix-blobs/store/testing/blobs.hpp"
#include "pellix-blobs/store/testing/sim_file_system.hpp"
#include "platform/runtime/runtime.hpp"

namespace pellix::blobs {
namespace {

namespace rt = selvras::rt;
namespace pe = provider_event;
using lattin::ChunkNum;
using lattin::ChunkRanges;
using testing::pattern;

// ---- An independent encoder: the response for some chunks of a blob,
// built recursively over the BLAKE3 tree from the rules as written, not by
// the tree's walks.

// The cut at the blob's last chunk L: the first range whose end reaches L
// becomes open and later ones go, unless it is the last one and ends at L.
std::vector<uint64_t> reference_cut(std::vector<uint64_t> b, uint64_t size) {
    // Rounds up to whole 1024-byte chunks: a size of 1025 gives 2 chunks with last = 1, and a size
    // of 0 gives 0 chunks with last also 0.
    const uint64_t chunks = (size + 1023) / 1024;
    const uint64_t last = chunks == 0 ? 0 : chunks - 1;
    // Boundaries alternate start and end, and an odd count means the final range is open.
    for (std::size_t i = 0; i < b.size(); i += 2) {
        if (i + 1 == b.size()) return b;  // the open last range
        // Size 3000 (last chunk 2) with {0, 5} becomes the open {0}, and {0, 2, 4} also becomes
        // {0}; a final {0, 2} is kept as it stands.
        if (b[i + 1] >= last) {
            if (i + 2 == b.size() && b[i + 1] == last) return b;
            b.resize(i + 1);
            return b;
        }
    }
    // Every range ends before the last chunk, so nothing is cut.
    return b;
}

struct Reference {
    const std::vector<uint8_t>& data;
    std::vector<uint64_t> boundaries;  // cut
    // Index of the blob's last chunk; 0 for an empty blob, which still encodes as one chunk.
    uint64_t last_chunk;

    // Reports whether chunk c lies in any range of the cut boundaries.
    bool selected(uint64_t c) const {
        for (std::size_t i = 0; i < boundaries.size(); i += 2) {
            // An open range that starts past the end asks for the last chunk.
            const uint64_t start = i + 1 == boundaries.size() ? std::min(boundaries[i], last_chunk) : boundaries[i];
            const uint64_t end = i + 1 == boundaries.size() ? UINT64_MAX : boundaries[i + 1];
            if (start <= c && c < end) return true;
        }
        return false;
    }

    // Chunks [start, start + n): appends its encoding when any chunk of it is
    // selected; returns its chaining value.
    lattin::Hash encode(uint64_t start, uint64_t n, bool is_root, std::vector<uint8_t>& out) const {
        // any decides whether this subtree appears in the output at all; all decides whether it
        // can be sent as plain data without pairs.
        bool any = false, all = true;
        for (uint64_t c = start; c < start + n; ++c) {
            if (selected(c)) {
                any = true;
            } else {
                all = false;
            }
        }
        // Clamping to the data size lets the last partial chunk, and the empty blob, yield fewer
        // than n * 1024 bytes.
        const uint64_t from = std::min<uint64_t>(start * 1024, data.size());
        const uint64_t to = std::min<uint64_t>((start + n) * 1024, data.size());
        const std::span<const uint8_t> bytes(data.data() + from, to - from);
        // One chunk, or a wholly wanted part of one chunk group: its data.
        if (n == 1 || (n <= 16 && all)) {
            // Unselected chunks contribute their hash to the parent but no bytes to the response.
            if (any) out.insert(out.end(), bytes.begin(), bytes.end());
            return lattin::hash_subtree(ChunkNum(start), bytes, is_root);
        }
        // left becomes the largest power of two below n: n = 5 gives 4, n = 64 gives 32, n = 2
        // gives 1.
        uint64_t left = 1;
        while (left * 2 < n) left *= 2;
        // The pair must come before both subtrees' bytes, but its hashes are only known after
        // recursing. So 64 bytes are reserved here and filled in afterwards.
        const std::size_t at = out.size();
        std::vector<uint8_t> scratch;
        // A subtree with no selected chunk is encoded into scratch: only its chaining value is
        // needed, and nothing reaches the response.
        auto& sink = any ? out : scratch;
        if (any) out.resize(at + 64);
        const auto l = encode(start, left, false, sink);
        const auto r = encode(start + left, n - left, false, sink);
        if (any) {
            // The left chaining value fills the first 32 reserved bytes and the right one the next
            // 32.
            std::copy(l.bytes.begin(), l.bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
            std::copy(r.bytes.begin(), r.bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(at + 32));
        }
        // Only the topmost call passes is_root, so the root flag reaches the root node's hash and
        // no other.
        return lattin::parent_hash(l, r, is_root);
    }
};

std::vector<uint8_t> reference_record(const std::vector<uint8_t>& data, const std::vector<uint64_t>& boundaries) {
    std::vector<uint8_t> out;
    // The response starts with the blob size as 8 little-endian bytes.
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(uint64_t{data.size()} >> (8 * i)));
    // At least one chunk, so an empty blob encodes as a single empty root leaf.
    const uint64_t chunks = std::max<uint64_t>(1, (data.size() + 1023) / 1024);
    Reference ref{data, reference_cut(boundaries, data.size()), chunks - 1};
    ref.encode(0, chunks, true, out);
    return out;
}

ChunkRanges ranges_of(const std::vector<uint64_t>& b) {
    std::vector<ChunkNum> c;
    for (auto v : b) c.emplace_back(v);
    // The test keeps b strictly increasing before calling this, and the result is dereferenced
    // without a check.
    return *ChunkRanges::from_boundaries(c);
}

// ---- A store and a provider over an in-memory stream.

struct Served {
    std::vector<uint8_t> bytes;
    // Stays empty when the response stream ended cleanly.
    std::optional<quic::StreamError> error;  // how the response ended, when not cleanly
};

class ProviderTest : public ::testing::Test {
protected:
    // The store lives on an in-memory simulated disk, and the runtime uses two worker threads.
    ProviderTest() : disk(testing::SimFileSystem::create()), runtime(rt::Runtime::multi_thread({.worker_threads = 2})) {
        auto options = StoreOptions::new_("/s");
        options.fs = disk;
        store.emplace(*Store::open("/s/blobs.db", options, runtime.handle()));
    }

    lattin::Hash import(const std::vector<uint8_t>& data) {
        // import_blocking returns a pair; the hash comes from its first element.
        return store->import_blocking(testing::memory_import(data))->first.hash();
    }
    // Concatenates the hashes' bytes back to back, which is the content of a hash sequence blob.
    std::vector<uint8_t> seq_of(const std::vector<lattin::Hash>& hashes) {
        std::vector<uint8_t> out;
        for (const auto& h : hashes) out.insert(out.end(), h.bytes.begin(), h.bytes.end());
        return out;
    }

    // Runs the provider on one end of an in-memory duplex and plays the requester on the other. It
    // writes the request, finishes the send side, then reads until a clean end or an error.
    Served serve_bytes(std::vector<uint8_t> request, AccessCheck access = {}, EventSender events = {}) {
        return runtime.block_on([&]() -> rt::awaitable<Served> {
            auto [ours, theirs] = testing::memory_duplex();
            // The access check receives this node's public key as the requester's id, which the
            // access test compares against.
            StreamResponder responder{events, 9, node.public_key(), std::move(theirs.send)};
            auto task = rt::spawn(serve_stream(*store, std::move(theirs.recv), std::move(responder), access));
            Served out;
            // Writes go in 1 MiB pieces, and writing stops early once the provider refuses more,
            // as it does for an oversized request.
            for (std::size_t at = 0; at < request.size(); at += 1 << 20) {
                const auto piece = std::span(request).subspan(at, std::min<std::size_t>(1 << 20, request.size() - at));
                auto w = co_await ours.send->write_all(piece);
                if (!w) break;  // the provider stopped reading
            }
            (void)ours.send->finish();
            for (;;) {
                auto chunk = co_await ours.recv->read(1 << 20);
                // A read error is recorded as the stream's end; an empty result at 275 means the
                // provider finished cleanly.
                if (!chunk) {
                    out.error = chunk.error();
                    break;
                }
                if (!*chunk) break;
                out.bytes.insert(out.bytes.end(), (*chunk)->begin(), (*chunk)->end());
            }
            // Joining the task ensures the provider's logs and events are complete before the
            // caller inspects them.
            co_await task.join();
            co_return out;
        });
    }
    Served serve(const FetchRequest& request, AccessCheck access = {}, EventSender events = {}) {
        std::vector<uint8_t> bytes;
        encode_request({request}, bytes);
        return serve_bytes(std::move(bytes), std::move(access), std::move(events));
    }

    std::shared_ptr<testing::SimFileSystem> disk;
    rt::Runtime runtime;
    std::optional<Store> store;
    SecretKey node = SecretKey::from_bytes(std::array<uint8_t, 32>{7});
};

TEST_F(ProviderTest, SendsWhatTheReferenceEncoderSendsForAnyRanges) {
    // The fixed seed makes the random sizes and ranges the same on every run.
    std::mt19937_64 rng(42);
    // Sizes sit on and just past the 1024-byte chunk and 16384-byte group edges, plus 30 random
    // sizes below 400000.
    std::vector<uint64_t> sizes = {0, 1, 1024, 1025, 16384, 16385, 32768, 49152, 65536, 100000};
    for (int i = 0; i < 30; ++i) sizes.push_back(rng() % 400000);
    for (const uint64_t size : sizes) {
        const auto data = pattern(size, static_cast<uint32_t>(size));
        const auto hash = import(data);
        const uint64_t chunks = (size + 1023) / 1024;
        for (int r = 0; r < 4; ++r) {
            // Up to five boundaries, reaching up to 40 chunks past the end.
            std::vector<uint64_t> b;
            // The first round asks for {0}, the whole blob; the others use one to five boundaries.
            const int n = r == 0 ? 1 : 1 + static_cast<int>(rng() % 5);
            for (int k = 0; k < n; ++k) {
                const uint64_t v = (r == 0) ? 0 : rng() % (chunks + 40);
                // Only values above the last one kept are appended, so b stays strictly increasing
                // and may end up shorter than n.
                if (b.empty() || v > b.back()) b.push_back(v);
            }
            const auto ranges = ranges_of(b);
            auto served = serve({hash, RangeSpecList::from_ranges(std::span(&ranges, 1))});
            EXPECT_FALSE(served.error.has_value());
            ASSERT_EQ(served.bytes, reference_record(data, b))
                << "size " << size << " ranges " << lattin::to_string(ranges);
        }
    }
    // The Part's example: chunks 16 to 19 of four groups are four pairs and
    // 4096 bytes.
    const auto four = pattern(65536, 1);
    const auto h = import(four);
    const auto r = ranges_of({16, 20});
    // Traced through the reference encoder: there are pairs over chunks 0..63, 0..31, 16..31 and
    // 16..23, and chunks 16..19 form one whole subtree sent as data, giving 8 + 256 + 4096 = 4360.
    EXPECT_EQ(serve({h, RangeSpecList::from_ranges(std::span(&r, 1))}).bytes.size(), 8u + 4 * 64 + 4096);
}

TEST_F(ProviderTest, ServesHashSequencesChildByChild) {
    const std::vector<std::vector<uint8_t>> kids = {pattern(100, 1), pattern(20000, 2), pattern(5000, 3)};
    std::vector<lattin::Hash> hashes;
    for (const auto& k : kids) hashes.push_back(import(k));
    const auto root_bytes = seq_of(hashes);
    const auto root = import(root_bytes);
    // A single boundary 0 is one open range from chunk 0, the whole blob.
    auto whole = [](const std::vector<uint8_t>& d) { return reference_record(d, {0}); };
    auto cat = [](std::vector<std::vector<uint8_t>> parts) {
        std::vector<uint8_t> out;
        for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    const ChunkRangeSpec all = ChunkRangeSpec::all(), none;
    // Entry {count, spec} means the previous spec (the empty one before the first entry) covers
    // count offsets before spec starts, and the last spec runs on to every later offset. Offset 0
    // is the root and offset i + 1 is child i.
    const struct {
        const char* name;
        RangeSpecList list;
        std::vector<uint8_t> expected;
    } cases[] = {
        {"whole sequence", RangeSpecList({{0, all}}),
         cat({whole(root_bytes), whole(kids[0]), whole(kids[1]), whole(kids[2])})},
        // Child 1 only: child 0's hash is skipped, the root not sent.
        {"child 1", RangeSpecList({{2, all}, {1, none}}), whole(kids[1])},
        {"children from 16", RangeSpecList({{1, ChunkRangeSpec({16})}}),
         cat({reference_record(kids[0], {16}), reference_record(kids[1], {16}), reference_record(kids[2], {16})})},
        {"nothing", RangeSpecList(), {}},
        // A gap that runs past the end of the sequence.
        {"past the end", RangeSpecList({{1, all}, {1, none}, {uint64_t{1} << 40, all}}), whole(kids[0])},
    };
    for (const auto& c : cases) {
        auto served = serve({root, c.list});
        EXPECT_EQ(served.bytes, c.expected) << c.name;
        EXPECT_FALSE(served.error.has_value()) << c.name;
    }

    // A missing child ends the response cleanly after the blob before it.
    const auto with_gap = seq_of({hashes[0], lattin::Hash{}, hashes[2]});
    const auto gap_root = import(with_gap);
    auto served = serve(FetchRequest::whole_sequence(gap_root));
    // Only the root and child 0 arrive; child 2 is not sent after the child the store lacks.
    EXPECT_EQ(served.bytes, cat({whole(with_gap), whole(kids[0])}));
    EXPECT_FALSE(served.error.has_value());

    // Not a whole number of hashes: served as a blob, refused as a sequence
    // before anything is written.
    const auto odd = pattern(33, 4);
    const auto odd_hash = import(odd);
    testing::LogCapture log(log::Level::warn);
    EXPECT_EQ(serve(FetchRequest::whole_blob(odd_hash)).bytes, whole(odd));
    // The same 33 bytes asked for as a sequence produce no bytes and exactly one warning.
    EXPECT_TRUE(serve(FetchRequest::whole_sequence(odd_hash)).bytes.empty());
    ASSERT_EQ(log.find("error: invalid hash sequence").size(), 1u);
    // A root too long to be a sequence this node serves is not read.
    const auto huge = std::vector<uint8_t>(kMaxHashSeqBytes + 32, 0);
    const auto huge_hash = import(huge);
    EXPECT_TRUE(serve(FetchRequest::whole_sequence(huge_hash)).bytes.empty());
    // The capture is shared across the two refusals, so each message must appear exactly once.
    EXPECT_EQ(log.find("error: hash sequence too long").size(), 1u);
}

TEST_F(ProviderTest, RequestsThatCannotBeServedEndTheStreamEarly) {
    const auto data = pattern(3000, 5);
    const auto hash = import(data);
    std::vector<uint8_t> good;
    encode_request({FetchRequest::whole_blob(hash)}, good);
    auto trailing = good;
    // Bytes after a complete request do not stop it from being served.
    trailing.insert(trailing.end(), {9, 9, 9});
    testing::LogCapture log(log::Level::debug);
    // The empty request and the cut request fail to decode; the zero-filled request of valid
    // length is expected to be reported as not found.
    const struct {
        const char* name;
        std::vector<uint8_t> request;
        bool served;
    } cases[] = {
        {"valid", good, true},
        {"trailing bytes", trailing, true},
        {"empty request", {}, false},
        {"cut request", std::vector<uint8_t>(good.begin(), good.begin() + 20), false},
        {"unknown root", std::vector<uint8_t>(good.size(), 0), false},
    };
    for (const auto& c : cases) {
        auto served = serve_bytes(c.request);
        EXPECT_EQ(served.bytes, c.served ? reference_record(data, {0}) : std::vector<uint8_t>()) << c.name;
        // None of the failures ends the stream with an error; the provider just writes nothing.
        EXPECT_FALSE(served.error.has_value()) << c.name;
    }
    // An unknown root is no error; a request that does not decode is.
    EXPECT_EQ(log.find("not found ").size(), 1u);
    // The empty request and the cut one each log this once.
    EXPECT_EQ(log.find("error: unexpected end of request").size(), 2u);
}

TEST_F(ProviderTest, ARequestLongerThanTheLimitIsNotServed) {
    // The limit plus one byte, the start of it a valid request.
    std::vector<uint8_t> request;
    encode_request({FetchRequest::whole_blob(import(pattern(10, 1)))}, request);
    // Zero padding makes the stream one byte over kMaxRequestBytes while its start still decodes.
    request.resize(kMaxRequestBytes + 1, 0);
    testing::LogCapture log(log::Level::warn);
    EXPECT_TRUE(serve_bytes(request).bytes.empty());
    EXPECT_EQ(log.find("error: stream too long").size(), 1u);
    // At exactly the limit the request is served, with the padding treated like trailing bytes.
    request.pop_back();
    EXPECT_EQ(serve_bytes(std::move(request)).bytes, reference_record(pattern(10, 1), {0}));
}

TEST_F(ProviderTest, TheAccessCheckSeesEveryBlobBeforeTheStore) {
    const auto kid = pattern(2000, 1), other = pattern(2000, 2);
    const auto kid_hash = import(kid), other_hash = import(other);
    const auto seq = seq_of({kid_hash, other_hash});
    const auto root = import(seq);
    std::vector<std::pair<std::string, lattin::Hash>> asked;
    // The check may run on either runtime worker, so asked is guarded.
    std::mutex mutex;
    // Admits the root and the first child only.
    AccessCheck check = [&](const NodeId& id, const lattin::Hash& h) -> rt::awaitable<bool> {
        std::lock_guard lock(mutex);
        asked.emplace_back(id.display_hex(), h);
        co_return h != other_hash;
    };
    auto served = serve(FetchRequest::whole_sequence(root), check);
    // The refused child is served as a missing one.
    std::vector<uint8_t> expected = reference_record(seq, {0});
    const auto k = reference_record(kid, {0});
    expected.insert(expected.end(), k.begin(), k.end());
    EXPECT_EQ(served.bytes, expected);
    const auto me = node.public_key().display_hex();
    // The check is consulted in sequence order, root first, including the child it refuses, each
    // time with the requester's key.
    EXPECT_EQ(asked, (std::vector<std::pair<std::string, lattin::Hash>>{{me, root}, {me, kid_hash}, {me, other_hash}}));
    // A refused root reads as unknown: zero bytes, no store lookup needed.
    EXPECT_TRUE(serve(FetchRequest::whole_blob(other_hash), check).bytes.empty());
    // Without a check everything is served.
    EXPECT_EQ(serve(FetchRequest::whole_blob(other_hash)).bytes, reference_record(other, {0}));
}

TEST_F(ProviderTest, DamagedDataStopsTheStreamAtTheDamagedGroup) {
    const auto data = pattern(5 * 16384, 6);
    const auto hash = import(data);
    const auto path = store->path_options().owned_data_path(hash);
    auto bytes = *disk->read_all(path);
    // Byte 3 * 16384 + 100 lies in chunk 51, inside group 3, which starts at chunk 48.
    bytes[3 * 16384 + 100] ^= 1;  // group 3
    disk->write_all(path, bytes);
    testing::LogCapture log(log::Level::warn);
    auto served = serve(FetchRequest::whole_blob(hash));
    // Everything before group 3's data, which is not sent.
    const auto clean = reference_record(data, {0});
    const auto rec = testing::record(data, ChunkRanges::all());
    std::size_t group3 = 0;
    // Finds where chunk 48's leaf data begins in the whole-blob response; the served bytes must be
    // exactly the prefix before it.
    for (const auto& item : rec.items) {
        if (item.kind == testing::ResponseItem::Kind::Leaf && item.chunk == ChunkNum(48)) group3 = item.at;
    }
    ASSERT_GT(group3, 0u);
    EXPECT_EQ(served.bytes, std::vector<uint8_t>(clean.begin(), clean.begin() + static_cast<std::ptrdiff_t>(group3)));
    EXPECT_EQ(log.find("error: LeafHashMismatch(48)").size(), 1u);
}

TEST_F(ProviderTest, EventsComeInOrderOnlyWithASink) {
    struct Sink final : ProviderEventSink {
        std::mutex mutex;
        std::vector<std::size_t> tags;
        rt::awaitable<void> send(ProviderEvent e) override {
            std::lock_guard lock(mutex);
            // Variant index plus one, so each tag is a 1-based position in ProviderEvent.
            tags.push_back(e.index() + 1);
            co_return;
        }
        void try_send(ProviderEvent e) override {
            std::lock_guard lock(mutex);
            tags.push_back(e.index() + 1);
        }
    };
    const auto data = pattern(3 * 16384, 1);
    const auto hash = import(data);
    auto sink = std::make_shared<Sink>();
    serve(FetchRequest::whole_blob(hash), {}, EventSender(sink));
    // RequestReceived, a ReadProgress per leaf, TransferFinished.
    EXPECT_EQ(sink->tags, (std::vector<std::size_t>{2, 4, 4, 4, 6}));
    sink->tags.clear();
    serve(FetchRequest::whole_blob(lattin::Hash{}), {}, EventSender(sink));
    // A blob the store lacks yields the first event and then tag 7, with no progress events.
    EXPECT_EQ(sink->tags, (std::vector<std::size_t>{2, 7}));
}

TEST(ProviderStats, LogLinesAndErrorTexts) {
    testing::LogCapture log;
    ProviderTransferStats stats;
    // Fields are count, bytes and time.
    stats.send.writes = {3, 200, std::chrono::milliseconds(10)};
    stats.send.block_writes = {2, 1000, std::chrono::milliseconds(20)};
    stats.read.reads = {2, 1000, std::chrono::milliseconds(5)};
    stats.duration = std::chrono::milliseconds(100);
    log_transfer_stats(stats);
    log_transfer_stats(ProviderTransferStats{});
    std::vector<std::string> texts;
    for (const auto& l : log.lines()) texts.push_back(l.text);
    // Sent is 200 + 1000, sending 10 + 20 ms, reading 5 ms, other 100 - 30 - 5 = 65 ms, and calls
    // 3 + 2. The empty stats give zeros throughout.
    EXPECT_EQ(texts, (std::vector<std::string>{"sent 1200 bytes in 0.1s", "0.03s sending, 0.005s reading, 0.065s other",
                                               "send_count: 5 avg_send_size 240", "sent 0 bytes in 0s",
                                               "0s sending, 0s reading, 0s other", "send_count: 0 avg_send_size 0"}));

    // The bytes under the pair that did not verify, whole: the pair over
    // groups 2 and 3 of a blob covers bytes 32768 to 65536.
    lattin::Hash h;
    h.bytes.fill(0xab);
    const std::string hex(64, 'a');
    const struct {
        lattin::EncodeError error;
        std::string message;
    } cases[] = {
        {lattin::EncodeError::parent_hash_mismatch(lattin::TreeNode(47)), "range 32768..65536"},
        {lattin::EncodeError::parent_hash_mismatch(lattin::TreeNode(15)), "range 0..32768"},
        {lattin::EncodeError::parent_hash_mismatch(lattin::TreeNode(31)), "range 0..65536"},
        {lattin::EncodeError::leaf_hash_mismatch(ChunkNum(16)), "offset 16384"},
        {lattin::EncodeError::from_io({lattin::IoErrorKind::Other, "disk"}), ""},
    };
    for (const auto& c : cases) {
        const auto e = describe_encode_error(c.error, h);
        // Cases with a position append a space and the text after "hash <hex>"; the I/O error case
        // appends nothing.
        EXPECT_EQ(e.message(), "hash " + h.to_hex() + (c.message.empty() ? "" : " " + c.message));
        ASSERT_NE(e.cause(), nullptr);
        EXPECT_EQ(e.cause()->message(), fmt::format("{}", c.error));
    }
}

}  // namespace
}  // namespace pellix::blobs
