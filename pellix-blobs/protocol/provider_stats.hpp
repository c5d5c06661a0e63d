// What serving one request cost the provider, and the texts it logs about
// it (target `pellix_blobs::provider`).
//
// All counters add with saturation: a full counter stays at its maximum.
// Plain values; any thread.
#pragma once

#include <chrono>
#include <cstdint>

#include "lattin-tree/encoder.hpp"
#include "lattin-tree/hash.hpp"
#include "pellix/base/error.hpp"

namespace pellix::blobs {

struct Counter {
    uint64_t count = 0;
    uint64_t bytes = 0;
    std::chrono::nanoseconds time{0};
    void add(const Counter& other);
};

// Writes to the stream: sizes and pairs (`writes`), leaf data
// (`block_writes`); the provider makes no flushes.
struct WriterStats {
    Counter writes;
    Counter block_writes;
    Counter flushes;
    void add(const WriterStats& other);
};

// Reads from the store: positioned reads of blob data; size queries.
struct ReaderStats {
    Counter reads;
    Counter size_queries;
    void add(const ReaderStats& other);
};

struct ProviderTransferStats {
    WriterStats send;
    ReaderStats read;
    // From just before the root's outboard is opened to the end of sending.
    std::chrono::nanoseconds duration{0};
};

// info "sent {} bytes in {}s", debug "{}s sending, {}s reading, {}s other",
// trace "send_count: {} avg_send_size {}".
void log_transfer_stats(const ProviderTransferStats& stats);

// The error a failed encoding of blob `hash` ends a transfer with: "hash {}
// range {}..{}" (the bytes under the pair that did not verify), "hash {}
// offset {}" (the leaf's first byte) or "hash {}", the hash in hex, with the
// encoder's error as its cause.
pellix::Error describe_encode_error(const lattin::EncodeError& error, const lattin::Hash& hash);

}  // namespace pellix::blobs
