// AddStream and BatchAddStream: a byte stream sent as update messages,
// imported as one blob.
#include <fmt/format.h>

#include "pellix-blobs/service/add_events.hpp"
#include "pellix-blobs/service/inner.hpp"
#include "pellix-blobs/store/entry_io.hpp"

namespace pellix::blobs {

namespace rt = selvras::rt;
namespace fs = selvras::fs;

namespace {

// The data of a stream call: each chunk's bytes; the caller's `Abort`, or an
// update of another kind, as a failure; the end of the updates as the end.
template <class U>
rt::awaitable<std::optional<IoResult<SharedBytes>>> next_chunk(UpdateStream<U>& updates) {
    // nullopt from next() means the updates are over, which ends the data.
    auto update = co_await updates.next();
    if (!update) co_return std::nullopt;
    // An update that arrived as an error is refused as invalid input, with the error's text in the
    // message.
    if (!*update) {
        co_return std::unexpected(IoError{IoKind::InvalidInput, fmt::format("refused update: {}", update->error().to_string())});
    }
    // The caller's Abort ends the import as Interrupted; the caller then sees `Abort Remote
    // abort`.
    if ((*update)->kind == StreamUpdate::Kind::Abort) co_return std::unexpected(IoError{IoKind::Interrupted, "Remote abort"});
    co_return std::move((*update)->chunk);
}

// Writes the stream into a new temporary file of the store, then finalizes
// it like a file import. A stream that fails before the hand-over leaves no
// file behind.
template <class U>
rt::awaitable<IoResult<TempTag>> import_stream(Store store, UpdateStream<U> updates, BlobFormat format,
                                               ImportProgressSender progress) {
    // One id for all of this import's events, so the add filter can pair this Found with the later
    // Size.
    const uint64_t id = progress.new_id();
    const auto temp = store.path_options().temp_file_name();
    // The Found name is the temporary file's name, not a path the caller chose; for an empty
    // stream the caller sees a name ending in `.temp` with size 0.
    auto found = progress.send(import_progress::Found{id, temp.filename().string()});
    auto announced = co_await std::move(found);
    if (!announced) co_return std::unexpected(into_io_error(announced.error()));

    auto files = store.file_system();
    // Opening runs on the blocking pool; CreateNew refuses a name that already exists.
    auto opening = on_blocking_pool<std::shared_ptr<fs::File>>([files, temp]() -> IoResult<std::shared_ptr<fs::File>> {
        auto f = files->open(temp, fs::OpenMode::CreateNew);
        if (!f) return std::unexpected(IoError::from_code(f.error(), fmt::format("create {}", temp.string())));
        return std::move(*f);
    });
    auto file = co_await std::move(opening);
    if (!file) co_return std::unexpected(file.error());

    // Captures by reference: `file`, `updates`, `progress` and `id` belong to this frame, which
    // waits on the lambda's coroutine right below.
    auto received = [&]() -> rt::awaitable<IoResult<void>> {
        uint64_t offset = 0;
        for (;;) {
            auto chunk = co_await next_chunk(updates);
            if (!chunk) break;
            if (!*chunk) co_return std::unexpected(chunk->error());
            // The length is taken before the bytes are moved into the write task.
            const uint64_t len = (**chunk).size();
            // Each chunk goes to its running offset: chunks of 5000 and 70000 bytes are written at
            // 0 and at 5000, and the offset ends at 75000.
            auto writing = on_blocking_pool<void>([f = *file, offset, bytes = std::move(**chunk)]() {
                return write_all_at(*f, offset, bytes.span());
            });
            auto written = co_await std::move(writing);
            if (!written) co_return written;
            offset += len;
            // try_send does not wait; a closed receiver ends the import, which is how a dropped
            // call stops its job at its next chunk.
            if (!progress.try_send(import_progress::CopyProgress{id, offset})) {
                co_return std::unexpected(into_io_error(ProgressSendError::ReceiverDropped));
            }
        }
        // Synced once, after the last chunk and before the file handle is released.
        auto syncing = on_blocking_pool<void>([f = *file]() -> IoResult<void> {
            if (auto ec = f->sync()) return std::unexpected(IoError::from_code(ec, "sync"));
            return {};
        });
        co_return co_await std::move(syncing);
    };
    auto receiving = received();
    auto data = co_await std::move(receiving);
    // Drops this frame's handle on the file before it is either finalized or removed.
    file->reset();
    if (data) {
        auto finalizing = on_blocking_pool<std::pair<TempTag, uint64_t>>(
            [store, temp, format, id, progress]() -> IoResult<std::pair<TempTag, uint64_t>> {
                auto r = finalize_import_sync(store, ImportSource::temp_file(temp), format, id, progress);
                if (!r) return std::unexpected(r.error().into_io_error());
                return std::move(*r);
            });
        auto finalized = co_await std::move(finalizing);
        // On success the store has taken the file, so it is not removed.
        if (finalized) co_return std::move(finalized->first);
        // A finalize failure falls through to the same removal as a failure while receiving.
        data = std::unexpected(finalized.error());
    }
    // Nothing names the file unless the store took it.
    (void)files->remove_file(temp);
    co_return std::unexpected(data.error());
}

rt::awaitable<IoResult<void>> add_stream(Store store, AddStreamRequest request, UpdateStream<AddStreamUpdate> updates,
                                         AsyncChannelProgressSender<AddProgress> progress) {
    // Add streams are always Raw; the filter turns the import events into add events as for files.
    auto importing = import_stream(store, std::move(updates), BlobFormat::Raw, add_progress_filter(progress));
    auto imported = co_await std::move(importing);
    if (!imported) co_return std::unexpected(imported.error());
    co_return co_await tag_and_report(std::move(store), std::move(request.tag), std::move(*imported), progress);
}

rt::awaitable<void> blob_add_stream_job(Store store, AddStreamRequest request, UpdateStream<AddStreamUpdate> updates,
                                        AsyncChannelProgressSender<AddProgress> progress) {
    auto adding = add_stream(std::move(store), std::move(request), std::move(updates), progress);
    auto added = co_await std::move(adding);
    if (!added) {
        AddProgress abort = add_progress::Abort{rpc_error(added.error())};
        (void)co_await progress.send(std::move(abort));
    }
}

rt::awaitable<IoResult<void>> batch_stream(Store store, std::shared_ptr<BatchRegistry> registry,
                                           BatchAddStreamRequest request, UpdateStream<BatchAddStreamUpdate> updates,
                                           AsyncChannelProgressSender<BatchAddStreamResponse> progress) {
    namespace br = batch_add_stream_response;
    // The batch reply only carries outboard progress; the import's Found, Size, copy progress and
    // hash are all dropped.
    auto filtered = ImportProgressSender::wrap(MapProgressSender<ImportProgress, BatchAddStreamResponse,
                                                                 AsyncChannelProgressSender<BatchAddStreamResponse>>(
        progress, [](ImportProgress e) -> std::optional<BatchAddStreamResponse> {
            if (auto* at = std::get_if<import_progress::OutboardProgress>(&e)) return br::OutboardProgress{at->offset};
            return std::nullopt;
        }));
    auto importing = import_stream(store, std::move(updates), request.format, std::move(filtered));
    auto imported = co_await std::move(importing);
    if (!imported) co_return std::unexpected(imported.error());
    // The hash is read before the tag is moved into the batch.
    const Hash hash = imported->hash();
    auto storing = store_in_batch(std::move(registry), request.batch, std::move(*imported));
    auto stored = co_await std::move(storing);
    if (!stored) co_return stored;
    // The single Result is sent only once the batch holds the tag, so its hash is already kept by
    // the batch.
    BatchAddStreamResponse result = br::Result{hash};
    auto sent = co_await progress.send(std::move(result));
    if (!sent) co_return std::unexpected(into_io_error(sent.error()));
    co_return IoResult<void>();
}

rt::awaitable<void> batch_add_stream_job(Store store, std::shared_ptr<BatchRegistry> registry,
                                         BatchAddStreamRequest request, UpdateStream<BatchAddStreamUpdate> updates,
                                         AsyncChannelProgressSender<BatchAddStreamResponse> progress) {
    auto adding = batch_stream(std::move(store), std::move(registry), request, std::move(updates), progress);
    auto added = co_await std::move(adding);
    if (!added) {
        // Any failure, including the caller's abort or a missing batch, reaches the caller as one
        // Abort.
        BatchAddStreamResponse abort = batch_add_stream_response::Abort{rpc_error(added.error())};
        (void)co_await progress.send(std::move(abort));
    }
}

}  // namespace

ItemStream<AddProgress> blob_add_stream(const Inner& inner, AddStreamRequest request,
                                        UpdateStream<AddStreamUpdate> updates) {
    // The job owns the updates and the sending end; the caller keeps only the receiving end as a
    // stream.
    auto [tx, rx] = rt::channel<AddProgress>(32);
    inner->pool.spawn_detached([store = inner->store, request = std::move(request), updates = std::move(updates),
                                tx = std::move(tx)]() mutable {
        return blob_add_stream_job(std::move(store), std::move(request), std::move(updates),
                                   AsyncChannelProgressSender<AddProgress>(std::move(tx)));
    });
    return ItemStream<AddProgress>::from_receiver(std::move(rx));
}

ItemStream<BatchAddStreamResponse> batch_add_stream(const Inner& inner, BatchAddStreamRequest request,
                                                    UpdateStream<BatchAddStreamUpdate> updates) {
    auto [tx, rx] = rt::channel<BatchAddStreamResponse>(32);
    inner->pool.spawn_detached([store = inner->store, registry = inner->batches, request, updates = std::move(updates),
                                tx = std::move(tx)]() mutable {
        return batch_add_stream_job(std::move(store), std::move(registry), request, std::move(updates),
                                    AsyncChannelProgressSender<BatchAddStreamResponse>(std::move(tx)));
    });
    return ItemStream<BatchAddStreamResponse>::from_receiver(std::move(rx));
}

}  // namespace pellix::blobs
