// Export: a blob as one file, or a collection as a folder of files.
#include <fmt/format.h>

#include "pellix-blobs/service/inner.hpp"
#include "pellix-blobs/store/entry_io.hpp"

namespace pellix::blobs {

namespace rt = selvras::rt;

namespace {

using ExportSender = AsyncChannelProgressSender<ExportProgress>;

// The directory creation runs on the blocking pool. An error is reported as "create <dir>".
rt::awaitable<IoResult<void>> create_dirs(Store store, std::filesystem::path dir) {
    auto job = [files = store.file_system(), dir = std::move(dir)]() -> IoResult<void> {
        if (auto ec = files->create_dir_all(dir)) {
            return std::unexpected(IoError::from_code(ec, fmt::format("create {}", dir.string())));
        }
        return {};
    };
    co_return co_await on_blocking_pool<void>(std::move(job));
}

// A send that fails, for example because the receiver is gone, becomes an IoError, which ends the
// export that sent it.
template <class T>
rt::awaitable<IoResult<void>> send_event(const ExportSender& progress, T event) {
    auto sent = co_await progress.send(ExportProgress(std::move(event)));
    if (!sent) co_return std::unexpected(into_io_error(sent.error()));
    co_return IoResult<void>();
}

// One blob to one file: `Found`, the store's copy progress, `Done`. The
// target is checked before anything is created, so a refused path leaves
// the file system as it was.
rt::awaitable<IoResult<void>> export_blob(Store store, Hash hash, std::filesystem::path target, ExportMode mode,
                                          ExportSender progress) {
    if (!target.is_absolute()) co_return std::unexpected(IoError{IoKind::InvalidInput, "target path must be absolute"});
    // For "/" the parent path equals the path itself, so the root is refused as having no parent.
    if (!target.has_parent_path() || target.parent_path() == target) {
        co_return std::unexpected(IoError{IoKind::InvalidInput, "target path has no parent directory"});
    }
    // Directories are made before the entry is looked up, so a missing entry still leaves the
    // parent folders behind.
    auto creating = create_dirs(store, target.parent_path());
    auto created = co_await std::move(creating);
    if (!created) co_return created;
    // Each exported blob takes a fresh id from the sender; in a collection they run 0, 1, and so
    // on in entry order.
    const uint64_t id = progress.new_id();
    auto getting = store.get(hash);
    auto entry = co_await std::move(getting);
    if (!entry) co_return std::unexpected(entry.error());
    // The outer result is a store error; an empty inner value means the store has no entry for the
    // hash.
    if (!*entry) co_return std::unexpected(IoError{IoKind::NotFound, "entry not there"});
    auto sizing = entry_size(std::move(**entry));
    auto size = co_await std::move(sizing);
    if (!size) co_return std::unexpected(size.error());
    // `Found` is sent before the verified check, so a partial entry shows `Found` followed by
    // `Abort`.
    auto found = send_event(progress, export_progress::Found{id, hash, *size, target});
    auto sent = co_await std::move(found);
    if (!sent) co_return sent;
    // Only a complete blob is exported: a partial one may still live only
    // in memory, where the store's tables do not know it yet.
    if (!size->verified) co_return std::unexpected(IoError{IoKind::Unsupported, "partial entry"});
    // Reports copy offsets without waiting, via `try_send`. When that fails, the copy is ended
    // with a ReceiverDropped error.
    auto on_offset = [progress, id](uint64_t offset) -> IoResult<void> {
        if (!progress.try_send(export_progress::Progress{id, offset})) {
            return std::unexpected(into_io_error(ProgressSendError::ReceiverDropped));
        }
        return {};
    };
    // Whether `on_offset` is called at all is up to the store. The tests see no offsets for inline
    // data or for exports by reference.
    auto exporting = store.export_blob(hash, target, mode, std::move(on_offset));
    auto exported = co_await std::move(exporting);
    if (!exported) co_return exported;
    auto done = send_event(progress, export_progress::Done{id});
    co_return co_await std::move(done);
}

// The folder is created before the collection is loaded. Entries are exported in order, and the
// first failure stops the loop, leaving files already written in place.
rt::awaitable<IoResult<void>> export_collection(Store store, Hash hash, std::filesystem::path folder, ExportMode mode,
                                                ExportSender progress) {
    if (!folder.is_absolute()) co_return std::unexpected(IoError{IoKind::InvalidInput, "target path must be absolute"});
    auto creating = create_dirs(store, folder);
    auto created = co_await std::move(creating);
    if (!created) co_return created;
    auto loading = Collection::load(store, hash);
    auto collection = co_await std::move(loading);
    if (!collection) co_return std::unexpected(collection.error());
    for (const auto& entry : collection->entries) {
        // A collection may come from anyone: no name may lead out of the folder.
        if (auto ok = check_entry_name(entry.name); !ok) co_return ok;
        // Each entry becomes its own blob export, with its own `Found`/`Done` pair, under the
        // folder at the path made from its name.
        auto exporting = export_blob(store, entry.hash, folder / path_from_name(entry.name), mode, progress);
        auto exported = co_await std::move(exporting);
        if (!exported) co_return exported;
    }
    co_return IoResult<void>();
}

// Picks blob or collection export by format. It then always sends one last event, `AllDone` or
// `Abort`, whose send result is ignored.
rt::awaitable<void> blob_export_job(Store store, ExportRequest request, ExportSender progress) {
    auto exporting = request.format == ExportFormat::Blob
                         ? export_blob(store, request.hash, request.path, request.mode, progress)
                         : export_collection(store, request.hash, request.path, request.mode, progress);
    auto exported = co_await std::move(exporting);
    ExportProgress last = exported ? ExportProgress(export_progress::AllDone{})
                                   : ExportProgress(export_progress::Abort{rpc_error(exported.error())});
    (void)co_await progress.send(std::move(last));
}

}  // namespace

ItemStream<ExportProgress> blob_export(const Inner& inner, ExportRequest request) {
    auto [tx, rx] = rt::channel<ExportProgress>(1024);
    inner->pool.spawn_detached([store = inner->store, request = std::move(request), tx = std::move(tx)]() mutable {
        return blob_export_job(std::move(store), std::move(request), ExportSender(std::move(tx)));
    });
    return ItemStream<ExportProgress>::from_receiver(std::move(rx));
}

}  // namespace pellix::blobs
