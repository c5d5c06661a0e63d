/*
 * Parses and writes the 320-byte database header and its two 128-byte commit slots at fixed
 * little-endian offsets. Each slot holds up to three tree roots and a transaction id, sealed by an
 * XXH3-128 checksum (seed 0) over its first 112 bytes. Parsing reports a bad magic number or a
 * checksum mismatch in `HeaderRepairInfo` and fails only on a slot version it cannot read.
 * `check_layout_fields` must succeed before `layout` turns the stored counts into a
 * `DatabaseLayout`. `pick_primary_slot` then uses the repair info to settle which slot is primary.
 */
#include "tulm/page_store/header.hpp"

#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "platform/panic.hpp"
#include "tulm/base/endian.hpp"

namespace tulm {

namespace {

// Header field offsets.
constexpr size_t GOD_BYTE = 9;
constexpr size_t PAGE_SIZE = 12;
constexpr size_t REGION_HEADER_PAGES = 16;
constexpr size_t REGION_MAX_DATA_PAGES = 20;
constexpr size_t NUM_FULL_REGIONS = 24;
constexpr size_t TRAILING_REGION_DATA_PAGES = 28;
constexpr size_t REGION_TRACKER = 32;
// Each slot is `CommitSlot::SIZE` (128) bytes, so slot 0 spans 64..191 and slot 1 spans 192..319,
// ending exactly at `DB_HEADER_SIZE`.
constexpr size_t SLOT_0 = 64;
constexpr size_t SLOT_1 = 192;

// Only these three bits are read; bits 3-7 are dropped on parse and written as zero.
constexpr uint8_t PRIMARY_BIT = 1;
constexpr uint8_t RECOVERY_REQUIRED_BIT = 2;
constexpr uint8_t TWO_PHASE_COMMIT_BIT = 4;

// Commit slot field offsets.
constexpr size_t VERSION = 0;
// One presence byte per root at 1..3, bytes 4..7 zero, 32-byte roots at 8, 40 and 72 (ending at
// 104), the transaction id at 104..111 and the checksum at 112..127.
constexpr size_t USER_ROOT_PRESENT = 1;
constexpr size_t SYSTEM_ROOT_PRESENT = 2;
constexpr size_t FREED_ROOT_PRESENT = 3;
constexpr size_t USER_ROOT = 8;
constexpr size_t SYSTEM_ROOT = 40;
constexpr size_t FREED_ROOT = 72;
constexpr size_t TRANSACTION_ID = 104;
constexpr size_t SLOT_CHECKSUM = 112;

}  // namespace

// ---- TreeRoot --------------------------------------------------------------

void TreeRoot::write_to(uint8_t* out) const {
    // Page number at +0, the 128-bit checksum at +8 with its low 64 bits first, the entry count at
    // +24, filling `TreeRoot::serialized_size` (32) bytes.
    store_le64(out, root.to_u64());
    store_le128(out + 8, checksum);
    store_le64(out + 24, length);
}

std::array<uint8_t, 32> TreeRoot::to_bytes() const {
    std::array<uint8_t, 32> out;
    write_to(out.data());
    return out;
}

TreeRoot TreeRoot::from_bytes(const uint8_t* bytes) {
    return TreeRoot{PageNumber::from_u64(load_le64(bytes)), load_le128(bytes + 8), load_le64(bytes + 24)};
}

// ---- CommitSlot ------------------------------------------------------------

std::expected<std::pair<CommitSlot, bool>, DatabaseError> CommitSlot::from_bytes(
    std::span<const uint8_t, SIZE> bytes) {
    // The version is checked before the checksum, so a damaged version byte yields an error rather
    // than a corrupted flag. Version 1 asks for an upgrade, and every other value except
    // `FILE_FORMAT_VERSION` is a corruption error.
    const uint8_t version = bytes[VERSION];
    if (version == 1) return std::unexpected(DatabaseError::upgrade_required(1));
    if (version != FILE_FORMAT_VERSION) {
        return std::unexpected(DatabaseError(StorageError::corrupted(
            fmt::format("Expected file format version <= {}, found {}", FILE_FORMAT_VERSION, version))));
    }
    const Checksum stored = load_le128(bytes.data() + SLOT_CHECKSUM);
    // A mismatch does not stop parsing. All fields are still decoded and returned next to the
    // flag, and the caller decides whether to use the slot.
    const bool corrupted = xxh3_128_with_seed(bytes.data(), SLOT_CHECKSUM, 0) != stored;

    CommitSlot slot;
    slot.version = version;
    // Any non-zero presence byte means present; the root bytes behind a zero presence byte are
    // never read.
    auto root_at = [&](size_t flag, size_t offset) -> std::optional<TreeRoot> {
        if (bytes[flag] == 0) return std::nullopt;
        return TreeRoot::from_bytes(bytes.data() + offset);
    };
    slot.user_root = root_at(USER_ROOT_PRESENT, USER_ROOT);
    slot.system_root = root_at(SYSTEM_ROOT_PRESENT, SYSTEM_ROOT);
    slot.freed_root = root_at(FREED_ROOT_PRESENT, FREED_ROOT);
    slot.transaction_id = TransactionId(load_le64(bytes.data() + TRANSACTION_ID));
    return std::pair{slot, corrupted};
}

std::array<uint8_t, CommitSlot::SIZE> CommitSlot::to_bytes() const {
    SLV_ASSERT(version == FILE_FORMAT_VERSION, "only the current file format version is written");
    // Zero-initialised so the bytes of absent roots and the spare bytes 4..7 are zero, and they
    // are zero under the checksum as well.
    std::array<uint8_t, SIZE> out{};
    out[VERSION] = version;
    auto put = [&](const std::optional<TreeRoot>& root, size_t flag, size_t offset) {
        if (!root) return;
        out[flag] = 1;
        root->write_to(out.data() + offset);
    };
    put(user_root, USER_ROOT_PRESENT, USER_ROOT);
    put(system_root, SYSTEM_ROOT_PRESENT, SYSTEM_ROOT);
    put(freed_root, FREED_ROOT_PRESENT, FREED_ROOT);
    store_le64(out.data() + TRANSACTION_ID, transaction_id.value);
    // Written last, because it covers all 112 bytes before it, including the version and presence
    // bytes.
    store_le128(out.data() + SLOT_CHECKSUM, xxh3_128_with_seed(out.data(), SLOT_CHECKSUM, 0));
    return out;
}

// ---- DatabaseHeader --------------------------------------------------------

DatabaseHeader::DatabaseHeader(const DatabaseLayout& layout, PageNumber tracker)
    : two_phase_commit(true), region_tracker(tracker) {
    page_size = layout.full_region_layout().page_size();
    region_header_pages = layout.full_region_layout().header_pages();
    region_max_data_pages = layout.full_region_layout().num_pages();
    set_layout(layout);
}

std::expected<std::pair<DatabaseHeader, HeaderRepairInfo>, DatabaseError> DatabaseHeader::from_bytes(
    std::span<const uint8_t, DB_HEADER_SIZE> bytes) {
    HeaderRepairInfo info;
    // A mismatch is only recorded. Parsing continues, so a header written with `include_magic ==
    // false` still reads back.
    info.invalid_magic_number = std::memcmp(bytes.data(), MAGICNUMBER.data(), MAGICNUMBER.size()) != 0;

    DatabaseHeader h;
    const uint8_t god = bytes[GOD_BYTE];
    // Masking with bit 0 keeps `primary_slot` at 0 or 1 whatever the byte holds, which `primary()`
    // and `secondary()` rely on as array indices.
    h.primary_slot = god & PRIMARY_BIT;
    h.recovery_required = (god & RECOVERY_REQUIRED_BIT) != 0;
    h.two_phase_commit = (god & TWO_PHASE_COMMIT_BIT) != 0;
    h.page_size = load_le32(bytes.data() + PAGE_SIZE);
    h.region_header_pages = load_le32(bytes.data() + REGION_HEADER_PAGES);
    h.region_max_data_pages = load_le32(bytes.data() + REGION_MAX_DATA_PAGES);
    h.num_full_regions = load_le32(bytes.data() + NUM_FULL_REGIONS);
    h.trailing_region_data_pages = load_le32(bytes.data() + TRAILING_REGION_DATA_PAGES);
    h.region_tracker = PageNumber::from_u64(load_le64(bytes.data() + REGION_TRACKER));

    // A version error in either slot fails the whole header; slot 0 is checked first, so its error
    // is the one returned.
    auto slot0 = CommitSlot::from_bytes(bytes.subspan<SLOT_0, CommitSlot::SIZE>());
    if (!slot0) return std::unexpected(slot0.error());
    auto slot1 = CommitSlot::from_bytes(bytes.subspan<SLOT_1, CommitSlot::SIZE>());
    if (!slot1) return std::unexpected(slot1.error());
    h.slots[0] = slot0->first;
    h.slots[1] = slot1->first;
    const bool corrupted[2] = {slot0->second, slot1->second};
    // The flags are stored relative to the primary slot, not the physical slot. With `primary_slot
    // == 1`, a bad slot 1 sets `primary_corrupted`.
    info.primary_corrupted = corrupted[h.primary_slot];
    info.secondary_corrupted = corrupted[h.primary_slot ^ 1];
    return std::pair{h, info};
}

std::array<uint8_t, DB_HEADER_SIZE> DatabaseHeader::to_bytes(bool include_magic) const {
    SLV_ASSERT(primary_slot <= 1, "primary slot index must be 0 or 1");
    std::array<uint8_t, DB_HEADER_SIZE> out{};
    // Without the magic number the first 9 bytes stay zero, and parsing then sets
    // `invalid_magic_number`.
    if (include_magic) std::memcpy(out.data(), MAGICNUMBER.data(), MAGICNUMBER.size());
    out[GOD_BYTE] = static_cast<uint8_t>(primary_slot | (recovery_required ? RECOVERY_REQUIRED_BIT : 0) |
                                         (two_phase_commit ? TWO_PHASE_COMMIT_BIT : 0));
    store_le32(out.data() + PAGE_SIZE, page_size);
    store_le32(out.data() + REGION_HEADER_PAGES, region_header_pages);
    store_le32(out.data() + REGION_MAX_DATA_PAGES, region_max_data_pages);
    store_le32(out.data() + NUM_FULL_REGIONS, num_full_regions);
    store_le32(out.data() + TRAILING_REGION_DATA_PAGES, trailing_region_data_pages);
    store_le64(out.data() + REGION_TRACKER, region_tracker.to_u64());
    // `CommitSlot::to_bytes` asserts the current version, so a header holding a slot of any other
    // version cannot be written.
    auto s0 = slots[0].to_bytes();
    auto s1 = slots[1].to_bytes();
    std::memcpy(out.data() + SLOT_0, s0.data(), s0.size());
    std::memcpy(out.data() + SLOT_1, s1.data(), s1.size());
    return out;
}

std::expected<void, StorageError> DatabaseHeader::check_layout_fields() const {
    auto bad = [](std::string what) {
        return std::unexpected(StorageError::corrupted("file header: " + what));
    };
    // The page must hold the 320-byte header. For example, 1000 fails as not a power of two and
    // 256 fails as too small.
    if (!std::has_single_bit(page_size) || page_size < DB_HEADER_SIZE) {
        return bad(fmt::format("page size {} is not a power of two of at least {}", page_size,
                               DB_HEADER_SIZE));
    }
    if (region_max_data_pages == 0 || !std::has_single_bit(region_max_data_pages) ||
        region_max_data_pages > (uint32_t{1} << MAX_PAGE_INDEX_BITS)) {
        return bad(fmt::format("{} data pages per region", region_max_data_pages));
    }
    // Header pages must equal exactly what `RegionHeader::header_pages` computes, not merely be at
    // least that. For 1048576 pages of 4096 bytes the header works out to 130, so 129 fails.
    if (region_header_pages != RegionHeader::header_pages(page_size, region_max_data_pages)) {
        return bad(fmt::format("{} region header pages cannot hold the allocator state of {} pages",
                               region_header_pages, region_max_data_pages));
    }
    // A trailing region equal to a full one would be stored as another full region, so the
    // trailing count must be strictly smaller.
    if (trailing_region_data_pages >= region_max_data_pages) {
        return bad(fmt::format("trailing region of {} pages is not shorter than a full region of {}",
                               trailing_region_data_pages, region_max_data_pages));
    }
    // The count is kept in 64 bits because `num_full_regions` can be 0xFFFFFFFF and a trailing
    // region adds one more.
    const uint64_t regions = uint64_t{num_full_regions} + (trailing_region_data_pages ? 1 : 0);
    if (regions == 0) return bad("no regions");
    if (regions > (uint64_t{1} << MAX_PAGE_INDEX_BITS)) {
        return bad(fmt::format("{} regions exceed the addressable {}", regions,
                               uint64_t{1} << MAX_PAGE_INDEX_BITS));
    }
    // The trailing region is counted at full size, so this is an upper bound. It is computed in
    // 128 bits because 2^32 regions of about 2^32 bytes each already exceed 64 bits; the final
    // `page_size` is the header page.
    const unsigned __int128 len =
        static_cast<unsigned __int128>(regions) *
            ((uint64_t{region_header_pages} + region_max_data_pages) * uint64_t{page_size}) +
        page_size;
    // A file offset must fit in a signed 64-bit value, so any layout over 2^63 bytes is refused.
    if (len > (static_cast<unsigned __int128>(1) << 63)) return bad("layout longer than a file can be");
    return {};
}

DatabaseLayout DatabaseHeader::layout() const {
    // `RegionLayout` aborts on zero data pages, so a zero `region_max_data_pages` read from a
    // damaged file must be caught by `check_layout_fields` before this runs.
    RegionLayout full(region_max_data_pages, region_header_pages, page_size);
    std::optional<RegionLayout> trailing;
    // A trailing count of zero means the file has no partial region.
    if (trailing_region_data_pages != 0) trailing.emplace(trailing_region_data_pages, region_header_pages, page_size);
    return DatabaseLayout(full, num_full_regions, trailing);
}

void DatabaseHeader::set_layout(const DatabaseLayout& layout) {
    const RegionLayout& full = layout.full_region_layout();
    SLV_ASSERT(full.num_pages() == region_max_data_pages && full.header_pages() == region_header_pages &&
                   full.page_size() == page_size,
               "the full region layout of a database never changes");
    if (const auto& t = layout.trailing_region_layout()) {
        SLV_ASSERT(t->header_pages() == region_header_pages && t->page_size() == page_size,
                   "trailing region must share the header pages and page size");
    }
    // Only the region counts change; the full-region geometry was fixed at construction and is
    // asserted unchanged above.
    trailing_region_data_pages = layout.trailing_region_layout() ? layout.trailing_region_layout()->num_pages() : 0;
    num_full_regions = layout.num_full_regions();
}

std::expected<bool, StorageError> DatabaseHeader::pick_primary_slot(const HeaderRepairInfo& info) {
    // Under two-phase commit the primary must be valid, and the secondary is ignored whatever its
    // transaction id.
    if (two_phase_commit) {
        if (info.primary_corrupted) {
            return std::unexpected(StorageError::corrupted("Primary is corrupted despite 2-phase commit"));
        }
        return true;
    }
    // Without two-phase commit a corrupted primary falls back to the secondary, and the call fails
    // only when both are bad.
    if (info.primary_corrupted) {
        if (info.secondary_corrupted) {
            return std::unexpected(StorageError::corrupted("Both commit slots are corrupted"));
        }
        swap_primary_slot();
        return false;
    }
    // A valid secondary with a strictly higher transaction id wins. With primary id 7, a secondary
    // at 8 becomes primary, while one at 7 or 6 does not.
    if (!info.secondary_corrupted && secondary().transaction_id > primary().transaction_id) {
        swap_primary_slot();
        return false;
    }
    return true;
}

}  // namespace tulm
