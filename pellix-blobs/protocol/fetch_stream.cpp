/*
 * Runs the Getter request/response engine over one QUIC bidirectional stream pair. open() starts
 * the clock and opens the streams, and send_request() writes and closes the sending half. Each
 * read_* call then pulls the engine's next event through next_event(), feeding it stream bytes
 * whenever it answers NeedBytes. finish_fetch() checks for trailing bytes, releases the receiving
 * half and returns byte counts and elapsed time. The engine decides which event is due, so callers
 * must follow the order shown in the header, and an event of the wrong kind trips an assertion.
 */
#include "pellix-blobs/protocol/fetch_stream.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "pellix/base/log.hpp"
#include "platform/panic.hpp"

namespace pellix::blobs {

namespace rt = selvras::rt;
using Clock = std::chrono::steady_clock;

namespace {
// Log target for the messages this file emits.
constexpr std::string_view kTarget = "pellix_blobs::get::fsm";
}  // namespace

// The clock starts before the streams are opened, so the reported duration includes stream setup.
// The constructor's own start time is then overwritten.
rt::awaitable<std::expected<FetchStream, quic::ConnectionError>> FetchStream::open(FetchConnection conn,
                                                                                  FetchRequest request) {
    const auto start = Clock::now();
    auto streams = co_await conn.open_bi();
    if (!streams) co_return std::unexpected(streams.error());
    FetchStream stream(std::move(*streams), std::move(request));
    stream.start_ = start;
    co_return stream;
}

FetchStream::FetchStream(StreamPair streams, FetchRequest request)
    : getter_(std::move(request)), streams_(std::move(streams)), start_(Clock::now()) {}

// The getter's BlobStart is returned only after the sending side has been finished, so the
// provider sees the end of the request before any response is read.
rt::awaitable<std::expected<BlobStart, RequestWriteError>> FetchStream::send_request() {
    log::event(log::Level::debug, kTarget, "sending request");
    auto bytes = getter_.encode();
    if (!bytes) co_return std::unexpected(bytes.error());
    auto written = co_await streams_.send->write_all(*bytes);
    if (!written) co_return std::unexpected(RequestWriteError::from_write(written.error()));
    if (auto finished = streams_.send->finish(); !finished) {
        co_return std::unexpected(RequestWriteError::from_write(finished.error()));
    }
    // Drops the send half, so nothing more can be written on this stream.
    streams_.send.reset();
    // Reports the encoded length to the engine, which counts it as request bytes in the final
    // statistics.
    co_return getter_.request_sent(bytes->size());
}

// Loops until the engine yields anything other than NeedBytes. A read error, an end of stream (an
// empty optional) or a chunk of up to kReadChunk bytes is pushed into the engine, which is polled
// again. The engine must turn an error or an end into an event of its own for the loop to stop.
rt::awaitable<Getter::Event> FetchStream::next_event() {
    for (;;) {
        auto event = getter_.poll();
        if (!std::holds_alternative<Getter::NeedBytes>(event)) co_return event;
        auto chunk = co_await streams_.recv->read(kReadChunk);
        if (!chunk) {
            getter_.push_error(chunk.error());
        } else if (!*chunk) {
            getter_.push_end();
        } else {
            getter_.push(**chunk);
        }
    }
}

rt::awaitable<std::expected<uint64_t, HeaderError>> FetchStream::read_blob_header() {
    auto event = co_await next_event();
    // A header carries the blob's size; a HeaderError is passed up as is.
    if (auto* header = std::get_if<Getter::Header>(&event)) co_return header->size;
    if (auto* error = std::get_if<HeaderError>(&event)) co_return std::unexpected(std::move(*error));
    SLV_ASSERT(false, "getter gave no header where one was due");
    co_return std::unexpected(HeaderError{});
}

rt::awaitable<BlobContentStep> FetchStream::read_blob_content() {
    auto event = co_await next_event();
    // Each call yields one verified item, a content error, or the end of the blob together with
    // what starts next (another child or finishing).
    if (auto* item = std::get_if<Getter::Item>(&event)) co_return std::move(item->item);
    if (auto* error = std::get_if<ContentError>(&event)) co_return std::move(*error);
    if (auto* end = std::get_if<Getter::BlobEnd>(&event)) co_return BlobContentEnd{std::move(end->next)};
    SLV_ASSERT(false, "getter gave no content where it was due");
    co_return ContentError{};
}

rt::awaitable<std::expected<TransferStats, quic::StreamError>> FetchStream::finish_fetch() {
    auto event = co_await next_event();
    // A read failure while finishing is returned as the stream error it carries.
    if (auto* failed = std::get_if<Getter::FinishError>(&event)) co_return std::unexpected(failed->read);
    auto* done = std::get_if<Getter::Finished>(&event);
    SLV_ASSERT(done != nullptr, "getter did not finish where it was due");
    // Trailing bytes only produce an error log with each byte in hex; the fetch still returns its
    // statistics.
    if (!done->trailing.empty()) {
        log::event(log::Level::error, kTarget, "Received unexpected data from the provider: {:02x}",
                   fmt::join(done->trailing, " "));
    }
    const auto now = Clock::now();
    // Clamped to zero whenever `now` is not later than `start_`.
    const auto duration = now > start_ ? now - start_ : Clock::duration::zero();
    // Nothing more is read: releasing a receive side that has not reached
    // its end asks the provider to stop sending (code 0).
    streams_.recv.reset();
    co_return TransferStats{done->request_bytes, done->response_bytes,
                            std::chrono::duration_cast<std::chrono::nanoseconds>(duration)};
}

}  // namespace pellix::blobs
