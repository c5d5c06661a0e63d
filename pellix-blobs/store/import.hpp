// Importing data into the store: hashing it with its outboard in one pass
// and handing it to the store actor.
//
// `import_file_sync` takes a user's file (by reference or as a copy of the
// store's own: small files read into memory, larger ones cloned or copied
// into the temporary folder), `finalize_import_sync` takes a source whose
// bytes are final. Both block: they run on the runtime's blocking pool
// (`Store::import_file`, `import_bytes`), never on a runtime worker and
// never on the actor thread. Progress goes to an `ImportProgress` sender:
// milestones with the waiting send, running offsets with the non-waiting one.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "pellix-blobs/store/store.hpp"

namespace pellix::blobs {

namespace import_progress {
struct Found { uint64_t id; std::string name; };
struct CopyProgress { uint64_t id; uint64_t offset; };
struct Size { uint64_t id; uint64_t size; };
struct OutboardProgress { uint64_t id; uint64_t offset; };
struct OutboardDone { uint64_t id; Hash hash; };
}  // namespace import_progress

using ImportProgress = std::variant<import_progress::Found, import_progress::CopyProgress, import_progress::Size,
                                    import_progress::OutboardProgress, import_progress::OutboardDone>;
using ImportProgressSender = BoxedProgressSender<ImportProgress>;

// A sender that takes every event and keeps none (ids from its own counter).
ImportProgressSender discarding_import_progress();

enum class ImportMode : uint8_t { Copy = 0, TryReference = 1 };

struct HashAndOutboard {
    Hash hash;
    std::optional<std::vector<uint8_t>> outboard;  // absent when empty
};

// The root hash and pre-order outboard of `size` bytes of `file`, read from
// its start through a buffer of min(size, 1 MiB); `on_read` is told the
// offset reached after each read and may stop the work with an error. A file
// that ends early fails with `UnexpectedEof`.
std::expected<HashAndOutboard, IoError> compute_outboard(selvras::fs::File& file, uint64_t size,
                                                         const std::function<std::expected<void, IoError>(uint64_t)>& on_read);
HashAndOutboard compute_outboard(std::span<const uint8_t> bytes);

// Measures, hashes and hands over `source`; the answer's tag protects the
// blob. The source belongs to the store once the message is sent.
std::expected<std::pair<TempTag, uint64_t>, OuterError> finalize_import_sync(const Store& store, ImportSource source,
                                                                             BlobFormat format, uint64_t id,
                                                                             const ImportProgressSender& progress);

struct FileImport {
    TempTag tag;
    uint64_t size = 0;
    // Where the file really lies: the path with every symbolic link resolved.
    // The store read (and, by reference, keeps) this file.
    std::filesystem::path resolved_path;
};

// Imports the user's file at `path` (absolute). The user's file is never
// written, moved or deleted.
std::expected<FileImport, OuterError> import_file_sync(const Store& store, const std::filesystem::path& path,
                                                       ImportMode mode, BlobFormat format,
                                                       const ImportProgressSender& progress);

// The same on the current runtime's blocking pool.
selvras::rt::awaitable<IoResult<FileImport>> import_file(Store store, std::filesystem::path path, ImportMode mode,
                                                         BlobFormat format, ImportProgressSender progress);
selvras::rt::awaitable<IoResult<TempTag>> import_bytes(Store store, std::vector<uint8_t> bytes, BlobFormat format);

}  // namespace pellix::blobs
