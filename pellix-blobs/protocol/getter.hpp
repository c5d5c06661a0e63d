// The getter without input or output: one request, and the response read
// blob by blob, every pair and leaf verified against the blob's hash before
// it is handed on.
//
// A response is, for every offset the request selects (in rising order), an
// 8-byte little-endian size and the blob's verified-stream items for the
// requested ranges cut at its end (lattin's response order); nothing more.
// A provider that lacks a blob finishes the stream where its record would
// begin.
//
// The caller owns the stream. It sends `encode()`'s bytes, finishes its side
// and calls `request_sent`; from then on it hands over whatever the stream
// delivers (`push`, `push_end`, `push_error`) and asks `poll` what the
// response says:
//
//   StartRoot / StartChild   which blob comes next: the caller names its
//                            hash (`begin_blob`), or for a child it has no
//                            hash for, stops (`finish_at_child`)
//   Header                   the blob's announced size
//   Item                     a verified pair or leaf
//   BlobEnd                  the blob's items are complete; where next
//   HeaderError, ContentError, FinishError
//                            the fetch ends there
//   Finished                 the byte counts, and up to 8 trailing bytes a
//                            provider sent after the last blob
//   NeedBytes                push more
//
// Bytes that arrive early stay buffered; nothing is counted before its item
// is complete (leaf bytes of a cut leaf are counted as read). After an error
// the getter must not be polled again. One caller at a time; movable.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "lattin-tree/decoder.hpp"
#include "pellix-blobs/protocol/fetch_error.hpp"
#include "pellix-blobs/protocol/range_spec.hpp"

namespace pellix::blobs {

struct StartRoot {
    lattin::Hash hash;
    lattin::ChunkRanges ranges;
};
struct StartChild {
    uint64_t child_index;  // blob offset - 1
    lattin::ChunkRanges ranges;
};
struct Finishing {
    bool check_trailing;  // false: the response is left unread
};
using BlobStart = std::variant<StartRoot, StartChild, Finishing>;

class Getter {
public:
    explicit Getter(FetchRequest request);
    Getter(Getter&&) noexcept;
    Getter& operator=(Getter&&) noexcept;
    ~Getter();

    const FetchRequest& request() const;
    // The request as sent; RequestTooBig past `kMaxRequestBytes`.
    std::expected<std::vector<uint8_t>, RequestWriteError> encode() const;
    // The caller wrote `bytes` request bytes and finished its side.
    BlobStart request_sent(uint64_t bytes);
    // At StartRoot or StartChild: read that blob, whose hash is `hash`.
    void begin_blob(const lattin::Hash& hash);
    // At StartChild: no such child; ends without reading further.
    BlobStart finish_at_child();

    void push(std::span<const uint8_t> bytes);
    void push_end();
    void push_error(quic::StreamError error);
    // Bytes pushed and not yet taken by an item.
    std::size_t buffered() const { return buf_.size() - pos_; }

    struct NeedBytes {};
    struct Header {
        uint64_t size;
    };
    struct Item {
        lattin::VerifiedItem item;
    };
    struct BlobEnd {
        BlobStart next;
    };
    struct FinishError {
        quic::StreamError read;
    };
    struct Finished {
        uint64_t request_bytes;
        uint64_t response_bytes;
        std::vector<uint8_t> trailing;  // at most 8 bytes
    };
    using Event = std::variant<NeedBytes, Header, Item, BlobEnd, HeaderError, ContentError, FinishError, Finished>;
    Event poll();

    // The blob being read: its hash and its offset (0 root, i + 1 child i).
    const lattin::Hash& hash() const { return blob_hash_; }
    uint64_t child_offset() const { return blob_offset_; }

private:
    enum class Phase : uint8_t { Request, Start, Header, Content, Finishing, Done };
    struct Context;

    BlobStart advance();
    Event fail(Event e);
    std::span<const uint8_t> take(std::size_t n);
    void count(uint64_t n);

    std::unique_ptr<Context> ctx_;
    Phase phase_ = Phase::Request;
    bool check_trailing_ = true;
    std::optional<lattin::ChunkRanges> start_ranges_;
    uint64_t start_offset_ = 0;
    lattin::Hash blob_hash_;
    uint64_t blob_offset_ = 0;
    std::optional<lattin::ResponseDecoder> decoder_;

    std::vector<uint8_t> buf_;
    std::size_t pos_ = 0;
    bool ended_ = false;
    std::optional<quic::StreamError> error_;
    uint64_t response_bytes_ = 0;
};

}  // namespace pellix::blobs
