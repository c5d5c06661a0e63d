/*
 * Holds the storage of one blob entry as it moves from being received to complete, plus the file
 * helpers it uses. Copies of a LattinFileHandle share one Inner guarded by a reader-writer lock.
 * Its storage starts in memory (sparse data, outboard and a size record). Once a batch's leaves
 * reach past the configured max_mem, it moves to three partial files (data, outboard, sizes). It
 * ends as CompleteStorage, whose data and outboard are each inline bytes or a file with a recorded
 * size. Reads dispatch on the storage kind, and complete() settles each part and the caller's
 * delete set before switching the storage.
 */
#include "pellix-blobs/store/entry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "lattin-tree/outboard.hpp"
#include "pellix-blobs/util/log.hpp"
#include "platform/panic.hpp"

namespace pellix::blobs {

namespace fs = selvras::fs;

// Shared by every copy of a handle, so a move to files or to complete done through one copy is
// seen by all the others.
struct LattinFileHandle::Inner {
    // Exclusive for write_batch, sync and complete, and shared for reads; the try_ methods only
    // try it so they never wait on a writer.
    mutable std::shared_mutex lock;
    LattinFileStorage storage;
    std::shared_ptr<const LattinFileConfig> config;
    Hash hash;
    // Atomic and read without the lock; its only effect here is that notify_file_created skips the
    // callback.
    std::atomic<bool> detached{false};

    Inner(LattinFileStorage s, std::shared_ptr<const LattinFileConfig> c, const Hash& h)
        : storage(std::move(s)), config(std::move(c)), hash(h) {}
};

namespace {

// Clamps instead of wrapping: offset 10 with len UINT64_MAX gives UINT64_MAX, so a "read to the
// end" request stays past any real size.
uint64_t saturating_end(uint64_t offset, uint64_t len) { return len > UINT64_MAX - offset ? UINT64_MAX : offset + len; }

// The range rule for bytes in memory.
std::pair<size_t, size_t> mem_range(size_t total, uint64_t offset, uint64_t len) {
    // An offset at or past the end, or a zero length, gives an empty range; otherwise the end is
    // clipped: total 100, offset 90, len 50 gives {90, 10}.
    if (offset >= total || len == 0) return {0, 0};
    const uint64_t end = std::min<uint64_t>(total, saturating_end(offset, len));
    return {static_cast<size_t>(offset), static_cast<size_t>(end - offset)};
}

IoError io(std::error_code ec, std::string_view what, const std::filesystem::path& path) {
    // Builds messages such as "open /s/x.data" so a failure names both the step and the file.
    return IoError::from_code(ec, fmt::format("{} {}", what, path.string()));
}

std::expected<std::shared_ptr<fs::File>, IoError> open_rw_create(fs::FileSystem& fs, const std::filesystem::path& p) {
    auto f = fs.open(p, fs::OpenMode::ReadWriteCreate);
    if (!f) return std::unexpected(io(f.error(), "open", p));
    return std::move(*f);
}

// Bytes of a complete file part: exactly what the recorded size promises.
std::expected<SharedBytes, IoError> read_part(const MemOrFile& part, uint64_t offset, uint64_t len) {
    // In-memory parts follow the mem_range clipping; file parts clip to the recorded size, so
    // offset 40 and len UINT64_MAX on a 100-byte part asks for 60 bytes.
    if (auto* mem = std::get_if<SharedBytes>(&part)) return mem->slice(offset, len);
    const auto& f = std::get<FilePart>(part);
    if (offset >= f.size || len == 0) return SharedBytes();
    const uint64_t want = std::min<uint64_t>(f.size, saturating_end(offset, len)) - offset;
    auto bytes = read_file_range(*f.file, offset, want);
    if (!bytes) return std::unexpected(bytes.error());
    // A file shorter than its recorded size is damage, not the end of the blob.
    if (bytes->size() != want) return std::unexpected(IoError::unexpected_eof());
    return SharedBytes(std::move(*bytes));
}

std::expected<SharedBytes, IoError> read_sparse(const SparseMemFile& f, uint64_t offset, uint64_t len) {
    // Gaps between written ranges read as zeros, because the buffer grows zero-filled; the result
    // is a fresh copy of the clipped range.
    auto [start, n] = mem_range(f.data().size(), offset, len);
    return SharedBytes(std::vector<uint8_t>(f.data().begin() + static_cast<ptrdiff_t>(start),
                                            f.data().begin() + static_cast<ptrdiff_t>(start + n)));
}

std::expected<SharedBytes, IoError> read_partial_file(fs::File& file, uint64_t offset, uint64_t len) {
    // Unlike read_part, a file that ends early is not an error here: a partial file may not yet
    // hold every byte, so the short result is returned as it is.
    auto bytes = read_file_range(file, offset, len);
    if (!bytes) return std::unexpected(bytes.error());
    return SharedBytes(std::move(*bytes));
}

}  // namespace

SharedBytes SharedBytes::slice(uint64_t offset, uint64_t len) const {
    // Uses the mem_range rule against this view's own length; the result refers to buf_ with its
    // start moved by `start`, and an empty range gives a default SharedBytes.
    auto [start, n] = mem_range(len_, offset, len);
    SharedBytes out;
    if (n == 0) return out;
    out.buf_ = buf_;
    out.off_ = off_ + start;
    out.len_ = n;
    return out;
}

uint64_t size_of(const MemOrFile& m) {
    if (auto* mem = std::get_if<SharedBytes>(&m)) return mem->size();
    // For a file this is the recorded size, not the file's length on disk.
    return std::get<FilePart>(m).size;
}

PartialFilePaths LattinFileConfig::partial_file_paths(const Hash& hash) const {
    const std::string hex = hash.to_hex();
    // The three partial files of an entry sit side by side in the config folder, named by the hash
    // in hex.
    return {dir / (hex + ".data"), dir / (hex + ".olattin4"), dir / (hex + ".sizes4")};
}

std::expected<void, IoError> write_all_at(fs::File& file, uint64_t offset, std::span<const uint8_t> data) {
    while (!data.empty()) {
        // write_at may write less than asked, so the loop keeps going from the new offset; a write
        // of zero bytes ends it with an error instead of looping forever.
        auto n = file.write_at(offset, data);
        if (!n) return std::unexpected(IoError::from_code(n.error(), "write"));
        if (*n == 0) return std::unexpected(IoError::write_zero());
        data = data.subspan(*n);
        offset += *n;
    }
    return {};
}

std::expected<std::vector<uint8_t>, IoError> read_file_range(fs::File& file, uint64_t offset, uint64_t len) {
    // The bytes are read straight into the result, as few reads as the file
    // gives: a read is a system call, and range reads of the page cache
    // cost little more than their calls. `len` may be far past the end of
    // the file, so room is made a step at a time, doubling from
    // `kFirstStep`, never more than `len` asks for.
    constexpr uint64_t kFirstStep = uint64_t{1} << 20;
    std::vector<uint8_t> out;
    uint64_t done = 0;
    while (done < len) {
        // The buffer only grows once it is full. For len 3 MiB it grows to 1 MiB, then by min(2
        // MiB, 1 MiB) to 2 MiB, then by the remaining 1 MiB to 3 MiB.
        if (done == out.size()) out.resize(done + std::min(len - done, std::max(done, kFirstStep)));
        auto n = file.read_at(offset + done, std::span(out).subspan(done));
        if (!n) return std::unexpected(IoError::from_code(n.error(), "read"));
        // A read of zero bytes is the end of the file; the short result is trimmed below.
        if (*n == 0) break;
        done += *n;
    }
    if (done < out.size()) {
        // The file ended first: the result keeps no room it does not use.
        out.resize(done);
        out.shrink_to_fit();
    }
    return out;
}

std::expected<std::vector<uint8_t>, IoError> read_whole_file(fs::FileSystem& fs, const std::filesystem::path& path) {
    auto f = fs.open(path, fs::OpenMode::Read);
    if (!f) return std::unexpected(io(f.error(), "open", path));
    auto size = (*f)->size();
    if (!size) return std::unexpected(io(size.error(), "stat", path));
    // Sized from one stat; a file that shrinks meanwhile is trimmed below, and bytes appended
    // after the stat are not read.
    std::vector<uint8_t> out(*size);
    uint64_t done = 0;
    while (done < out.size()) {
        auto n = (*f)->read_at(done, std::span(out).subspan(done));
        if (!n) return std::unexpected(io(n.error(), "read", path));
        if (*n == 0) break;
        done += *n;
    }
    if (done < out.size()) {
        // The file ended first: the result keeps no room it does not use.
        out.resize(done);
        out.shrink_to_fit();
    }
    return out;
}

std::expected<std::shared_ptr<fs::File>, IoError> overwrite_and_sync(fs::FileSystem& fs,
                                                                    const std::filesystem::path& path,
                                                                    std::span<const uint8_t> data) {
    // Opening creates the file if needed; the open handle is returned so the caller can keep
    // reading the new file without reopening it.
    auto file = open_rw_create(fs, path);
    if (!file) return std::unexpected(file.error());
    if (auto r = write_all_at(**file, 0, data); !r) return std::unexpected(r.error());
    // An older, longer file must not keep its tail behind the new bytes.
    if (auto ec = (*file)->set_len(data.size())) return std::unexpected(io(ec, "truncate", path));
    if (auto ec = (*file)->sync()) return std::unexpected(io(ec, "sync", path));
    return file;
}

// ---------------------------------------------------------------------------
// Memory

std::expected<void, IoError> SparseMemFile::write_at(uint64_t offset, std::span<const uint8_t> bytes) {
    // An empty write changes neither the buffer nor the ranges, so it never records an empty
    // range.
    if (bytes.empty()) return {};
    if (bytes.size() > UINT64_MAX - offset) return std::unexpected(IoError{IoKind::InvalidInput, "offset overflow"});
    const uint64_t end = offset + bytes.size();
    if (end > data_.max_size()) return std::unexpected(IoError{IoKind::InvalidInput, "offset overflow"});
    // Growth is zero-filled, and the buffer length is the end of the highest write.
    if (data_.size() < end) data_.resize(end);
    std::memcpy(data_.data() + offset, bytes.data(), bytes.size());
    // Merge [offset, end) into the sorted list of ranges.
    uint64_t s = offset, e = end;
    std::vector<std::pair<uint64_t, uint64_t>> out;
    out.reserve(ranges_.size() + 1);
    bool placed = false;
    for (auto [rs, re] : ranges_) {
        if (re < s) {
            out.emplace_back(rs, re);
        } else if (rs > e) {
            // The new range goes in before the first range that lies wholly after it, which keeps
            // the list sorted.
            if (!placed) out.emplace_back(s, e), placed = true;
            out.emplace_back(rs, re);
        } else {
            s = std::min(s, rs);
            e = std::max(e, re);
        }
    }
    if (!placed) out.emplace_back(s, e);
    ranges_ = std::move(out);
    return {};
}

std::expected<void, IoError> SparseMemFile::persist(fs::File& file) const {
    // Only ranges that were written reach the file, so gaps in memory stay untouched in the file
    // rather than being written as zeros.
    for (auto [s, e] : ranges_) {
        if (auto r = write_all_at(file, s, std::span(data_).subspan(s, e - s)); !r) return r;
    }
    return {};
}

std::expected<void, IoError> MutableMemStorage::write_batch(uint64_t size, std::span<const BatchItem> batch) {
    // The tree for the announced size maps each parent node to its pre-order index; a parent with
    // no index is skipped, not treated as an error.
    const lattin::LattinTree tree(size, kStoreBlockSize);
    for (const auto& item : batch) {
        if (auto* p = std::get_if<lattin::VerifiedParent>(&item)) {
            auto index = tree.pre_order_offset(p->node);
            if (!index) continue;
            const auto pair = lattin::join_hash_pair(p->pair.left, p->pair.right);
            // Each parent's joined pair takes 64 bytes at index times 64, so index 3 lands at byte
            // 192.
            if (auto r = outboard.write_at(*index * 64, pair); !r) return r;
        } else {
            const auto& leaf = std::get<lattin::VerifiedLeaf>(item);
            // The size record is updated before the leaf bytes are written.
            sizes.record(leaf.offset, size);
            if (auto r = data.write_at(leaf.offset, leaf.data); !r) return r;
        }
    }
    return {};
}

std::expected<FileStorage, IoError> MutableMemStorage::persist(fs::FileSystem& fs, const PartialFilePaths& paths) const {
    auto files = FileStorage::open(fs, paths);
    if (!files) return std::unexpected(files.error());
    if (auto r = data.persist(*files->data); !r) return std::unexpected(r.error());
    if (auto r = outboard.persist(*files->outboard); !r) return std::unexpected(r.error());
    uint8_t slot[8];
    // The size is stored as 8 little-endian bytes in the slot for its offset, one slot per 16384
    // bytes: offset 40000 shifts to slot 2, at byte 16.
    for (int i = 0; i < 8; ++i) slot[i] = static_cast<uint8_t>(sizes.size >> (8 * i));
    if (auto r = write_all_at(*files->sizes, (sizes.offset >> 14) * 8, slot); !r) return std::unexpected(r.error());
    // All three files are synced before the caller switches to them, so later unsynced batches
    // build on a durable start.
    if (auto r = files->sync_all(); !r) return std::unexpected(r.error());
    return files;
}

// ---------------------------------------------------------------------------
// Files

std::expected<FileStorage, IoError> FileStorage::open(fs::FileSystem& fs, const PartialFilePaths& paths) {
    FileStorage out;
    // Each file is opened read-write and created if absent; the first failure is returned and the
    // remaining files are not opened.
    auto d = open_rw_create(fs, paths.data);
    if (!d) return std::unexpected(d.error());
    auto o = open_rw_create(fs, paths.outboard);
    if (!o) return std::unexpected(o.error());
    auto s = open_rw_create(fs, paths.sizes);
    if (!s) return std::unexpected(s.error());
    return FileStorage{std::move(*d), std::move(*o), std::move(*s)};
}

std::expected<void, IoError> FileStorage::write_batch(uint64_t size, std::span<const BatchItem> batch) {
    const lattin::LattinTree tree(size, kStoreBlockSize);
    for (const auto& item : batch) {
        if (auto* p = std::get_if<lattin::VerifiedParent>(&item)) {
            auto index = tree.pre_order_offset(p->node);
            if (!index) continue;
            const auto pair = lattin::join_hash_pair(p->pair.left, p->pair.right);
            // Same layout as in memory, written straight to the outboard file and not synced here.
            if (auto r = write_all_at(*outboard, *index * 64, pair); !r) return r;
        } else {
            const auto& leaf = std::get<lattin::VerifiedLeaf>(item);
            if (auto r = write_all_at(*data, leaf.offset, leaf.data); !r) return r;
            uint8_t slot[8];
            // Every leaf rewrites the 8-byte little-endian size slot for its offset, in the layout
            // that persist uses.
            for (int i = 0; i < 8; ++i) slot[i] = static_cast<uint8_t>(size >> (8 * i));
            if (auto r = write_all_at(*sizes, (leaf.offset >> 14) * 8, slot); !r) return r;
        }
    }
    return {};
}

std::expected<uint64_t, IoError> FileStorage::current_size() const {
    auto len = sizes->size();
    if (!len) return std::unexpected(IoError::from_code(len.error(), "stat sizes file"));
    // A sizes file without a full slot means nothing has been recorded yet, so the size is 0.
    if (*len < 8) return 0;
    uint8_t slot[8];
    uint64_t done = 0;
    while (done < 8) {
        // Only the last slot is read, that is the slot of the highest offset written so far; the
        // loop covers short reads.
        auto n = sizes->read_at(*len - 8 + done, std::span(slot + done, 8 - done));
        if (!n) return std::unexpected(IoError::from_code(n.error(), "read sizes file"));
        if (*n == 0) return std::unexpected(IoError::unexpected_eof());
        done += *n;
    }
    uint64_t v = 0;
    // Rebuilds the little-endian value, with byte 7 as the most significant.
    for (int i = 7; i >= 0; --i) v = (v << 8) | slot[i];
    return v;
}

std::expected<void, IoError> FileStorage::sync_all() const {
    // Syncs data, outboard and sizes in that order and stops at the first error, leaving later
    // files unsynced.
    for (const auto* f : {&data, &outboard, &sizes}) {
        if (auto ec = (*f)->sync()) return std::unexpected(IoError::from_code(ec, "sync"));
    }
    return {};
}

// ---------------------------------------------------------------------------
// Handle

LattinFileHandle LattinFileHandle::new_in_memory(std::shared_ptr<const LattinFileConfig> config, const Hash& hash) {
    // Starts empty in memory; no file is touched until the data outgrows max_mem.
    return LattinFileHandle(std::make_shared<Inner>(MutableMemStorage{}, std::move(config), hash));
}

std::expected<LattinFileHandle, IoError> LattinFileHandle::open_partial(std::shared_ptr<const LattinFileConfig> config,
                                                                        const Hash& hash) {
    // Opens or creates the three partial files, so an entry whose files are on disk picks up where
    // it stopped.
    auto files = FileStorage::open(*config->fs, config->partial_file_paths(hash));
    if (!files) return std::unexpected(files.error());
    return LattinFileHandle(std::make_shared<Inner>(std::move(*files), std::move(config), hash));
}

LattinFileHandle LattinFileHandle::from_complete(std::shared_ptr<const LattinFileConfig> config, const Hash& hash,
                                                 MemOrFile data, MemOrFile outboard) {
    // Used for entries already complete; write_batch on it changes nothing.
    return LattinFileHandle(
        std::make_shared<Inner>(CompleteStorage{std::move(data), std::move(outboard)}, std::move(config), hash));
}

const Hash& LattinFileHandle::hash() const { return inner_->hash; }
const std::shared_ptr<const LattinFileConfig>& LattinFileHandle::config() const { return inner_->config; }

std::expected<WriteOutcome, IoError> LattinFileHandle::write_batch(uint64_t size, std::span<const BatchItem> batch) {
    std::unique_lock lock(inner_->lock);
    // A complete entry ignores further batches rather than failing.
    if (std::holds_alternative<CompleteStorage>(inner_->storage)) return WriteOutcome::Unchanged;
    if (auto* files = std::get_if<FileStorage>(&inner_->storage)) {
        if (auto r = files->write_batch(size, batch); !r) return std::unexpected(r.error());
        return WriteOutcome::Unchanged;
    }
    auto& mem = std::get<MutableMemStorage>(inner_->storage);
    uint64_t leaf_end = 0;
    // The move decision uses the furthest leaf end in this batch only; parent items do not count.
    for (const auto& item : batch) {
        if (auto* leaf = std::get_if<lattin::VerifiedLeaf>(&item)) {
            SLV_ASSERT(leaf->data.size() <= UINT64_MAX - leaf->offset, "u64 overflow for leaf end");
            leaf_end = std::max<uint64_t>(leaf_end, leaf->offset + leaf->data.size());
        }
    }
    // The batch stays in memory while its leaves end at or before max_mem: with max_mem 16384, a
    // leaf at 16384 of 1024 bytes ends at 17408 and forces the move.
    if (leaf_end <= inner_->config->max_mem) {
        if (auto r = mem.write_batch(size, batch); !r) return std::unexpected(r.error());
        return WriteOutcome::Unchanged;
    }
    const auto paths = inner_->config->partial_file_paths(inner_->hash);
    // Memory is copied to synced files first, and the new batch is written after it. The storage
    // only switches on success, so on failure the entry stays in memory with its earlier contents.
    auto files = mem.persist(*inner_->config->fs, paths);
    if (!files) return std::unexpected(files.error());
    if (auto r = files->write_batch(size, batch); !r) return std::unexpected(r.error());
    inner_->storage = std::move(*files);
    // MovedToFiles tells the caller the partial files now exist; notify_file_created is a separate
    // call and is not made here.
    return WriteOutcome::MovedToFiles;
}

std::expected<void, IoError> LattinFileHandle::notify_file_created() const {
    // Runs without the handle lock. A detached handle, or a config without a callback, reports
    // success without calling anything.
    if (is_detached() || !inner_->config->on_file_create) return {};
    return inner_->config->on_file_create(inner_->hash);
}

std::expected<void, IoError> LattinFileHandle::sync() const {
    // The exclusive lock keeps batches from being written to the files while they are synced;
    // in-memory and complete entries have nothing to sync.
    std::unique_lock lock(inner_->lock);
    if (auto* files = std::get_if<FileStorage>(&inner_->storage)) return files->sync_all();
    return {};
}

bool LattinFileHandle::is_complete() const {
    std::shared_lock lock(inner_->lock);
    return std::holds_alternative<CompleteStorage>(inner_->storage);
}

namespace {

// Callers must hold the lock. A partial file entry reads its last size slot, and a complete entry
// reports its data size.
std::expected<uint64_t, IoError> current_size_locked(const LattinFileStorage& storage) {
    if (auto* mem = std::get_if<MutableMemStorage>(&storage)) return mem->sizes.size;
    if (auto* files = std::get_if<FileStorage>(&storage)) return files->current_size();
    return size_of(std::get<CompleteStorage>(storage).data);
}

}  // namespace

std::expected<uint64_t, IoError> LattinFileHandle::current_size() const {
    std::shared_lock lock(inner_->lock);
    return current_size_locked(inner_->storage);
}

std::expected<EntrySize, IoError> LattinFileHandle::entry_size() const {
    std::shared_lock lock(inner_->lock);
    // Size and completeness are read under one shared lock, so they describe the same state.
    auto size = current_size_locked(inner_->storage);
    if (!size) return std::unexpected(size.error());
    return EntrySize{*size, std::holds_alternative<CompleteStorage>(inner_->storage)};
}

std::expected<uint64_t, IoError> LattinFileHandle::data_size() const {
    std::shared_lock lock(inner_->lock);
    // In memory this is the end of the highest write, and for partial files the data file's length
    // on disk; both can differ from the blob size.
    if (auto* mem = std::get_if<MutableMemStorage>(&inner_->storage)) return mem->data.data().size();
    if (auto* files = std::get_if<FileStorage>(&inner_->storage)) {
        auto n = files->data->size();
        if (!n) return std::unexpected(IoError::from_code(n.error(), "stat data file"));
        return *n;
    }
    return size_of(std::get<CompleteStorage>(inner_->storage).data);
}

std::expected<SharedBytes, IoError> LattinFileHandle::read_data_at(uint64_t offset, uint64_t len) const {
    std::shared_lock lock(inner_->lock);
    if (auto* mem = std::get_if<MutableMemStorage>(&inner_->storage)) return read_sparse(mem->data, offset, len);
    if (auto* files = std::get_if<FileStorage>(&inner_->storage)) return read_partial_file(*files->data, offset, len);
    return read_part(std::get<CompleteStorage>(inner_->storage).data, offset, len);
}

std::expected<SharedBytes, IoError> LattinFileHandle::read_outboard_at(uint64_t offset, uint64_t len) const {
    std::shared_lock lock(inner_->lock);
    if (auto* mem = std::get_if<MutableMemStorage>(&inner_->storage)) return read_sparse(mem->outboard, offset, len);
    if (auto* files = std::get_if<FileStorage>(&inner_->storage)) {
        return read_partial_file(*files->outboard, offset, len);
    }
    return read_part(std::get<CompleteStorage>(inner_->storage).outboard, offset, len);
}

// A complete entry counts as in memory only when both its data and its outboard are inline bytes.
bool LattinFileHandle::is_in_memory() const {
    std::shared_lock lock(inner_->lock);
    if (std::holds_alternative<MutableMemStorage>(inner_->storage)) return true;
    if (auto* c = std::get_if<CompleteStorage>(&inner_->storage)) {
        return std::holds_alternative<SharedBytes>(c->data) && std::holds_alternative<SharedBytes>(c->outboard);
    }
    return false;
}

std::optional<SharedBytes> LattinFileHandle::try_read_in_memory(bool outboard, uint64_t offset, uint64_t len) const {
    // Returns nullopt instead of waiting when a writer holds the lock, and also when any needed
    // byte would come from a file.
    std::shared_lock lock(inner_->lock, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    if (auto* mem = std::get_if<MutableMemStorage>(&inner_->storage)) {
        return *read_sparse(outboard ? mem->outboard : mem->data, offset, len);
    }
    if (auto* c = std::get_if<CompleteStorage>(&inner_->storage)) {
        const auto* bytes = std::get_if<SharedBytes>(outboard ? &c->outboard : &c->data);
        const auto* other = std::get_if<SharedBytes>(outboard ? &c->data : &c->outboard);
        // Requires both parts to be inline, matching is_in_memory, even though only one part is
        // read.
        if (bytes && other) return bytes->slice(offset, len);
    }
    return std::nullopt;
}

std::optional<uint64_t> LattinFileHandle::try_current_size() const {
    std::shared_lock lock(inner_->lock, std::try_to_lock);
    // Partial files are refused because finding their size needs a file read.
    if (!lock.owns_lock() || std::holds_alternative<FileStorage>(inner_->storage)) return std::nullopt;
    auto size = current_size_locked(inner_->storage);
    if (!size) return std::nullopt;
    return *size;
}

void LattinFileHandle::detach() const { inner_->detached.store(true); }
bool LattinFileHandle::is_detached() const { return inner_->detached.load(); }

std::string LattinFileHandle::debug_string() const {
    std::shared_lock lock(inner_->lock);
    const char* state = std::holds_alternative<MutableMemStorage>(inner_->storage) ? "IncompleteMem"
                        : std::holds_alternative<FileStorage>(inner_->storage) ? "IncompleteFile"
                                                                               : "Complete";
    return fmt::format("LattinFileHandle {{ storage: {}, hash: {} }}", state, hash_debug(inner_->hash));
}

// ---------------------------------------------------------------------------
// Completion

namespace {

struct Part {
    // Either inline bytes or a file with its recorded size, as it will appear in CompleteStorage.
    MemOrFile value;
    std::optional<SharedBytes> reported;  // bytes when they stay inline
    bool keep_file = false;               // the owned file stays: withdraw its deletion
    bool delete_file = false;             // the owned file goes after the commit
};

// Places the data or the outboard of a completed entry. `file` is the
// partial file (absent for an entry in memory).
std::expected<Part, IoError> place(fs::FileSystem& fs, const std::filesystem::path& owned,
                                   const std::vector<uint8_t>* mem, const std::shared_ptr<fs::File>& file,
                                   uint64_t limit, bool empty_is_nothing) {
    // The size comes from the memory buffer or from a stat of the partial file, whichever the
    // entry has.
    uint64_t size = 0;
    if (mem) {
        size = mem->size();
    } else {
        auto n = file->size();
        if (!n) return std::unexpected(IoError::from_code(n.error(), "stat " + owned.string()));
        size = *n;
    }
    Part out;
    // Only the outboard call sets empty_is_nothing. Empty data would take the inline path below
    // anyway, so the flag only decides whether empty bytes are reported.
    if (size == 0 && empty_is_nothing) {
        out.value = SharedBytes();
        out.delete_file = file != nullptr;
        return out;
    }
    // Small enough to inline: the bytes are copied from memory or read from the partial file in
    // full, and a partial file is then marked for deletion.
    if (size <= limit) {
        SharedBytes bytes;
        if (mem) {
            bytes = SharedBytes(*mem);
        } else {
            auto read = read_file_range(*file, 0, size);
            if (!read) return std::unexpected(read.error());
            // A partial file shorter than its own stat is an error rather than a truncated blob.
            if (read->size() != size) return std::unexpected(IoError::unexpected_eof());
            bytes = SharedBytes(std::move(*read));
        }
        out.value = bytes;
        out.reported = bytes;
        out.delete_file = file != nullptr;
        return out;
    }
    // Too large to inline: the owned file must survive, so any pending deletion of it is
    // withdrawn.
    out.keep_file = true;
    if (mem) {
        // An entry still in memory is written and synced to its owned path, and the open handle
        // becomes the file part.
        auto written = overwrite_and_sync(fs, owned, *mem);
        if (!written) return std::unexpected(written.error());
        out.value = FilePart{std::move(*written), size};
    } else {
        // Batches were written unsynced; the commit that calls this file
        // complete must not outrun its bytes.
        if (auto ec = file->sync()) return std::unexpected(IoError::from_code(ec, "sync " + owned.string()));
        // The partial file's open handle becomes the file part; nothing is renamed or copied here.
        out.value = FilePart{file, size};
    }
    return out;
}

}  // namespace

std::expected<std::optional<CompletionRecord>, IoError> LattinFileHandle::complete(const PathOptions& paths,
                                                                                  const InlineOptions& inline_options,
                                                                                  DeleteSet& deletes) {
    std::unique_lock lock(inner_->lock);
    auto& storage = inner_->storage;
    // Completing a complete entry is a no-op that returns nullopt and leaves the delete set alone.
    if (std::holds_alternative<CompleteStorage>(storage)) return std::nullopt;
    fs::FileSystem& fs = *inner_->config->fs;
    const Hash& hash = inner_->hash;
    const auto* mem = std::get_if<MutableMemStorage>(&storage);
    const auto* files = std::get_if<FileStorage>(&storage);
    // A null file for in-memory entries, static so both place calls can take it by const
    // reference.
    static const std::shared_ptr<fs::File> none;

    // Data uses its own inline limit and never treats empty as nothing; the outboard uses its own
    // limit and does.
    auto data = place(fs, paths.owned_data_path(hash), mem ? &mem->data.data() : nullptr, files ? files->data : none,
                      inline_options.max_data_inlined, false);
    if (!data) return std::unexpected(data.error());
    auto outboard = place(fs, paths.owned_outboard_path(hash), mem ? &mem->outboard.data() : nullptr,
                          files ? files->outboard : none, inline_options.max_outboard_inlined, true);
    if (!outboard) return std::unexpected(outboard.error());

    // Nothing can fail from here on: only now touch the delete set and the
    // storage, so a failure above leaves both as they were.
    CompletionRecord record{size_of(data->value), data->reported, size_of(outboard->value), outboard->reported};
    auto schedule = [&](const Part& p, OwnedFileKind kind) {
        // A withdrawal and an insertion are applied in that order; place sets at most one of the
        // two flags.
        if (p.keep_file) deletes.remove(hash, kind);
        if (p.delete_file) deletes.insert(hash, kind);
    };
    schedule(*data, OwnedFileKind::Data);
    schedule(*outboard, OwnedFileKind::Outboard);
    // The sizes file only matters while the entry is partial, so a file-backed entry always
    // schedules it for deletion.
    if (files) deletes.insert(hash, OwnedFileKind::Sizes);  // an entry in memory has none
    // Switching the storage last means readers under the shared lock see either the old partial
    // state or the finished one.
    storage = CompleteStorage{std::move(data->value), std::move(outboard->value)};
    return record;
}

}  // namespace pellix::blobs
