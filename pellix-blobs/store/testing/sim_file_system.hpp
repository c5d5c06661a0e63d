// A file system in memory that remembers what reached stable storage, for
// crash tests of the blob store.
//
// Every file keeps its current bytes and the bytes of its last `sync`; every
// name in a folder is either durable (the folder was synced since the name
// appeared, moved or went) or not. `power_cut()` makes the disk refuse every
// change from then on (EIO), as a machine that lost power mid-run would;
// `reboot()` then forgets everything that was not durable: unsynced writes,
// new names, renames and removals since the folder's last sync. Folders
// themselves are durable once created.
//
// Faults: `cut_power_at(n)` cuts the power just before the n-th change
// (writes, length changes, syncs, creations, renames, removals, counted from
// 0 since construction or the last reboot); `fail_op_at(n)` makes only that
// change fail with EIO. `changes()` counts the changes so far, so a test can
// first count a scenario's changes and then cut the power before each.
//
// Thread-safe: one lock guards the whole disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "platform/file_system.hpp"

namespace pellix::blobs::testing {

class SimFileSystem final : public selvras::fs::FileSystem,
                            public std::enable_shared_from_this<SimFileSystem> {
public:
    struct Inode {
        std::vector<uint8_t> data;
        std::vector<uint8_t> synced;
    };

    static std::shared_ptr<SimFileSystem> create() { return std::shared_ptr<SimFileSystem>(new SimFileSystem()); }

    std::expected<std::shared_ptr<selvras::fs::File>, std::error_code> open(const std::filesystem::path& path,
                                                                            selvras::fs::OpenMode mode) override;
    std::error_code create_dir_all(const std::filesystem::path& path) override;
    std::error_code remove_file(const std::filesystem::path& path) override;
    std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
    std::error_code rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to) override;
    std::error_code hard_link(const std::filesystem::path& from, const std::filesystem::path& to) override;
    std::error_code sync_dir(const std::filesystem::path& path) override;
    std::expected<std::vector<selvras::fs::DirEntry>, std::error_code> list_dir(
        const std::filesystem::path& path) override;
    std::expected<selvras::fs::FileStatus, std::error_code> status(const std::filesystem::path& path,
                                                                   bool follow_links) override;
    std::expected<std::filesystem::path, std::error_code> canonical(const std::filesystem::path& path) override;
    std::expected<selvras::fs::CopyKind, std::error_code> copy_file(const std::filesystem::path& from,
                                                                   const std::filesystem::path& to,
                                                                   selvras::fs::CopySync sync) override;

    void cut_power_at(uint64_t change) {
        std::lock_guard lock(mutex_);
        cut_at_ = change;
    }
    void fail_op_at(uint64_t change) {
        std::lock_guard lock(mutex_);
        fail_at_ = change;
    }
    // Every later read of the file at `path` fails (EIO), as from a
    // damaged sector; writes still go through.
    void fail_reads_of(const std::filesystem::path& path) {
        std::lock_guard lock(mutex_);
        unreadable_.insert(norm(path));
    }
    void power_cut() {
        std::lock_guard lock(mutex_);
        dead_ = true;
    }
    bool powered_off() const {
        std::lock_guard lock(mutex_);
        return dead_;
    }
    // Back to the durable state; files opened before are dead.
    void reboot();
    uint64_t changes() const {
        std::lock_guard lock(mutex_);
        return changes_;
    }

    // For tests that plant damage or look at bytes directly.
    std::optional<std::vector<uint8_t>> read_all(const std::filesystem::path& path) const;
    void write_all(const std::filesystem::path& path, std::vector<uint8_t> bytes, bool durable = true);

private:
    friend class SimFile;
    SimFileSystem() = default;

    // Counts one change; EIO when the power is off or this change is to fail.
    std::error_code change_locked();
    static std::filesystem::path norm(const std::filesystem::path& p) { return p.lexically_normal(); }
    bool dir_exists_locked(const std::filesystem::path& dir) const { return dirs_.contains(norm(dir)); }

    mutable std::mutex mutex_;
    std::map<std::filesystem::path, std::shared_ptr<Inode>> live_;
    std::map<std::filesystem::path, std::shared_ptr<Inode>> durable_;
    std::set<std::filesystem::path> dirs_;
    std::set<std::filesystem::path> unreadable_;
    uint64_t changes_ = 0;
    uint64_t generation_ = 0;
    std::optional<uint64_t> cut_at_;
    std::optional<uint64_t> fail_at_;
    bool dead_ = false;
};

}  // namespace pellix::blobs::testing
