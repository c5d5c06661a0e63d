// An entry's data and outboard from asynchronous tasks without blocking
// them: reads of entries held in memory are answered at once, everything
// that touches a file runs on the runtime's blocking pool.
#pragma once

#include <vector>

#include "pellix-blobs/store/entry.hpp"
#include "platform/runtime/awaitable.hpp"
#include "platform/runtime/runtime.hpp"

namespace pellix::blobs {

// Runs `job` (which returns a std::expected<T, IoError>) on the runtime's
// blocking pool and waits for it without blocking the task.
template <class T, class F>
selvras::rt::awaitable<std::expected<T, IoError>> on_blocking_pool(F job) {
    auto handle = selvras::rt::Handle::current().spawn_blocking(std::move(job));
    auto joined = co_await handle.join();
    if (!joined) co_return std::unexpected(IoError::other("task panicked"));
    co_return std::move(*joined);
}

// At most `len` bytes from `offset`, fewer at the end (len UINT64_MAX: to
// the end).
selvras::rt::awaitable<std::expected<SharedBytes, IoError>> read_data(LattinFileHandle handle, uint64_t offset,
                                                                      uint64_t len);
selvras::rt::awaitable<std::expected<SharedBytes, IoError>> read_outboard(LattinFileHandle handle, uint64_t offset,
                                                                          uint64_t len);
// Writes a verified batch; when that moved the entry into its files, tells
// the store (from the blocking pool: that report may wait for room in the
// store's channel).
selvras::rt::awaitable<std::expected<void, IoError>> write_batch(LattinFileHandle handle, uint64_t size,
                                                                 std::vector<BatchItem> batch);
// The entry's current size (the stored size of a complete entry).
selvras::rt::awaitable<std::expected<uint64_t, IoError>> current_size(LattinFileHandle handle);
// The entry's current size and whether it is complete, read together.
selvras::rt::awaitable<std::expected<EntrySize, IoError>> entry_size(LattinFileHandle handle);
// Syncs a partial entry's files.
selvras::rt::awaitable<std::expected<void, IoError>> sync_entry(LattinFileHandle handle);

}  // namespace pellix::blobs
