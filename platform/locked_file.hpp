// A read-write file for an embedded database, with an exclusive whole-file
// lock and positioned I/O (Linux: open, flock, pread, pwrite, fdatasync,
// ftruncate).
//
// The lock belongs to this open file: a second `LockedFile` on the same path
// fails to lock, whether it is in this process or another. Positioned calls
// carry their offset, so several threads may read and write at once. Each
// call is one system call (retried on EINTR); loops over short transfers are
// the caller's. Move-only; closing releases the lock.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>
#include <utility>

namespace selvras {

class LockedFile {
public:
    // Opens `path` for reading and writing, creating it when absent (an
    // existing file is not truncated). After a create the parent folder is
    // synced so that the new name survives a crash. Not locked yet.
    static std::expected<LockedFile, std::error_code> open_read_write_create(const std::filesystem::path& path);

    LockedFile(LockedFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), locked_(o.locked_) {}
    LockedFile& operator=(LockedFile&& o) noexcept;
    LockedFile(const LockedFile&) = delete;
    LockedFile& operator=(const LockedFile&) = delete;
    ~LockedFile();

    // Takes an exclusive lock on the whole file without waiting. A lock held
    // elsewhere gives `std::errc::resource_unavailable_try_again`.
    std::error_code try_lock_exclusive();

    std::expected<uint64_t, std::error_code> size() const;
    // Bytes transferred by one positioned call; 0 from a read means the end.
    std::expected<size_t, std::error_code> read_at(uint64_t offset, std::span<uint8_t> out) const;
    std::expected<size_t, std::error_code> write_at(uint64_t offset, std::span<const uint8_t> data) const;
    // One gathering write of the buffers (at most `max_gather()` of them).
    std::expected<size_t, std::error_code> write_gathered_at(uint64_t offset,
                                                             std::span<const std::span<const uint8_t>> parts) const;
    static size_t max_gather();
    std::error_code set_len(uint64_t len) const;
    std::error_code sync_data() const;

    std::string debug_string() const;

private:
    friend class FileMap;
    explicit LockedFile(int fd) : fd_(fd) {}
    void close();

    int fd_ = -1;
    bool locked_ = false;
};

// Whether a lock attempt failed because another holder has the lock.
inline bool is_lock_held_elsewhere(std::error_code ec) {
    return ec == std::errc::resource_unavailable_try_again || ec == std::errc::operation_would_block;
}

}  // namespace selvras
