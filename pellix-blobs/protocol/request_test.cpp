/*
 * Pins the request's wire form to exact byte strings. Known requests encode to those bytes and
 * decode back, and trailing bytes are ignored. Hostile or truncated inputs each give their own
 * error, and an entry count of 0 decodes to an empty list. Every byte string is built around one
 * counting hash.
 */
#include "pellix-blobs/protocol/request.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace pellix::blobs {
namespace {

using Bytes = std::vector<uint8_t>;

// The iota fill counts the hash bytes up from 1.
lattin::Hash counting_hash() {
    lattin::Hash h;
    std::iota(h.bytes.begin(), h.bytes.end(), uint8_t{1});  // 01 02 .. 20
    return h;
}

// `head` is the variant index bytes and `tail` the entries; the 32 hash bytes go between them.
Bytes with_hash(Bytes head, Bytes tail) {
    const auto h = counting_hash();
    head.insert(head.end(), h.bytes.begin(), h.bytes.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

RangeSpecList list(std::vector<std::pair<uint64_t, std::vector<uint64_t>>> entries) {
    std::vector<RangeSpecEntry> out;
    for (auto& [count, values] : entries) out.push_back({count, ChunkRangeSpec(values)});
    return RangeSpecList(std::move(out));
}

// In whole_blob, 02 means two entries: (00, 01 00) is count 0 with one value 0, and (01, 00) is
// count 1 with no values. Count 300 encodes as AC 02 (44 | 0x80, then 2), and value 128 as 80 01.
TEST(Request, EncodesToTheDocumentedBytesAndBack) {
    const auto h = counting_hash();
    const struct {
        FetchRequest request;
        Bytes bytes;
    } cases[] = {
        {FetchRequest::whole_blob(h), with_hash({0x00}, {0x02, 0x00, 0x01, 0x00, 0x01, 0x00})},
        {FetchRequest::whole_sequence(h), with_hash({0x00}, {0x01, 0x00, 0x01, 0x00})},
        // Root not wanted, child 0 whole, child 1 from chunk 16, nothing later.
        {{h, list({{1, {0}}, {1, {16}}, {1, {}}})},
         with_hash({0x00}, {0x03, 0x01, 0x01, 0x00, 0x01, 0x01, 0x10, 0x01, 0x00})},
        {{h, list({{300, {128}}})}, with_hash({0x00}, {0x01, 0xAC, 0x02, 0x01, 0x80, 0x01})},
    };
    for (const auto& c : cases) {
        Bytes out;
        // `encode_request` appends, so the output starts empty for the bytes to compare equal.
        encode_request({c.request}, out);
        EXPECT_EQ(out, c.bytes);
        auto back = decode_request(c.bytes);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->get, c.request);
        // Bytes after the request are not read.
        Bytes longer = c.bytes;
        // These could not end a valid request, so the test would catch the decoder reading past
        // the request.
        longer.insert(longer.end(), {0xFF, 0xFF, 0x00});
        EXPECT_EQ(decode_request(longer)->get, c.request);
    }
    // 1 index byte + 32 hash + 6 entry bytes = 39.
    EXPECT_EQ(with_hash({0x00}, {0x02, 0x00, 0x01, 0x00, 0x01, 0x00}).size(), 39u);
}

// The five-byte index gives 0x10 · 2^28 = 2^32, past a 32-bit index. Nine continuation bytes and
// then 02 give 2 · 2^63 = 2^64, past 64 bits. "huge counts" announces 2^64 - 1 entries, then count
// 0, then 2^64 - 1 values with no bytes left, so nothing is reserved and the first value read hits
// the end.
TEST(Request, HostileBytesGiveTheirError) {
    Bytes five_byte_index = {0x80, 0x80, 0x80, 0x80, 0x10};
    Bytes ten_byte_count = with_hash({0x00}, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02});
    const struct {
        const char* name;
        Bytes bytes;
        std::optional<RequestDecodeError> error;  // none: decodes
    } cases[] = {
        {"empty", {}, RequestDecodeError::UnexpectedEnd},
        {"index only", {0x00}, RequestDecodeError::UnexpectedEnd},
        {"index 1", with_hash({0x01}, {0x00}), RequestDecodeError::Invalid},
        {"overlong index 0", with_hash({0x80, 0x00}, {0x00}), std::nullopt},
        {"index past 32 bits", five_byte_index, RequestDecodeError::BadVarint},
        {"count past 64 bits", ten_byte_count, RequestDecodeError::BadVarint},
        {"short hash", {0x00, 0x01, 0x02}, RequestDecodeError::UnexpectedEnd},
        {"varint cut", with_hash({0x00}, {0x81}), RequestDecodeError::UnexpectedEnd},
        {"5 entries, 1 there", with_hash({0x00}, {0x05, 0x00, 0x01, 0x00}), RequestDecodeError::UnexpectedEnd},
        // A count no input could hold reserves nothing and runs into the end.
        {"huge counts", with_hash({0x00}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0xFF,
                                           0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
         RequestDecodeError::UnexpectedEnd},
    };
    // "overlong index 0" (80 00) reads as 0 and decodes; an overlong form within the longest
    // length is accepted.
    for (const auto& c : cases) {
        auto r = decode_request(c.bytes);
        if (c.error) {
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_EQ(r.error(), *c.error) << c.name;
        } else {
            EXPECT_TRUE(r.has_value()) << c.name;
        }
    }
    // Index 0, the hash and the count 0: a request for nothing.
    auto nothing = decode_request(with_hash({0x00}, {0x00}));
    ASSERT_TRUE(nothing.has_value());
    EXPECT_TRUE(nothing->get.ranges.empty());
}

}  // namespace
}  // namespace pellix::blobs
