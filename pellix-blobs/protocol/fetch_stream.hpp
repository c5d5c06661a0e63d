// The getter run on a stream: one request, its response read step by step.
//
//   auto stream = co_await FetchStream::open(std::move(conn), request);
//   auto start = co_await stream->send_request();          // StartRoot ...
//   stream->begin_blob(hash);
//   auto size = co_await stream->read_blob_header();
//   for (;;) { auto step = co_await stream->read_blob_content(); ... }
//   auto stats = co_await stream->finish_fetch();
//
// A thin adapter: the `Getter` engine decides everything, this reads the
// stream when the engine needs bytes (at most `kReadChunk` at a time). The
// caller stops at the first error and drops the stream, which releases both
// halves. One task at a time.
#pragma once

#include <chrono>
#include <expected>
#include <variant>

#include "pellix-blobs/protocol/getter.hpp"
#include "pellix-blobs/protocol/stream.hpp"

namespace pellix::blobs {

struct BlobContentEnd {
    BlobStart next;  // StartChild or Finishing
};
using BlobContentStep = std::variant<lattin::VerifiedItem, ContentError, BlobContentEnd>;

class FetchStream {
public:
    static constexpr std::size_t kReadChunk = 256 * 1024;

    // Opens the request's stream on `conn`.
    static selvras::rt::awaitable<std::expected<FetchStream, quic::ConnectionError>> open(FetchConnection conn,
                                                                                         FetchRequest request);
    // Over streams already open (the clock starts now).
    FetchStream(StreamPair streams, FetchRequest request);

    // Writes the request and finishes the sending side.
    selvras::rt::awaitable<std::expected<BlobStart, RequestWriteError>> send_request();
    void begin_blob(const lattin::Hash& hash) { getter_.begin_blob(hash); }
    BlobStart finish_at_child() { return getter_.finish_at_child(); }
    selvras::rt::awaitable<std::expected<uint64_t, HeaderError>> read_blob_header();
    selvras::rt::awaitable<BlobContentStep> read_blob_content();
    // Makes sure the provider sent nothing after the last blob (bytes that
    // came anyway are dropped with an error event, and the provider is told
    // to stop); the statistics.
    selvras::rt::awaitable<std::expected<TransferStats, quic::StreamError>> finish_fetch();

    const lattin::Hash& hash() const { return getter_.hash(); }
    uint64_t child_offset() const { return getter_.child_offset(); }

private:
    // The engine's next event, reading the stream as long as it needs bytes.
    selvras::rt::awaitable<Getter::Event> next_event();

    Getter getter_;
    StreamPair streams_;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace pellix::blobs
