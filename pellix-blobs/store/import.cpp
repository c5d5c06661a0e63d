/*
 * Imports a file or an in-memory buffer into the blob store. import_file and import_bytes run the
 * work on a blocking thread and turn failures into IoError. import_file_sync checks and resolves
 * the path, then picks a source: a reference to the file, its bytes read into memory when small,
 * or a copy in a temporary file. finalize_import_sync then hashes the source and builds its
 * outboard while reporting progress, protects the hash with a temp tag, and hands an Import
 * command to the store actor. It then waits on a oneshot channel for the actor's tag and the size.
 */
#include "pellix-blobs/store/import.hpp"

#include <fmt/format.h>

#include "lattin-tree/outboard.hpp"
#include "pellix-blobs/util/log.hpp"
#include "platform/runtime/oneshot.hpp"

namespace pellix::blobs {

namespace fs = selvras::fs;
namespace rt = selvras::rt;

namespace {

// Each read is at most 1 MiB (1048576 bytes); smaller sources get a buffer of their own size.
constexpr uint64_t READ_BUFFER = 1 << 20;
// Files smaller than this are read into memory instead of copied to a temporary file: 10000 bytes
// go to memory, while 16384 bytes are copied.
constexpr uint64_t COPY_THRESHOLD = 16384;

OuterError io_outer(IoError e) { return OuterError::inner(ActorError::io(std::move(e))); }

// A memory source's length is its buffer size; a file's length comes from status with following
// on, the same call import_file_sync uses for the resolved file.
std::expected<uint64_t, IoError> source_len(fs::FileSystem& files, const ImportSource& source) {
    if (source.kind == ImportSource::Kind::Memory) return source.bytes.size();
    auto st = files.status(source.path, true);
    if (!st) return std::unexpected(IoError::from_code(st.error(), fmt::format("stat {}", source.path.string())));
    return st->size;
}

// The name as text, with what is not UTF-8 replaced.
std::string display_name(const std::filesystem::path& path) {
    const std::string& raw = path.native();
    if (is_utf8_path(path)) return raw;
    std::string out;
    // Every byte at or above 0x80 is replaced, including the bytes of valid multi-byte characters
    // elsewhere in the name; ASCII bytes stay as they are.
    for (unsigned char c : raw) out += c < 0x80 ? std::string(1, static_cast<char>(c)) : std::string("\xEF\xBF\xBD");
    return out;
}

}  // namespace

ImportProgressSender discarding_import_progress() {
    return ImportProgressSender::wrap(DiscardingProgressSender<ImportProgress>());
}

HashAndOutboard compute_outboard(std::span<const uint8_t> bytes) {
    auto ob = lattin::PreOrderOutboard::create(bytes, kStoreBlockSize);
    HashAndOutboard out{ob.root(), std::nullopt};
    // An empty outboard is carried as none rather than as an empty vector.
    if (!ob.data().empty()) out.outboard = std::move(ob).take_data();
    return out;
}

std::expected<HashAndOutboard, IoError> compute_outboard(
    fs::File& file, uint64_t size, const std::function<std::expected<void, IoError>(uint64_t)>& on_read) {
    lattin::OutboardBuilder builder(size, kStoreBlockSize);
    // A 3 MiB file is read through one 1 MiB buffer in three reads, calling on_read with 1048576,
    // 2097152 and 3145728; a size of zero allocates nothing and skips the loop.
    std::vector<uint8_t> buf(static_cast<size_t>(std::min(size, READ_BUFFER)));
    uint64_t offset = 0;
    while (offset < size) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - offset));
        auto n = file.read_at(offset, std::span(buf).first(want));
        if (!n) return std::unexpected(IoError::from_code(n.error(), "read"));
        // A zero-byte read before offset reaches size means the file is now shorter than its
        // measured size; returning UnexpectedEof here keeps the loop from spinning forever.
        if (*n == 0) return std::unexpected(IoError::unexpected_eof());
        builder.update(std::span(buf).first(*n));
        offset += *n;
        // An error from on_read stops the hashing at once and is returned unchanged.
        if (auto r = on_read(offset); !r) return std::unexpected(r.error());
    }
    auto ob = std::move(builder).finish();
    HashAndOutboard out{ob.root(), std::nullopt};
    if (!ob.data().empty()) out.outboard = std::move(ob).take_data();
    return out;
}

std::expected<std::pair<TempTag, uint64_t>, OuterError> finalize_import_sync(const Store& store, ImportSource source,
                                                                             BlobFormat format, uint64_t id,
                                                                             const ImportProgressSender& progress) {
    fs::FileSystem& files = *store.file_system();
    auto size = source_len(files, source);
    if (!size) return std::unexpected(io_outer(size.error()));
    // Size and OutboardDone use blocking_send, and a failure ends the import as ProgressSend. A
    // failed try_send of OutboardProgress below ends it instead as an Io error of the
    // receiver-dropped kind.
    if (!progress.blocking_send(import_progress::Size{id, *size})) return std::unexpected(OuterError::progress_send());
    // Starts as an error only because std::expected needs a value here; both branches below
    // overwrite it.
    std::expected<HashAndOutboard, IoError> hashed = std::unexpected(IoError::other("not hashed"));
    if (source.kind == ImportSource::Kind::Memory) {
        hashed = compute_outboard(source.bytes);
    } else {
        auto file = files.open(source.path, fs::OpenMode::Read);
        if (!file) {
            return std::unexpected(io_outer(IoError::from_code(file.error(), fmt::format("open {}", source.path.string()))));
        }
        hashed = compute_outboard(**file, *size, [&](uint64_t offset) -> std::expected<void, IoError> {
            if (!progress.try_send(import_progress::OutboardProgress{id, offset})) {
                return std::unexpected(into_io_error(ProgressSendError::ReceiverDropped));
            }
            return {};
        });
    }
    if (!hashed) return std::unexpected(io_outer(hashed.error()));
    if (!progress.blocking_send(import_progress::OutboardDone{id, hashed->hash})) {
        return std::unexpected(OuterError::progress_send());
    }
    // Protected from here until the caller holds the actor's own tag.
    TempTag guard = store.temp_tag(HashAndFormat{hashed->hash, format});
    // The actor answers on this oneshot with its own tag and the size, or with an ActorError.
    auto channel = rt::oneshot<ActorResult<std::pair<TempTag, uint64_t>>>();
    ImportCommand cmd{HashAndFormat{hashed->hash, format}, std::move(source), *size, std::move(hashed->outboard)};
    if (!store.sender().send_blocking(msg::Import{std::move(cmd), std::move(channel.first)})) {
        return std::unexpected(store.send_error());
    }
    auto reply = channel.second.recv_blocking();
    // A reply channel that closes without an answer becomes the store's recv error; an answer
    // carrying an ActorError becomes an Inner error.
    if (!reply) return std::unexpected(store.recv_error());
    if (!*reply) return std::unexpected(OuterError::inner(reply->error()));
    return std::move(**reply);
}

std::expected<FileImport, OuterError> import_file_sync(const Store& store, const std::filesystem::path& path,
                                                       ImportMode mode, BlobFormat format,
                                                       const ImportProgressSender& progress) {
    fs::FileSystem& files = *store.file_system();
    if (!path.is_absolute()) return std::unexpected(io_outer(IoError{IoKind::InvalidInput, "path must be absolute"}));
    // Status without following links, so that a symlink is reported as a symlink rather than as
    // its target.
    auto own = files.status(path, false);
    if (!own || (own->type != fs::FileType::Regular && own->type != fs::FileType::Symlink)) {
        return std::unexpected(io_outer(IoError{IoKind::InvalidInput, "path is not a file or symlink"}));
    }
    // A link is followed once, here: from now on the store works on the file
    // it points to, and the caller learns which one that is.
    auto resolved = files.canonical(path);
    if (!resolved) {
        return std::unexpected(io_outer(IoError::from_code(resolved.error(), fmt::format("resolve {}", path.string()))));
    }
    if (own->type == fs::FileType::Symlink) {
        log::debug("pellix_blobs::store", "{} points to {}", path.string(), resolved->string());
    }
    const uint64_t id = progress.new_id();
    if (!progress.blocking_send(import_progress::Found{id, display_name(path)})) {
        return std::unexpected(OuterError::progress_send());
    }
    ImportSource source;
    // TryReference keeps the resolved path itself as the source; nothing is copied or read here.
    if (mode == ImportMode::TryReference) {
        source = ImportSource::external(*resolved);
    } else {
        // Stats again with links followed, so the type and size are those of the target; a link to
        // a directory fails here.
        auto st = files.status(*resolved, true);
        if (!st) return std::unexpected(io_outer(IoError::from_code(st.error(), fmt::format("stat {}", path.string()))));
        if (st->type != fs::FileType::Regular) {
            return std::unexpected(io_outer(IoError{IoKind::InvalidInput, "path is not a file or symlink"}));
        }
        if (st->size < COPY_THRESHOLD) {
            auto bytes = read_whole_file(files, *resolved);
            if (!bytes) return std::unexpected(io_outer(bytes.error()));
            source = ImportSource::memory(std::move(*bytes));
        } else {
            const auto temp = store.path_options().temp_file_name();
            // A failed try_send here ends the import before any copying starts.
            if (!progress.try_send(import_progress::CopyProgress{id, 0})) {
                return std::unexpected(OuterError::progress_send());
            }
            // The copy is synced; the store syncs its folders before the
            // commit that names it.
            auto kind = files.copy_file(*resolved, temp, fs::CopySync::Synced);
            if (!kind) {
                return std::unexpected(
                    io_outer(IoError::from_code(kind.error(), fmt::format("copy {}", path.string()))));
            }
            log::debug("pellix_blobs::store", "{} {} to {}", *kind == fs::CopyKind::Reflinked ? "reflinked" : "copied",
                       path.string(), temp.string());
            source = ImportSource::temp_file(temp);
        }
    }
    auto done = finalize_import_sync(store, std::move(source), format, id, progress);
    if (!done) return std::unexpected(done.error());
    // The caller gets the actor's tag, the size and the resolved path, which differs from the
    // given path when a link was followed.
    return FileImport{std::move(done->first), done->second, std::move(*resolved)};
}

rt::awaitable<IoResult<FileImport>> import_file(Store store, std::filesystem::path path, ImportMode mode,
                                                BlobFormat format, ImportProgressSender progress) {
    auto job = rt::Handle::current().spawn_blocking(
        [store, path = std::move(path), mode, format, progress = std::move(progress)]() -> IoResult<FileImport> {
            auto r = import_file_sync(store, path, mode, format, progress);
            if (!r) return std::unexpected(r.error().into_io_error());
            return std::move(*r);
        });
    auto joined = co_await job.join();
    // A join failure, where the blocking job did not return, becomes kind Other with the text
    // "task panicked".
    if (!joined) co_return std::unexpected(IoError::other("task panicked"));
    co_return std::move(*joined);
}

rt::awaitable<IoResult<TempTag>> import_bytes(Store store, std::vector<uint8_t> bytes, BlobFormat format) {
    auto job = rt::Handle::current().spawn_blocking([store, bytes = std::move(bytes), format]() mutable -> IoResult<TempTag> {
        // Bytes are imported with progress id 0 and a discarding progress sender, and only the tag
        // is returned; the size is dropped.
        auto r = finalize_import_sync(store, ImportSource::memory(std::move(bytes)), format, 0,
                                      discarding_import_progress());
        if (!r) return std::unexpected(r.error().into_io_error());
        return std::move(r->first);
    });
    auto joined = co_await job.join();
    if (!joined) co_return std::unexpected(IoError::other("task panicked"));
    co_return std::move(*joined);
}

}  // namespace pellix::blobs
