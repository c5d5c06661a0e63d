// An entry's data and outboard from asynchronous tasks without blocking
// them: reads of entries held in memory are answered at once, everything
// that touches a file runs on the runtime's blocking pool.
#pragma once

#include <vector>

#include "pellix-blobs/store/entry.hpp"
#include "platform/runtime/awaitable.hpp"

namespace pellix::blobs {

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
// Syncs a partial entry's files.
selvras::rt::awaitable<std::expected<void, IoError>> sync_entry(LattinFileHandle handle);

}  // namespace pellix::blobs
