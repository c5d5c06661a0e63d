/*
 * Asynchronous front ends for a `LattinFileHandle`. Each function first tries an answer that needs
 * neither the lock nor a file (`try_read_in_memory`, `try_current_size`). Otherwise it moves the
 * handle into a job that `on_blocking_pool` runs, so the blocking read, write or sync happens off
 * the task. Data and outboard reads share one helper that chooses between them by a flag.
 * `write_batch` reports a move into files from inside the same job, only after the write
 * succeeded.
 */
#include "pellix-blobs/store/entry_io.hpp"

#include "platform/runtime/runtime.hpp"

namespace pellix::blobs {

namespace rt = selvras::rt;

namespace {

rt::awaitable<std::expected<SharedBytes, IoError>> read(LattinFileHandle handle, bool outboard, uint64_t offset,
                                                        uint64_t len) {
    // None comes back when the lock is held or the bytes are in files, and then the read goes to
    // the blocking pool.
    if (auto now = handle.try_read_in_memory(outboard, offset, len)) co_return std::move(*now);
    // Named, not a temporary of the co_await operand: g++ 12 destroys those
    // twice.
    auto job = [handle = std::move(handle), outboard, offset, len] {
        return outboard ? handle.read_outboard_at(offset, len) : handle.read_data_at(offset, len);
    };
    co_return co_await on_blocking_pool<SharedBytes>(std::move(job));
}

}  // namespace

rt::awaitable<std::expected<SharedBytes, IoError>> read_data(LattinFileHandle handle, uint64_t offset, uint64_t len) {
    // The handle moves into the helper's coroutine frame, so it outlives the caller's argument.
    return read(std::move(handle), false, offset, len);
}

rt::awaitable<std::expected<SharedBytes, IoError>> read_outboard(LattinFileHandle handle, uint64_t offset,
                                                                 uint64_t len) {
    return read(std::move(handle), true, offset, len);
}

rt::awaitable<std::expected<void, IoError>> write_batch(LattinFileHandle handle, uint64_t size,
                                                        std::vector<BatchItem> batch) {
    auto job = [handle = std::move(handle), size, batch = std::move(batch)]() mutable -> std::expected<void, IoError> {
        auto outcome = handle.write_batch(size, batch);
        if (!outcome) return std::unexpected(outcome.error());
        // A failed write returned above, so the store is told of new files only after they hold
        // the batch.
        if (*outcome == WriteOutcome::MovedToFiles) return handle.notify_file_created();
        return {};
    };
    co_return co_await on_blocking_pool<void>(std::move(job));
}

rt::awaitable<std::expected<uint64_t, IoError>> current_size(LattinFileHandle handle) {
    if (auto now = handle.try_current_size()) co_return *now;
    auto job = [handle = std::move(handle)] { return handle.current_size(); };
    co_return co_await on_blocking_pool<uint64_t>(std::move(job));
}

rt::awaitable<std::expected<EntrySize, IoError>> entry_size(LattinFileHandle handle) {
    // A complete entry knows its size without reading a file.
    if (auto now = handle.try_current_size(); now && handle.is_complete()) co_return EntrySize{*now, true};
    auto job = [handle = std::move(handle)] { return handle.entry_size(); };
    co_return co_await on_blocking_pool<EntrySize>(std::move(job));
}

rt::awaitable<std::expected<void, IoError>> sync_entry(LattinFileHandle handle) {
    auto job = [handle = std::move(handle)] { return handle.sync(); };
    co_return co_await on_blocking_pool<void>(std::move(job));
}

}  // namespace pellix::blobs
