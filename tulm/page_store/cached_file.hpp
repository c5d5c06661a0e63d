// The page cache between the page manager and the storage backend.
//
// `CachedFile` keeps two stores with separate byte budgets:
// - a read cache of clean page images in 131 lock stripes (offset % 131), so
//   readers of different pages rarely meet on one lock;
// - a write buffer of dirty page images that the running write transaction
//   changes in place; they reach the backend when the buffer is flushed or
//   overflows.
// It also carries the sticky I/O failure: after the first failed backend call
// every later call that needs the backend fails with `PreviousIo`, so a
// database that may have lost writes is never written again until reopened.
//
// Pages are shared, reference-counted, fixed-length buffers (`PageBuffer`):
// readers get a new reference to the cached buffer, never a copy, and it
// stays alive while any reader holds it.
//
// Committed pages that a read transaction reads (`PageHint::Clean`, lookups
// and ranges alike) come straight from the file's read-only shared map when
// the backend is a real file (`FileBackend::mapped`): the buffer is a view
// of the map, not a copy, and the read cache is left to the writer. A view
// stays valid while the backend lives, and its bytes stay unchanged because
// a committed page is never written in place and a freed one is handed out
// again only after every reader that could see it has ended (the
// transaction layer keeps a read transaction alive for as long as guards of
// its bytes live). Pages the caches miss are copied from the map too, which
// costs no system call. Other backends (in memory, fault-injecting) and
// pages outside the map are read through the backend. Any thread may read;
// only the single write transaction (or the page manager on its behalf)
// writes, flushes, resizes. Lock order: the write buffer's mutex before a
// stripe's lock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <utility>
#include <vector>

#include "tulm/error.hpp"
#include "tulm/storage_backend.hpp"
#include "tulm/page_store/file_backend.hpp"
#include "tulm/page_store/second_chance_cache.hpp"

namespace tulm {

// Page bytes of one of two kinds:
// - owned: one reference-counted allocation holding the count, the length
//   and the bytes; immutable while shared, the sole holder may change them;
// - a view of bytes owned elsewhere (the file's map): no allocation and no
//   count, so handing one out costs nothing; whoever makes a view sees to it
//   that its bytes outlive every handle on it. Never writable.
// The handle keeps the bytes' address and length itself, so reading them
// needs no trip through the allocation.
class PageBuffer {
public:
    PageBuffer() = default;
    // `len` bytes, zero-filled or left uninitialised (to be filled at once).
    static PageBuffer allocate(size_t len, bool zeroed);
    static PageBuffer copy_of(std::span<const uint8_t> bytes);
    static PageBuffer view_of(std::span<const uint8_t> bytes) {
        PageBuffer b;
        b.data_ = bytes.data();
        b.len_ = bytes.size();
        return b;
    }

    PageBuffer(const PageBuffer& o) noexcept : rep_(o.rep_), data_(o.data_), len_(o.len_) { retain(); }
    PageBuffer(PageBuffer&& o) noexcept
        : rep_(std::exchange(o.rep_, nullptr)), data_(std::exchange(o.data_, nullptr)), len_(std::exchange(o.len_, 0)) {}
    PageBuffer& operator=(const PageBuffer& o) noexcept {
        if (this != &o) {
            release();
            rep_ = o.rep_;
            data_ = o.data_;
            len_ = o.len_;
            retain();
        }
        return *this;
    }
    PageBuffer& operator=(PageBuffer&& o) noexcept {
        if (this != &o) {
            release();
            rep_ = std::exchange(o.rep_, nullptr);
            data_ = std::exchange(o.data_, nullptr);
            len_ = std::exchange(o.len_, 0);
        }
        return *this;
    }
    ~PageBuffer() { release(); }

    explicit operator bool() const { return data_ != nullptr; }
    size_t size() const { return len_; }
    const uint8_t* data() const { return data_; }
    std::span<const uint8_t> span() const { return {data_, len_}; }
    // Whether this handle holds the only reference to owned bytes.
    bool unique() const { return rep_ && rep_->refs.load(std::memory_order_acquire) == 1; }
    // Whether the bytes are a view of the file's map.
    bool is_view() const { return rep_ == nullptr && data_ != nullptr; }
    // For the sole holder of an owned buffer only (checked by `WritablePage`).
    uint8_t* mutable_data() { return rep_ ? rep_->bytes() : nullptr; }
    bool same_buffer(const PageBuffer& o) const { return rep_ == o.rep_ && data_ == o.data_; }

private:
    struct Rep {
        std::atomic<uint32_t> refs;
        uint32_t pad;
        size_t len;
        uint8_t* bytes() { return reinterpret_cast<uint8_t*>(this + 1); }
    };
    static_assert(sizeof(Rep) % 16 == 0);
    static void free_rep(Rep* rep);

    void retain() const {
        if (rep_) rep_->refs.fetch_add(1, std::memory_order_relaxed);
    }
    // Inline: handles are moved along every lookup, and most releases are
    // of a moved-from handle, of a view, or drop one of several references.
    void release() {
        if (rep_ && rep_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) free_rep(rep_);
        rep_ = nullptr;
        data_ = nullptr;
        len_ = 0;
    }

    // Null for a view.
    Rep* rep_ = nullptr;
    const uint8_t* data_ = nullptr;
    size_t len_ = 0;
};

// Whether a read may find the page in the write buffer. `Clean`: the caller
// knows the page is committed, so the write buffer (and its lock) is
// skipped, and on a real file the page is read in place from the file's
// map. (Ranges read so too: measured on this machine, a scan that maps the
// pages it reads leaves them mapped for the lookups after it, and scans and
// lookups together ran faster than with scans that copied through the read
// cache.)
enum class PageHint : uint8_t { Normal = 0, Clean = 1 };

class CachedFile;

// The shared write buffer: dirty pages by offset; an empty value marks a page
// that is checked out as a `WritablePage`.
class WriteBuffer {
public:
    std::mutex lock;
    SecondChanceCache<std::optional<PageBuffer>> cache;
    // Entries in `cache`, published after every change under `lock`. A read
    // that finds it zero skips the lock: a page that becomes dirty after
    // that check is one the running write transaction allocated, which no
    // other thread reads, and the writer's own thread sees its own changes.
    std::atomic<size_t> entries{0};

    void publish_len() { entries.store(cache.len(), std::memory_order_release); }

    // Puts a checked-out buffer back (under `lock`).
    void return_value(uint64_t offset, PageBuffer buffer);
    // Checks a page out: replaces its buffer by the empty marker.
    PageBuffer take_value(uint64_t offset);
    // A dirty page not read or written lately, skipping checked-out ones.
    std::optional<std::pair<uint64_t, PageBuffer>> pop_lowest_priority();
};

// Exclusive handle on one dirty page checked out of the write buffer. Its
// bytes may be changed while it holds the only reference to the buffer.
// Dropping it checks the buffer back in. Move-only; not thread-affine.
class WritablePage {
public:
    WritablePage(std::shared_ptr<WriteBuffer> buffer, uint64_t offset, PageBuffer data)
        : buffer_(std::move(buffer)), offset_(offset), data_(std::move(data)) {}
    WritablePage(WritablePage&&) noexcept = default;
    WritablePage& operator=(WritablePage&& o) noexcept {
        if (this != &o) {
            check_in();
            buffer_ = std::move(o.buffer_);
            offset_ = o.offset_;
            data_ = std::move(o.data_);
        }
        return *this;
    }
    ~WritablePage() { check_in(); }

    std::span<const uint8_t> mem() const { return data_.span(); }
    std::span<uint8_t> mem_mut();
    uint64_t offset() const { return offset_; }

private:
    void check_in();

    std::shared_ptr<WriteBuffer> buffer_;
    uint64_t offset_ = 0;
    PageBuffer data_;
};

class CachedFile {
public:
    static constexpr size_t STRIPES = 131;
    // When the write buffer overflows, this share of its budget (1/16) is
    // written out at once.
    static constexpr uint64_t EARLY_WRITE_SHARE = 16;

    CachedFile(std::unique_ptr<StorageBackend> backend, uint64_t page_size, uint64_t max_read_cache_bytes,
               uint64_t max_write_buffer_bytes);
    CachedFile(const CachedFile&) = delete;
    CachedFile& operator=(const CachedFile&) = delete;

    std::expected<uint64_t, StorageError> raw_file_len() const;
    // A backend read past both stores.
    std::expected<std::vector<uint8_t>, StorageError> read_direct(uint64_t offset, size_t len) const;
    std::expected<PageBuffer, StorageError> read(uint64_t offset, size_t len, PageHint hint) const;
    // Checks a page out for writing; with `overwrite` it starts as zero bytes
    // unless a cached image of it exists, or, when `zero_fill` is false, as
    // bytes left unspecified, which the caller overwrites or clears itself.
    std::expected<WritablePage, StorageError> write(uint64_t offset, size_t len, bool overwrite,
                                                    bool zero_fill = true);
    void invalidate_cache(uint64_t offset, size_t len);
    void cancel_pending_write(uint64_t offset);
    // Whether the page at `offset` is checked out as a `WritablePage` now.
    bool checked_out(uint64_t offset) const;
    void clear_read_cache();
    std::expected<void, StorageError> flush_write_buffer();
    std::expected<void, StorageError> flush(bool eventual);
    std::expected<void, StorageError> resize(uint64_t len);

    bool io_failed() const { return io_failed_.load(std::memory_order_acquire); }
    uint64_t read_cache_bytes() const { return read_cache_bytes_.load(std::memory_order_relaxed); }
    uint64_t write_buffer_bytes() const { return write_buffer_bytes_.load(std::memory_order_relaxed); }
    size_t read_cache_pages() const;
    size_t write_buffer_pages() const;
    bool read_cache_contains(uint64_t offset) const;
    const StorageBackend& backend() const { return *backend_; }

private:
    struct alignas(64) Stripe {
        mutable std::shared_mutex lock;
        SecondChanceCache<PageBuffer> cache;
    };

    Stripe& stripe(uint64_t offset) const { return stripes_[offset % STRIPES]; }
    // Caches a clean page image in its stripe, evicting from that stripe
    // when the read budget is exceeded (the new page may be the one evicted).
    void insert_clean(Stripe& s, uint64_t offset, const PageBuffer& buf) const;
    StorageError fail(const IoError& e) const;
    std::expected<void, StorageError> check_io() const;
    std::expected<PageBuffer, StorageError> read_backend(uint64_t offset, size_t len) const;
    std::expected<void, StorageError> write_out_coldest(uint64_t bytes);
    // Writes `pages` (sorted here by offset) in runs of adjacent pages.
    std::expected<void, StorageError> write_in_runs(std::vector<std::pair<uint64_t, PageBuffer>>& pages);

    std::unique_ptr<StorageBackend> backend_;
    // The backend when it is a real file (its map serves clean reads).
    const FileBackend* file_ = nullptr;
    mutable std::atomic<bool> io_failed_{false};
    uint64_t page_size_;
    uint64_t max_read_cache_bytes_;
    mutable std::atomic<uint64_t> read_cache_bytes_{0};
    uint64_t max_write_buffer_bytes_;
    std::atomic<uint64_t> write_buffer_bytes_{0};
    mutable std::unique_ptr<Stripe[]> stripes_;
    std::shared_ptr<WriteBuffer> write_buffer_;
};

}  // namespace tulm
