/*
 * Writes and reads the Get request in the compact form, and computes its encoded length without
 * encoding it. Encoding reserves that exact length, then writes variant 0, the 32 hash bytes and
 * each entry's count and values. Decoding reads the same fields in the same order and returns at
 * the first codec error, mapped to a request error. Each vector's reservation is capped by the
 * unread bytes, so an announced count cannot force a large allocation. Bytes after the last entry
 * are never looked at.
 */
#include "pellix-blobs/protocol/request.hpp"

#include <algorithm>
#include <new>

#include "pellix-blobs/store/codec.hpp"

namespace pellix::blobs {

// The return after the switch covers values outside the enumerators.
std::string_view to_string(RequestDecodeError e) {
    switch (e) {
        case RequestDecodeError::UnexpectedEnd: return "unexpected end of request";
        case RequestDecodeError::BadVarint: return "bad varint in request";
        case RequestDecodeError::Invalid: return "invalid request";
    }
    return "invalid request";
}

void encode_request(const BlobProtocolRequest& request, std::vector<uint8_t>& out) {
    // `encoded_request_len` must match the writer byte for byte. A change to either one has to be
    // made in both.
    out.reserve(out.size() + encoded_request_len(request.get));
    CompactWriter w(out);
    w.variant(0);
    w.raw(request.get.hash.bytes);
    const auto& entries = request.get.ranges.entries();
    w.varint(entries.size());
    for (const auto& e : entries) {
        w.varint(e.count);
        w.varint(e.spec.values().size());
        for (const uint64_t v : e.spec.values()) w.varint(v);
    }
}

namespace {

// Seven bits per byte. 0 takes 1 byte, 300 takes 2 (300 >= 0x80, then 300 >> 7 = 2 < 0x80), and
// 2^64 - 1 takes 10.
uint64_t varint_len(uint64_t v) {
    uint64_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

}  // namespace

uint64_t encoded_request_len(const FetchRequest& request) {
    const auto& entries = request.ranges.entries();
    // 1 byte for variant index 0, 32 for the hash, then the entry count's varint.
    uint64_t n = 1 + 32 + varint_len(entries.size());
    for (const auto& e : entries) {
        n += varint_len(e.count) + varint_len(e.spec.values().size());
        for (const uint64_t v : e.spec.values()) n += varint_len(v);
    }
    return n;
}

namespace {

RequestDecodeError from_codec(const CodecError& e) {
    switch (e.kind) {
        case CodecError::Kind::UnexpectedEnd: return RequestDecodeError::UnexpectedEnd;
        case CodecError::Kind::BadVarint: return RequestDecodeError::BadVarint;
        case CodecError::Kind::Invalid: return RequestDecodeError::Invalid;
    }
    return RequestDecodeError::Invalid;
}

// Room for at most as many items as the unread bytes could hold (each item
// takes at least `min_bytes`); a larger announced count grows as items
// arrive, and runs into the end of the input if it lies.
template <class T>
bool reserve_for(std::vector<T>& v, uint64_t announced, std::size_t remaining, std::size_t min_bytes) {
    try {
        // Each item needs at least `min_bytes` unread bytes. For example, an announced 2^64 - 1
        // entries with 20 bytes left at 2 bytes each reserves only 10, and the rest grow as items
        // are actually read.
        v.reserve(static_cast<std::size_t>(std::min<uint64_t>(announced, remaining / min_bytes)));
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
    return true;
}

}  // namespace

std::expected<BlobProtocolRequest, RequestDecodeError> decode_request(std::span<const uint8_t> bytes) {
    CompactReader r(bytes);
    // Only the variant index is range-checked here; a later nonzero index is `Invalid` even if the
    // rest would parse.
    auto variant = r.variant();
    if (!variant) return std::unexpected(from_codec(variant.error()));
    if (*variant != 0) return std::unexpected(RequestDecodeError::Invalid);
    auto hash = r.array<32>();
    if (!hash) return std::unexpected(from_codec(hash.error()));
    BlobProtocolRequest request;
    request.get.hash.bytes = *hash;
    auto n = r.u64();
    if (!n) return std::unexpected(from_codec(n.error()));
    std::vector<RangeSpecEntry> entries;
    // An entry is at least 2 bytes: its count varint and its value-count varint.
    if (!reserve_for(entries, *n, r.remaining(), 2)) return std::unexpected(RequestDecodeError::Invalid);
    // Every announced entry must really be there. A short input fails inside the reader with
    // `UnexpectedEnd`.
    for (uint64_t i = 0; i < *n; ++i) {
        auto count = r.u64();
        if (!count) return std::unexpected(from_codec(count.error()));
        auto k = r.u64();
        if (!k) return std::unexpected(from_codec(k.error()));
        std::vector<uint64_t> values;
        // Each value is at least one varint byte.
        if (!reserve_for(values, *k, r.remaining(), 1)) return std::unexpected(RequestDecodeError::Invalid);
        for (uint64_t j = 0; j < *k; ++j) {
            auto v = r.u64();
            if (!v) return std::unexpected(from_codec(v.error()));
            values.push_back(*v);
        }
        // Counts and values are kept as read. Non-canonical lists pass through unchanged, so a
        // decode followed by an encode gives the same list back.
        entries.push_back({*count, ChunkRangeSpec(std::move(values))});
    }
    request.get.ranges = RangeSpecList(std::move(entries));
    return request;
}

}  // namespace pellix::blobs
