// The transactional page store of one open database file.
//
// Everything above (B-tree pages, table trees, transactions, repair) reaches
// the file only through the `PageManager`, by `PageNumber`. It owns the page
// cache over the storage backend, the in-memory file header with its two
// commit slots, the allocators (one buddy allocator per region and the region
// tracker) and the set of pages allocated since the last commit.
//
// Held through a shared pointer by the database and every transaction, tree
// view and writer; closed (allocator state written, file marked clean) when
// the last holder lets go. Threads: page reads may run on any thread at any
// time and take only the page cache's locks. Allocation, freeing, commits and
// rollback are made by the single live write transaction. Lock order: the
// transaction tracker's lock, then `state`, then `allocated_since_commit`,
// then the page cache's locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "tulm/error.hpp"
#include "tulm/options.hpp"
#include "tulm/storage_backend.hpp"
#include "tulm/page_store/cached_file.hpp"
#include "tulm/page_store/header.hpp"
#include "tulm/page_store/layout.hpp"
#include "tulm/page_store/page_number.hpp"
#include "tulm/page_store/region.hpp"
#include "tulm/page_store/u64_map.hpp"

namespace tulm {

// Read-only handle on one page: its bytes, shared by reference count with the
// page cache and other readers, and its number. Cheap to copy; the bytes stay
// valid and unchanged while the handle lives.
class SharedPage {
public:
    SharedPage(PageBuffer bytes, PageNumber number) : bytes_(std::move(bytes)), number_(number) {}

    std::span<const uint8_t> memory() const { return bytes_.span(); }
    PageNumber get_page_number() const { return number_; }
    const PageBuffer& buffer() const { return bytes_; }

private:
    PageBuffer bytes_;
    PageNumber number_;
};

// Exclusive writable handle on one page of the running write transaction,
// checked out of the page cache's write buffer; dropping it checks the page
// back in. Its bytes may be changed only while no reader holds the same
// buffer. Move-only.
class MutablePage {
public:
    MutablePage(WritablePage page, PageNumber number) : page_(std::move(page)), number_(number) {}

    std::span<const uint8_t> memory() const { return page_.mem(); }
    std::span<uint8_t> memory_mut() { return page_.mem_mut(); }
    PageNumber get_page_number() const { return number_; }

private:
    WritablePage page_;
    PageNumber number_;
};

// The allocator state as a quick-repair commit stores it: every region's
// allocator and the region tracker in their byte forms.
struct AllocatorStateBytes {
    std::vector<std::vector<uint8_t>> regions;
    std::vector<uint8_t> tracker;
};

class PageManager {
public:
    // Opens the file of `backend`, initialising an empty one when the
    // options allow it.
    static std::expected<std::shared_ptr<PageManager>, DatabaseError> create(std::unique_ptr<StorageBackend> backend,
                                                                             const DatabaseOptions& options);

    PageManager(const PageManager&) = delete;
    PageManager& operator=(const PageManager&) = delete;
    // The close sequence: writes the allocator state into the region headers
    // and marks the file clean, unless a failure left it needing recovery.
    ~PageManager();

    // ---- page access -------------------------------------------------------
    // A page number that does not lie inside the file's regions (from a
    // damaged page) gives `Corrupted`, never a read outside the file.
    std::expected<SharedPage, StorageError> get_page(PageNumber page) const;
    std::expected<SharedPage, StorageError> get_page_with_hint(PageNumber page, PageHint hint) const;
    // Only for pages of the running write transaction (`uncommitted`); the
    // caller releases its own read-only handle on the page first.
    std::expected<MutablePage, StorageError> get_page_mut(PageNumber page);
    uint32_t page_size() const { return page_size_; }
    // The bytes of a region's header pages.
    uint64_t region_header_bytes() const { return region_header_size_; }

    // ---- allocation --------------------------------------------------------
    // A new page of at least `bytes` bytes (whole pages, a power of two of
    // them), growing the file when no region has room. With `transactional`
    // the page counts as uncommitted until the next commit or rollback. Its
    // bytes are zeros or what the page last held in this file; unless
    // `zeroed`, they are left unspecified, and the caller writes every byte
    // it uses and clears the rest, so that no stale memory reaches the file.
    std::expected<MutablePage, StorageError> allocate(size_t bytes, bool transactional = true,
                                                      bool zeroed = true);
    bool uncommitted(PageNumber page) const;
    // Whether the page was allocated since the last durable commit: the
    // file's durable state does not reach it, so a crash leaves it free.
    bool allocated_since_durable_commit(PageNumber page) const;
    // The indexes of the pages among `pages` that `uncommitted` would name,
    // asked under one lock (walks over a branch ask it for every child).
    std::vector<size_t> uncommitted_among(std::span<const PageNumber> pages) const;
    // Releases a page at once; its cached and buffered copies go, handles
    // already given out keep their bytes. A page that is not allocated (a
    // double free, or a page number from damaged data) gives `Corrupted` and
    // changes nothing.
    std::expected<void, StorageError> free(PageNumber page);
    // Releases the page only when the running transaction allocated it.
    bool free_if_uncommitted(PageNumber page);
    // Records a page reachable from the trees as allocated (repair). A page
    // that is not free at that point (referenced twice, or outside its
    // region) gives `Corrupted`.
    std::expected<void, StorageError> mark_page_allocated(PageNumber page);
    std::expected<void, StorageError> allocate_region_tracker_page();
    std::expected<void, StorageError> write_header(const DatabaseHeader& header);

    // ---- the allocator state of a quick-repair commit ----------------------
    // The number of regions and the byte length of the region tracker.
    std::pair<uint32_t, size_t> allocator_state_shape() const;
    // The state to store for a quick repair of a file of `regions` regions,
    // with the region tracker page shown free (the open after a crash picks
    // that page again); none when the file has another number of regions now.
    std::expected<std::optional<AllocatorStateBytes>, StorageError> allocator_state_to_store(uint32_t regions);

    // ---- commits -----------------------------------------------------------
    std::expected<void, StorageError> commit(std::optional<TreeRoot> user_root,
                                             std::optional<TreeRoot> system_root,
                                             std::optional<TreeRoot> freed_root,
                                             TransactionId transaction_id, bool eventual, bool two_phase);
    std::expected<void, StorageError> non_durable_commit(std::optional<TreeRoot> user_root,
                                                         std::optional<TreeRoot> system_root,
                                                         std::optional<TreeRoot> freed_root,
                                                         TransactionId transaction_id);
    void rollback_uncommitted_writes();

    // ---- the latest commit -------------------------------------------------
    std::optional<TreeRoot> get_data_root() const;
    std::optional<TreeRoot> get_system_root() const;
    std::optional<TreeRoot> get_freed_root() const;
    std::expected<TransactionId, StorageError> get_last_committed_transaction_id() const;

    // ---- recovery ----------------------------------------------------------
    // Whether the file was open for writing and not closed cleanly: its
    // allocator state must be loaded from "allocator_state" or rebuilt.
    bool closed_uncleanly() const;
    bool needs_recovery() const { return needs_recovery_.load(std::memory_order_acquire); }
    // After a failure that left the allocator state in memory half-changed (a
    // commit that failed on its way): no commit or rollback may use it any
    // more, and the file keeps its recovery mark for the next open.
    void mark_needs_recovery() { needs_recovery_.store(true, std::memory_order_release); }
    std::expected<void, StorageError> begin_writable();
    bool used_two_phase_commit() const;
    void repair_primary_corrupted();
    void begin_repair();
    std::expected<void, StorageError> end_repair();
    // Quick repair: installs allocators read from the latest commit's
    // "allocator_state" and clears the recovery marks. State that does not
    // fit the file gives `Corrupted`.
    std::expected<void, StorageError> load_allocator_state(RegionTracker tracker,
                                                           std::vector<BuddyAllocator> regions);
    // Drops every clean page kept for reading (repair, after the primary
    // commit slot changed).
    void clear_read_cache() { storage_->clear_read_cache(); }

    // Whether a file operation failed since the open: no write may follow.
    bool io_failed() const { return storage_->io_failed(); }

    // ---- for diagnostics and tests ----------------------------------------
    DatabaseHeader header() const;
    DatabaseLayout layout() const;
    Allocators allocators() const;
    size_t uncommitted_count() const;
    bool reads_from_secondary() const { return read_from_secondary_.load(std::memory_order_acquire); }
    const CachedFile& storage() const { return *storage_; }
    // Whether `page` lies inside the file's regions as they are now.
    bool in_file(PageNumber page) const;

private:
    struct State {
        DatabaseHeader header;
        Allocators allocators;
    };

    PageManager(std::unique_ptr<CachedFile> storage, State state, bool needs_recovery);

    AddressRange range_of(PageNumber page) const;
    // The key of a page in `allocated_since_commit_`: its packed form, or
    // none for a page number whose fields do not fit it (made up by damaged
    // data; no allocator hands one out), so that it cannot alias a real one.
    static std::optional<uint64_t> uncommitted_key(PageNumber page);
    std::expected<void, StorageError> check_in_file(PageNumber page) const;
    uint8_t order_for(size_t bytes) const;
    std::optional<PageNumber> find_block(State& s, uint8_t order);
    std::expected<void, StorageError> grow(State& s, uint8_t order);
    std::expected<void, StorageError> release(PageNumber page);
    std::expected<void, StorageError> write_header_locked(const DatabaseHeader& header);
    const CommitSlot& latest_slot(const State& s) const;
    void set_layout_len(const DatabaseLayout& layout);
    void close();

    std::unique_ptr<CachedFile> storage_;
    mutable std::mutex state_lock_;
    State state_;
    mutable std::mutex allocated_lock_;
    // By packed page number (see `uncommitted_key`).
    U64Map<PageNumber> allocated_since_commit_;
    // The same since the last durable commit (a superset of the above).
    U64Map<PageNumber> allocated_since_durable_commit_;
    std::atomic<bool> needs_recovery_;
    std::atomic<bool> read_from_secondary_{false};
    const uint32_t page_size_;
    const uint64_t region_size_;
    const uint64_t region_header_size_;
    const uint32_t region_max_data_pages_;
    // End of the regions as the layout says; page numbers are checked against
    // it without taking `state`.
    std::atomic<uint64_t> layout_len_;

    friend class PageManagerTestAccess;
};

}  // namespace tulm
