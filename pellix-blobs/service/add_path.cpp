// AddPath and BatchAddPath: files, and folders as collections, imported
// from the local file system.
#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>

#include "pellix-blobs/service/add_events.hpp"
#include "pellix-blobs/service/inner.hpp"
#include "pellix-blobs/store/scan.hpp"

namespace pellix::blobs {

namespace rt = selvras::rt;

namespace {

// At most this many files of a folder are imported at once.
constexpr size_t kImportsInFlight = 4;

// One file to import: `name` is the entry name it gets in a collection, `path` is where its bytes
// are read from.
struct DataSource {
    std::string name;
    std::filesystem::path path;
};

// A finished import: its entry name and the TempTag that keeps the blob alive until the collection
// refers to it.
struct ImportedFile {
    std::string name;
    TempTag tag;
};

// The path's metadata, links followed: what the add checks before it starts.
IoResult<selvras::fs::FileStatus> path_status(const Store& store, const std::filesystem::path& path) {
    auto meta = store.file_system()->status(path, true);
    // Every status failure, not only a missing path, gets this message; the error kind is kept
    // from the underlying error.
    if (!meta) {
        return std::unexpected(IoError{kind_of(meta.error()), fmt::format("trying to add missing path: {}", path.string())});
    }
    return *meta;
}

IoResult<std::string> path_file_name(const std::filesystem::path& path) {
    const auto last = path.filename();
    // An empty last component or `..` gives no usable entry name; e.g. a path ending in a
    // separator, such as `/in/music/`, has an empty filename.
    if (last.empty() || last == "..") return std::unexpected(IoError::other("path is invalid"));
    return canonicalized_path_to_string(last, true);
}

// The files of a folder, named below `prefix`, sorted by name: a
// collection's hash must not depend on the order the file system lists them.
IoResult<std::vector<DataSource>> scan_dir(const std::filesystem::path& root, const WrapOption& wrap) {
    // The error_code overload of is_directory does not throw; an error reads as not a folder, and
    // the path is refused.
    std::error_code ec;
    if (!std::filesystem::is_directory(root, ec)) {
        return std::unexpected(IoError::other(fmt::format("{} is not a folder", root.string())));
    }
    std::optional<std::string> prefix;
    // Without wrapping, entries are named relative to the folder; with it, every name gets a
    // prefix: the given name, or the folder's own last component, e.g. root `/in/music` gives
    // `music/sub/b.mp3`.
    if (wrap.wrap) {
        if (wrap.name) {
            prefix = *wrap.name;
        } else {
            auto name = path_file_name(root);
            if (!name) return std::unexpected(name.error());
            prefix = std::move(*name);
        }
    }
    FolderScan scan(root, std::move(prefix));
    std::vector<DataSource> out;
    for (auto& item : collect_scan_results(scan)) {
        // The first failed item ends the scan with its error, before any file has been imported.
        if (!item) return std::unexpected(item.error());
        out.push_back({std::move(item->name), std::move(item->path)});
    }
    std::sort(out.begin(), out.end(), [](const DataSource& a, const DataSource& b) { return a.name < b.name; });
    return out;
}

IoResult<std::vector<DataSource>> scan_path(const std::filesystem::path& path, const WrapOption& wrap) {
    std::error_code ec;
    // A folder is scanned whether or not it is wrapped; a single file can only become a collection
    // when wrapping is asked for.
    if (std::filesystem::is_directory(path, ec)) return scan_dir(path, wrap);
    if (!wrap.wrap) return std::unexpected(IoError::other("Cannot scan a file without wrapping"));
    // A given wrap name replaces the file's own name, e.g. `wrap_("other.mp3")` makes the single
    // entry `other.mp3`.
    if (wrap.name) return std::vector<DataSource>{{*wrap.name, path}};
    auto name = path_file_name(path);
    if (!name) return std::unexpected(name.error());
    return std::vector<DataSource>{{std::move(*name), path}};
}

rt::awaitable<IoResult<ImportedFile>> import_source(Store store, DataSource source, ImportMode mode,
                                                    ImportProgressSender progress) {
    // Every file of a collection is imported as one Raw blob; the progress sender passed in is a
    // copy sharing the add's filter.
    auto importing = import_file(std::move(store), std::move(source.path), mode, BlobFormat::Raw, std::move(progress));
    auto imported = co_await std::move(importing);
    if (!imported) co_return std::unexpected(imported.error());
    co_return ImportedFile{std::move(source.name), std::move(imported->tag)};
}

// Imports the sources, at most `kImportsInFlight` at once, and hands the
// results out in list order. The first failure ends it; imports still
// running are left to finish and their tags are dropped with their results.
rt::awaitable<IoResult<std::vector<ImportedFile>>> import_scanned_files(Store store, std::vector<DataSource> sources,
                                                                        ImportMode mode,
                                                                        ImportProgressSender progress) {
    std::vector<ImportedFile> out;
    std::deque<rt::JoinHandle<IoResult<ImportedFile>>> in_flight;
    size_t next = 0;
    // Invariant: `out` holds the results of the first `out.size()` sources in order, and
    // `in_flight` holds the following ones, oldest first.
    while (out.size() < sources.size()) {
        // Tops up to kImportsInFlight tasks: with 10 sources, 4 start at once, then one more
        // starts each time the oldest is joined, until none are left.
        while (next < sources.size() && in_flight.size() < kImportsInFlight) {
            // The source is moved out of the vector; afterwards the vector is read only for its
            // size.
            in_flight.push_back(rt::spawn(import_source(store, std::move(sources[next++]), mode, progress)));
        }
        // Always waits on the oldest task, so a later task that finishes first waits its turn;
        // this is what keeps the results in list order.
        auto joined = co_await in_flight.front().join();
        in_flight.pop_front();
        // A failed join means the task itself did not complete, as opposed to an import that
        // completed with an error.
        if (!joined) co_return std::unexpected(IoError::other("import task panicked"));
        if (!*joined) co_return std::unexpected(joined->error());
        out.push_back(std::move(**joined));
    }
    co_return out;
}

// Scans the path, checks every entry name, imports the files, then stores the collection and
// returns the TempTag of its root.
rt::awaitable<IoResult<TempTag>> add_collection(Store store, const AddPathRequest& request, ImportMode mode,
                                                ImportProgressSender progress) {
    auto sources = scan_path(request.path, request.wrap);
    if (!sources) co_return std::unexpected(sources.error());
    Collection collection;
    for (const auto& s : *sources) {
        // Checked before anything is imported: the names are written out
        // as paths when the collection is exported.
        if (auto ok = check_entry_name(s.name); !ok) co_return std::unexpected(ok.error());
    }
    auto importing = import_scanned_files(store, std::move(*sources), mode, std::move(progress));
    auto files = co_await std::move(importing);
    if (!files) co_return std::unexpected(files.error());
    // Entries follow the sorted scan order, since import_scanned_files hands results out in list
    // order.
    for (const auto& f : *files) collection.entries.push_back({f.name, f.tag.hash()});
    auto storing = collection.store(store);
    auto root = co_await std::move(storing);
    // The files' own tags end here; the root's tag keeps them from now on.
    co_return root;
}

rt::awaitable<IoResult<void>> add_from_path(Store store, AddPathRequest request,
                                            AsyncChannelProgressSender<AddProgress> progress) {
    // Refused before the file system is touched at all.
    if (!request.path.is_absolute()) co_return std::unexpected(IoError{IoKind::InvalidInput, "path must be absolute"});
    auto meta = path_status(store, request.path);
    if (!meta) co_return std::unexpected(meta.error());
    // in_place tries to reference the file where it lies instead of copying its bytes into the
    // store.
    const ImportMode mode = request.in_place ? ImportMode::TryReference : ImportMode::Copy;
    // A folder always becomes a collection; a file only when wrapping is asked for, e.g. `wrap_()`
    // on track.mp3 gives a collection of one entry.
    const bool collection = request.wrap.wrap || meta->type == selvras::fs::FileType::Directory;
    // The filter gets its own copy, so `progress` stays usable for the AllDone sent at the end.
    auto import_progress = add_progress_filter(progress);
    // Optional because the TempTag comes out of one of two branches and is only built there.
    std::optional<TempTag> kept;
    if (collection) {
        auto adding = add_collection(store, request, mode, std::move(import_progress));
        auto root = co_await std::move(adding);
        if (!root) co_return std::unexpected(root.error());
        kept.emplace(std::move(*root));
    } else {
        auto importing = import_file(store, request.path, mode, BlobFormat::Raw, std::move(import_progress));
        auto imported = co_await std::move(importing);
        if (!imported) co_return std::unexpected(imported.error());
        kept.emplace(std::move(imported->tag));
    }
    // The kept tag is moved into tag_and_report, which holds it until the content is tagged and
    // AllDone is sent.
    co_return co_await tag_and_report(store, std::move(request.tag), std::move(*kept), progress);
}

rt::awaitable<void> blob_add_from_path_job(Store store, AddPathRequest request,
                                           AsyncChannelProgressSender<AddProgress> progress) {
    auto adding = add_from_path(std::move(store), std::move(request), progress);
    auto added = co_await std::move(adding);
    // Each failure reaches the caller as exactly one Abort; if the receiver is already gone, this
    // send fails and the result is ignored.
    if (!added) {
        AddProgress abort = add_progress::Abort{rpc_error(added.error())};
        (void)co_await progress.send(std::move(abort));
    }
}

rt::awaitable<IoResult<void>> batch_add(Store store, std::shared_ptr<BatchRegistry> registry,
                                        BatchAddPathRequest request,
                                        AsyncChannelProgressSender<BatchAddPathProgress> progress) {
    namespace bp = batch_add_path_progress;
    if (!request.path.is_absolute()) co_return std::unexpected(IoError{IoKind::InvalidInput, "path must be absolute"});
    auto meta = path_status(store, request.path);
    if (!meta) co_return std::unexpected(meta.error());
    // Batch progress has no ids or names: Size becomes Found, outboard progress and the hash pass
    // on, and the import's Found and copy progress are dropped.
    auto filtered = ImportProgressSender::wrap(MapProgressSender<ImportProgress, BatchAddPathProgress,
                                                                 AsyncChannelProgressSender<BatchAddPathProgress>>(
        progress, [](ImportProgress e) -> std::optional<BatchAddPathProgress> {
            if (auto* size = std::get_if<import_progress::Size>(&e)) return bp::Found{size->size};
            if (auto* at = std::get_if<import_progress::OutboardProgress>(&e)) return bp::Progress{at->offset};
            if (auto* done = std::get_if<import_progress::OutboardDone>(&e)) return bp::Done{done->hash};
            return std::nullopt;
        }));
    auto importing = import_file(store, request.path, request.import_mode, request.format, std::move(filtered));
    auto imported = co_await std::move(importing);
    if (!imported) co_return std::unexpected(imported.error());
    // The hash is read before the tag is moved into the batch.
    const Hash hash = imported->tag.hash();
    auto storing = store_in_batch(std::move(registry), request.batch, std::move(imported->tag));
    auto stored = co_await std::move(storing);
    if (!stored) co_return stored;
    // A second Done, sent only once the batch holds the tag; a successful batch add therefore
    // reads Found, Done, Done.
    BatchAddPathProgress done = bp::Done{hash};
    auto sent = co_await progress.send(std::move(done));
    if (!sent) co_return std::unexpected(into_io_error(sent.error()));
    co_return IoResult<void>();
}

rt::awaitable<void> batch_add_from_path_job(Store store, std::shared_ptr<BatchRegistry> registry,
                                            BatchAddPathRequest request,
                                            AsyncChannelProgressSender<BatchAddPathProgress> progress) {
    auto adding = batch_add(std::move(store), std::move(registry), std::move(request), progress);
    auto added = co_await std::move(adding);
    if (!added) {
        BatchAddPathProgress abort = batch_add_path_progress::Abort{rpc_error(added.error())};
        (void)co_await progress.send(std::move(abort));
    }
}

}  // namespace

ItemStream<AddProgress> blob_add_from_path(const Inner& inner, AddPathRequest request) {
    // The channel holds up to 32 events between the job and the caller.
    auto [tx, rx] = rt::channel<AddProgress>(32);
    // The job runs detached on the pool and owns the sending end; the caller only gets the
    // receiving end as a stream.
    inner->pool.spawn_detached([store = inner->store, request = std::move(request), tx = std::move(tx)]() mutable {
        return blob_add_from_path_job(std::move(store), std::move(request),
                                      AsyncChannelProgressSender<AddProgress>(std::move(tx)));
    });
    return ItemStream<AddProgress>::from_receiver(std::move(rx));
}

ItemStream<BatchAddPathProgress> batch_add_from_path(const Inner& inner, BatchAddPathRequest request) {
    // Same shape as blob_add_from_path, with the batch registry captured as well so the job can
    // reach the caller's batch.
    auto [tx, rx] = rt::channel<BatchAddPathProgress>(32);
    inner->pool.spawn_detached(
        [store = inner->store, registry = inner->batches, request = std::move(request), tx = std::move(tx)]() mutable {
            return batch_add_from_path_job(std::move(store), std::move(registry), std::move(request),
                                           AsyncChannelProgressSender<BatchAddPathProgress>(std::move(tx)));
        });
    return ItemStream<BatchAddPathProgress>::from_receiver(std::move(rx));
}

}  // namespace pellix::blobs
