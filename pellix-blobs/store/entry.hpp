// One stored blob as readers and writers see it: `LattinFileHandle`.
//
// A handle is a shared reference to the blob's hash, the store-wide
// `LattinFileConfig` and the blob's storage behind a read-write lock. The
// storage is in one of three states:
//   `MutableMemStorage`  partial, in memory (a blob being received, until a
//                        leaf ends past `max_mem` = 16384 bytes)
//   `FileStorage`        partial, in its data, outboard and sizes files
//   `CompleteStorage`    complete: data and outboard each bytes in memory or
//                        an open file with its size; writes are ignored
//
// Partial files, in the store's data folder, named by the hash's hex:
//   <hex>.data      the blob's bytes at their own offsets (gaps read as 0)
//   <hex>.olattin4  the 64-byte pair of each persisted node at its
//                   pre-order index * 64 (block size 4)
//   <hex>.sizes4    one 8-byte little-endian slot per 16 KiB chunk group:
//                   the blob size that came with the last leaf written in
//                   that group; the last slot is the best known size
// No header, no checksum. Batches are written unsynced; `sync` and the move
// from memory to files sync all three.
//
// Threads: any. `write_batch`, `sync` and completion take the write lock,
// reads and size queries the read lock; calls that touch files block and
// belong on the blocking pool or the store actor. `on_file_create` is
// called without the lock held.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "lattin-tree/decoder.hpp"
#include "lattin-tree/tree.hpp"
#include "pellix-blobs/store/errors.hpp"
#include "pellix-blobs/store/options.hpp"
#include "pellix-blobs/store/types.hpp"
#include "platform/file_system.hpp"

namespace pellix::blobs {

using BatchItem = lattin::VerifiedItem;

inline constexpr lattin::BlockSize kStoreBlockSize{4};
inline constexpr uint64_t kChunkGroupBytes = 16384;

// Immutable bytes shared without copying; a slice keeps the whole buffer.
class SharedBytes {
public:
    SharedBytes() = default;
    explicit SharedBytes(std::vector<uint8_t> bytes)
        : buf_(std::make_shared<const std::vector<uint8_t>>(std::move(bytes))), len_(buf_->size()) {}

    std::span<const uint8_t> span() const { return buf_ ? std::span(buf_->data() + off_, len_) : std::span<const uint8_t>(); }
    size_t size() const { return len_; }
    bool empty() const { return len_ == 0; }
    // Bytes from `offset`, at most `len`, fewer at the end, none past it.
    SharedBytes slice(uint64_t offset, uint64_t len) const;
    std::vector<uint8_t> to_vec() const { auto s = span(); return {s.begin(), s.end()}; }
    friend bool operator==(const SharedBytes& a, const SharedBytes& b) { return std::ranges::equal(a.span(), b.span()); }

private:
    std::shared_ptr<const std::vector<uint8_t>> buf_;
    size_t off_ = 0;
    size_t len_ = 0;
};

struct PartialFilePaths {
    std::filesystem::path data;
    std::filesystem::path outboard;
    std::filesystem::path sizes;
};

// One per store, shared by all its handles.
struct LattinFileConfig {
    std::shared_ptr<selvras::fs::FileSystem> fs;
    std::filesystem::path dir;
    uint64_t max_mem = kChunkGroupBytes;
    // Told the hash when an entry has moved from memory to its files.
    std::function<std::expected<void, IoError>(const Hash&)> on_file_create;

    PartialFilePaths partial_file_paths(const Hash& hash) const;
};

struct FilePart {
    std::shared_ptr<selvras::fs::File> file;
    uint64_t size = 0;
};
using MemOrFile = std::variant<SharedBytes, FilePart>;
uint64_t size_of(const MemOrFile& m);

// Bytes written at offsets, gaps zero; `ranges` are the written ranges.
class SparseMemFile {
public:
    std::expected<void, IoError> write_at(uint64_t offset, std::span<const uint8_t> bytes);
    std::expected<void, IoError> persist(selvras::fs::File& file) const;
    const std::vector<uint8_t>& data() const { return data_; }
    std::vector<uint8_t>& data_mut() { return data_; }
    const std::vector<std::pair<uint64_t, uint64_t>>& ranges() const { return ranges_; }

private:
    std::vector<uint8_t> data_;
    std::vector<std::pair<uint64_t, uint64_t>> ranges_;  // sorted, disjoint, not adjacent
};

struct SizeInfo {
    uint64_t offset = 0;
    uint64_t size = 0;
    // Ties replace: a leaf at the recorded offset brings the newer size.
    void record(uint64_t leaf_offset, uint64_t blob_size) {
        if (leaf_offset >= offset) {
            offset = leaf_offset;
            size = blob_size;
        }
    }
};

struct FileStorage;

struct MutableMemStorage {
    SparseMemFile data;
    SparseMemFile outboard;
    SizeInfo sizes;

    std::expected<void, IoError> write_batch(uint64_t size, std::span<const BatchItem> batch);
    // Writes everything into three new (or reopened) files and syncs them.
    std::expected<FileStorage, IoError> persist(selvras::fs::FileSystem& fs, const PartialFilePaths& paths) const;
};

struct FileStorage {
    std::shared_ptr<selvras::fs::File> data;
    std::shared_ptr<selvras::fs::File> outboard;
    std::shared_ptr<selvras::fs::File> sizes;

    // Opens (creating, never truncating) data, outboard and sizes.
    static std::expected<FileStorage, IoError> open(selvras::fs::FileSystem& fs, const PartialFilePaths& paths);
    std::expected<void, IoError> write_batch(uint64_t size, std::span<const BatchItem> batch);
    std::expected<uint64_t, IoError> current_size() const;
    std::expected<void, IoError> sync_all() const;
};

struct CompleteStorage {
    MemOrFile data;
    MemOrFile outboard;
};

using LattinFileStorage = std::variant<MutableMemStorage, FileStorage, CompleteStorage>;

enum class WriteOutcome : uint8_t { Unchanged, MovedToFiles };

// How sure a size is: `Verified` for complete entries, `Unverified` (the best
// known size so far) for partial ones.
struct EntrySize {
    uint64_t value = 0;
    bool verified = false;
    friend bool operator==(const EntrySize&, const EntrySize&) = default;
};

// What completion reports to the store actor when the storage was partial.
struct CompletionRecord {
    uint64_t data_size = 0;
    std::optional<SharedBytes> data;  // when the data stays in memory (inline)
    uint64_t outboard_size = 0;
    std::optional<SharedBytes> outboard;
};

class LattinFileHandle {
public:
    struct Inner;

    static LattinFileHandle new_in_memory(std::shared_ptr<const LattinFileConfig> config, const Hash& hash);
    static std::expected<LattinFileHandle, IoError> open_partial(std::shared_ptr<const LattinFileConfig> config,
                                                                 const Hash& hash);
    static LattinFileHandle from_complete(std::shared_ptr<const LattinFileConfig> config, const Hash& hash,
                                          MemOrFile data, MemOrFile outboard);

    const Hash& hash() const;
    const std::shared_ptr<const LattinFileConfig>& config() const;

    // Stores verified parents and leaves of a blob of `size` bytes. An entry
    // in memory whose leaves would end past `max_mem` first moves into its
    // files; the caller then calls `notify_file_created`.
    std::expected<WriteOutcome, IoError> write_batch(uint64_t size, std::span<const BatchItem> batch);
    // Calls the config's `on_file_create` unless the entry was deleted.
    std::expected<void, IoError> notify_file_created() const;
    // Syncs a partial entry's three files; nothing for the other states.
    std::expected<void, IoError> sync() const;

    bool is_complete() const;
    // The best known size: the size of the highest leaf so far, the last
    // size slot, or the complete data size.
    std::expected<uint64_t, IoError> current_size() const;
    // `current_size` and completeness under one lock.
    std::expected<EntrySize, IoError> entry_size() const;
    // Length of the data stored so far (not the blob size).
    std::expected<uint64_t, IoError> data_size() const;
    // Positioned reads: at most `len` bytes from `offset`, fewer at the end,
    // none past it. Never short of what is stored: a failing read is an error.
    std::expected<SharedBytes, IoError> read_data_at(uint64_t offset, uint64_t len) const;
    std::expected<SharedBytes, IoError> read_outboard_at(uint64_t offset, uint64_t len) const;
    // Whether both data and outboard can be read without file access.
    bool is_in_memory() const;
    // The read at once, without waiting for the lock or touching a file:
    // none when the lock is taken or the bytes are in files.
    std::optional<SharedBytes> try_read_in_memory(bool outboard, uint64_t offset, uint64_t len) const;
    // The current size when it is known without waiting for the lock or
    // reading a file (entries in memory, complete entries); none otherwise.
    std::optional<uint64_t> try_current_size() const;

    // Turns a partial entry into a complete one (data and outboard inline
    // when small, in the owned files otherwise) and schedules the files it no
    // longer needs in `deletes`. None when it was complete already. On a
    // failure the entry keeps its partial storage and `deletes` is unchanged.
    std::expected<std::optional<CompletionRecord>, IoError> complete(const PathOptions& paths,
                                                                     const InlineOptions& inline_options,
                                                                     DeleteSet& deletes);

    // A deleted entry: the store no longer hands it out, and its completion
    // is ignored.
    void detach() const;
    bool is_detached() const;

    std::weak_ptr<Inner> downgrade() const { return inner_; }
    static std::optional<LattinFileHandle> upgrade(const std::weak_ptr<Inner>& weak) {
        if (auto p = weak.lock()) return LattinFileHandle(std::move(p));
        return std::nullopt;
    }
    bool same_as(const LattinFileHandle& other) const { return inner_ == other.inner_; }
    std::string debug_string() const;

private:
    explicit LattinFileHandle(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
    std::shared_ptr<Inner> inner_;
};

// Writes `data` as the whole file at `path` (created or replaced: the file
// ends where the data ends) and syncs it. Returns the open file.
std::expected<std::shared_ptr<selvras::fs::File>, IoError> overwrite_and_sync(selvras::fs::FileSystem& fs,
                                                                             const std::filesystem::path& path,
                                                                             std::span<const uint8_t> data);
// Positioned reads of at most `len` bytes (fewer at the end of the file).
std::expected<std::vector<uint8_t>, IoError> read_file_range(selvras::fs::File& file, uint64_t offset, uint64_t len);
std::expected<void, IoError> write_all_at(selvras::fs::File& file, uint64_t offset, std::span<const uint8_t> data);
// The whole file, as long as the file is.
std::expected<std::vector<uint8_t>, IoError> read_whole_file(selvras::fs::FileSystem& fs,
                                                             const std::filesystem::path& path);

}  // namespace pellix::blobs
