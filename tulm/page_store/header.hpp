// The 320-byte file header in the first page of every database file, its two
// commit slots, and `TreeRoot`, the 32-byte stored root of one tree.
//
// A commit slot names the roots of the three trees of one committed state
// and its transaction id, under its own checksum. Bit 0 of the header's god
// byte picks the primary slot; which slot a commit writes and when the bit
// flips is the page manager's business. Plain values.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>

#include "tulm/error.hpp"
#include "tulm/types.hpp"
#include "tulm/page_store/layout.hpp"
#include "tulm/page_store/page_number.hpp"
#include "tulm/page_store/xxh3.hpp"

namespace tulm {

inline constexpr size_t DB_HEADER_SIZE = 320;
inline constexpr std::array<uint8_t, 9> MAGICNUMBER = {'t', 'u', 'l', 'm', 0x1A, 0x0A, 0xA9, 0x0D, 0x0A};

// Root of one tree: root page, the root page's checksum and the entry count.
// A tree without entries has no root (kept as an empty optional).
struct TreeRoot {
    PageNumber root;
    Checksum checksum = 0;
    uint64_t length = 0;

    static constexpr size_t serialized_size = 32;

    void write_to(uint8_t* out) const;  // 32 bytes
    std::array<uint8_t, 32> to_bytes() const;
    static TreeRoot from_bytes(const uint8_t* bytes);  // reads 32 bytes

    friend bool operator==(const TreeRoot&, const TreeRoot&) = default;
};

struct CommitSlot {
    static constexpr size_t SIZE = 128;

    uint8_t version = FILE_FORMAT_VERSION;
    std::optional<TreeRoot> user_root;
    std::optional<TreeRoot> system_root;
    std::optional<TreeRoot> freed_root;
    TransactionId transaction_id;

    // The slot and whether its checksum failed. Version 1 gives
    // `UpgradeRequired`; any version other than 1 and 2 a corruption error.
    static std::expected<std::pair<CommitSlot, bool>, DatabaseError> from_bytes(
        std::span<const uint8_t, SIZE> bytes);
    std::array<uint8_t, SIZE> to_bytes() const;

    friend bool operator==(const CommitSlot&, const CommitSlot&) = default;
};

struct HeaderRepairInfo {
    bool invalid_magic_number = false;
    bool primary_corrupted = false;
    bool secondary_corrupted = false;
};

struct DatabaseHeader {
    uint8_t primary_slot = 0;  // 0 or 1
    bool recovery_required = false;
    bool two_phase_commit = false;
    uint32_t page_size = 0;
    uint32_t region_header_pages = 0;
    uint32_t region_max_data_pages = 0;
    uint32_t num_full_regions = 0;
    uint32_t trailing_region_data_pages = 0;  // 0: no partial region
    PageNumber region_tracker;
    std::array<CommitSlot, 2> slots;

    // A fresh header for a new file: both slots empty with transaction id 0.
    DatabaseHeader(const DatabaseLayout& layout, PageNumber region_tracker);

    // Parses the 320 bytes. A bad magic or slot checksum is reported in the
    // repair info, never as an error.
    static std::expected<std::pair<DatabaseHeader, HeaderRepairInfo>, DatabaseError> from_bytes(
        std::span<const uint8_t, DB_HEADER_SIZE> bytes);
    std::array<uint8_t, DB_HEADER_SIZE> to_bytes(bool include_magic) const;

    // Whether the layout fields describe a layout at all (page size a power
    // of two of at least 320 bytes, regions with header and data pages, a
    // trailing region shorter than a full one). Read from a damaged file they
    // may not; `layout` must not be asked then.
    std::expected<void, StorageError> check_layout_fields() const;
    DatabaseLayout layout() const;
    void set_layout(const DatabaseLayout& layout);

    // Chooses the valid commit slot after an unclean shutdown: true when the
    // primary was kept, false when the other slot became primary.
    std::expected<bool, StorageError> pick_primary_slot(const HeaderRepairInfo& info);

    const CommitSlot& primary() const { return slots[primary_slot]; }
    const CommitSlot& secondary() const { return slots[primary_slot ^ 1]; }
    CommitSlot& primary_mut() { return slots[primary_slot]; }
    CommitSlot& secondary_mut() { return slots[primary_slot ^ 1]; }
    void swap_primary_slot() { primary_slot ^= 1; }

    friend bool operator==(const DatabaseHeader&, const DatabaseHeader&) = default;

private:
    DatabaseHeader() = default;
};

}  // namespace tulm
