/*
 * Adds up what serving one request cost the provider, logs it at three levels, and builds the
 * error that a failed encoding ends a transfer with. Counter::add sums count, bytes and time with
 * saturation. WriterStats::add and ReaderStats::add apply it field by field, so merged stats clamp
 * at their maximum instead of wrapping. log_transfer_stats adds sending time and reading time, and
 * treats the rest of the request's duration as "other". describe_encode_error wraps the encoder's
 * own text as the cause, under a message naming the hash and, for hash mismatches, where in the
 * blob the mismatch lies.
 */
#include "pellix-blobs/protocol/provider_stats.hpp"

#include <fmt/format.h>

#include "pellix/base/log.hpp"

namespace pellix::blobs {

namespace {

constexpr std::string_view kTarget = "pellix_blobs::provider";
using ns = std::chrono::nanoseconds;

// If a exceeds UINT64_MAX - b the true sum would wrap, so the result clamps instead: a =
// UINT64_MAX - 1, b = 2 gives UINT64_MAX.
uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
ns sat_add(ns a, ns b) { return a > ns::max() - b ? ns::max() : a + b; }
// Clamps at zero, so "other" cannot go negative when the measured sending and reading exceed the
// recorded duration.
ns sat_sub(ns a, ns b) { return a > b ? a - b : ns::zero(); }
double seconds(ns d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

void Counter::add(const Counter& other) {
    count = sat_add(count, other.count);
    bytes = sat_add(bytes, other.bytes);
    time = sat_add(time, other.time);
}

void WriterStats::add(const WriterStats& other) {
    writes.add(other.writes);
    block_writes.add(other.block_writes);
    flushes.add(other.flushes);
}

void ReaderStats::add(const ReaderStats& other) {
    reads.add(other.reads);
    size_queries.add(other.size_queries);
}

void log_transfer_stats(const ProviderTransferStats& stats) {
    const auto& w = stats.send;
    // Flush bytes are not counted as sent; only stream writes and leaf data writes are.
    const uint64_t sent = sat_add(w.writes.bytes, w.block_writes.bytes);
    const uint64_t calls = sat_add(sat_add(w.writes.count, w.block_writes.count), w.flushes.count);
    const ns sending = sat_add(sat_add(w.writes.time, w.block_writes.time), w.flushes.time);
    const ns reading = sat_add(stats.read.reads.time, stats.read.size_queries.time);
    // With the test's figures, 100 ms - 30 ms sending - 5 ms reading leaves 65 ms other.
    const ns other = sat_sub(sat_sub(stats.duration, sending), reading);
    log::event(log::Level::info, kTarget, "sent {} bytes in {}s", sent, seconds(stats.duration));
    log::event(log::Level::debug, kTarget, "{}s sending, {}s reading, {}s other", seconds(sending),
               seconds(reading), seconds(other));
    // Guarding against zero calls keeps the empty stats from dividing by zero; 1200 bytes over 5
    // calls logs 240.
    log::event(log::Level::trace, kTarget, "send_count: {} avg_send_size {}", calls, calls == 0 ? 0 : sent / calls);
}

pellix::Error describe_encode_error(const lattin::EncodeError& error, const lattin::Hash& hash) {
    using Kind = lattin::EncodeError::Kind;
    // The encoder's formatted error becomes the cause, so the returned message only has to add the
    // hash and position.
    pellix::Error cause(fmt::format("{}", error));
    switch (error.kind) {
        case Kind::ParentHashMismatch:
            // The node's chunk range is shown in bytes; for node 47 the test expects 32768..65536.
            return pellix::Error(fmt::format("hash {} range {}..{}", hash.to_hex(), error.node.chunk_range_start().to_bytes(),
                                             error.node.chunk_range_end().to_bytes()),
                                 std::move(cause));
        case Kind::LeafHashMismatch:
            return pellix::Error(fmt::format("hash {} offset {}", hash.to_hex(), error.chunk.to_bytes()), std::move(cause));
        default: return pellix::Error(fmt::format("hash {}", hash.to_hex()), std::move(cause));
    }
}

}  // namespace pellix::blobs
