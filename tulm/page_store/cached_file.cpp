#include "tulm/page_store/cached_file.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include <fmt/format.h>

#include "platform/panic.hpp"

namespace tulm {

// ---- PageBuffer ------------------------------------------------------------

namespace {

// Freed buffers of the page sizes the store uses most (4 KiB to 64 KiB),
// kept per thread for the next page read or written. Every cache miss and
// every page a writer touches takes a buffer; a fresh one of this size
// would come from the allocator's slow path and often fault new memory in.
// Per thread and bounded, so it needs no lock and holds little.
class BufferPool {
public:
    static constexpr size_t CLASSES = 5;
    static constexpr size_t KEEP_BYTES = size_t{512} << 10;

    // -1 when `len` is not a pooled size.
    static int class_of(size_t len) {
        if (len < 4096 || len > 65536 || (len & (len - 1)) != 0) return -1;
        return std::countr_zero(len) - 12;
    }

    BufferPool() {
        // Keeping a buffer must not allocate: it runs in destructors.
        for (size_t c = 0; c < CLASSES; ++c) free_[c].reserve(KEEP_BYTES >> (12 + c));
    }

    void* take(int c) {
        auto& list = free_[c];
        if (list.empty()) return nullptr;
        void* p = list.back();
        list.pop_back();
        return p;
    }
    bool keep(int c, void* p) {
        auto& list = free_[c];
        if (list.size() >= KEEP_BYTES >> (12 + c)) return false;
        list.push_back(p);
        return true;
    }

    ~BufferPool() {
        for (auto& list : free_) {
            for (void* p : list) ::operator delete(p);
        }
        dead = true;
    }

    // Set once the thread's pool is gone (buffers released later in the
    // thread's exit go straight back to the allocator). Trivially
    // destructible, so it stays readable after the pool's destructor.
    static thread_local bool dead;

private:
    std::vector<void*> free_[CLASSES];
};

thread_local bool BufferPool::dead = false;

BufferPool* thread_pool() {
    if (BufferPool::dead) return nullptr;
    thread_local BufferPool pool;
    return &pool;
}

}  // namespace

PageBuffer PageBuffer::allocate(size_t len, bool zeroed) {
    const int c = BufferPool::class_of(len);
    BufferPool* pool = c >= 0 ? thread_pool() : nullptr;
    void* mem = pool != nullptr ? pool->take(c) : nullptr;
    if (mem == nullptr) mem = ::operator new(sizeof(Rep) + len);
    Rep* rep = new (mem) Rep{{1}, 0, len};
    if (zeroed && len) std::memset(rep->bytes(), 0, len);
    PageBuffer b;
    b.rep_ = rep;
    b.data_ = rep->bytes();
    b.len_ = len;
    return b;
}

PageBuffer PageBuffer::copy_of(std::span<const uint8_t> bytes) {
    PageBuffer b = allocate(bytes.size(), false);
    if (!bytes.empty()) std::memcpy(b.mutable_data(), bytes.data(), bytes.size());
    return b;
}

void PageBuffer::free_rep(Rep* rep) {
    const int c = BufferPool::class_of(rep->len);
    rep->~Rep();
    BufferPool* pool = c >= 0 ? thread_pool() : nullptr;
    if (pool == nullptr || !pool->keep(c, rep)) ::operator delete(rep);
}

// ---- WriteBuffer and WritablePage ----------------------------------------

void WriteBuffer::return_value(uint64_t offset, PageBuffer buffer) {
    auto* slot = cache.get_mut(offset);
    SLV_ASSERT(slot != nullptr, fmt::format("checked-in page at offset {} left the write buffer", offset));
    SLV_ASSERT(!slot->has_value(), fmt::format("page at offset {} checked in twice", offset));
    *slot = std::move(buffer);
}

PageBuffer WriteBuffer::take_value(uint64_t offset) {
    auto* slot = cache.get_mut(offset);
    SLV_ASSERT(slot != nullptr && slot->has_value(),
               fmt::format("page at offset {} is already checked out", offset));
    PageBuffer b = std::move(**slot);
    slot->reset();
    return b;
}

std::optional<std::pair<uint64_t, PageBuffer>> WriteBuffer::pop_lowest_priority() {
    for (size_t tries = cache.len(); tries > 0; --tries) {
        auto victim = cache.pop_victim();
        if (!victim) break;
        if (!victim->second) {
            // Checked out: it must stay; put it back at the end of the queue.
            cache.insert(victim->first, std::nullopt);
            continue;
        }
        return std::pair{victim->first, std::move(*victim->second)};
    }
    return std::nullopt;
}

std::span<uint8_t> WritablePage::mem_mut() {
    SLV_ASSERT(data_.unique() && !data_.is_view(), "a page checked out for writing is still shared with a reader");
    return {data_.mutable_data(), data_.size()};
}

void WritablePage::check_in() {
    if (!buffer_) return;
    std::lock_guard l(buffer_->lock);
    buffer_->return_value(offset_, std::move(data_));
    buffer_.reset();
}

// ---- CachedFile ------------------------------------------------------------

CachedFile::CachedFile(std::unique_ptr<StorageBackend> backend, uint64_t page_size,
                       uint64_t max_read_cache_bytes, uint64_t max_write_buffer_bytes)
    : backend_(std::move(backend)),
      page_size_(page_size),
      max_read_cache_bytes_(max_read_cache_bytes),
      max_write_buffer_bytes_(max_write_buffer_bytes),
      stripes_(new Stripe[STRIPES]),
      write_buffer_(std::make_shared<WriteBuffer>()) {
    file_ = dynamic_cast<const FileBackend*>(backend_.get());
}

StorageError CachedFile::fail(const IoError& e) const {
    io_failed_.store(true, std::memory_order_release);
    return StorageError::io(e);
}

std::expected<void, StorageError> CachedFile::check_io() const {
    if (io_failed()) return std::unexpected(StorageError::previous_io());
    return {};
}

std::expected<PageBuffer, StorageError> CachedFile::read_backend(uint64_t offset, size_t len) const {
    if (auto ok = check_io(); !ok) return std::unexpected(ok.error());
    // The map holds the file's bytes as a read would return them; a copy
    // from it costs no system call. A file cut short behind our back while
    // the copy ran gave zeros: the read below then meets the file's end.
    if (file_ != nullptr) {
        if (auto in_place = file_->mapped(offset, len)) {
            PageBuffer copy = PageBuffer::copy_of(*in_place);
            if (file_->mapped(offset, len)) return copy;
        }
    }
    PageBuffer buf = PageBuffer::allocate(len, false);
    if (auto r = backend_->read(offset, {buf.mutable_data(), len}); !r) {
        return std::unexpected(fail(r.error()));
    }
    return buf;
}

std::expected<uint64_t, StorageError> CachedFile::raw_file_len() const {
    if (auto ok = check_io(); !ok) return std::unexpected(ok.error());
    auto len = backend_->len();
    if (!len) return std::unexpected(fail(len.error()));
    return *len;
}

std::expected<std::vector<uint8_t>, StorageError> CachedFile::read_direct(uint64_t offset, size_t len) const {
    if (auto ok = check_io(); !ok) return std::unexpected(ok.error());
    auto bytes = backend_->read_vec(offset, len);
    if (!bytes) return std::unexpected(fail(bytes.error()));
    return std::move(*bytes);
}

namespace {

constexpr size_t MAX_GATHERED_PAGES = 256;

StorageError length_mismatch(uint64_t offset, size_t wanted, size_t cached) {
    return StorageError::corrupted(fmt::format(
        "page at offset {} read as {} bytes while {} bytes of it are cached", offset, wanted, cached));
}

}  // namespace

std::expected<PageBuffer, StorageError> CachedFile::read(uint64_t offset, size_t len, PageHint hint) const {
    if (hint == PageHint::Clean && file_ != nullptr) {
        if (auto in_place = file_->mapped(offset, len)) [[likely]] {
            if (auto ok = check_io(); !ok) return std::unexpected(ok.error());
            return PageBuffer::view_of(*in_place);
        }
    }
    if (hint == PageHint::Normal && write_buffer_->entries.load(std::memory_order_acquire) != 0) {
        std::lock_guard l(write_buffer_->lock);
        if (const auto* dirty = write_buffer_->cache.get(offset)) {
            // Pages are checked out only while the writer changes them, and the
            // writer never reads a page it holds; a read that meets one follows
            // a page reference that damaged data made up.
            if (!dirty->has_value()) {
                return std::unexpected(StorageError::corrupted(
                    fmt::format("page at offset {} is read while it is being written", offset)));
            }
            if ((*dirty)->size() != len) return std::unexpected(length_mismatch(offset, len, (*dirty)->size()));
            return **dirty;
        }
    }

    Stripe& s = stripe(offset);
    {
        std::shared_lock l(s.lock);
        if (const PageBuffer* hit = s.cache.get(offset)) {
            if (hit->size() != len) return std::unexpected(length_mismatch(offset, len, hit->size()));
            return *hit;
        }
    }

    auto loaded = read_backend(offset, len);
    if (!loaded) return loaded;
    PageBuffer buf = std::move(*loaded);

    insert_clean(s, offset, buf);
    return buf;
}

void CachedFile::insert_clean(Stripe& s, uint64_t offset, const PageBuffer& buf) const {
    const size_t len = buf.size();
    uint64_t before = read_cache_bytes_.fetch_add(len, std::memory_order_relaxed);
    std::unique_lock l(s.lock);
    if (auto replaced = s.cache.insert(offset, buf)) {
        before = read_cache_bytes_.fetch_sub(replaced->size(), std::memory_order_relaxed);
    }
    if (len != 0 && before + len > max_read_cache_bytes_) {
        uint64_t removed = 0;
        while (removed < len) {
            auto victim = s.cache.pop_victim();
            if (!victim) break;
            removed += victim->second.size();
        }
        read_cache_bytes_.fetch_sub(removed, std::memory_order_relaxed);
    }
}

std::expected<WritablePage, StorageError> CachedFile::write(uint64_t offset, size_t len, bool overwrite,
                                                          bool zero_fill) {
    SLV_ASSERT(offset % page_size_ == 0,
               fmt::format("write at offset {} not aligned to the page size {}", offset, page_size_));
    std::lock_guard wl(write_buffer_->lock);

    std::optional<PageBuffer> existing;
    {
        Stripe& s = stripe(offset);
        std::unique_lock l(s.lock);
        if (auto removed = s.cache.remove(offset)) {
            read_cache_bytes_.fetch_sub(removed->size(), std::memory_order_relaxed);
            // An image of another length belongs to an overlapping page that
            // damaged references made up; it is dropped rather than reused.
            if (removed->size() == len && removed->unique()) {
                existing = std::move(*removed);
            } else if (removed->size() == len && (!overwrite || zero_fill)) {
                // A reader still holds the clean image; it keeps its bytes
                // and the writer gets its own copy.
                existing = PageBuffer::copy_of(removed->span());
            }
        }
    }

    if (write_buffer_->cache.contains(offset)) {
        PageBuffer b = write_buffer_->take_value(offset);
        SLV_ASSERT(b.size() == len, fmt::format("cache inconsistency {} != {} for offset {}", len, b.size(), offset));
        // A reader of the running transaction (a value guard, a range) may
        // still hold this image: it keeps those bytes, the writer edits a copy.
        if (!b.unique()) b = PageBuffer::copy_of(b.span());
        return WritablePage(write_buffer_, offset, std::move(b));
    }

    const uint64_t before = write_buffer_bytes_.fetch_add(len, std::memory_order_relaxed);
    auto undo = [&] { write_buffer_bytes_.fetch_sub(len, std::memory_order_relaxed); };
    if (len != 0 && before + len > max_write_buffer_bytes_) {
        if (auto w = write_out_coldest(std::max<uint64_t>(len, max_write_buffer_bytes_ / EARLY_WRITE_SHARE)); !w) {
            undo();
            return std::unexpected(w.error());
        }
    }

    PageBuffer contents;
    if (existing) {
        contents = std::move(*existing);
    } else if (overwrite) {
        contents = PageBuffer::allocate(len, zero_fill);
    } else {
        auto loaded = read_backend(offset, len);
        if (!loaded) {
            undo();
            write_buffer_->publish_len();
            return std::unexpected(loaded.error());
        }
        contents = std::move(*loaded);
    }
    write_buffer_->cache.insert(offset, std::nullopt);
    write_buffer_->publish_len();
    return WritablePage(write_buffer_, offset, std::move(contents));
}

void CachedFile::invalidate_cache(uint64_t offset, size_t) {
    Stripe& s = stripe(offset);
    std::unique_lock l(s.lock);
    if (auto removed = s.cache.remove(offset)) {
        read_cache_bytes_.fetch_sub(removed->size(), std::memory_order_relaxed);
    }
}

void CachedFile::cancel_pending_write(uint64_t offset) {
    SLV_ASSERT(offset % page_size_ == 0,
               fmt::format("cancelled write at offset {} not aligned to the page size {}", offset, page_size_));
    std::lock_guard l(write_buffer_->lock);
    if (auto removed = write_buffer_->cache.remove(offset)) {
        SLV_ASSERT(removed->has_value(),
                   fmt::format("page at offset {} dropped while it is checked out for writing", offset));
        write_buffer_bytes_.fetch_sub((*removed)->size(), std::memory_order_relaxed);
        write_buffer_->publish_len();
    }
}

bool CachedFile::checked_out(uint64_t offset) const {
    std::lock_guard l(write_buffer_->lock);
    const auto* value = write_buffer_->cache.get(offset);
    return value != nullptr && !value->has_value();
}

void CachedFile::clear_read_cache() {
    for (size_t i = 0; i < STRIPES; ++i) {
        Stripe& s = stripes_[i];
        std::unique_lock l(s.lock);
        uint64_t total = 0;
        s.cache.for_each([&](uint64_t, PageBuffer& b) { total += b.size(); });
        s.cache.clear();
        read_cache_bytes_.fetch_sub(total, std::memory_order_relaxed);
    }
}

// Writes the coldest dirty pages (`bytes` of them, or all that are not
// checked out) before their commit to make room in the write buffer. They go
// out together, in file order and in runs of adjacent pages, rather than one
// write each: a transaction larger than the buffer would otherwise scatter a
// write call over every page it changes. The written pages stay readable from
// the read cache. Called with the write buffer's lock held.
std::expected<void, StorageError> CachedFile::write_out_coldest(uint64_t bytes) {
    std::vector<std::pair<uint64_t, PageBuffer>> cold;
    uint64_t taken = 0;
    while (taken < bytes) {
        auto victim = write_buffer_->pop_lowest_priority();
        if (!victim) break;
        taken += victim->second.size();
        cold.push_back(std::move(*victim));
    }
    write_buffer_->publish_len();
    if (auto w = write_in_runs(cold); !w) {
        // Nothing is lost: the pages stay dirty, and the sticky failure
        // refuses every later write anyway.
        for (auto& [offset, buf] : cold) write_buffer_->cache.insert(offset, std::move(buf));
        write_buffer_->publish_len();
        return w;
    }
    write_buffer_bytes_.fetch_sub(taken, std::memory_order_relaxed);
    // The pages are clean now: they move into the read cache as a read of
    // them would put them there, instead of being dropped. A page of a large
    // transaction is often changed again; this way that costs no read of the
    // page just written.
    for (auto& [offset, buf] : cold) insert_clean(stripe(offset), offset, buf);
    return {};
}

std::expected<void, StorageError> CachedFile::write_in_runs(std::vector<std::pair<uint64_t, PageBuffer>>& pages) {
    // Ascending offsets turn a flush into mostly sequential writes.
    std::sort(pages.begin(), pages.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // Runs of adjacent pages go out in one gathering write each.
    std::vector<std::span<const uint8_t>> run;
    for (size_t i = 0; i < pages.size();) {
        const uint64_t start = pages[i].first;
        uint64_t end = start;
        run.clear();
        while (i < pages.size() && pages[i].first == end && run.size() < MAX_GATHERED_PAGES) {
            run.push_back(pages[i].second.span());
            end += pages[i].second.size();
            ++i;
        }
        if (auto ok = check_io(); !ok) return ok;
        if (auto w = backend_->write_gathered(start, run); !w) return std::unexpected(fail(w.error()));
    }
    return {};
}

std::expected<void, StorageError> CachedFile::flush_write_buffer() {
    std::lock_guard l(write_buffer_->lock);
    std::vector<std::pair<uint64_t, PageBuffer>> dirty;
    dirty.reserve(write_buffer_->cache.len());
    write_buffer_->cache.for_each([&](uint64_t offset, std::optional<PageBuffer>& value) {
        SLV_ASSERT(value.has_value(),
                   fmt::format("flush while the page at offset {} is checked out for writing", offset));
        dirty.emplace_back(offset, *value);
    });
    if (auto w = write_in_runs(dirty); !w) return w;
    // The pages just written are the ones the next transaction most likely
    // reads again (the roots, the freed-page tree, the paths it changed):
    // they enter the read cache even when it is full, in place of its oldest
    // pages, so a run of small commits does not read back what it wrote.
    for (auto& [offset, buf] : dirty) insert_clean(stripe(offset), offset, buf);
    write_buffer_bytes_.store(0, std::memory_order_relaxed);
    write_buffer_->cache.clear();
    write_buffer_->publish_len();
    return {};
}

std::expected<void, StorageError> CachedFile::flush(bool eventual) {
    if (auto f = flush_write_buffer(); !f) return f;
    if (auto ok = check_io(); !ok) return ok;
    if (auto s = backend_->sync_data(eventual); !s) return std::unexpected(fail(s.error()));
    return {};
}

std::expected<void, StorageError> CachedFile::resize(uint64_t len) {
    clear_read_cache();
    if (auto ok = check_io(); !ok) return ok;
    if (auto r = backend_->set_len(len); !r) return std::unexpected(fail(r.error()));
    return {};
}

size_t CachedFile::read_cache_pages() const {
    size_t n = 0;
    for (size_t i = 0; i < STRIPES; ++i) {
        std::shared_lock l(stripes_[i].lock);
        n += stripes_[i].cache.len();
    }
    return n;
}

size_t CachedFile::write_buffer_pages() const {
    std::lock_guard l(write_buffer_->lock);
    return write_buffer_->cache.len();
}

bool CachedFile::read_cache_contains(uint64_t offset) const {
    Stripe& s = stripe(offset);
    std::shared_lock l(s.lock);
    return s.cache.contains(offset);
}

}  // namespace tulm
