#include "pellix-blobs/protocol/getter.hpp"

#include <gtest/gtest.h>

#include "pellix-blobs/protocol/fetch_stream.hpp"
#include "pellix-blobs/protocol/request.hpp"
#include "pellix-blobs/protocol/test_support.hpp"
#include "pellix-blobs/protocol/testing/memory_stream.hpp"
#include "platform/runtime/runtime.hpp"

namespace pellix::blobs {
namespace {

namespace rt = selvras::rt;
using lattin::ChunkRanges;
using testing::pattern;
using testing::record;
using testing::ResponseItem;

// What a scripted provider does after reading the request.
struct Script {
    std::vector<uint8_t> bytes;
    enum class End { Finish, Reset, TimedOut } end = End::Finish;
};

// How the getter's run went: what it verified, where it stopped and how.
struct Outcome {
    std::optional<uint64_t> size;
    std::vector<uint8_t> data;  // verified leaf bytes, in order
    std::size_t parents = 0;
    std::string step_error;  // empty: none
    std::optional<FetchError::Kind> fetch_error;
    std::optional<TransferStats> stats;
    std::vector<uint8_t> request_seen;
};

rt::awaitable<void> scripted_provider(testing::MemoryEnd end, Script script, std::vector<uint8_t>* seen) {
    for (;;) {
        auto chunk = co_await end.recv->read(1 << 16);
        if (!chunk || !*chunk) break;
        seen->insert(seen->end(), (*chunk)->begin(), (*chunk)->end());
    }
    // Writes of an odd size, so that items arrive split across reads.
    for (std::size_t at = 0; at < script.bytes.size(); at += 5003) {
        const auto n = std::min<std::size_t>(5003, script.bytes.size() - at);
        auto w = co_await end.send->write_all(std::span(script.bytes).subspan(at, n));
        if (!w) co_return;
    }
    switch (script.end) {
        case Script::End::Finish: (void)end.send->finish(); break;
        case Script::End::Reset: end.send->reset(7); break;
        case Script::End::TimedOut:
            end.send->break_with({quic::StreamError::Kind::ConnectionLost, 0, {quic::ConnectionError::Kind::TimedOut}});
            break;
    }
}

// Reads the root blob of `request` (whose hash is the request's) from
// `streams` as a fetch does.
rt::awaitable<void> fetch_root(StreamPair streams, const FetchRequest& request, Outcome& out) {
    FetchStream stream(std::move(streams), request);
    auto fail = [&](auto error) {
        out.step_error = error.to_string();
        out.fetch_error = to_fetch_error(error).kind();
    };
    auto start = co_await stream.send_request();
    EXPECT_TRUE(start.has_value());
    if (std::holds_alternative<StartRoot>(*start)) {
        stream.begin_blob(request.hash);
        auto size = co_await stream.read_blob_header();
        if (!size) co_return fail(size.error());
        out.size = *size;
        for (;;) {
            auto step = co_await stream.read_blob_content();
            if (auto* error = std::get_if<ContentError>(&step)) co_return fail(*error);
            if (auto* end = std::get_if<BlobContentEnd>(&step)) {
                EXPECT_TRUE(std::holds_alternative<Finishing>(end->next));
                break;
            }
            const auto& item = std::get<lattin::VerifiedItem>(step);
            if (const auto* leaf = std::get_if<lattin::VerifiedLeaf>(&item)) {
                EXPECT_EQ(leaf->offset, out.data.size());
                out.data.insert(out.data.end(), leaf->data.begin(), leaf->data.end());
            } else {
                ++out.parents;
            }
        }
    }
    auto stats = co_await stream.finish_fetch();
    if (!stats) co_return fail(stats.error());
    out.stats = *stats;
}

// The getter against a scripted provider over an in-memory stream. The
// getter's end of the stream is gone before the provider is awaited, as a
// fetch that stops early releases it.
Outcome run(const FetchRequest& request, Script script) {
    static auto runtime = rt::Runtime::multi_thread({.worker_threads = 2});
    return runtime.block_on([&]() -> rt::awaitable<Outcome> {
        Outcome out;
        auto [ours, theirs] = testing::memory_duplex();
        auto provider = rt::spawn(scripted_provider(std::move(theirs), std::move(script), &out.request_seen));
        co_await fetch_root(std::move(ours).into_pair(), request, out);
        co_await provider.join();
        co_return out;
    });
}

std::string expected_cut(const ResponseItem& item) {
    switch (item.kind) {
        case ResponseItem::Kind::Header: return HeaderError{HeaderError::Kind::NotFound, {}, {}}.to_string();
        case ResponseItem::Kind::Parent:
            return ContentError{ContentError::Kind::ParentNotFound, item.node, {}, {}, {}}.to_string();
        case ResponseItem::Kind::Leaf:
            return ContentError{ContentError::Kind::LeafNotFound, {}, item.chunk, {}, {}}.to_string();
    }
    return {};
}

std::string expected_flip(const ResponseItem& item) {
    if (item.kind == ResponseItem::Kind::Parent) {
        return ContentError{ContentError::Kind::ParentHashMismatch, item.node, {}, {}, {}}.to_string();
    }
    return ContentError{ContentError::Kind::LeafHashMismatch, {}, item.chunk, {}, {}}.to_string();
}

class GetterFaults : public ::testing::TestWithParam<uint64_t> {};

TEST_P(GetterFaults, VerifiesWholeBlobsAndStopsEachFaultAtItsItem) {
    const uint64_t size = GetParam();
    const auto data = pattern(size, static_cast<uint32_t>(size));
    const auto rec = record(data, ChunkRanges::all());
    const auto request = FetchRequest::whole_blob(rec.hash);

    auto whole = run(request, {rec.bytes});
    EXPECT_EQ(whole.step_error, "");
    EXPECT_EQ(whole.data, data);
    EXPECT_EQ(whole.size, size);
    ASSERT_TRUE(whole.stats.has_value());
    EXPECT_EQ(whole.stats->response_bytes, rec.bytes.size());
    EXPECT_EQ(whole.stats->request_bytes, 39u);
    std::vector<uint8_t> sent;
    encode_request({request}, sent);
    EXPECT_EQ(whole.request_seen, sent);

    // Every item of the small blobs; the first four and the last two of the
    // large one (its middle items are of the same kinds).
    for (std::size_t i = 0; i < rec.items.size(); ++i) {
        if (rec.items.size() > 8 && i >= 4 && i + 2 < rec.items.size()) continue;
        const auto& item = rec.items[i];
        SCOPED_TRACE(::testing::Message() << "item " << i << " at " << item.at);
        std::vector<std::size_t> cuts;
        if (item.size > 0) cuts.push_back(item.at);  // the empty leaf cannot be cut
        if (item.size > 1) cuts.push_back(item.at + item.size / 2);
        for (const std::size_t cut : cuts) {
            auto o = run(request, {std::vector<uint8_t>(rec.bytes.begin(), rec.bytes.begin() + static_cast<std::ptrdiff_t>(cut))});
            EXPECT_EQ(o.step_error, expected_cut(item)) << "cut at " << cut;
            EXPECT_EQ(o.fetch_error, FetchError::Kind::NotFound) << "cut at " << cut;
        }
        if (item.kind != ResponseItem::Kind::Header && item.size > 0) {
            auto flipped = rec.bytes;
            flipped[item.at + item.size - 1] ^= 0x10;
            auto o = run(request, {flipped});
            EXPECT_EQ(o.step_error, expected_flip(item));
            EXPECT_EQ(o.fetch_error, FetchError::Kind::NoncompliantNode);
        }
    }

    // The provider resets the stream, or the connection times out while
    // the getter waits for the rest of the last leaf (or of the header of
    // the empty blob): a stalled provider.
    const auto& last = rec.items.back();
    const std::size_t cut = last.size > 0 ? last.at + last.size / 2 : 4;
    const std::vector<uint8_t> partial(rec.bytes.begin(), rec.bytes.begin() + static_cast<std::ptrdiff_t>(cut));
    auto reset = run(request, {partial, Script::End::Reset});
    EXPECT_EQ(reset.step_error, "read: reset by peer: error 7");
    EXPECT_EQ(reset.fetch_error, FetchError::Kind::RemoteReset);
    auto stalled = run(request, {partial, Script::End::TimedOut});
    EXPECT_EQ(stalled.step_error, "read: connection lost: timed out");
    EXPECT_EQ(stalled.fetch_error, FetchError::Kind::Io);
}

INSTANTIATE_TEST_SUITE_P(BlobSizes, GetterFaults, ::testing::Values(0, 1, 1024, 1025, 16384, 16385, (1 << 20) + 1));

TEST(Getter, AFlippedSizeMakesTheWrongTreeFail) {
    const struct {
        uint64_t size;
        uint64_t flip;  // xor on the announced size
        std::string error;
    } cases[] = {
        // One byte more: the leaf is one byte short when the stream ends.
        {1024, 1, ContentError{ContentError::Kind::LeafNotFound, {}, lattin::ChunkNum(0), {}, {}}.to_string()},
        {0, 1, ContentError{ContentError::Kind::LeafNotFound, {}, lattin::ChunkNum(0), {}, {}}.to_string()},
        // A larger tree: the root's pair is the same pair and verifies; the
        // next one, read from the first group's data, does not.
        {16385, uint64_t{1} << 20,
         ContentError{ContentError::Kind::ParentHashMismatch, lattin::TreeNode(511), {}, {}, {}}.to_string()},
        // A smaller tree of one group: the first 1024 bytes do not hash to the root.
        {16385, 16384 ^ 1024,
         ContentError{ContentError::Kind::LeafHashMismatch, {}, lattin::ChunkNum(0), {}, {}}.to_string()},
    };
    for (const auto& c : cases) {
        const auto data = pattern(c.size, 3);
        auto rec = record(data, ChunkRanges::all());
        for (int i = 0; i < 8; ++i) rec.bytes[static_cast<std::size_t>(i)] ^= static_cast<uint8_t>(c.flip >> (8 * i));
        auto o = run(FetchRequest::whole_blob(rec.hash), {rec.bytes});
        EXPECT_EQ(o.step_error, c.error) << c.size;
        EXPECT_NE(o.fetch_error, std::nullopt);
    }
}

TEST(Getter, TrailingBytesAreDroppedUncountedAndQuotedAtMostEight) {
    const auto data = pattern(5000, 1);
    const auto rec = record(data, ChunkRanges::all());
    auto bytes = rec.bytes;
    for (int i = 0; i < 100; ++i) bytes.push_back(static_cast<uint8_t>(0xA0 + i % 16));
    testing::LogCapture log;
    auto o = run(FetchRequest::whole_blob(rec.hash), {bytes});
    EXPECT_EQ(o.step_error, "");
    EXPECT_EQ(o.data, data);
    ASSERT_TRUE(o.stats.has_value());
    EXPECT_EQ(o.stats->response_bytes, rec.bytes.size());
    auto lines = log.find("Received unexpected data from the provider: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "Received unexpected data from the provider: a0 a1 a2 a3 a4 a5 a6 a7");
    EXPECT_EQ(lines[0].level, log::Level::error);
}

// The engine alone, driven by bytes: children, requests that select
// nothing, a child without a hash, and the size limit of a request.
TEST(Getter, WalksChildrenAndFinishesAsTheRequestSays) {
    const auto child = pattern(3000, 9);
    const auto rec = record(child, lattin::ChunkRanges::from_start(lattin::ChunkNum(2)));
    // Root not wanted, child 1 from chunk 2, every later child whole.
    FetchRequest request{lattin::Hash{}, RangeSpecList({{2, ChunkRangeSpec({2})}, {1, ChunkRangeSpec::all()}})};
    Getter g(request);
    auto start = g.request_sent(42);
    ASSERT_TRUE(std::holds_alternative<StartChild>(start));
    EXPECT_EQ(std::get<StartChild>(start).child_index, 1u);
    EXPECT_EQ(std::get<StartChild>(start).ranges, lattin::ChunkRanges::from_start(lattin::ChunkNum(2)));
    g.begin_blob(rec.hash);
    EXPECT_EQ(g.child_offset(), 2u);
    EXPECT_TRUE(std::holds_alternative<Getter::NeedBytes>(g.poll()));
    g.push(rec.bytes);
    EXPECT_EQ(std::get<Getter::Header>(g.poll()).size, 3000u);
    std::vector<uint8_t> got;
    for (;;) {
        auto e = g.poll();
        if (auto* end = std::get_if<Getter::BlobEnd>(&e)) {
            ASSERT_TRUE(std::holds_alternative<StartChild>(end->next));
            EXPECT_EQ(std::get<StartChild>(end->next).child_index, 2u);
            break;
        }
        const auto& item = std::get<Getter::Item>(e).item;
        if (auto* leaf = std::get_if<lattin::VerifiedLeaf>(&item)) got.insert(got.end(), leaf->data.begin(), leaf->data.end());
    }
    EXPECT_EQ(got, std::vector<uint8_t>(child.begin() + 2048, child.end()));
    // No child 2: nothing more is read, and bytes that came are not trailing.
    g.push(std::vector<uint8_t>{1, 2, 3});
    EXPECT_EQ(std::get<Finishing>(g.finish_at_child()).check_trailing, false);
    auto done = std::get<Getter::Finished>(g.poll());
    EXPECT_EQ(done.request_bytes, 42u);
    EXPECT_EQ(done.response_bytes, rec.bytes.size());
    EXPECT_TRUE(done.trailing.empty());

    // Nothing selected: straight to the check that the stream ends.
    Getter nothing(FetchRequest{lattin::Hash{}, RangeSpecList({{0, ChunkRangeSpec()}, {3, ChunkRangeSpec()}})});
    EXPECT_EQ(std::get<Finishing>(nothing.request_sent(10)).check_trailing, true);
    EXPECT_TRUE(std::holds_alternative<Getter::NeedBytes>(nothing.poll()));
    nothing.push_error({quic::StreamError::Kind::Reset, 3, {}});
    auto failed = nothing.poll();
    ASSERT_TRUE(std::holds_alternative<Getter::FinishError>(failed));
    EXPECT_EQ(to_fetch_error(std::get<Getter::FinishError>(failed).read).kind(), FetchError::Kind::RemoteReset);
}

TEST(Getter, ARequestIsSentUpToTheLimitAndNoLonger) {
    // 39 bytes around the values (index, hash, one entry of count 0 and a
    // 4-byte value count), 10,485,756 values of 10 bytes and one of 1 byte:
    // exactly 104,857,600 bytes. One more byte is refused before anything
    // is encoded.
    std::vector<RangeSpecEntry> entries(1);
    auto& values = entries[0].spec.values_mut();
    values.assign(10'485'757, UINT64_MAX);
    values.back() = 1;
    FetchRequest request{lattin::Hash{}, RangeSpecList(std::move(entries))};
    auto& last = request.ranges.entries_mut()[0].spec.values_mut().back();
    EXPECT_EQ(encoded_request_len(request), kMaxRequestBytes);
    last = 128;
    Getter getter(std::move(request));
    auto over = getter.encode();
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().to_string(), "request too big");
    EXPECT_EQ(to_fetch_error(over.error()).kind(), FetchError::Kind::BadRequest);
    EXPECT_EQ(to_fetch_error(over.error()).to_string(), "Our download request is invalid");
    // What is encoded is as long as the length says.
    const auto small = FetchRequest{lattin::Hash{}, RangeSpecList({{300, ChunkRangeSpec({0, UINT64_MAX, 128})}})};
    EXPECT_EQ(Getter(small).encode()->size(), encoded_request_len(small));
}

TEST(FetchError, StreamAndConnectionFailuresAreClassified) {
    using C = quic::ConnectionError::Kind;
    using S = quic::StreamError::Kind;
    auto lost = [](C kind) { return quic::StreamError{S::ConnectionLost, 0, {kind, 0, {}}}; };
    const struct {
        quic::StreamError error;
        FetchError::Kind kind;
    } cases[] = {
        {{S::Reset, 1, {}}, FetchError::Kind::RemoteReset},
        {{S::Stopped, 1, {}}, FetchError::Kind::RemoteReset},
        {{S::Closed, 0, {}}, FetchError::Kind::Io},
        {lost(C::TimedOut), FetchError::Kind::Io},
        {lost(C::TransportError), FetchError::Kind::NoncompliantNode},
        {lost(C::ApplicationClosed), FetchError::Kind::Io},
        {lost(C::ConnectionClosed), FetchError::Kind::Io},
        {lost(C::LocallyClosed), FetchError::Kind::Io},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_fetch_error(c.error).kind(), c.kind) << c.error.to_string();
        EXPECT_EQ(to_fetch_error(HeaderError{HeaderError::Kind::Read, c.error, {}}).kind(), c.kind);
        EXPECT_EQ(to_fetch_error(RequestWriteError::from_write(c.error)).kind(),
                  c.error.kind == S::Closed ? FetchError::Kind::Io : c.kind);
    }
    // The text is the kind's alone; the cause keeps the rest.
    auto e = to_fetch_error(HeaderError{});
    EXPECT_EQ(e.to_string(), "Hash not found");
    EXPECT_EQ(e.debug_string(), "NotFound(not found)");
}

}  // namespace
}  // namespace pellix::blobs
