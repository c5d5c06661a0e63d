/*
 * Implements the simulated disk and the backend that sends every storage call through it. Each
 * backend call takes the disk's mutex, then asks `admit` to count the call and decide whether it
 * fails with EIO. Only admitted writes and length changes alter the current image and are appended
 * to the unsynced log, and an admitted sync copies the current image into the durable one and
 * empties the log. `crash_image` replays that log over the durable image in order, so the order of
 * the log entries matters.
 */
#include "tulm/testing/fault_injection_backend.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include <fmt/format.h>

namespace tulm {

namespace {

// Grows the image, zero-filling any gap, when the write ends past it; an empty write past the end
// still extends the image to `offset`.
void apply_write(std::vector<uint8_t>& image, uint64_t offset, const uint8_t* data, size_t len) {
    if (offset + len > image.size()) image.resize(offset + len);
    if (len) std::memcpy(image.data() + offset, data, len);
}

}  // namespace

// The constructor is private, so this uses `new` rather than `make_shared`; the disk must live in
// a shared_ptr for `shared_from_this` in `backend()` to work.
std::shared_ptr<SimulatedDisk> SimulatedDisk::create(std::vector<uint8_t> image) {
    return std::shared_ptr<SimulatedDisk>(new SimulatedDisk(std::move(image)));
}

// Each backend holds a shared_ptr to the disk, which keeps the disk alive as long as any backend
// exists.
std::unique_ptr<StorageBackend> SimulatedDisk::backend() {
    return std::make_unique<FaultInjectionBackend>(shared_from_this());
}

// The target is absolute: with 10 operations done and n = 3, the 13th operation fails. With n = 0
// it never fires, because `admit` compares only after incrementing.
void SimulatedDisk::fail_nth_operation(uint64_t n, bool power_cut) {
    std::lock_guard l(lock_);
    fail_operation_at_ = operations_ + n;
    power_cut_ = power_cut;
}

// `power_cut_` is shared with `fail_nth_operation`, so whichever call comes later sets it for both
// targets.
void SimulatedDisk::fail_nth_sync(uint64_t n, bool power_cut) {
    std::lock_guard l(lock_);
    fail_sync_at_ = syncs_ + n;
    power_cut_ = power_cut;
}

// Also revives a powered-off disk; the counters, images and unsynced log stay as they are.
void SimulatedDisk::clear_faults() {
    std::lock_guard l(lock_);
    fail_operation_at_.reset();
    fail_sync_at_.reset();
    power_cut_ = false;
    dead_ = false;
}

bool SimulatedDisk::powered_off() const {
    std::lock_guard l(lock_);
    return dead_;
}

uint64_t SimulatedDisk::operation_count() const {
    std::lock_guard l(lock_);
    return operations_;
}

uint64_t SimulatedDisk::sync_count() const {
    std::lock_guard l(lock_);
    return syncs_;
}

size_t SimulatedDisk::unsynced_changes() const {
    std::lock_guard l(lock_);
    return unsynced_.size();
}

std::vector<uint8_t> SimulatedDisk::durable_image() const {
    std::lock_guard l(lock_);
    return durable_;
}

std::vector<uint8_t> SimulatedDisk::current_image() const {
    std::lock_guard l(lock_);
    return current_;
}

std::vector<uint8_t> SimulatedDisk::crash_image(uint64_t seed) const {
    std::lock_guard l(lock_);
    std::vector<uint8_t> image = durable_;
    if (seed == 0) return image;
    std::mt19937_64 rng(seed);
    for (const Change& c : unsynced_) {
        const unsigned fate = rng() % 3;  // 0 keep, 1 drop, 2 tear
        // A length change is applied when its fate is keep or tear; only drop skips the resize.
        if (!c.is_write) {
            if (fate != 1) image.resize(c.offset);
            continue;
        }
        if (fate == 0) {
            apply_write(image, c.offset, c.data.data(), c.data.size());
        } else if (fate == 2) {
            // Sectors reach the platter independently; each one is whole.
            for (size_t s = 0; s < c.data.size(); s += SECTOR) {
                // Each sector gets its own coin flip; the last one may be short. For a 1300-byte
                // write the pieces are 512, 512 and 276 bytes at offsets 0, 512 and 1024.
                if (rng() % 2) {
                    apply_write(image, c.offset + s, c.data.data() + s, std::min(SECTOR, c.data.size() - s));
                }
            }
        }
    }
    return image;
}

// Called with `lock_` held. A dead disk fails without counting. A sync is also counted as an
// operation, so either target can fire on it. A one-off failure still counts, so the target is
// passed and never fires again.
bool SimulatedDisk::admit(bool is_sync) {
    if (dead_) return false;
    ++operations_;
    if (is_sync) ++syncs_;
    bool fail = (fail_operation_at_ && operations_ == *fail_operation_at_) ||
                (is_sync && fail_sync_at_ && syncs_ == *fail_sync_at_);
    if (fail && power_cut_) dead_ = true;
    return !fail;
}

// ---- FaultInjectionBackend -------------------------------------------------

std::string FaultInjectionBackend::debug_string() const { return "FaultInjectionBackend"; }

std::expected<uint64_t, IoError> FaultInjectionBackend::len() const {
    std::lock_guard l(disk_->lock_);
    // Even a length query counts toward the fault targets.
    if (!disk_->admit(false)) return std::unexpected(IoError::from_errno(EIO));
    return disk_->current_.size();
}

std::expected<void, IoError> FaultInjectionBackend::read(uint64_t offset, std::span<uint8_t> out) const {
    std::lock_guard l(disk_->lock_);
    if (!disk_->admit(false)) return std::unexpected(IoError::from_errno(EIO));
    const auto& image = disk_->current_;
    // Compares against the remaining bytes instead of computing `offset + size`, which could
    // overflow.
    if (offset > image.size() || out.size() > image.size() - offset) {
        return std::unexpected(IoError::unexpected_eof(
            fmt::format("read of {} bytes at offset {} runs past the end of {} bytes", out.size(), offset,
                        image.size())));
    }
    if (!out.empty()) std::memcpy(out.data(), image.data() + offset, out.size());
    return {};
}

std::expected<void, IoError> FaultInjectionBackend::set_len(uint64_t len) const {
    std::lock_guard l(disk_->lock_);
    if (!disk_->admit(false)) return std::unexpected(IoError::from_errno(EIO));
    disk_->current_.resize(len);
    disk_->unsynced_.push_back({false, len, {}});
    return {};
}

// The `eventual` flag is ignored; every admitted sync makes everything durable at once. A failed
// sync leaves both the durable image and the log untouched.
std::expected<void, IoError> FaultInjectionBackend::sync_data(bool) const {
    std::lock_guard l(disk_->lock_);
    if (!disk_->admit(true)) return std::unexpected(IoError::from_errno(EIO));
    disk_->durable_ = disk_->current_;
    disk_->unsynced_.clear();
    return {};
}

std::expected<void, IoError> FaultInjectionBackend::write(uint64_t offset, std::span<const uint8_t> data) const {
    std::lock_guard l(disk_->lock_);
    if (!disk_->admit(false)) return std::unexpected(IoError::from_errno(EIO));
    apply_write(disk_->current_, offset, data.data(), data.size());
    // The log keeps its own copy of the bytes because `crash_image` replays them later.
    disk_->unsynced_.push_back({true, offset, std::vector<uint8_t>(data.begin(), data.end())});
    return {};
}

}  // namespace tulm
