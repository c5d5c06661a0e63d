/*
 * Decodes a stored savepoint into a Savepoint and handles that value's tracker registration.
 * to_savepoint checks the version, the root flags and the lengths before copying any state, then
 * builds a non-ephemeral Savepoint. The move constructor hands the ephemeral flag to the new
 * object, and only an ephemeral Savepoint that has a tracker calls deallocate_savepoint when
 * destroyed.
 */
#include "tulm/savepoint.hpp"

#include <fmt/format.h>

#include "tulm/base/endian.hpp"
#include "tulm/transaction_tracker.hpp"

namespace tulm {

namespace {

// The three root slots are 33 bytes each, a flag byte followed by the root, starting at 17, 50 and
// 83 and ending at 116.
constexpr size_t ROOTS = 17;          // first root flag
constexpr size_t REGION_COUNT = 116;  // u32 number of regions
constexpr size_t STATE_LEN = 120;     // u32 length of each region's state
constexpr size_t STATES = 124;

}  // namespace

Savepoint::Savepoint(uint8_t version, SavepointId id, TransactionId transaction_id,
                     std::optional<TreeRoot> user_root, std::optional<TreeRoot> system_root,
                     std::optional<TreeRoot> freed_root, std::vector<std::vector<uint8_t>> regional_allocators,
                     std::shared_ptr<TransactionTracker> tracker, bool ephemeral)
    : version_(version),
      id_(id),
      transaction_id_(transaction_id),
      user_root_(user_root),
      system_root_(system_root),
      freed_root_(freed_root),
      regional_allocators_(std::move(regional_allocators)),
      tracker_(std::move(tracker)),
      ephemeral_(ephemeral) {}

Savepoint::Savepoint(Savepoint&& o) noexcept
    : version_(o.version_),
      id_(o.id_),
      transaction_id_(o.transaction_id_),
      user_root_(o.user_root_),
      system_root_(o.system_root_),
      freed_root_(o.freed_root_),
      regional_allocators_(std::move(o.regional_allocators_)),
      tracker_(std::move(o.tracker_)),
      ephemeral_(o.ephemeral_) {
    // Without this, both destructors would call deallocate_savepoint for the same id.
    o.ephemeral_ = false;
}

Savepoint::~Savepoint() {
    if (ephemeral_ && tracker_) tracker_->deallocate_savepoint(id_, transaction_id_);
}

std::expected<Savepoint, StorageError> SerializedSavepoint::to_savepoint(
    std::span<const uint8_t> bytes, std::shared_ptr<TransactionTracker> tracker) {
    auto bad = [](std::string what) { return std::unexpected(StorageError::corrupted("savepoint: " + what)); };
    // Every fixed field lies in the first 124 bytes, so this check comes before any of them is
    // read.
    if (bytes.size() < STATES) return bad(fmt::format("{} bytes are too few", bytes.size()));
    if (bytes[0] != VERSION) return bad(fmt::format("version {} where {} was expected", bytes[0], VERSION));
    const SavepointId id(load_le64(bytes.data() + 1));
    const TransactionId transaction(load_le64(bytes.data() + 9));
    std::optional<TreeRoot> roots[3];
    for (size_t i = 0; i < 3; ++i) {
        const size_t at = ROOTS + 33 * i;
        // A flag of 0 leaves the root absent.
        if (bytes[at] > 1) return bad(fmt::format("root flag {}", bytes[at]));
        if (bytes[at] == 1) roots[i] = TreeRoot::from_bytes(bytes.data() + at + 1);
    }
    const uint64_t regions = load_le32(bytes.data() + REGION_COUNT);
    const uint64_t each = load_le32(bytes.data() + STATE_LEN);
    // Both counts are widened from u32 to 64 bits, so their product cannot overflow; for example,
    // 2 regions of 3 bytes need exactly 130 bytes.
    if (STATES + regions * each != bytes.size()) {
        return bad(fmt::format("{} regions of {} bytes do not make {} bytes", regions, each, bytes.size()));
    }
    std::vector<std::vector<uint8_t>> states;
    states.reserve(regions);
    for (uint64_t r = 0; r < regions; ++r) {
        auto from = bytes.begin() + static_cast<long>(STATES + r * each);
        states.emplace_back(from, from + static_cast<long>(each));
    }
    // Decoded savepoints are never ephemeral, so destroying one leaves the tracker's registration
    // in place.
    return Savepoint(VERSION, id, transaction, roots[0], roots[1], roots[2], std::move(states), std::move(tracker),
                     false);
}

}  // namespace tulm
