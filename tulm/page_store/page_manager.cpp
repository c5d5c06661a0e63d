/*
 * Manages the database file as numbered pages. It maps a page number to a byte range, hands out
 * and frees power-of-two blocks through one buddy allocator per region plus a region tracker that
 * names regions likely to have room, grows and shrinks the file, and writes commits into the two
 * slots of the header page. The header and the allocators live together in one state guarded by
 * state_lock_. The sets of pages allocated since the last commit and since the last durable commit
 * sit under allocated_lock_, while the layout length, the recovery flag and the slot to read are
 * atomics read without a lock. create opens or initialises the file and decides whether recovery
 * is needed, and begin_writable marks the file dirty on disk before changes. close and end_repair
 * flush the allocator state first and only then write the clean header.
 */
#include "tulm/page_store/page_manager.hpp"

#include <bit>
#include <cstring>
#include <exception>
#include <mutex>

#include <fmt/format.h>

#include "platform/panic.hpp"

namespace tulm {

namespace {

// Returns the smallest order whose block of 2^order pages covers the count. 5 pages give
// bit_width(4) = 3, a block of 8 pages; 4 pages give bit_width(3) = 2; zero or one page gives
// order 0.
uint8_t order_for_pages(uint64_t pages) {
    if (pages <= 1) return 0;
    return static_cast<uint8_t>(std::bit_width(pages - 1));
}

// Wraps the message as an invalid-data I/O error, the kind returned here for files that are not
// databases at all.
DatabaseError invalid_data(std::string message) {
    return DatabaseError(StorageError::io(IoError::invalid_data(std::move(message))));
}

}  // namespace

// ---- opening ---------------------------------------------------------------

std::expected<std::shared_ptr<PageManager>, DatabaseError> PageManager::create(std::unique_ptr<StorageBackend> backend,
                                                                               const DatabaseOptions& options) {
    const uint32_t page_size = options.page_size;
    SLV_ASSERT(std::has_single_bit(page_size) && page_size >= DB_HEADER_SIZE,
               "page size must be a power of two of at least the header size");
    // The requested data size is capped at the number of pages a page index can name, and only
    // then checked to be a power of two.
    uint64_t region_data = std::min(options.region_size.value_or(DEFAULT_REGION_SIZE),
                                    (uint64_t{1} << MAX_PAGE_INDEX_BITS) * page_size);
    SLV_ASSERT(std::has_single_bit(region_data) && region_data >= page_size,
               "region size must be a power of two of at least one page");

    auto storage = std::make_unique<CachedFile>(std::move(backend), page_size, options.read_cache_bytes,
                                                options.write_cache_bytes);
    auto file_len = storage->raw_file_len();
    if (!file_len) return std::unexpected(DatabaseError(file_len.error()));

    // The magic number is checked before anything else is parsed. A non-empty file too short to
    // hold it is refused, and an empty file is initialised only when allow_initialize is set.
    if (*file_len >= MAGICNUMBER.size()) {
        auto magic = storage->read_direct(0, MAGICNUMBER.size());
        if (!magic) return std::unexpected(DatabaseError(magic.error()));
        if (std::memcmp(magic->data(), MAGICNUMBER.data(), MAGICNUMBER.size()) != 0) {
            return std::unexpected(invalid_data("not a database file: its magic number is wrong"));
        }
    } else if (*file_len > 0) {
        return std::unexpected(
            invalid_data(fmt::format("not a database file: {} bytes cannot hold a header", *file_len)));
    } else if (!options.allow_initialize) {
        return std::unexpected(invalid_data("not a database file: the file is empty"));
    } else {
        // A new file. The magic goes out last, so that a file whose
        // initialisation was cut short is refused at the next open.
        const uint64_t tracker_reserve =
            (RegionTracker(1000).serialized_len() + page_size - 1) / page_size * page_size;
        // Room for a tracker of 1000 regions, rounded up to whole pages, is added to at least 1
        // MiB or ten pages of data. With 4096-byte pages the data part is max(1048576, 40960) =
        // 1048576 bytes.
        const uint64_t wanted = std::max<uint64_t>(1 << 20, uint64_t{10} * page_size) + tracker_reserve;
        const uint64_t capacity = region_data / page_size;
        SLV_ASSERT(capacity <= UINT32_MAX, "region page capacity does not fit in 32 bits");
        const DatabaseLayout layout =
            DatabaseLayout::calculate(wanted, static_cast<uint32_t>(capacity), page_size);
        if (*file_len < layout.len()) {
            if (auto r = storage->resize(layout.len()); !r) return std::unexpected(DatabaseError(r.error()));
        }
        // Fresh allocators for the new layout. The tracker page is the first block taken from
        // them, in region 0, rounded up to a power-of-two number of pages.
        Allocators allocators(layout);
        const uint64_t tracker_pages =
            (allocators.region_tracker.serialized_len() + page_size - 1) / page_size;
        const uint8_t tracker_order = order_for_pages(tracker_pages);
        auto index = allocators.region_allocators[0].alloc(tracker_order);
        SLV_ASSERT(index.has_value(), "a new file has no room for its region tracker");
        const PageNumber tracker{0, *index, tracker_order};
        DatabaseHeader header(layout, tracker);

        // Copies the header image into the header page in the write cache. The flushes below
        // decide when it reaches the disk.
        auto write_header_bytes = [&](bool include_magic) -> std::expected<void, StorageError> {
            auto page = storage->write(0, DB_HEADER_SIZE, true);
            if (!page) return std::unexpected(page.error());
            auto bytes = header.to_bytes(include_magic);
            std::memcpy(page->mem_mut().data(), bytes.data(), bytes.size());
            return {};
        };
        // The header is written without its magic first, then the allocator state goes to the
        // tracker page and region headers. Only after a flush of both is the header written again
        // with its magic and flushed.
        if (auto r = write_header_bytes(false); !r) return std::unexpected(DatabaseError(r.error()));
        if (auto r = allocators.flush_to(tracker, layout, *storage); !r) {
            return std::unexpected(DatabaseError(r.error()));
        }
        if (auto r = storage->flush(false); !r) return std::unexpected(DatabaseError(r.error()));
        if (auto r = write_header_bytes(true); !r) return std::unexpected(DatabaseError(r.error()));
        if (auto r = storage->flush(false); !r) return std::unexpected(DatabaseError(r.error()));
        // The resize changed the length, so it is read again. The new file then goes through the
        // same checks as an existing one below.
        file_len = storage->raw_file_len();
        if (!file_len) return std::unexpected(DatabaseError(file_len.error()));
    }

    if (*file_len < DB_HEADER_SIZE) {
        return std::unexpected(
            invalid_data(fmt::format("not a database file: {} bytes cannot hold a header", *file_len)));
    }
    auto header_bytes = storage->read_direct(0, DB_HEADER_SIZE);
    if (!header_bytes) return std::unexpected(DatabaseError(header_bytes.error()));
    // Parsing also returns repair information about the two commit slots and the magic number.
    // Only the recovery path uses it.
    auto parsed = DatabaseHeader::from_bytes(std::span<const uint8_t, DB_HEADER_SIZE>(header_bytes->data(),
                                                                                     DB_HEADER_SIZE));
    if (!parsed) return std::unexpected(parsed.error());
    auto [header, repair_info] = std::move(*parsed);

    if (auto ok = header.check_layout_fields(); !ok) return std::unexpected(DatabaseError(ok.error()));
    // The page size is taken from the options, not the file, so the file must have been built with
    // the same size.
    if (header.page_size != page_size) {
        return std::unexpected(DatabaseError(StorageError::corrupted(fmt::format(
            "file has pages of {} bytes where {} were expected", header.page_size, page_size))));
    }
    DatabaseLayout layout = header.layout();
    // The writes of one sync reach the disk in any order: a crash can keep
    // the header of a commit that grew the file but not the new length. The
    // layout is then recalculated from the file as it is, and the trees that
    // reach past its end fail their verification, so the repair falls back
    // to the commit before. A clean file that is too short is damaged.
    if (*file_len < layout.len() && !header.recovery_required) {
        return std::unexpected(DatabaseError(StorageError::corrupted(fmt::format(
            "file of {} bytes is shorter than its layout of {} bytes", *file_len, layout.len()))));
    }

    // A file longer than its layout also takes the recovery path, as does one whose header still
    // carries the dirty flag written by begin_writable.
    const bool needs_recovery = header.recovery_required || *file_len != layout.len();
    if (needs_recovery) {
        // Room for the header page and one region with a data page at least.
        const uint64_t smallest = uint64_t{page_size} * (2 + uint64_t{header.region_header_pages});
        // With 4096-byte pages and 130 header pages, the minimum is 4096 * 132 = 540672 bytes.
        if (*file_len < smallest) {
            return std::unexpected(DatabaseError(StorageError::corrupted(
                fmt::format("file of {} bytes is too short for a region of data", *file_len))));
        }
        // The layout is rebuilt from the actual length and the region sizes stored in the header,
        // so a tail too short for a data page is left out.
        layout = DatabaseLayout::recalculate(*file_len, header.region_header_pages,
                                             header.region_max_data_pages, page_size);
        header.set_layout(layout);
        // The primary slot is chosen only after the layout matches the file, using what parsing
        // found about each slot.
        if (auto picked = header.pick_primary_slot(repair_info); !picked) {
            return std::unexpected(DatabaseError(picked.error()));
        }
        if (repair_info.invalid_magic_number) {
            return std::unexpected(invalid_data("not a database file: its magic number is wrong"));
        }
        // A file whose length does not match its layout was not closed
        // cleanly, whatever its header says: it takes the repair path, which
        // rebuilds the allocator state instead of trusting the region headers.
        header.recovery_required = true;
        if (layout.len() != *file_len) {
            // The tail holds no whole data page that any page number could name.
            if (auto r = storage->resize(layout.len()); !r) return std::unexpected(DatabaseError(r.error()));
        }
        {
            // The recalculated layout and the recovery flag are written and flushed before any
            // allocator state is read or written, so a second crash still leads to repair.
            auto page = storage->write(0, DB_HEADER_SIZE, true);
            if (!page) return std::unexpected(DatabaseError(page.error()));
            auto bytes = header.to_bytes(true);
            std::memcpy(page->mem_mut().data(), bytes.data(), bytes.size());
        }
        if (auto r = storage->flush(false); !r) return std::unexpected(DatabaseError(r.error()));
    }

    // On the recovery path the allocators are built fresh from the layout instead of being read
    // from region headers that may not match the file.
    std::optional<Allocators> allocators;
    if (header.recovery_required) {
        allocators.emplace(layout);
    } else {
        // A cleanly closed file's allocator state is read from the tracker page and region headers
        // that the header names.
        auto loaded = Allocators::from_bytes(header, *storage);
        if (!loaded) return std::unexpected(DatabaseError(loaded.error()));
        // The stored state holds the tracker page as allocated; a state that
        // does not would hand it out and then free it under its new owner.
        const PageNumber tracker = header.region_tracker;
        const auto& regions = loaded->region_allocators;
        if (tracker.region >= regions.size() || tracker.page_order > regions[tracker.region].get_max_order() ||
            !regions[tracker.region].is_allocated(tracker.page_index, tracker.page_order)) {
            return std::unexpected(DatabaseError(StorageError::corrupted(fmt::format(
                "the allocator state holds the region tracker page {} as free", tracker.to_string()))));
        }
        allocators.emplace(std::move(*loaded));
    }

    return std::shared_ptr<PageManager>(
        new PageManager(std::move(storage), State{std::move(header), std::move(*allocators)}, needs_recovery));
}

// Copies the sizes that page lookups need out of the header, so range_of and in_file run without
// state_lock_. Only the layout length changes later, through set_layout_len.
PageManager::PageManager(std::unique_ptr<CachedFile> storage, State state, bool needs_recovery)
    : storage_(std::move(storage)),
      state_(std::move(state)),
      needs_recovery_(needs_recovery),
      page_size_(state_.header.page_size),
      region_size_(state_.header.layout().full_region_layout().len()),
      region_header_size_(state_.header.layout().full_region_layout().data_section_start()),
      region_max_data_pages_(state_.header.region_max_data_pages),
      layout_len_(state_.header.layout().len()) {}

PageManager::~PageManager() { close(); }

// Writes out the allocator state and marks the file clean. It does nothing while an exception
// unwinds or when recovery is needed, which leaves the header dirty so the next open repairs. The
// tracker page is freed and then claimed again by allocate_region_tracker_page, which keeps it
// when it is still a free block large enough, and moves it otherwise. Any failing step returns
// early with the file still marked dirty.
void PageManager::close() {
    if (std::uncaught_exceptions() > 0 || needs_recovery()) return;
    PageNumber tracker;
    {
        std::lock_guard l(state_lock_);
        tracker = state_.header.region_tracker;
    }
    if (!free(tracker)) return;
    if (!allocate_region_tracker_page()) return;
    std::lock_guard l(state_lock_);
    if (!state_.allocators.flush_to(state_.header.region_tracker, state_.header.layout(), *storage_)) return;
    if (!storage_->flush(false)) return;
    // The flag is read again because calls made since the start, such as a failed resize while
    // moving the tracker, may have set it. The clean header goes out only after the allocator
    // state was flushed.
    if (!needs_recovery()) {
        state_.header.recovery_required = false;
        if (write_header_locked(state_.header)) (void)storage_->flush(false);
    }
}

// ---- page access -----------------------------------------------------------

AddressRange PageManager::range_of(PageNumber page) const {
    // The offset comes from the region, the index and the cached region sizes. The length is
    // 2^order pages.
    return AddressRange{page.file_offset(region_size_, region_header_size_, page_size_),
                        page.page_size_bytes(page_size_)};
}

// A page is in the file when its order is not above MAX_MAX_ORDER, its block ends within a
// region's data pages, and its bytes end before the layout length. For example, index 3 of order 2
// ends (3 + 1) << 2 = 16 pages into its region.
bool PageManager::in_file(PageNumber page) const {
    if (page.page_order > MAX_MAX_ORDER) return false;
    if (((uint64_t{page.page_index} + 1) << page.page_order) > region_max_data_pages_) return false;
    const AddressRange r = range_of(page);
    // The acquire load pairs with the release store in set_layout_len, so pages added by growth
    // are admitted only after the file was resized.
    return r.start + r.len <= layout_len_.load(std::memory_order_acquire);
}

std::expected<void, StorageError> PageManager::check_in_file(PageNumber page) const {
    if (in_file(page)) [[likely]] return {};
    return std::unexpected(StorageError::corrupted(
        fmt::format("page {} lies outside the file's regions", page.to_string())));
}

std::expected<SharedPage, StorageError> PageManager::get_page(PageNumber page) const {
    return get_page_with_hint(page, PageHint::Normal);
}

// Each read is bounds-checked against the current layout first, so a damaged page number in a tree
// yields a corruption error rather than a read outside the regions.
std::expected<SharedPage, StorageError> PageManager::get_page_with_hint(PageNumber page, PageHint hint) const {
    if (auto ok = check_in_file(page); !ok) return std::unexpected(ok.error());
    const AddressRange r = range_of(page);
    auto bytes = storage_->read(r.start, r.len, hint);
    if (!bytes) return std::unexpected(bytes.error());
    return SharedPage(std::move(*bytes), page);
}

// Writes get the same bounds check, so a damaged page number cannot direct a write outside the
// regions.
std::expected<MutablePage, StorageError> PageManager::get_page_mut(PageNumber page) {
    if (auto ok = check_in_file(page); !ok) return std::unexpected(ok.error());
    const AddressRange r = range_of(page);
    auto writable = storage_->write(r.start, r.len, false);
    if (!writable) return std::unexpected(writable.error());
    return MutablePage(std::move(*writable), page);
}

// ---- allocation ------------------------------------------------------------

uint8_t PageManager::order_for(size_t bytes) const {
    // Bytes are rounded up to whole pages. 5000 bytes at 4096-byte pages make 2 pages, which is
    // order 1; zero bytes give order 0.
    const uint64_t pages = (uint64_t{bytes} + page_size_ - 1) / page_size_;
    return order_for_pages(pages);
}

// Asks the tracker for a region that may have a free block of the order, then tries that region's
// allocator. Because the tracker can be wrong, each region that fails is marked full and the
// search repeats. It stops when a block is found or the tracker names no region. The caller holds
// state_lock_.
std::optional<PageNumber> PageManager::find_block(State& s, uint8_t order) {
    while (true) {
        auto region = s.allocators.region_tracker.find_free(order);
        if (!region) return std::nullopt;
        if (*region >= s.allocators.region_allocators.size()) {
            // The tracker is a hint, and one read from a file may name
            // regions the file no longer has: they have no room.
            s.allocators.region_tracker.mark_full(0, *region);
            continue;
        }
        if (auto index = s.allocators.region_allocators[*region].alloc(order)) {
            return PageNumber{*region, *index, order};
        }
        s.allocators.region_tracker.mark_full(order, *region);
    }
}

// Grows the file so that a block of the order fits. The allocators, the header layout and
// layout_len_ change only after the file has been resized.
std::expected<void, StorageError> PageManager::grow(State& s, uint8_t order) {
    const DatabaseLayout old_layout = s.header.layout();
    const uint64_t required = (uint64_t{1} << order) * page_size_;
    const uint64_t full = old_layout.full_region_layout().usable_bytes();
    const uint64_t full_regions = old_layout.num_full_regions();
    const uint64_t trailing =
        old_layout.trailing_region_layout() ? old_layout.trailing_region_layout()->usable_bytes() : 0;
    const uint64_t usable = full_regions * full + trailing;
    // The wanted size counts usable data bytes, not file bytes; calculate turns it into regions.
    uint64_t wanted;
    // Before the first full region exists, the usable size at least doubles. With 1 MiB usable and
    // a 4-page request of 16384 bytes, max(2 MiB, 1 MiB + 32 KiB) = 2 MiB.
    if (full_regions == 0) {
        wanted = std::max(2 * usable, usable + 2 * required);
    } else if (!old_layout.trailing_region_layout()) {
        // With only full regions, one more full region is added.
        wanted = (full_regions + 1) * full;
    } else if (2 * required < full - trailing) {
        // A trailing region is filled up to a full region when twice the request fits in its
        // missing room. Otherwise a full region is added beyond it as well.
        wanted = (full_regions + 1) * full;
    } else {
        wanted = (full_regions + 2) * full;
    }
    const DatabaseLayout layout = DatabaseLayout::calculate(wanted, region_max_data_pages_, page_size_);
    SLV_ASSERT(layout.len() >= old_layout.len(), "growing the file made it shorter");
    // A failed resize leaves the in-memory layout unchanged but marks the manager as needing
    // recovery.
    if (auto r = storage_->resize(layout.len()); !r) {
        needs_recovery_.store(true, std::memory_order_release);
        return r;
    }
    // The allocators and the published length grow only once the file is long enough, so in_file
    // never admits pages past the file's end.
    s.allocators.resize_to(layout);
    s.header.set_layout(layout);
    set_layout_len(layout);
    return {};
}

void PageManager::set_layout_len(const DatabaseLayout& layout) {
    layout_len_.store(layout.len(), std::memory_order_release);
}

// Rounds the request to a block order, finds a block or grows the file once and retries, records
// transactional blocks as uncommitted, and returns the block writable from the cache.
std::expected<MutablePage, StorageError> PageManager::allocate(size_t bytes, bool transactional, bool zeroed) {
    const uint8_t order = order_for(bytes);
    std::lock_guard l(state_lock_);
    const uint8_t max_order = state_.allocators.region_allocators.front().get_max_order();
    if (order > max_order) {
        // Larger than a whole region: no growth of the file can hold it.
        return std::unexpected(StorageError::value_too_large(bytes));
    }
    auto page = find_block(state_, order);
    if (!page) {
        if (auto g = grow(state_, order); !g) return std::unexpected(g.error());
        page = find_block(state_, order);
        SLV_ASSERT(page.has_value(), "no free block right after growing the file");
    }
    // Transactional blocks go into both sets. Rollback frees the first set, and the second
    // survives non-durable commits until a durable one. try_emplace leaves an existing entry
    // unchanged.
    if (transactional) {
        std::lock_guard a(allocated_lock_);
        allocated_since_commit_.try_emplace(page->to_u64(), *page);
        allocated_since_durable_commit_.try_emplace(page->to_u64(), *page);
    }
    const AddressRange r = range_of(*page);
    auto writable = storage_->write(r.start, r.len, true, zeroed);
    if (!writable) return std::unexpected(writable.error());
    return MutablePage(std::move(*writable), *page);
}

// A page is keyed by its 64-bit form only when that form maps back to the same page. Otherwise no
// key is returned, so such a page never matches another page's entry.
std::optional<uint64_t> PageManager::uncommitted_key(PageNumber page) {
    const uint64_t key = page.to_u64();
    if (PageNumber::from_u64(key) != page) return std::nullopt;
    return key;
}

// Returns, in ascending order, the positions in pages of those allocated since the last commit,
// all read under one hold of allocated_lock_.
std::vector<size_t> PageManager::uncommitted_among(std::span<const PageNumber> pages) const {
    std::vector<size_t> out;
    std::lock_guard l(allocated_lock_);
    for (size_t i = 0; i < pages.size(); ++i) {
        const auto key = uncommitted_key(pages[i]);
        if (key && allocated_since_commit_.contains(*key)) out.push_back(i);
    }
    return out;
}

bool PageManager::uncommitted(PageNumber page) const {
    std::lock_guard l(allocated_lock_);
    const auto key = uncommitted_key(page);
    return key && allocated_since_commit_.contains(*key);
}

// Returns a block to its region's allocator and the tracker, then drops its cached bytes and any
// pending write, so neither lands on the page's next owner. A block still checked out of the cache
// is refused before any allocator change.
std::expected<void, StorageError> PageManager::release(PageNumber page) {
    const AddressRange checked = range_of(page);
    if (storage_->checked_out(checked.start)) {
        // Only a damaged allocator state hands out a page that is still in
        // use: its new owner is writing it, so it stays allocated.
        return std::unexpected(StorageError::corrupted(
            fmt::format("page {} is in use twice: it was freed while it is being written", page.to_string())));
    }
    std::lock_guard l(state_lock_);
    auto& allocators = state_.allocators.region_allocators;
    if (page.region >= allocators.size()) {
        return std::unexpected(StorageError::corrupted(
            fmt::format("freed page {} lies outside the file's regions", page.to_string())));
    }
    if (auto r = allocators[page.region].free(page.page_index, page.page_order); !r) {
        return std::unexpected(StorageError::corrupted(
            fmt::format("page {}: {}", page.to_string(), r.error().corruption_message())));
    }
    state_.allocators.region_tracker.mark_free(page.page_order, page.region);
    const AddressRange range = range_of(page);
    storage_->invalidate_cache(range.start, range.len);
    storage_->cancel_pending_write(range.start);
    return {};
}

// Removes the page from both uncommitted sets before releasing it, so a later rollback does not
// free it a second time.
std::expected<void, StorageError> PageManager::free(PageNumber page) {
    {
        std::lock_guard l(allocated_lock_);
        if (const auto key = uncommitted_key(page)) {
            allocated_since_commit_.erase(*key);
            allocated_since_durable_commit_.erase(*key);
        }
    }
    return release(page);
}

bool PageManager::allocated_since_durable_commit(PageNumber page) const {
    std::lock_guard l(allocated_lock_);
    const auto key = uncommitted_key(page);
    return key && allocated_since_durable_commit_.contains(*key);
}

// Frees the page only when it was allocated since the last commit, and returns whether it was.
// Pages of earlier commits give false and stay allocated.
bool PageManager::free_if_uncommitted(PageNumber page) {
    {
        std::lock_guard l(allocated_lock_);
        const auto key = uncommitted_key(page);
        if (!key || !allocated_since_commit_.erase(*key)) return false;
        allocated_since_durable_commit_.erase(*key);
    }
    // A page that cannot be released is one a damaged allocator state handed
    // out twice; it stays allocated (the next repair reclaims it if unused).
    (void)release(page);
    return true;
}

// Records a page as allocated only when it is a free block of its region. A page outside the
// regions, of too high an order, or not free there is reported as corruption.
std::expected<void, StorageError> PageManager::mark_page_allocated(PageNumber page) {
    std::lock_guard l(state_lock_);
    auto& allocators = state_.allocators.region_allocators;
    if (page.region >= allocators.size() || page.page_order > allocators[page.region].get_max_order() ||
        !allocators[page.region].is_free_block(page.page_index, page.page_order)) {
        return std::unexpected(StorageError::corrupted(fmt::format(
            "page {} is referenced twice or lies outside its region", page.to_string())));
    }
    allocators[page.region].record_alloc(page.page_index, page.page_order);
    return {};
}

// Gives the region tracker a page. If the page the header names is still a free block large enough
// for the serialized tracker, it is recorded as allocated in place and the header is left alone.
// Otherwise a new block is allocated non-transactionally, so commits and rollbacks ignore it, and
// the header naming it is written and flushed.
std::expected<void, StorageError> PageManager::allocate_region_tracker_page() {
    std::unique_lock l(state_lock_);
    const uint64_t tracker_len = state_.allocators.region_tracker.serialized_len();
    const PageNumber current = state_.header.region_tracker;
    auto& allocators = state_.allocators.region_allocators;
    const bool usable = current.region < allocators.size() &&
                        current.page_order <= allocators[current.region].get_max_order() &&
                        allocators[current.region].is_free_block(current.page_index, current.page_order) &&
                        current.page_size_bytes(page_size_) >= tracker_len;
    if (usable) {
        allocators[current.region].record_alloc(current.page_index, current.page_order);
        return {};
    }
    // allocate takes state_lock_ itself, so the lock is dropped around the call. The writable page
    // goes out of scope before the lock is taken again.
    l.unlock();
    PageNumber moved;
    {
        auto page = allocate(tracker_len, false);
        if (!page) return std::unexpected(page.error());
        moved = page->get_page_number();
    }
    l.lock();
    state_.header.region_tracker = moved;
    if (auto w = write_header_locked(state_.header); !w) return w;
    return storage_->flush(false);
}

std::expected<void, StorageError> PageManager::write_header(const DatabaseHeader& header) {
    return write_header_locked(header);
}

// Fills the header page in the write cache; nothing reaches the disk until a flush.
std::expected<void, StorageError> PageManager::write_header_locked(const DatabaseHeader& header) {
    auto page = storage_->write(0, DB_HEADER_SIZE, true);
    if (!page) return std::unexpected(page.error());
    auto bytes = header.to_bytes(true);
    auto mem = page->mem_mut();
    SLV_ASSERT(mem.size() == bytes.size(), "header page image is not 320 bytes");
    std::memcpy(mem.data(), bytes.data(), bytes.size());
    return {};
}

// ---- commits ---------------------------------------------------------------

std::expected<void, StorageError> PageManager::commit(std::optional<TreeRoot> user_root,
                                                      std::optional<TreeRoot> system_root,
                                                      std::optional<TreeRoot> freed_root,
                                                      TransactionId transaction_id, bool eventual,
                                                      bool two_phase) {
    SLV_ASSERT(!needs_recovery(), "commit while the file needs recovery");
    // Before writing, the last region is shrunk when at least half its pages are free at its end.
    // A wholly free last region is dropped when another region remains; otherwise half the free
    // tail is cut. For example, with 1048576 pages and 600000 free at the end, 300000 are cut; a
    // single region of 10 wholly free pages loses 5.
    bool shrunk = false;
    std::optional<DatabaseHeader> copy;
    {
        std::lock_guard l(state_lock_);
        const DatabaseLayout old_layout = state_.header.layout();
        const uint32_t last = old_layout.num_regions() - 1;
        const BuddyAllocator& a = state_.allocators.region_allocators[last];
        const uint32_t n = a.len();
        const uint32_t trailing = a.trailing_free_pages();
        if (trailing >= n / 2) {
            const uint32_t reduce = (trailing == n && old_layout.num_regions() >= 2) ? trailing : trailing / 2;
            if (reduce > 0) {
                DatabaseLayout layout = old_layout;
                layout.reduce_last_region(reduce);
                state_.allocators.resize_to(layout);
                SLV_ASSERT(layout.len() <= old_layout.len(), "shrinking the file made it longer");
                state_.header.set_layout(layout);
                set_layout_len(layout);
                shrunk = true;
            }
        }
        copy = state_.header;
    }
    // The file writes and syncs run on a copy without `state`, so readers
    // keep reading the old latest commit meanwhile.
    DatabaseHeader& header = *copy;
    // Kept so that a non-durable commit changing the live secondary slot during this write is
    // caught below.
    const TransactionId previous_secondary = header.secondary().transaction_id;
    CommitSlot& slot = header.secondary_mut();
    slot.user_root = user_root;
    slot.system_root = system_root;
    slot.freed_root = freed_root;
    slot.transaction_id = transaction_id;

    // The new commit goes into the secondary slot and is written. With two_phase it is flushed
    // before the slots are swapped, so the header never names as primary a slot whose contents
    // were not yet durable. The swapped header is then written and flushed, and any failure marks
    // the manager as needing recovery.
    auto durable = [&]() -> std::expected<void, StorageError> {
        if (auto w = write_header_locked(header); !w) return w;
        if (two_phase) {
            if (auto f = storage_->flush(eventual); !f) return f;
        }
        header.swap_primary_slot();
        header.two_phase_commit = two_phase;
        if (auto w = write_header_locked(header); !w) return w;
        return storage_->flush(eventual);
    }();
    if (!durable) {
        needs_recovery_.store(true, std::memory_order_release);
        return durable;
    }
    bool shrink_failed = false;
    if (shrunk) {
        // The new header is durable: the commit stands even when the file
        // cannot be cut. The longer file is taken as it is at the next open,
        // and nothing more is written until then.
        shrink_failed = !storage_->resize(header.layout().len());
    }
    {
        // Once the commit is durable, no page counts as uncommitted any more, including those kept
        // across non-durable commits.
        std::lock_guard a(allocated_lock_);
        allocated_since_commit_.clear();
        allocated_since_durable_commit_.clear();
    }
    {
        std::lock_guard l(state_lock_);
        SLV_ASSERT(state_.header.secondary().transaction_id == previous_secondary,
                   "the secondary commit slot changed during a commit");
        state_.header = header;
        // The durable commit now sits in the primary slot, so readers stop reading the secondary
        // one.
        read_from_secondary_.store(false, std::memory_order_release);
    }
    // Set only after the header is installed: the commit stands, but nothing more may be written
    // until the next open.
    if (shrink_failed) needs_recovery_.store(true, std::memory_order_release);
    return {};
}

std::expected<void, StorageError> PageManager::non_durable_commit(std::optional<TreeRoot> user_root,
                                                                  std::optional<TreeRoot> system_root,
                                                                  std::optional<TreeRoot> freed_root,
                                                                  TransactionId transaction_id) {
    SLV_ASSERT(!needs_recovery(), "non-durable commit while the file needs recovery");
    {
        // Only the set since the last commit is cleared. Pages of a non-durable commit must still
        // count as allocated since the last durable commit.
        std::lock_guard a(allocated_lock_);
        allocated_since_commit_.clear();
    }
    // Buffered writes are passed to the file without a sync. The commit is recorded only in
    // memory, in the secondary slot, which readers then use through read_from_secondary_.
    if (auto f = storage_->flush_write_buffer(); !f) return f;
    std::lock_guard l(state_lock_);
    CommitSlot& slot = state_.header.secondary_mut();
    slot.user_root = user_root;
    slot.system_root = system_root;
    slot.freed_root = freed_root;
    slot.transaction_id = transaction_id;
    read_from_secondary_.store(true, std::memory_order_release);
    return {};
}

// Undoes every allocation since the last commit. Each block is freed in its allocator and the
// tracker, its cached and pending bytes are dropped, and it leaves the durable set too. A block
// that fails to free raises a panic through the assertion.
void PageManager::rollback_uncommitted_writes() {
    SLV_ASSERT(!needs_recovery(), "rollback while the file needs recovery");
    std::lock_guard l(state_lock_);
    std::lock_guard a(allocated_lock_);
    allocated_since_commit_.for_each([&](uint64_t, const PageNumber& page) {
        state_.allocators.region_tracker.mark_free(page.page_order, page.region);
        auto r = state_.allocators.region_allocators[page.region].free(page.page_index, page.page_order);
        SLV_ASSERT(r.has_value(), "an uncommitted page was not allocated in its region");
        const AddressRange range = range_of(page);
        storage_->invalidate_cache(range.start, range.len);
        storage_->cancel_pending_write(range.start);
        allocated_since_durable_commit_.erase(page.to_u64());
    });
    allocated_since_commit_.clear();
}

// ---- the latest commit -----------------------------------------------------

const CommitSlot& PageManager::latest_slot(const State& s) const {
    // After a non-durable commit, the latest commit stays in the secondary slot until the next
    // durable commit.
    return read_from_secondary_.load(std::memory_order_acquire) ? s.header.secondary() : s.header.primary();
}

std::optional<TreeRoot> PageManager::get_data_root() const {
    std::lock_guard l(state_lock_);
    return latest_slot(state_).user_root;
}

std::optional<TreeRoot> PageManager::get_system_root() const {
    std::lock_guard l(state_lock_);
    return latest_slot(state_).system_root;
}

std::optional<TreeRoot> PageManager::get_freed_root() const {
    std::lock_guard l(state_lock_);
    return latest_slot(state_).freed_root;
}

std::expected<TransactionId, StorageError> PageManager::get_last_committed_transaction_id() const {
    std::lock_guard l(state_lock_);
    return latest_slot(state_).transaction_id;
}

// ---- recovery --------------------------------------------------------------

bool PageManager::closed_uncleanly() const {
    std::lock_guard l(state_lock_);
    return state_.header.recovery_required;
}

// Writes and flushes a dirty header before any change, so a crash while writing leads to recovery
// at the next open.
std::expected<void, StorageError> PageManager::begin_writable() {
    std::lock_guard l(state_lock_);
    SLV_ASSERT(!state_.header.recovery_required, "file opened for writing while it needs recovery");
    state_.header.recovery_required = true;
    if (auto w = write_header_locked(state_.header); !w) return w;
    return storage_->flush(false);
}

bool PageManager::used_two_phase_commit() const {
    std::lock_guard l(state_lock_);
    return state_.header.two_phase_commit;
}

// Makes the secondary slot primary, for when the primary commit is found unusable.
void PageManager::repair_primary_corrupted() {
    std::lock_guard l(state_lock_);
    state_.header.swap_primary_slot();
}

// Replaces the allocators with a newly built state for the layout, in which mark_page_allocated
// then records each page in use.
void PageManager::begin_repair() {
    std::lock_guard l(state_lock_);
    state_.allocators = Allocators(state_.header.layout());
}

// Claims a tracker page, writes the rebuilt allocator state, and flushes it before the clean
// header. The in-memory recovery flag is cleared after the last flush, whatever that flush
// returned.
std::expected<void, StorageError> PageManager::end_repair() {
    if (auto t = allocate_region_tracker_page(); !t) return t;
    std::lock_guard l(state_lock_);
    if (auto f = state_.allocators.flush_to(state_.header.region_tracker, state_.header.layout(), *storage_); !f) {
        return f;
    }
    // The rebuilt state is on the disk before a header says it may be
    // trusted: writes of one sync land in any order, and a cut in it could
    // keep the clean header without the region headers it vouches for.
    if (auto f = storage_->flush(false); !f) return f;
    state_.header.recovery_required = false;
    if (auto w = write_header_locked(state_.header); !w) return w;
    auto result = storage_->flush(false);
    needs_recovery_.store(false, std::memory_order_release);
    return result;
}

// ---- diagnostics -----------------------------------------------------------

DatabaseHeader PageManager::header() const {
    std::lock_guard l(state_lock_);
    return state_.header;
}

DatabaseLayout PageManager::layout() const {
    std::lock_guard l(state_lock_);
    return state_.header.layout();
}

Allocators PageManager::allocators() const {
    std::lock_guard l(state_lock_);
    return state_.allocators;
}

size_t PageManager::uncommitted_count() const {
    std::lock_guard l(allocated_lock_);
    return allocated_since_commit_.size();
}

}  // namespace tulm

// ---- the allocator state of a quick-repair commit ----------------------------

namespace tulm {

// Returns the region count and the tracker's serialized size, read under one lock.
// allocator_state_to_store refuses when the region count has changed since.
std::pair<uint32_t, size_t> PageManager::allocator_state_shape() const {
    std::lock_guard l(state_lock_);
    return {state_.header.layout().num_regions(), state_.allocators.region_tracker.serialized_len()};
}

// Snapshots the allocator state as bytes with the tracker page shown free, then marks that page
// allocated again. It returns no value when the region count differs from the one given. The lock
// is released between free and mark_page_allocated, and the assertion fails if another allocation
// took the page in that gap.
std::expected<std::optional<AllocatorStateBytes>, StorageError> PageManager::allocator_state_to_store(
    uint32_t regions) {
    PageNumber tracker_page;
    {
        std::lock_guard l(state_lock_);
        if (regions != state_.header.layout().num_regions()) return std::nullopt;
        tracker_page = state_.header.region_tracker;
    }
    // The stored state shows the tracker page free: the page that holds the
    // tracker after a quick repair is chosen again then. A tracker page that
    // this transaction allocated for a tree means the allocator state was
    // damaged; freeing it would pull the page from under that tree.
    if (uncommitted(tracker_page)) {
        return std::unexpected(StorageError::corrupted(fmt::format(
            "the region tracker page {} was handed out as a page of a tree", tracker_page.to_string())));
    }
    if (auto f = free(tracker_page); !f) return std::unexpected(f.error());
    AllocatorStateBytes state;
    {
        std::lock_guard l(state_lock_);
        // The first regions allocators are stored; regions was checked above to equal the layout's
        // region count.
        for (uint32_t i = 0; i < regions; ++i) state.regions.push_back(state_.allocators.region_allocators[i].to_bytes());
        state.tracker = state_.allocators.region_tracker.to_bytes();
    }
    auto marked = mark_page_allocated(tracker_page);
    SLV_ASSERT(marked.has_value(), "the region tracker page was taken while the allocator state was read");
    return state;
}

// Installs an allocator state read back from storage. Every region must have the file's page
// capacity, there must be at least one region, and the tracker must cover them all. The state is
// then fitted to the current layout, which is refused when it would drop pages in use.
std::expected<void, StorageError> PageManager::load_allocator_state(RegionTracker tracker,
                                                                   std::vector<BuddyAllocator> regions) {
    for (size_t i = 0; i < regions.size(); ++i) {
        if (regions[i].capacity() != region_max_data_pages_) {
            return std::unexpected(StorageError::corrupted(fmt::format(
                "allocator_state region {} has a capacity of {} pages, the file {}", i, regions[i].capacity(),
                region_max_data_pages_)));
        }
    }
    if (regions.empty()) return std::unexpected(StorageError::corrupted("allocator_state holds no regions"));
    if (tracker.len() < regions.size()) {
        return std::unexpected(StorageError::corrupted(fmt::format(
            "allocator_state region tracker of {} regions for {} regions", tracker.len(), regions.size())));
    }
    {
        std::lock_guard l(state_lock_);
        Allocators loaded(std::move(tracker), std::move(regions));
        const DatabaseLayout layout = state_.header.layout();
        if (!loaded.can_resize_to(layout)) {
            return std::unexpected(StorageError::corrupted(
                "allocator_state does not fit the file's regions: pages it would drop are in use"));
        }
        loaded.resize_to(layout);
        state_.allocators = std::move(loaded);
    }
    // The stored state shows the tracker page free, so a tracker page is claimed again here, in
    // place when it is still usable.
    if (auto t = allocate_region_tracker_page(); !t) return t;
    {
        std::lock_guard l(state_lock_);
        // Only the in-memory header is marked clean; the flag reaches the file with the next
        // header write.
        state_.header.recovery_required = false;
    }
    needs_recovery_.store(false, std::memory_order_release);
    return {};
}

}  // namespace tulm
