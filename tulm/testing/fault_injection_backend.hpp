// Storage for crash and fault tests: a simulated disk that remembers what was
// synced, and a backend over it that can fail chosen operations.
//
// `SimulatedDisk` keeps the bytes as of the last sync (the durable image) and
// the writes and length changes made since, in order. A crash image is the
// durable image with each later change kept, dropped or (for writes) torn at
// 512-byte sector granularity, as a power cut could leave a real disk. Faults:
// fail the n-th operation or the n-th sync from now with EIO, once or as a
// power cut after which every operation fails. Shared by the test and every
// backend made from it; all calls are thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "tulm/storage_backend.hpp"

namespace tulm {

class SimulatedDisk : public std::enable_shared_from_this<SimulatedDisk> {
public:
    static std::shared_ptr<SimulatedDisk> create(std::vector<uint8_t> image = {});

    // A backend over this disk; the disk outlives it.
    std::unique_ptr<StorageBackend> backend();

    // The n-th operation (n >= 1, counted from now) fails; with `power_cut`
    // every operation after it fails too.
    void fail_nth_operation(uint64_t n, bool power_cut);
    // The n-th sync (n >= 1, counted from now) fails before anything of it
    // becomes durable; with `power_cut` everything after it fails too.
    void fail_nth_sync(uint64_t n, bool power_cut);
    void clear_faults();
    bool powered_off() const;

    uint64_t operation_count() const;
    uint64_t sync_count() const;
    size_t unsynced_changes() const;

    std::vector<uint8_t> durable_image() const;
    std::vector<uint8_t> current_image() const;
    // The durable image plus a random selection of the unsynced changes,
    // each kept whole, dropped, or torn sector by sector. Seed 0 drops all.
    std::vector<uint8_t> crash_image(uint64_t seed) const;

    static constexpr size_t SECTOR = 512;

private:
    friend class FaultInjectionBackend;

    struct Change {
        bool is_write;
        uint64_t offset;  // write offset, or the new length
        std::vector<uint8_t> data;
    };

    explicit SimulatedDisk(std::vector<uint8_t> image) : durable_(image), current_(std::move(image)) {}
    // Counts an operation; false when it must fail.
    bool admit(bool is_sync);

    mutable std::mutex lock_;
    std::vector<uint8_t> durable_;
    std::vector<uint8_t> current_;
    std::vector<Change> unsynced_;
    uint64_t operations_ = 0;
    uint64_t syncs_ = 0;
    std::optional<uint64_t> fail_operation_at_;
    std::optional<uint64_t> fail_sync_at_;
    bool power_cut_ = false;
    bool dead_ = false;
};

class FaultInjectionBackend final : public StorageBackend {
public:
    explicit FaultInjectionBackend(std::shared_ptr<SimulatedDisk> disk) : disk_(std::move(disk)) {}

    std::string debug_string() const override;
    std::expected<uint64_t, IoError> len() const override;
    std::expected<void, IoError> read(uint64_t offset, std::span<uint8_t> out) const override;
    std::expected<void, IoError> set_len(uint64_t len) const override;
    std::expected<void, IoError> sync_data(bool eventual) const override;
    std::expected<void, IoError> write(uint64_t offset, std::span<const uint8_t> data) const override;

private:
    std::shared_ptr<SimulatedDisk> disk_;
};

}  // namespace tulm
